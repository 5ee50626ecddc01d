#!/usr/bin/env python3
"""The layer check on small trees made here: which includes it lets through
and which it reports, for quoted and angle-bracket includes alike."""
import contextlib
import importlib.util
import io
import os
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'check_layers.py')


def load_check():
    """The check as a module, so that every case runs in this one interpreter:
    a start of one per case took most of the test's time on a loaded machine."""
    spec = importlib.util.spec_from_file_location('check_layers', CHECK)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


check_layers = load_check()

# The folders of the trees below, laid out as the product's are.
LAYERS = ['platform', 'token', 'common/p11']
ABOVE = ['share/lang', 'manager']
ISLANDS = ['emulator']
PUBLIC = ['platform/cryptoki.h', 'common/p11/aux_list.h']
HEADERS = ['platform/cryptoki.h', 'platform/thread.h', 'token/token.h', 'common/p11/aux_list.h',
           'common/p11/slot.h', 'share/lang/table.h', 'manager/core/slot.h', 'emulator/card/card.h']


def run_check(source, include):
    """The check's exit code and output for a tree of the headers above plus
    `source` holding `#include <include>` (the include's own brackets or quotes)."""
    with tempfile.TemporaryDirectory() as root:
        for header in HEADERS + [source]:
            path = os.path.join(root, header)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write('#pragma once\n' if header != source else '#include %s\n' % include)
        argv = [CHECK, root] + LAYERS + ['--above'] + ABOVE + ['--island'] + ISLANDS + ['--public'] + PUBLIC
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            code = check_layers.main(argv)
        return code, out.getvalue()


class LayerCheck(unittest.TestCase):
    def test_downward_and_public_includes_pass(self):
        for source, include in [
            ('token/card.cpp', '"platform/thread.h"'),
            ('token/card.cpp', '<platform/thread.h>'),
            ('common/p11/slot.cpp', '"slot.h"'),
            ('manager/core/p11_client.cpp', '"platform/cryptoki.h"'),
            ('manager/core/p11_client.cpp', '<common/p11/aux_list.h>'),
            ('manager/gui/main.cpp', '"manager/core/slot.h"'),
            ('manager/gui/main.cpp', '<share/lang/table.h>'),
            ('emulator/card/apdu.cpp', '"emulator/card/card.h"'),
            ('token/card.cpp', '<usb.h>'),
            ('manager/gui/main.cpp', '<wx/frame.h>'),
        ]:
            with self.subTest(source=source, include=include):
                code, out = run_check(source, include)
                self.assertEqual(code, 0, out)

    def test_upward_internal_and_island_includes_fail(self):
        for source, include in [
            ('platform/thread.cpp', '"token/token.h"'),
            ('platform/thread.cpp', '<token/token.h>'),
            ('token/card.cpp', '<common/p11/slot.h>'),
            # Above the module only its public headers may be included.
            ('manager/core/slot.cpp', '"common/p11/slot.h"'),
            ('manager/core/slot.cpp', '<common/p11/slot.h>'),
            ('manager/core/slot.cpp', '<platform/thread.h>'),
            ('share/lang/table.cpp', '"token/token.h"'),
            ('share/lang/table.cpp', '"manager/core/slot.h"'),
            ('emulator/card/apdu.cpp', '<platform/cryptoki.h>'),
            ('common/p11/slot.cpp', '<emulator/card/card.h>'),
            ('common/p11/slot.cpp', '"manager/core/slot.h"'),
        ]:
            with self.subTest(source=source, include=include):
                code, out = run_check(source, include)
                self.assertEqual(code, 1, out)
                self.assertIn(source, out)
                self.assertIn(include.strip('"<>'), out)


if __name__ == '__main__':
    unittest.main()
