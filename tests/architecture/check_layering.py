#!/usr/bin/env python3
"""Checks the layering of the source tree and the translation keys.

1. Includes: a file of an area includes only its own area and areas below it,
   in the order of ORDER below, which must name exactly the folders under
   src/, in the order of TW_AREAS in src/CMakeLists.txt and of the Map in
   docs/ARCHITECTURE.md.
   Every folder of an area belongs to it: `<area>/base/` is no exception, so
   a type a lower area needs lives in the lowest area that owns it. Tests of
   an area (tests/<area>/) follow their area's rule. Project headers are
   included with quotes, rooted at src/ (or tests/ for test support): an
   angle-bracket include of a project header, a path with "..", or a path
   that only resolves relative to the including file is reported.
2. Views: an area's core (every file outside its views/ folder)
   builds without Qt Widgets and the design library, so it includes no
   `design/` header and no `<area>/views/` header of any area. The design
   area itself and the application are widget code throughout; in tests the
   rule holds outside views/ and integration/ (which test the whole area).
3. Translation keys: every `localized("...")` key written as a literal in
   src/, and every key kept in a table for a later lookup, marked
   `TW_TEXT("...")` (foundation/AppLanguage.h), has an entry in some
   src/<area>/i18n/en.json (the key itself is the Chinese text), and every
   area that writes such keys has its own table. No English text holds a
   Chinese character (a control named by its Chinese label reads wrong to
   whoever sees the English one).
4. Wiring: library code receives what it uses. No file under src/ outside
   src/app/ calls `X::shared()` or `X::standard()`; the composition root
   creates the services and hands them on.

Today's known violations are listed, each with its reason, in the allow-list
(layering-allow.txt beside this script). A listed violation that no longer
occurs is an error too, so the list shrinks as they are fixed.

Usage: check_layering.py <source-root> [<allow-list>]
Exit status 0 when clean, 1 with one line per violation otherwise.
"""

import json
import os
import re
import sys

# The areas, lowest first: the order of TW_AREAS in src/CMakeLists.txt and of
# the area table in docs/ARCHITECTURE.md.
ORDER = ["foundation", "runtime", "inventory", "design", "cloud", "ssh", "terminal", "linux",
         "docker", "pve", "rdp", "ai", "sync", "account", "shell", "app"]
RANK = {name: index for index, name in enumerate(ORDER)}

# (delimiter, path) of every #include.
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.MULTILINE)
# localized( "a" "b" ... or TW_TEXT( "a" "b" ...: one or more adjacent narrow
# or u8 literals.
LOCALIZED = re.compile(r'\b(?:localized|TW_TEXT)\s*\(\s*((?:(?:u8)?"(?:[^"\\\n]|\\.)*"\s*)+)')
AREA_LIST = re.compile(r'set\(TW_AREAS\s+([^)]*)\)')
# A row of the Map's area table: "| area | library | owns |".
MAP_ROW = re.compile(r'^\| ([a-z]+) \|', re.MULTILINE)
LITERAL = re.compile(r'(?:u8)?"((?:[^"\\\n]|\\.)*)"')
# CJK ideographs, the extension A block included.
HAN = re.compile("[\u3400-\u4dbf\u4e00-\u9fff]")
SOURCE_SUFFIXES = (".h", ".cpp")
# A shared-instance lookup: `Type::shared()` or `Type::standard()`.
SHARED_LOOKUP = re.compile(r'\b(\w+)\s*::\s*(shared|standard)\s*\(\s*\)')


def unescape(text):
    """The value of a C++ string literal's body (the escapes this code uses)."""
    raw = text.encode("utf-8")
    out = bytearray()
    i = 0
    simple = {ord("n"): b"\n", ord("t"): b"\t", ord("r"): b"\r", ord("\\"): b"\\",
              ord('"'): b'"', ord("'"): b"'", ord("0"): b"\0"}
    while i < len(raw):
        c = raw[i]
        if c == ord("\\") and i + 1 < len(raw):
            n = raw[i + 1]
            if n == ord("x"):
                j = i + 2
                while j < len(raw) and chr(raw[j]) in "0123456789abcdefABCDEF":
                    j += 1
                out.append(int(raw[i + 2:j], 16) & 0xFF)
                i = j
                continue
            if n in simple:
                out += simple[n]
                i += 2
                continue
        out.append(c)
        i += 1
    return out.decode("utf-8", errors="replace")


