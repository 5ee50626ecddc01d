#!/usr/bin/env python3
"""Checks both language files against the manager's sources as they are now.

Every message id and control name the code looks up with a default text
(through __, ___, wx_ml_loadDlgStr, the message boxes and the core's lookups)
must be in both files; an id with two different defaults in the code is kept
out of the English file, so each call site shows its own, and must be in the
Chinese one. English values are the defaults verbatim. Every value keeps its
default's printf conversions. The files follow the rules of both readers: no
byte order mark, LF line ends, no repeated key, no line starting with a tab or
a non-ASCII byte, no blank around a key.

Usage: check_language_files.py SOURCE_DIR
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

# Ids with one default per call site; the English file leaves them out.
TWO_DEFAULTS = {5035, 131, 10135, 32776}
# All fingerprint texts share this id; a table holding it would replace them all.
SHARED_FINGER_ID = 88888
ID_RANGES = [(128, 134), (801, 874), (1260, 1262), (5015, 5038), (10000, 10155), (32771, 32790), (57664, 57666)]

STRING = r'"(?:[^"\\\n]|\\.)*"'
STRINGS = r'(?:%s)(?:\s*%s)*' % (STRING, STRING)
IDENT = r'[A-Za-z_]\w*'
NAME_RE = re.compile(r'^(?:wx)?ID_\w+$')

failures = []


def fail(text):
    failures.append(text)


def c_text(literals):
    """The text of adjacent C string literals."""
    out = ''
    for lit in re.findall(STRING, literals):
        body = lit[1:-1]
        out += re.sub(r'\\(.)', lambda m: {'n': '\n', 't': '\t', 'r': '\r'}.get(m.group(1), m.group(1)), body)
    return out


def in_ranges(n):
    return any(lo <= n <= hi for lo, hi in ID_RANGES)


def source_files(root):
    for base, _, names in os.walk(os.path.join(root, 'manager')):
        for n in sorted(names):
            if n.endswith(('.cpp', '.h')):
                yield os.path.join(base, n)


def code_lookups(root):
    """{key: set of defaults} for ids (int) and control names (str)."""
    texts = {}
    numbers = {}
    sources = []
    for path in source_files(root):
        with open(path, encoding='utf-8') as f:
            src = f.read()
        src = re.sub(r'//[^\n]*', lambda m: '' if '"' not in m.group(0) else m.group(0), src)
        sources.append(src)
        for m in re.finditer(r'\b(%s)\s*(?:\[\s*\])?\s*=\s*(%s)\s*;' % (IDENT, STRINGS), src):
            texts.setdefault(m.group(1), set()).add(c_text(m.group(2)))
        for m in re.finditer(r'\b(%s)\s*=\s*(\d+)u?l?\s*;' % IDENT, src):
            numbers.setdefault(m.group(1), set()).add(int(m.group(2)))

    def number(tok):
        if tok.isdigit():
            return int(tok)
        vals = numbers.get(tok, set())
        return next(iter(vals)) if len(vals) == 1 else None

    def text(tok):
        if tok.startswith('"'):
            return c_text(tok)
        vals = texts.get(tok, set())
        return next(iter(vals)) if len(vals) == 1 else None

    # A number and a text that are arguments of these are a size and a format.
    not_lookups = {'snprintf', 'sprintf', 'vsnprintf', 'strncpy', 'strncat', 'memcpy', 'memset', 'FormatText'}

    def call_before(src, at):
        head = src[max(0, at - 120):at]
        m = re.search(r'(\w+)\s*\([^()]*$', head)
        return m.group(1) if m else ''

    found = {}
    pair = re.compile(r'(?<![\w.])(\d+|%s)\s*,\s*(%s|%s)' % (IDENT, STRINGS, IDENT))
    for src in sources:
        for m in pair.finditer(src):
            n, t = number(m.group(1)), text(m.group(2))
            if n is None or t is None or n == SHARED_FINGER_ID or not in_ranges(n):
                continue
            if call_before(src, m.start()) in not_lookups:
                continue
            found.setdefault(n, set()).add(t)
        for m in re.finditer(r'"((?:wx)?ID_\w+)"\s*,\s*(%s)' % STRINGS, src):
            found.setdefault(m.group(1), set()).add(c_text(m.group(2)))
    return found


def xrc_text(s):
    """A label as the XRC loader gives it: '_' marks the mnemonic, '__' is '_'."""
    out, i = '', 0
    while i < len(s):
        if s.startswith('__', i):
            out, i = out + '_', i + 2
        elif s[i] == '_':
            out, i = out + '&', i + 1
        elif s.startswith('\\n', i):
            out, i = out + '\n', i + 2
        else:
            out, i = out + s[i], i + 1
    return out


# Windows inside a static box sizer are the box's children, which the
# relabelling does not reach.
SIZERS = {'wxBoxSizer', 'wxGridSizer', 'wxFlexGridSizer', 'wxGridBagSizer', 'wxWrapSizer',
          'wxStdDialogButtonSizer', 'sizeritem', 'spacer', 'button'}


def xrc_labels(root):
    """{name: set of labels} of the windows wx_ml_loadDlgStr relabels: the top
    window (unless its class sets its title by id) and its direct children,
    each with a label that is not empty."""
    ns = '{http://www.wxwidgets.org/wxxrc}'
    found = {}
    folder = os.path.join(root, 'manager', 'resources')
    for n in sorted(os.listdir(folder)):
        if not n.endswith('.xrc'):
            continue
        tree = ET.parse(os.path.join(folder, n))
        for top in tree.getroot().findall(ns + 'object'):
            name = top.get('name', '')
            title = top.findtext(ns + 'title')
            if title and not name.startswith('ID_DIALOG_'):
                found.setdefault(name, set()).add(xrc_text(title))

            def walk(node):
                for child in node.findall(ns + 'object'):
                    if child.get('class') == 'wxStaticBoxSizer':
                        continue
                    if child.get('class') in SIZERS:
                        walk(child)
                        continue
                    label = child.findtext(ns + 'label')
                    if label and child.get('name'):
                        found.setdefault(child.get('name'), set()).add(xrc_text(label))
            walk(top)
    return found


def unescape(value):
    """The language reader's escape rule."""
    for letter, char in (('r', '\r'), ('n', '\n'), ('t', '\t')):
        value = value.replace('\\\\' + letter, '\x01')
        value = value.replace('\\' + letter, char)
        value = value.replace('\x01', '\\\\' + letter)
    while '\\\\' in value:
        value = value.replace('\\\\', '\\')
    return value


