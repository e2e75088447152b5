#!/usr/bin/env python3
"""Rules of check_doc_names.py on small trees built in a temporary folder."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_doc_names  # noqa: E402

CODE = {
    "src/linux/LinuxFilesView.h": "namespace tw { class LinuxFilesView { void reloadListing(); }; }\n",
    "src/linux/LinuxFilesView.cpp": "",
    "src/linux/README.md": "",
    "tests/support/vaultpeer/control.py": "def approve(): pass\n",
    "CMakeLists.txt": "set(TW_AREAS foundation linux)\n",
}


def stale(note_text, note="docs/ARCHITECTURE.md"):
    """The spans the check reports for one note in the sample tree."""
    with tempfile.TemporaryDirectory() as root:
        files = dict(CODE)
        files[note] = note_text
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as handle:
                handle.write(text)
        return [line.split("`")[1] for line in check_doc_names.check(root)]


class NamesInTheNotes(unittest.TestCase):
    def test_table(self):
        cases = [
            # (span, reported)
            ("src/linux/LinuxFilesView.h", False),
            ("linux/LinuxFilesView.h", False),          # rooted at src/
            ("src/linux/LinuxFilesView", False),        # a file pair by its stem
            ("vaultpeer/control.py", False),            # the tail of a path in the tree
            ("src/linux/", False),
            ("linux/", False),
            ("LinuxFilesView.cpp", False),
            ("LinuxFilesView", False),
            ("LinuxFilesView::reloadListing", False),
            ("tw::LinuxFilesView", False),
            ("reloadListing()", False),
            ("TW_AREAS", False),
            ("src/linux/LinuxFolderView.h", True),      # a file that is gone
            ("src/recovery/", True),                    # a folder that is gone
            ("recovery/", True),
            ("LinuxFolderView.cpp", True),
            ("LinuxFolderView", True),                  # a type that is gone
            ("LinuxFilesView::reloadFolder", True),     # a member that is gone
            ("reloadFolder()", True),
            # Prose and commands are not judged.
            ("make check-asan", False),
            ("tw_<area>_views", False),
            ("\"com.quorvel.tarnwick.cloud-vault\"", False),
            ("/usr/bin/ssh", False),
            ("https://example.invalid/x", False),
            ("Type([redacted])", False),
            ("GET /v1/account/capabilities", False),
        ]
        for span, expected in cases:
            with self.subTest(span=span):
                self.assertEqual(stale("A note names `%s` here.\n" % span) == [span], expected)

    def test_a_readme_is_read_and_its_own_folder_resolves(self):
        self.assertEqual(stale("`LinuxFilesView.h` and `GoneType`\n", "src/linux/README.md"), ["GoneType"])

    def test_fenced_blocks_are_not_judged(self):
        self.assertEqual(stale("```\n`GoneType`\n```\nthen `AlsoGone`\n"), ["AlsoGone"])


if __name__ == "__main__":
    unittest.main()
