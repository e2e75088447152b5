#!/usr/bin/env python3
"""Rules of check_layering.py on small source trees built in a temporary folder."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402


def violations(files):
    """The (file, include) pairs the include check reports for a tree of
    {path: text}; every area folder gets a CMakeLists.txt."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        areas = sorted(os.listdir(os.path.join(root, "src")))
        problems = []
        check_layering.check_includes(root, areas, problems)
        return sorted((path, what) for path, what, _ in problems)


def tree(includer, target):
    files = {"src/%s/CMakeLists.txt" % area: "" for area in ("design", "ssh", "terminal", "app")}
    files[includer] = '#include "%s"\n' % target
    return files


class CoreIncludesNoWidgets(unittest.TestCase):
    def test_table(self):
        cases = [
            # (including file, included header, reported)
            ("src/ssh/Gate.cpp", "design/TW.h", True),
            ("src/ssh/Gate.h", "design/views/SheetControls.h", True),
            ("src/terminal/Session.cpp", "terminal/views/TerminalView.h", True),
            ("src/terminal/Session.cpp", "ssh/views/SSHLoginSheet.h", True),
            ("src/terminal/views/View.cpp", "design/views/TWEffect.h", False),
            ("src/terminal/views/View.cpp", "ssh/views/SSHLoginSheet.h", False),
            ("src/design/TW.cpp", "design/views/TWWidget.h", False),
            ("src/app/App.cpp", "terminal/views/TerminalView.h", False),
            ("tests/ssh/GateTests.cpp", "design/TW.h", True),
            ("tests/ssh/views/SheetTests.cpp", "ssh/views/SSHLoginSheet.h", False),
            ("tests/terminal/integration/ViewTests.cpp", "terminal/views/TerminalView.h", False),
            # The order of the areas still holds in views.
            ("src/ssh/views/Sheet.cpp", "terminal/views/TerminalView.h", True),
            ("src/ssh/Gate.cpp", "terminal/Session.h", True),
        ]
        for includer, target, reported in cases:
            with self.subTest(includer=includer, target=target):
                found = violations(tree(includer, target))
                self.assertEqual(found, [(includer, target)] if reported else [])


if __name__ == "__main__":
    unittest.main()
