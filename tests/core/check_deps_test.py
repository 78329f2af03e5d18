#!/usr/bin/env python3
"""The include check fails on each include that points up a floor (quoted, relative to the including
file or in angle brackets), naming its file and line, on a library that links one of a floor above,
on a top folder that is on no floor, and on a namespace that names a folder its file is not in; it
passes includes of the same floor and of the floors below.
Runs the checker on a small tree of its own."""

import os
import re
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-deps.py")

TREE = {
    "utils/CMakeLists.txt": "dravo_module(dravo_utils SOURCES u.cpp)\n",
    "utils/u.cpp": '#include "utils/u.h"\n',
    "utils/u.h": "",
    "settings/CMakeLists.txt": "dravo_module(dravo_settings SOURCES config.cpp DEPS dravo_utils)\n",
    "settings/config.h": "",
    "settings/config.cpp": '#include "settings/config.h"\n#include "utils/u.h"\n',
    "log/CMakeLists.txt": "dravo_module(dravo_log SOURCES l.cpp DEPS dravo_settings)\n",
    "log/l.cpp": '#include "settings/config.h"\n',
    "drive/cache/CMakeLists.txt": "dravo_module(dravo_drive_cache SOURCES c.cpp DEPS dravo_utils dravo_settings)\n",
    "drive/cache/c.cpp": '#include "settings/config.h"\n#include "utils/u.h"\n',
    "drive/cache/c.h": "",
    "controller/user/CMakeLists.txt": "dravo_module(dravo_controller_user SOURCES h.cpp DEPS dravo_drive_cache)\n",
    "controller/user/h.cpp": '#include "drive/cache/c.h"\n',
    "controller/user/h.h": "",
    "server/CMakeLists.txt": "dravo_module(dravo_server SOURCES s.cpp DEPS dravo_settings)\n",
    "server/s.cpp": "#include <Poco/Net/HTTPServer.h>\n",
}

# Each case: files added to the tree, and the lines the check must print (empty: it passes).
CASES = [
    ("includes of the floors below, one's own floor and POCO Net in the server pass", {}, []),
    ("a floor that includes a header of a floor above fails",
     {"drive/cache/c.cpp": '#include "utils/u.h"\n\n#include "controller/user/h.h"\n'},
     ["drive/cache/c.cpp:3: includes controller/user/h.h, a header of controller/, a floor above drive/"]),
    ("utils including the settings fails",
     {"utils/u.cpp": '#include "utils/u.h"\n#include "settings/config.h"\n'},
     ["utils/u.cpp:2: includes settings/config.h, a header of settings/, a floor above utils/"]),
    ("a top folder on no floor fails",
     {"extra/x.cpp": '#include "utils/u.h"\n'},
     ["extra/: a folder on no floor"]),
    ("an include of a floor above spelt with angle brackets fails",
     {"drive/cache/c.cpp": '#include <controller/user/h.h>\n'},
     ["drive/cache/c.cpp:1: includes controller/user/h.h, a header of controller/, a floor above drive/"]),
    ("an include of a floor above spelt relative to the including file fails",
     {"drive/cache/c.cpp": '#include "utils/u.h"\n#include "../../controller/user/h.h"\n'},
     ["drive/cache/c.cpp:2: includes ../../controller/user/h.h, a header of controller/, a floor above drive/"]),
    ("a header beside the including file is of its own folder",
     {"drive/cache/c.cpp": '#include "c.h"\n#include "../../utils/u.h"\n'}, []),
    ("a library that links one of a floor above fails",
     {"drive/cache/CMakeLists.txt": "dravo_module(dravo_drive_cache SOURCES c.cpp\n  DEPS dravo_utils dravo_settings dravo_controller_user)\n"},
     ["drive/cache/CMakeLists.txt:2: links dravo_controller_user, a library of controller/, a floor above drive/"]),
    ("POCO Net in a new library fails",
     {"drive/cache/c.cpp": '#include <Poco/Net/HTTPClientSession.h>\n'},
     ["drive/cache/c.cpp:1: includes <Poco/Net/HTTPClientSession.h>; POCO Net is used only in"]),
    ("namespaces of the file's folder, above it and below it pass, and a block that only declares "
     "another folder's types ahead",
     {"drive/cache/c.h": "namespace dravo::drive::cache {\nint A();\n}\nnamespace dravo::drive {\nint B();\n}\n"
                         "namespace dravo::drive::cache::detail {\nint C();\n}\n"
                         "namespace dravo::router {\nclass Context;\nstruct Reply;\n}\n"
                         "namespace dravo::embedded {\nint Generated();\n}\n"}, []),
    ("a namespace that names another folder fails",
     {"drive/cache/c.h": "namespace dravo::router {\nclass Context;\n}\n\nnamespace dravo::controller::util {\nint A();\n}\n"},
     ["drive/cache/c.h:5: namespace dravo::controller::util names a folder this file is not in"]),
    ("a folder named by a keyword is spelt by a prefix of it; another name fails",
     {"controller/public/CMakeLists.txt": "dravo_module(dravo_controller_public SOURCES p.cpp)\n",
      "controller/public/p.cpp": "namespace dravo::controller::pub {\nint A() { return 1; }\n}\n"
                                 "namespace dravo::controller::open {\nint B() { return 2; }\n}\n"},
     ["controller/public/p.cpp:4: namespace dravo::controller::open names a folder this file is not in"]),
]


def run(extra):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**TREE, **extra}.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


def main():
    failed = 0
    for name, extra, want in CASES:
        rc, out = run(extra)
        # The floor faults, which name a line or a folder; an undeclared edge a case makes is not
        # its subject.
        faults = [line for line in out if re.match(r"^\S+:\d+: ", line) or re.match(r"^\S+/: ", line)]
        ok = rc == (1 if want else 0) and len(faults) == len(want) and all(
            line.startswith(w) for line, w in zip(faults, want))
        if not ok:
            failed += 1
            print(f"FAIL {name}: exit {rc}, printed:\n  " + "\n  ".join(out))
        else:
            print(f"ok   {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
