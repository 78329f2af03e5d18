#!/usr/bin/env python3
"""Checks that the include edges between the libraries under src/ are declared.

Every folder below src/ that holds a CMakeLists.txt is one library, named dravo_ and its path
with "_" for "/" (src/controller/apis -> dravo_controller_apis); the files of a folder without
one belong to the nearest library above it. A library that includes a header of another library
must reach it through its declared dependencies: the dravo_* targets named in its CMakeLists.txt,
directly or through theirs (declared-or-transitive). A header that is an interface only and must
be reachable without linking its library is named in that library's CMakeLists.txt on a line
"# include-check: header-only <file>".

It also holds the floors: every top folder of src/ stands on one floor of FLOORS, and a file
includes headers of its own floor and of the floors below it only, with no exceptions; a top
folder that is on no floor is a fault too. An include is read the way the compiler finds it: a
quoted one beside the including file first ("../../controller/user/login.h"), then under src/;
an angle-bracket one whose first folder is a top folder of src/ (<controller/user/login.h>) is
a header of src/ like a quoted one. The link graph is held the same way: a library declares
(DEPS) only libraries of its own floor and of the floors below it. POCO Net (<Poco/Net/...>) is
included only by the libraries named in POCO_NET_HOMES. The namespaces follow the folders: a
file of src/a/b/ that declares something in `namespace dravo::x::y` must be in the folder that
namespace names or below it (dravo::a, dravo::a::b, dravo::a::b::detail ...; a namespace that
names no top folder, such as the generated files' dravo::embedded, is not held); a folder whose name is
a C++ keyword is named by a prefix of it (controller/public: dravo::controller::pub). A block that
only declares types of another floor ahead (`namespace dravo::router { class Context; }`) is not a
declaration of that folder. Each fault is reported with its file and line.

Usage: check-deps.py [SRC_DIR]   (default: the src/ beside this script's folder)
Exit status 0 when every edge is declared and every layer rule holds, 1 with one line per fault
otherwise.
"""

import os
import re
import sys

TARGET = re.compile(r"\bdravo_[a-z0-9_]+\b")
HEADER_ONLY = re.compile(r"#\s*include-check:\s*header-only\s+(\S+)")
CMAKE_FUNCTIONS = {"dravo_module", "dravo_embed", "dravo_test", "dravo_router_link_modules"}
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]')

# The floors from the bottom: a folder of one may include headers of its own floor and those below.
FLOORS = [
    ("utils",),                       # safe paths, ids, hashes, text checks
    ("settings", "log", "tasks"),     # the settings file, the logger, the task pool
    ("router", "database"),           # the request framework; the database and its pool
    ("server", "models", "hub"),      # the socket server; the records; the websocket hub
    ("drive",),                       # outgoing clients: stores, gateways, directory, mail
    ("files",),                       # the service layer: tree units, uploads, stores, drive access
    ("controller",),                  # route handlers
    ("routes",),                      # the route table, chains, authorisers: the roof
]
# The libraries (folders under src/) that speak HTTP or sockets through POCO Net.
POCO_NET_HOMES = {"server", "router", "hub", "controller/ws", "controller/apis/aria2/engine", "drive/aria2"}


def resolve(src, path, quote, inc):
    """The header of src/ (relative to src) that `#include <quote>inc` in the file `path`
    (relative to src) names, as the compiler finds it; None for a header outside src/."""
    if quote == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(path), inc))
        if not beside.startswith(".."  + os.sep) and os.path.isfile(os.path.join(src, beside)):
            return beside
    elif inc.split("/", 1)[0] not in top_folders(src):
        return None
    inc = os.path.normpath(inc)
    if inc.startswith(".."):
        return None
    return inc if os.path.isfile(os.path.join(src, inc)) else None


_TOPS = {}


def top_folders(src):
    if src not in _TOPS:
        _TOPS[src] = {e for e in os.listdir(src) if os.path.isdir(os.path.join(src, e))}
    return _TOPS[src]