def strip_comments(text):
    """Removes // and /* */ comments, keeping string literals and line count."""
    result = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            result.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            result.append("\n" * text.count("\n", i, j))
            i = j
        else:
            result.append(c)
            i += 1
    return "".join(result)


def source_files(root, top):
    base = os.path.join(root, top)
    for folder, _, files in os.walk(base):
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root).replace(os.sep, "/")


# Areas that are widget code throughout.
WIDGET_AREAS = ("design", "app")


def is_core_file(top, parts):
    """True for a file of an area's core: outside views/ and, in tests,
    integration/. `parts` is the path below src/ or tests/."""
    folder = parts[1] if len(parts) > 2 else ""
    if parts[0] in WIDGET_AREAS or folder == "views":
        return False
    return top == "src" or folder != "integration"


def is_widget_header(target_parts):
    """True for an include of the design library or of any area's views."""
    return target_parts[0] == "design" or (len(target_parts) > 2 and target_parts[1] == "views")


def area_of(parts, areas):
    """The area of a path below src/ or tests/ given as its parts; every folder
    of an area, base/ included, belongs to it."""
    if not parts or parts[0] not in areas:
        return None
    return parts[0]


def project_header(root, target):
    """True when an include path names a header of the tree, rooted at src/ or
    tests/."""
    return any(os.path.isfile(os.path.join(root, top, target)) for top in ("src", "tests"))


def include_form_problem(root, path, delimiter, target, areas):
    """Why an include is written the wrong way, or None."""
    if ".." in target.split("/"):
        return "includes are rooted at src/ (or tests/), never relative to the file"
    rooted = area_of(target.split("/"), areas) is not None or target.startswith("support/")
    if delimiter == "<":
        if rooted and project_header(root, target):
            return "project headers are included with quotes"
        return None
    if not rooted and os.path.isfile(os.path.join(root, os.path.dirname(path), target)):
        return "includes are rooted at src/ (or tests/), never relative to the file"
    return None


def check_includes(root, areas, problems):
    for top in ("src", "tests"):
        for path in source_files(root, top):
            parts = path.split("/")[1:]
            area = area_of(parts, areas)
            if area is None:
                continue
            core = is_core_file(top, parts)
            with open(os.path.join(root, path), encoding="utf-8") as f:
                text = strip_comments(f.read())
            for match in INCLUDE.finditer(text):
                delimiter, target = match.group(1), match.group(2)
                why = include_form_problem(root, path, delimiter, target, areas)
                if why:
                    problems.append((path, target, why))
                    continue
                if delimiter == "<":
                    continue
                target_area = area_of(target.split("/"), areas)
                if target_area is None:
                    continue  # test support, generated or third-party headers
                if core and is_widget_header(target.split("/")):
                    problems.append((path, target, "the %s core builds without widgets; only views/ may include "
                                                   "views and design headers" % area))
                    continue
                if target_area == area:
                    continue
                if target_area not in RANK or area not in RANK:
                    continue  # reported by check_area_tables
                if RANK[target_area] > RANK[area]:
                    problems.append((path, target, "%s is above %s" % (target_area, area)))


