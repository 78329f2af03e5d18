#!/usr/bin/env python3
"""The include check fails on each include that breaks a layer rule, naming its file and line, and
passes the named exceptions. Runs the checker on a small tree of its own."""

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
    "drive/cache/CMakeLists.txt": "dravo_module(dravo_drive_cache SOURCES c.cpp DEPS dravo_utils dravo_controller_util)\n",
    "drive/cache/c.cpp": '#include "controller/util/config.h"\n#include "utils/u.h"\n',
    "controller/util/CMakeLists.txt": "dravo_module(dravo_controller_util SOURCES config.cpp DEPS dravo_utils)\n",
    "controller/util/config.h": "",
    "controller/util/config.cpp": '#include "controller/util/config.h"\n',
    "drive/cache/c.h": "",
    "controller/util/secret.h": "",
    "server/CMakeLists.txt": "dravo_module(dravo_server SOURCES s.cpp DEPS dravo_controller_util)\n",
    "server/s.cpp": "#include <Poco/Net/HTTPServer.h>\n",
}

# Each case: files added to the tree, and the lines the check must print (empty: it passes).
CASES = [
    ("the named exceptions and POCO Net in the server pass", {}, []),
    ("a lower layer that includes another header from above fails",
     {"drive/cache/c.cpp": '#include "utils/u.h"\n\n#include "controller/util/secret.h"\n'},
     ["drive/cache/c.cpp:3: includes controller/util/secret.h, a header of controller/, a layer above drive/"]),
    ("utils including drive fails, even a header drive keeps for itself",
     {"utils/u.cpp": '#include "utils/u.h"\n#include "drive/cache/c.h"\n'},
     ["utils/u.cpp:2: includes drive/cache/c.h, a header of drive/, a layer above utils/"]),
    ("POCO Net in a new library fails",
     {"drive/cache/c.cpp": '#include <Poco/Net/HTTPClientSession.h>\n'},
     ["drive/cache/c.cpp:1: includes <Poco/Net/HTTPClientSession.h>; POCO Net is used only in"]),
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
        # The layer faults, which name a line; an undeclared edge a case makes is not its subject.
        faults = [line for line in out if re.match(r"^\S+:\d+: ", line)]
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