def conversions(text):
    return re.findall(r'%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t|L)?[diouxXeEfgGcspn]', text.replace('%%', ''))


def read_table(path):
    """{key: value} of the strings section, checking the line rules."""
    raw = open(path, 'rb').read()
    short = os.path.basename(path)
    if raw.startswith(b'\xef\xbb\xbf'):
        fail('%s: starts with a byte order mark' % short)
    if b'\r' in raw:
        fail('%s: carriage return in the file (LF line ends only)' % short)
    try:
        text = raw.decode('utf-8')
    except UnicodeDecodeError as e:
        fail('%s: not UTF-8: %s' % (short, e))
        return {}, {}
    sections, current = {}, None
    for number, line in enumerate(text.split('\n'), 1):
        if not line:
            continue
        if line[0] == '\t' or ord(line[0]) > 127:
            fail('%s:%d: starts with a tab or a non-ASCII byte' % (short, number))
            continue
        if line[0] in '#;':
            continue
        if line[0] == '[':
            current = sections.setdefault(line[1:line.rindex(']')], {})
            continue
        if '=' not in line:
            fail('%s:%d: neither entry, section nor comment' % (short, number))
            continue
        key, value = line.split('=', 1)
        if key != key.strip() or not key or ';' in key or '#' in key:
            fail('%s:%d: key "%s" must be bare' % (short, number, key))
        if current is None:
            fail('%s:%d: entry before any section' % (short, number))
            continue
        if key in current:
            fail('%s:%d: key %s repeated' % (short, number, key))
        current[key] = value
    return sections.get('settings', {}), sections.get('strings', {})


def main():
    root = sys.argv[1]
    lookups = code_lookups(root)
    for name, labels in xrc_labels(root).items():
        # A control the code rewrites through ___ takes the code's default.
        if name not in lookups:
            lookups[name] = labels
    for key, defaults in sorted(lookups.items(), key=lambda kv: str(kv[0])):
        if len(defaults) > 1 and key not in TWO_DEFAULTS:
            fail('%s has several defaults in the code: %s' % (key, sorted(defaults)))

    lang = os.path.join(root, 'manager', 'lang')
    tables = {}
    for code_page in ('1033', '2052'):
        settings, strings = read_table(os.path.join(lang, 'certdeck_%s.lng' % code_page))
        if settings.get('CodePage') != code_page or not settings.get('Language'):
            fail('certdeck_%s.lng: settings need CodePage=%s and Language' % (code_page, code_page))
        if str(SHARED_FINGER_ID) in strings:
            fail('certdeck_%s.lng: holds %d, which would replace every fingerprint text' % (code_page, SHARED_FINGER_ID))
        tables[code_page] = strings

    en, zh = tables['1033'], tables['2052']
    for key, defaults in sorted(lookups.items(), key=lambda kv: str(kv[0])):
        k = str(key)
        if key in TWO_DEFAULTS:
            if k in en:
                fail('English file: %s has two defaults in the code and must stay out' % k)
        elif k not in en:
            fail('English file: %s missing (default %r)' % (k, sorted(defaults)[0]))
        elif unescape(en[k]) != next(iter(defaults)):
            fail('English file: %s is %r, its default is %r' % (k, unescape(en[k]), next(iter(defaults))))
        if k not in zh:
            fail('Chinese file: %s missing (default %r)' % (k, sorted(defaults)[0]))
        for table, which in ((en, 'English'), (zh, 'Chinese')):
            if k in table:
                for d in defaults:
                    if conversions(unescape(table[k])) != conversions(d):
                        fail('%s file: %s has conversions %s, its default %r has %s' %
                             (which, k, conversions(unescape(table[k])), d, conversions(d)))
    for k in TWO_DEFAULTS:
        if str(k) not in zh:
            fail('Chinese file: %d missing (two defaults in the code)' % k)

    for f in failures:
        print(f)
    ids = sum(1 for k in lookups if isinstance(k, int))
    print('%d ids and %d control names checked' % (ids, len(lookups) - ids))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