def check_area_tables(root, areas, problems):
    """ORDER names exactly the area folders under src/; src/CMakeLists.txt
    adds them and the Map of docs/ARCHITECTURE.md lists them in that order."""
    for area in areas:
        if area not in RANK:
            problems.append(("src/" + area, area, "an area missing from the order of the areas"))
    for area in ORDER:
        if area not in areas:
            problems.append(("tests/architecture/check_layering.py", area, "names an area that does not exist"))
    expected = [area for area in ORDER if area in areas]
    listing = os.path.join(root, "src", "CMakeLists.txt")
    if os.path.exists(listing):
        with open(listing, encoding="utf-8") as f:
            match = AREA_LIST.search(strip_comments(f.read()))
        listed = match.group(1).split() if match else []
        if listed != expected:
            problems.append(("src/CMakeLists.txt", "TW_AREAS", "lists the areas otherwise than the order of the "
                             "areas: %s" % " ".join(listed)))
    page = os.path.join(root, "docs", "ARCHITECTURE.md")
    if os.path.exists(page):
        with open(page, encoding="utf-8") as f:
            text = f.read()
        section = text.split("\n## Map\n", 1)[1].split("\n## ", 1)[0] if "\n## Map\n" in text else ""
        rows = [row.group(1) for row in MAP_ROW.finditer(section) if row.group(1) != "area"]
        if rows != expected:
            problems.append(("docs/ARCHITECTURE.md", "Map", "names the areas otherwise than the order of the "
                             "areas: %s" % " ".join(rows)))


def check_translations(root, areas, problems):
    known = set()
    tables = set()
    # Every area folder may hold a table, base folders included
    # (src/rdp/base/i18n/en.json is compiled like src/rdp/i18n/en.json).
    for folder, _, files in os.walk(os.path.join(root, "src")):
        if os.path.basename(folder) != "i18n" or "en.json" not in files:
            continue
        area = os.path.relpath(folder, os.path.join(root, "src")).split(os.sep)[0]
        if area in areas:
            tables.add(area)
        with open(os.path.join(folder, "en.json"), encoding="utf-8") as f:
            table = json.load(f)
        known.update(table.keys())
        path = os.path.relpath(os.path.join(folder, "en.json"), root).replace(os.sep, "/")
        for key, english in table.items():
            if HAN.search(english):
                problems.append((path, key, "the English text holds Chinese: %s" % english))
    for path in source_files(root, "src"):
        area = path.split("/")[1]
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = strip_comments(f.read())
        for match in LOCALIZED.finditer(text):
            key = "".join(unescape(body) for body in LITERAL.findall(match.group(1)))
            if area != "app" and area not in tables:
                problems.append((path, key, "src/%s/i18n/en.json is missing" % area))
            elif key not in known:
                problems.append((path, key, "localized key has no English entry"))


def check_shared_lookups(root, problems):
    for path in source_files(root, "src"):
        if path.split("/")[1] == "app":
            continue
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = strip_comments(f.read())
        for match in SHARED_LOOKUP.finditer(text):
            problems.append((path, "%s::%s()" % (match.group(1), match.group(2)),
                             "library code receives its collaborators; only src/app/ looks up shared instances"))


def read_allow_list(path):
    """Lines `<file> | <include or key> | <reason>`; # starts a comment."""
    allowed = {}
    if not path or not os.path.exists(path):
        return allowed
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = [field.strip() for field in line.split("|")]
            if len(fields) != 3 or not all(fields):
                raise SystemExit("%s:%d: expected '<file> | <include or key> | <reason>'" % (path, number))
            allowed[(fields[0], fields[1])] = fields[2]
    return allowed


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    root = os.path.abspath(argv[1])
    allow_path = argv[2] if len(argv) > 2 else os.path.join(os.path.dirname(__file__), "layering-allow.txt")
    areas = sorted(name for name in os.listdir(os.path.join(root, "src"))
                   if os.path.isdir(os.path.join(root, "src", name)))
    problems = []
    check_area_tables(root, areas, problems)
    check_includes(root, areas, problems)
    check_translations(root, areas, problems)
    check_shared_lookups(root, problems)
    allowed = read_allow_list(allow_path)

    failures = []
    seen = set()
    for path, what, why in problems:
        seen.add((path, what))
        if (path, what) not in allowed:
            failures.append("%s: %s: %s" % (path, what, why))
    for (path, what) in sorted(set(allowed) - seen):
        failures.append("%s: %s: listed in %s but no longer found; remove the entry"
                        % (path, what, os.path.basename(allow_path)))
    for line in failures:
        print(line)
    allowed_count = len(seen & set(allowed))
    print("%d violation(s), %d allowed by %s" % (len(failures), allowed_count, os.path.basename(allow_path)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
