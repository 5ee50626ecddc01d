#!/usr/bin/env python3
"""Fails when product code includes a header of a higher layer.

Usage: check_layers.py SOURCE_DIR LAYER... [--island DIR...]

LAYERs are folders, lowest first; a file belongs to the longest folder that
holds it. An island (the emulator) may include only itself, and no layer may
include it. Only quoted includes are read; paths are taken relative to the
including file's folder first, then to SOURCE_DIR.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = ('.c', '.cc', '.cpp', '.h', '.hpp')


def owner(path, folders):
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + '/'):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def resolve(root, including, target):
    local = os.path.normpath(os.path.join(os.path.dirname(including), target))
    if os.path.isfile(os.path.join(root, local)):
        return local
    return os.path.normpath(target)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    root, rest = argv[1], argv[2:]
    islands = rest[rest.index('--island') + 1:] if '--island' in rest else []
    layers = rest[:rest.index('--island')] if '--island' in rest else rest
    rank = {folder: i for i, folder in enumerate(layers)}
    folders = layers + islands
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
                for target in INCLUDE.findall(text):
                    theirs = owner(resolve(root, path, target), folders)
                    if theirs is None or theirs == mine:
                        continue
                    if mine in islands or theirs in islands or rank[theirs] > rank[mine]:
                        faults.append('%s (%s) includes "%s" (%s)' % (path, mine, target, theirs))
    for fault in faults:
        print('upward include: ' + fault)
    if checked == 0:
        print('no product files found under ' + root)
        return 1
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
