#!/usr/bin/env python3
"""Checks that the include edges between the libraries under src/ are declared.

Every folder below src/ that holds a CMakeLists.txt is one library, named dravo_ and its path
with "_" for "/" (src/controller/apis -> dravo_controller_apis); the files of a folder without
one belong to the nearest library above it. A library that includes a header of another library
must reach it through its declared dependencies: the dravo_* targets named in its CMakeLists.txt,
directly or through theirs (declared-or-transitive). A header that is an interface only and must
be reachable without linking its library is named in that library's CMakeLists.txt on a line
"# include-check: header-only <file>".

Usage: check-deps.py [SRC_DIR]   (default: the src/ beside this script's folder)
Exit status 0 when every edge is declared, 1 with one line per undeclared edge otherwise.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TARGET = re.compile(r"\bdravo_[a-z0-9_]+\b")
HEADER_ONLY = re.compile(r"#\s*include-check:\s*header-only\s+(\S+)")
CMAKE_FUNCTIONS = {"dravo_module", "dravo_embed", "dravo_test", "dravo_router_link_modules"}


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


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src"))
    libs = libraries(src)
    deps = {name: declared for name, declared, _ in libs.values()}
    header_only = set().union(*(h for _, _, h in libs.values()))
    faults = []
    edges = 0
    for folder, _dirs, files in os.walk(src):
        for f in sorted(files):
            if not f.endswith((".h", ".hpp", ".cpp", ".cc")):
                continue
            path = os.path.relpath(os.path.join(folder, f), src)
            mine = owner(path, libs)
            if mine is None:
                continue
            name = libs[mine][0]
            reach = closure(name, deps)
            text = open(os.path.join(src, path), encoding="utf-8", errors="replace").read()
            for inc in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(src, inc)) or inc in header_only:
                    continue
                theirs = owner(inc, libs)
                if theirs is None or theirs == mine:
                    continue
                edges += 1
                target = libs[theirs][0]
                if target not in reach:
                    faults.append(f"{path}: includes {inc} of {target}, which {name} does not declare")
    for line in faults:
        print(line)
    print(f"{len(libs)} libraries, {edges} include edges between them, {len(faults)} undeclared")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
