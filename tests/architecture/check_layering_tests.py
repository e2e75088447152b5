#!/usr/bin/env python3
"""Rules of check_layering.py on small source trees built in a temporary folder."""

import contextlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402


def reported(files, check):
    """The (file, what) pairs one check reports for a tree of {path: text}
    written into a temporary folder."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        areas = sorted(os.listdir(os.path.join(root, "src")))
        problems = []
        check(root, areas, problems)
        return sorted((path, what) for path, what, _ in problems)


def violations(files):
    """What the include check reports."""
    return reported(files, check_layering.check_includes)


def tree(includer, target):
    files = {"src/%s/CMakeLists.txt" % area: "" for area in check_layering.ORDER}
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



class IncludesRunDownward(unittest.TestCase):
    def test_table(self):
        cases = [
            # (including file, included header, reported)
            ("src/linux/Store.cpp", "runtime/ServerRuntimeStore.h", False),
            ("src/inventory/Directory.cpp", "runtime/ServerRuntimeStore.h", False),
            ("src/runtime/Status.cpp", "inventory/ManagedServer.h", True),
            ("src/inventory/Directory.cpp", "shell/SidebarModel.h", True),
            ("src/pve/Console.cpp", "rdp/RDPSessionController.h", True),
            ("src/rdp/Console.cpp", "pve/PVEClusterStore.h", False),
            ("tests/linux/StoreTests.cpp", "shell/SidebarModel.h", True),
            ("tests/shell/SidebarTests.cpp", "linux/Store.h", False),
            # A base/ folder belongs to its area: a lower area including it
            # is an upward include like any other.
            ("src/inventory/Directory.cpp", "shell/base/ServerRuntimeStore.h", True),
            ("src/pve/Console.cpp", "rdp/base/RemoteDesktopError.h", True),
            ("src/shell/Sidebar.cpp", "shell/base/ServerRuntimeStore.h", False),
            ("src/shell/Sidebar.cpp", "pve/base/PVEConnectionIdentity.h", False),
        ]
        for includer, target, is_reported in cases:
            with self.subTest(includer=includer, target=target):
                found = violations(tree(includer, target))
                self.assertEqual(found, [(includer, target)] if is_reported else [])

    def test_planted_upward_include_fails_the_whole_check(self):
        with tempfile.TemporaryDirectory() as root:
            for area in ("foundation", "runtime", "inventory", "shell"):
                os.makedirs(os.path.join(root, "src", area))
            with open(os.path.join(root, "src", "CMakeLists.txt"), "w", encoding="utf-8") as f:
                f.write("set(TW_AREAS\n  foundation runtime inventory shell)\n")
            with open(os.path.join(root, "src", "inventory", "Directory.cpp"), "w", encoding="utf-8") as f:
                f.write('#include "shell/Sidebar.h"\n')
            allow = os.path.join(root, "allow.txt")
            open(allow, "w").close()
            with contextlib.redirect_stdout(io.StringIO()) as out:
                status = check_layering.main(["check_layering.py", root, allow])
            self.assertEqual(status, 1)
            self.assertIn("src/inventory/Directory.cpp: shell/Sidebar.h: shell is above inventory", out.getvalue())


class ProjectIncludesAreQuotedAndRooted(unittest.TestCase):
    def test_table(self):
        present = {
            "src/inventory/ManagedServer.h": "",
            "src/linux/Helper.h": "",
            "tests/linux/LinuxTestSupport.h": "",
        }
        cases = [
            # (including file, include line, reported what)
            ("src/linux/Store.cpp", '#include <inventory/ManagedServer.h>', "inventory/ManagedServer.h"),
            ("src/linux/Store.cpp", '#include "../inventory/ManagedServer.h"', "../inventory/ManagedServer.h"),
            ("src/linux/Store.cpp", '#include "Helper.h"', "Helper.h"),
            ("tests/linux/StoreTests.cpp", '#include "LinuxTestSupport.h"', "LinuxTestSupport.h"),
            ("tests/linux/views/ViewTests.cpp", '#include "../LinuxTestSupport.h"', "../LinuxTestSupport.h"),
            ("src/linux/Store.cpp", '#include "linux/Helper.h"', None),
            ("tests/linux/StoreTests.cpp", '#include "linux/LinuxTestSupport.h"', None),
            ("src/linux/Store.cpp", '#include <QString>', None),
            ("src/linux/Store.cpp", '#include <gtest/gtest.h>', None),
            # Generated files exist only in the build folder.
            ("tests/linux/StoreTests.cpp", '#include "StoreTests.moc"', None),
        ]
        for includer, line, what in cases:
            with self.subTest(includer=includer, line=line):
                files = dict(present)
                files[includer] = line + "\n"
                found = violations(files)
                self.assertEqual(found, [(includer, what)] if what else [])


def translation_tree(source, table):
    return {"src/linux/Page.cpp": source, "src/linux/i18n/en.json": json.dumps(table, ensure_ascii=False)}


class TranslationKeysHaveEnglish(unittest.TestCase):
    def test_table(self):
        table = {"刷新": "Refresh", "内存详情": "Memory"}
        cases = [
            # (source, reported key)
            ('QString t = localized("刷新");', None),
            ('QString t = localized("未翻译");', "未翻译"),
            ('QString t = localized("刷" "新");', None),
            # Keys kept in a table for a later lookup.
            ('const char* titles[] = {TW_TEXT("内存详情"), TW_TEXT("刷新")};', None),
            ('const char* titles[] = {TW_TEXT("内存详情"), TW_TEXT("未翻译的表项")};', "未翻译的表项"),
            ('return TW_TEXT("磁盘"\n               " I/O");', "磁盘 I/O"),
            # Comments are no code.
            ('// localized("注释里的文字")', None),
        ]
        for source, key in cases:
            with self.subTest(source=source):
                found = reported(translation_tree(source, table),
                                 lambda root, _areas, problems: check_layering.check_translations(
                                     root, ["linux"], problems))
                self.assertEqual(found, [("src/linux/Page.cpp", key)] if key else [])

    def test_an_english_text_that_holds_chinese_is_reported(self):
        table = {"重新检测": "Check again", "点「重新检测」授权": "Press \u201c重新检测\u201d to allow it",
                 "下载 %@": "Download %@"}
        found = reported(translation_tree('auto t = localized("下载 %@");', table),
                         lambda root, _areas, problems: check_layering.check_translations(root, ["linux"], problems))
        self.assertEqual(found, [("src/linux/i18n/en.json", "点「重新检测」授权")])

    def test_an_area_without_its_own_table_is_reported(self):
        files = {"src/linux/i18n/en.json": json.dumps({"刷新": "Refresh"}, ensure_ascii=False),
                 "src/docker/Page.cpp": 'auto t = TW_TEXT("刷新");'}
        found = reported(files, lambda root, _areas, problems: check_layering.check_translations(
            root, ["docker", "linux"], problems))
        self.assertEqual(found, [("src/docker/Page.cpp", "刷新")])


class SharedInstancesOnlyInTheCompositionRoot(unittest.TestCase):
    def test_table(self):
        cases = [
            ("src/linux/Store.cpp", "auto& d = ServerDirectoryStore::shared();", True),
            ("src/linux/Store.cpp", "auto& s = SettingsStore::standard ( );", True),
            ("src/app/AppServices.cpp", "auto& d = ServerDirectoryStore::shared();", False),
            ("src/linux/Store.cpp", "auto s = sharedState();", False),
            ("src/linux/Store.cpp", "// ServerDirectoryStore::shared() was here", False),
        ]
        for path, source, is_reported in cases:
            with self.subTest(path=path, source=source):
                found = reported({path: source, "src/app/main.cpp": ""},
                                 lambda root, _areas, problems: check_layering.check_shared_lookups(root, problems))
                self.assertEqual(len(found), 1 if is_reported else 0)


def map_page(areas):
    rows = "".join("| %s | `tw_%s` | things |\n" % (area, area) for area in areas)
    return "# Architecture\n\n## Map\n\n| area | library | owns |\n|---|---|---|\n%s\n## Build\n\n| x | y |\n" % rows


class AreaTablesNameTheAreasThatExist(unittest.TestCase):
    def test_table(self):
        order = check_layering.ORDER
        cases = [
            # (folders under src/, TW_AREAS, reported whats)
            (order, " ".join(order), []),
            (order + ["stray"], " ".join(order), ["stray"]),
            ([a for a in order if a != "ai"], " ".join(order), ["ai", "TW_AREAS", "Map"]),
            (order, " ".join(reversed(order)), ["TW_AREAS", "Map"]),
        ]
        for folders, listed, whats in cases:
            with self.subTest(folders=folders, listed=listed):
                files = {"src/%s/README.md" % area: "" for area in folders}
                files["src/CMakeLists.txt"] = "set(TW_AREAS\n  %s)\n" % listed
                files["docs/ARCHITECTURE.md"] = map_page(listed.split())
                found = reported(files, lambda root, areas, problems: check_layering.check_area_tables(
                    root, [a for a in areas if a != "CMakeLists.txt"], problems))
                self.assertEqual(sorted(what for _, what in found), sorted(whats))

    def test_the_page_must_name_the_areas_in_order(self):
        order = check_layering.ORDER
        files = {"src/%s/README.md" % area: "" for area in order}
        files["src/CMakeLists.txt"] = "set(TW_AREAS\n  %s)\n" % " ".join(order)
        files["docs/ARCHITECTURE.md"] = map_page(order + ["stray"])
        found = reported(files, lambda root, areas, problems: check_layering.check_area_tables(
            root, [a for a in areas if a != "CMakeLists.txt"], problems))
        self.assertEqual([what for _, what in found], ["Map"])


if __name__ == "__main__":
    unittest.main()