def includes(src, path):
    """[(line number, quote, spelling, header of src/ or None)] of the file `path`."""
    out = []
    with open(os.path.join(src, path), encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            m = ANY_INCLUDE.match(line)
            if m:
                quote, inc = m.groups()
                out.append((number, quote, inc, resolve(src, path, quote, inc)))
    return out


def sources(src):
    for folder, _dirs, files in os.walk(src):
        for f in sorted(files):
            if f.endswith((".h", ".hpp", ".cpp", ".cc")):
                yield os.path.relpath(os.path.join(folder, f), src)


def libraries(src):
    """{folder relative to src: (target, declared targets, header-only files)}."""
    out = {}
    for folder, _dirs, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        rel = os.path.relpath(folder, src)
        if rel == ".":
            continue
        name = "dravo_" + rel.replace(os.sep, "_")
        text = open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8").read()
        header_only = {os.path.join(rel, h) for h in HEADER_ONLY.findall(text)}
        code = "\n".join(line.split("#", 1)[0] for line in text.splitlines())
        declared = set(TARGET.findall(code)) - CMAKE_FUNCTIONS - {name}
        out[rel] = (name, declared, header_only)
    return out


def owner(path, libs):
    """The library folder a path (relative to src) belongs to; None for files of no library."""
    folder = os.path.dirname(path)
    while folder:
        if folder in libs:
            return folder
        folder = os.path.dirname(folder)
    return None


def closure(name, deps):
    seen, todo = set(), [name]
    while todo:
        for d in deps.get(todo.pop(), ()):
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return seen


def top(path):
    return path.split(os.sep, 1)[0] if os.sep in path else ""


def layer_faults(src, libs):
    """One line per include that breaks a floor rule: "file:line: why"."""
    rank = {folder: i for i, floor in enumerate(FLOORS) for folder in floor}
    faults = []
    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and entry not in rank:
            faults.append(f"{entry}/: a folder on no floor (scripts/check-deps.py FLOORS)")
    for path in sources(src):
        mine = top(path)
        lib = owner(path, libs)
        for number, quote, inc, header in includes(src, path):
            where = f"{path}:{number}"
            if quote == "<" and inc.startswith("Poco/Net/"):
                if lib not in POCO_NET_HOMES:
                    faults.append(f"{where}: includes <{inc}>; POCO Net is used only in "
                                  + ", ".join(sorted(POCO_NET_HOMES)))
                continue
            if mine not in rank or header is None:
                continue
            theirs = top(header)
            if theirs in rank and rank[theirs] > rank[mine]:
                faults.append(f"{where}: includes {inc}, a header of {theirs}/, a floor above {mine}/")
    return faults


def link_faults(src, libs):
    """One line per declared dependency (DEPS) on a library of a floor above: "file:line: why"."""
    rank = {folder: i for i, floor in enumerate(FLOORS) for folder in floor}
    by_target = {name: rel for rel, (name, _declared, _h) in libs.items()}
    faults = []
    for rel, (name, _declared, _h) in sorted(libs.items()):
        mine = rel.split(os.sep, 1)[0]
        cmake = os.path.join(rel, "CMakeLists.txt")
        with open(os.path.join(src, cmake), encoding="utf-8") as text:
            for number, line in enumerate(text, 1):
                for target in TARGET.findall(line.split("#", 1)[0]):
                    theirs = by_target.get(target, "").split(os.sep, 1)[0]
                    if target != name and mine in rank and theirs in rank and rank[theirs] > rank[mine]:
                        faults.append(f"{cmake}:{number}: links {target}, a library of {theirs}/, "
                                      f"a floor above {mine}/")
    return faults


NS_OPEN = re.compile(r"^namespace (dravo(?:::\w+)*) \{")
FORWARD = re.compile(r"^\s*(?:(?:class|struct|union)\s+\w+|enum\s+class\s+\w+\s*:\s*[\w:]+)\s*;\s*(?://.*)?$")
KEYWORDS = {"public", "private", "protected", "namespace", "class", "new", "delete", "default", "export"}


def namespace_faults(src):
    """One line per namespace block that declares something outside the folder it names."""
    tops = {e for e in os.listdir(src) if os.path.isdir(os.path.join(src, e))}
    faults = []
    for path in sources(src):
        folder = path.split(os.sep)[:-1]
        with open(os.path.join(src, path), encoding="utf-8") as text:
            lines = text.read().split("\n")
        for number, line in enumerate(lines, 1):
            m = NS_OPEN.match(line)
            if not m:
                continue
            names = m.group(1).split("::")[1:]
            if not names or names[0] not in tops:
                continue  # names no folder (the embedded files' namespace, the tests' own)
            # The block's lines up to its closing brace at the start of a line.
            body = []
            for rest in lines[number:]:
                if rest.startswith("}"):
                    break
                if rest.strip() and not rest.strip().startswith("//"):
                    body.append(rest)
            if body and all(FORWARD.match(b) for b in body):
                continue
            def same(n, f):
                return n == f or (f in KEYWORDS and f.startswith(n))
            common = min(len(names), len(folder))
            if all(same(names[i], folder[i]) for i in range(common)):
                continue
            faults.append(f"{path}:{number}: namespace {m.group(1)} names a folder this file is not in "
                          f"({'/'.join(folder)}/)")
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src"))
    libs = libraries(src)
    deps = {name: declared for name, declared, _ in libs.values()}
    header_only = set().union(*(h for _, _, h in libs.values()))
    faults = []
    edges = 0
    for path in sources(src):
        mine = owner(path, libs)
        if mine is None:
            continue
        name = libs[mine][0]
        reach = closure(name, deps)
        for _number, _quote, _inc, header in includes(src, path):
            if header is None or header in header_only:
                continue
            theirs = owner(header, libs)
            if theirs is None or theirs == mine:
                continue
            edges += 1
            target = libs[theirs][0]
            if target not in reach:
                faults.append(f"{path}: includes {header} of {target}, which {name} does not declare")
    layers = layer_faults(src, libs) + link_faults(src, libs) + namespace_faults(src)
    for line in faults + layers:
        print(line)
    print(f"{len(libs)} libraries, {edges} include edges between them, {len(faults)} undeclared, "
          f"{len(layers)} across the floors")
    return 1 if faults or layers else 0


if __name__ == "__main__":
    sys.exit(main())
