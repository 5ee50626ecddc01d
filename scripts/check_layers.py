#!/usr/bin/env python3
"""Fails when product code includes a header it must not reach.

Usage: check_layers.py SOURCE_DIR LAYER... [--above DIR...] [--island DIR...]
                       [--public HEADER...]

LAYERs are the module's folders, lowest first: a layer includes only itself
and those below it. The folders --above (the manager and what it builds on,
lowest first) follow the same order among themselves and reach the module
only through its public HEADERs, the Cryptoki header it exports. An island
(the emulator) includes only itself, and nothing includes it. A file belongs
to the longest folder that holds it.

Quoted and angle-bracket includes are both read. A quoted path is taken
relative to the including file's folder first, then to SOURCE_DIR; a path in
angle brackets relative to SOURCE_DIR, the project's one include folder, and
one that names no file there is a system header.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.MULTILINE)
SOURCES = ('.c', '.cc', '.cpp', '.h', '.hpp')
OPTIONS = ('--above', '--island', '--public')


def owner(path, folders):
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + '/'):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def resolve(root, including, quoted, angled):
    """The included file's path under root, or None for a system header."""
    if quoted:
        local = os.path.normpath(os.path.join(os.path.dirname(including), quoted))
        if os.path.isfile(os.path.join(root, local)):
            return local
        return os.path.normpath(quoted)
    path = os.path.normpath(angled)
    return path if os.path.isfile(os.path.join(root, path)) else None


def parse(argv):
    """SOURCE_DIR and the folder lists by option name ('' for the module's layers)."""
    root, groups, current = argv[1], {'': []}, ''
    for word in argv[2:]:
        if word in OPTIONS:
            current = word
            groups.setdefault(current, [])
        else:
            groups[current].append(word)
    return root, groups


def fault(mine, theirs, target, rank, above, islands, public):
    """Why `mine` may not include `target` (of folder `theirs`), or None."""
    if theirs == mine:
        return None
    if mine in islands or theirs in islands:
        return 'island'
    if mine in above and theirs not in above:
        return None if target in public else 'module internals'
    if rank[theirs] > rank[mine]:
        return 'upward'
    return None


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    root, groups = parse(argv)
    layers, above = groups[''], groups.get('--above', [])
    islands, public = groups.get('--island', []), set(groups.get('--public', []))
    rank = {folder: i for i, folder in enumerate(layers + above)}
    folders = layers + above + islands
    faults = []
    checked = 0
    for top in sorted({f.split('/')[0] for f in folders}):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root)
                mine = owner(path, folders)
                if mine is None:
                    continue
                checked += 1
                with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
                    text = f.read()
                for quoted, angled in INCLUDE.findall(text):
                    target = resolve(root, path, quoted, angled)
                    theirs = owner(target, folders) if target else None
                    if theirs is None:
                        continue
                    why = fault(mine, theirs, target, rank, above, islands, public)
                    if why:
                        shown = '"%s"' % quoted if quoted else '<%s>' % angled
                        faults.append('%s include: %s (%s) includes %s (%s)' % (why, path, mine, shown, theirs))
    for line in faults:
        print(line)
    if checked == 0:
        print('no product files found under ' + root)
        return 1
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
