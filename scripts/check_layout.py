#!/usr/bin/env python3
"""Checks the source layout the README's Layout section describes.

- No include cycle between two modules (a module is a .hpp/.cpp pair).
- A folder of tolvo-cli/src includes only itself and the folders below it; tolvo-core/src
  includes nothing of tolvo-cli/src.
- The git layer's internal headers (git/gx*.hpp) are included only by .cpp files of
  tolvo-cli/src/git/, and libgit2's own (<git2.h>, <git2/...>) only there and by them.
- Every source file has a header of the same name (main.cpp excepted).

Usage: check_layout.py [source root]. Prints one line per fault; exits 1 when there is any.
"""
import os
import re
import sys

ORDER = ['base', 'git', 'config', 'records', 'tasks', 'ollama', 'run', 'bench', 'queue', 'frame']
TOPS = ('tolvo-cli/src', 'tolvo-core/src')
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]', re.M)


def sources(root):
    found = {}
    for top in TOPS:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith(('.hpp', '.cpp')):
                    path = os.path.join(folder, name)
                    found[os.path.relpath(path, root)] = path
    return found


def folder_of(rel):
    """'core', a folder of ORDER, or '' for tolvo-cli/src itself (main.cpp)."""
    if rel.startswith('tolvo-core/'):
        return 'core'
    parts = rel.split('/')
    return parts[2] if len(parts) > 3 else ''


def resolve(include, files):
    for top in TOPS:
        candidate = os.path.join(top, include)
        if candidate in files:
            return candidate
    return None


def cycles(graph):
    """Strongly connected components of more than one module (Tarjan, iterative)."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    out.append(sorted(component))
    return out


def shortest_cycle(graph, component):
    """One shortest cycle through the component's first module, as a list of modules."""
    members = set(component)
    start = component[0]
    previous = {start: None}
    queue = [start]
    for node in queue:
        for nxt in sorted(graph[node] & members):
            if nxt == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return component


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    files = sources(root)
    if not files:
        print(f'no sources under {root}')
        return 1
    faults = []
    graph = {os.path.splitext(rel)[0]: set() for rel in files}
    for rel, path in sorted(files.items()):
        module = os.path.splitext(rel)[0]
        here = folder_of(rel)
        if here not in ('core', '') and here not in ORDER:
            faults.append(f'{rel}: folder `{here}` has no place in the include order')
        in_git = rel.startswith('tolvo-cli/src/git/')
        with open(path, encoding='utf-8') as f:
            text = f.read()
        for kind, include in INCLUDE.findall(text):
            if kind == '<':
                internal = re.match(r'tolvo-cli/src/git/gx[^/]*\.hpp$', rel)
                if (include == 'git2.h' or include.startswith('git2/')) and not (in_git and rel.endswith('.cpp')) \
                        and not internal:
                    faults.append(f'{rel}: includes <{include}> outside the git layer\'s source files')
                continue
            target = resolve(include, files)
            if target is None:
                continue
            if re.match(r'tolvo-cli/src/git/gx[^/]*\.hpp$', target) and not (in_git and rel.endswith('.cpp')):
                faults.append(f'{rel}: includes the git layer\'s internal header {include}')
            there = folder_of(target)
            if here == 'core' and there != 'core':
                faults.append(f'{rel}: the core includes {include} of tolvo-cli')
            elif here in ORDER and there in ORDER and ORDER.index(there) > ORDER.index(here):
                faults.append(f'{rel}: `{here}` includes {include} of the higher folder `{there}`')
            target_module = os.path.splitext(target)[0]
            if target_module != module:
                graph[module].add(target_module)
        if rel.endswith('.cpp') and rel != 'tolvo-cli/src/main.cpp' and rel[:-4] + '.hpp' not in files:
            faults.append(f'{rel}: no header of the same name')
    for component in cycles(graph):
        faults.append('include cycle: ' + ' -> '.join(shortest_cycle(graph, component)))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
