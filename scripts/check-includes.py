#!/usr/bin/env python3
"""Fails when the modules of client/src include each other in a cycle.

A module is a folder directly under client/src (base, state, mesh, ...); a file of module A that
includes "B/..." makes A depend on B. The modules must form a layering: no cycle, however long."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent / "client" / "src"
include = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/', re.M)
graph = {}
for f in root.rglob("*"):
    if f.suffix not in (".cpp", ".hpp") or not f.is_file():
        continue
    module = f.relative_to(root).parts[0]
    deps = graph.setdefault(module, {})
    for target in include.findall(f.read_text(errors="replace")):
        if target != module and (root / target).is_dir():
            deps.setdefault(target, str(f.relative_to(root)))

state, stack = {}, []


def visit(m):
    state[m] = "open"
    stack.append(m)
    for d in sorted(graph.get(m, {})):
        if state.get(d) == "open":
            cycle = stack[stack.index(d):] + [d]
            print("include cycle between modules: " + " -> ".join(cycle))
            for a, b in zip(cycle, cycle[1:]):
                print(f"  {a} -> {b}: {graph[a][b]}")
            sys.exit(1)
        if d not in state:
            visit(d)
    stack.pop()
    state[m] = "done"


for m in sorted(graph):
    if m not in state:
        visit(m)
print("module includes: no cycle among " + ", ".join(sorted(graph)))
