#!/usr/bin/env python3
"""python3 scripts/call-loops.py [build dir]

Reads the symbols of the DLL's object files (the layers of src/ and the DLL
shell) and prints every loop of references between files of src/: file A
uses a symbol that file B defines, and B, directly or through others, uses
one that A defines. Symbols that several objects define (inline functions,
templates) tie no file to another and are left out. Exits 1 when there is a
loop, so that a script can check it.
"""
import os
import re
import subprocess
import sys


def objects(build):
    # The objects the current build makes, as build.ninja lists them: objects
    # of files since moved or removed may still lie in the build folder.
    found = []
    with open(os.path.join(build, "build.ninja"), encoding="utf-8") as ninja:
        for line in ninja:
            # The layers (lumaret_*.dir) and the DLL itself (Lumaret.dir); not the
            # short-wait twin, whose objects are the same sources.
            match = re.match(r"^build (CMakeFiles/(?:lumaret_[a-z]+|Lumaret)\.dir/(src/[^:]+\.cpp)\.obj):", line)
            if match:
                found.append((match.group(2), os.path.join(build, match.group(1))))
    return sorted(found)


def symbols(nm, path):
    defined, used = set(), set()
    out = subprocess.run([nm, "-C", path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        # "<address or spaces> <kind> <name>": demangled names hold spaces.
        match = re.match(r"^([0-9a-fA-F]+| +) ([A-Za-z]) (.+)$", line)
        if not match:
            continue
        kind, name = match.group(2), match.group(3)
        if kind == "U":
            used.add(name)
        elif kind in "TDBR":
            defined.add(name)
    return defined, used


def strongly_connected(nodes, edges):
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(edges.get(node, ())):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            groups.append(sorted(group))

    for node in nodes:
        if node not in index:
            visit(node)
    return groups


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
    nm = "i686-w64-mingw32-nm"
    files = objects(build)
    if not files:
        sys.exit(f"no object files under {build}: build first (bash scripts/build.sh)")
    table = {source: symbols(nm, path) for source, path in files}
    owners = {}
    for source, (defined, _) in table.items():
        for symbol in defined:
            owners.setdefault(symbol, set()).add(source)
    edges, why = {}, {}
    for source, (_, used) in table.items():
        for symbol in used:
            owner = owners.get(symbol)
            if owner and len(owner) == 1:
                (target,) = owner
                if target != source:
                    edges.setdefault(source, set()).add(target)
                    why.setdefault((source, target), []).append(symbol)
    loops = [group for group in strongly_connected(sorted(table), edges) if len(group) > 1]
    print(f"{len(table)} object files, {sum(len(t) for t in edges.values())} file-to-file references")
    for group in loops:
        print("loop: " + " <-> ".join(group))
        members = set(group)
        for source in group:
            for target in sorted(edges.get(source, ()) & members):
                names = sorted({name.split("(")[0].split("[abi:")[0] for name in why[(source, target)]})
                more = f" (+{len(names) - 3} more)" if len(names) > 3 else ""
                print(f"  {source} -> {target}: {', '.join(names[:3])}{more}")
    if not loops:
        print("no call loop between files of src/")
    sys.exit(1 if loops else 0)


if __name__ == "__main__":
    main()
