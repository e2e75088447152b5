#!/usr/bin/env python3
"""Checks the layering of the source tree and the translation keys.

1. Includes: a file of an area includes only its own area and areas below it,
   in the order of docs/ARCHITECTURE.md. `<area>/base/` is the exception that
   lower areas may include, and an area that includes it declares
   `tw_<area>_base` in its CMakeLists.txt. A base folder includes only the
   foundation and itself. Tests of an area (tests/<area>/) follow their
   area's rule.
2. Views: an area's core (every file outside its views/ and base/ folders)
   builds without Qt Widgets and the design library, so it includes no
   `design/` header and no `<area>/views/` header of any area. The design
   area itself and the application are widget code throughout; in tests the
   rule holds outside views/ and integration/ (which test the whole area).
3. Translation keys: every `localized("...")` key written as a literal in
   src/ has an entry in some src/<area>/i18n/en.json, and every area that
   writes such keys has its own table.
3. Wiring: library code receives what it uses. No file under src/ outside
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

# Lowest first; `base` stands for every `<area>/base/` folder.
ORDER = ["foundation", "base", "inventory", "design", "ssh", "terminal", "linux",
         "docker", "pve", "rdp", "ai", "cloud", "account", "shell", "settings", "app"]
RANK = {name: index for index, name in enumerate(ORDER)}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
# localized( "a" "b" ...: one or more adjacent narrow or u8 literals.
LOCALIZED = re.compile(r'\blocalized\s*\(\s*((?:(?:u8)?"(?:[^"\\\n]|\\.)*"\s*)+)')
LITERAL = re.compile(r'(?:u8)?"((?:[^"\\\n]|\\.)*)"')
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
    """True for a file of an area's core: outside views/, base/ and, in tests,
    integration/. `parts` is the path below src/ or tests/."""
    folder = parts[1] if len(parts) > 2 else ""
    if parts[0] in WIDGET_AREAS or folder in ("views", "base"):
        return False
    return top == "src" or folder != "integration"


def is_widget_header(target_parts):
    """True for an include of the design library or of any area's views."""
    return target_parts[0] == "design" or (len(target_parts) > 2 and target_parts[1] == "views")


def layer_of(parts, areas):
    """(area, is_base) of a path below src/ or tests/ given as its parts."""
    if not parts or parts[0] not in areas:
        return None
    return parts[0], len(parts) > 2 and parts[1] == "base"


def check_includes(root, areas, problems):
    declared = {}
    for area in areas:
        texts = []
        for folder, _, files in os.walk(os.path.join(root, "src", area)):
            if "CMakeLists.txt" in files:
                with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
                    texts.append(f.read())
        declared[area] = "\n".join(texts)

    for top in ("src", "tests"):
        for path in source_files(root, top):
            parts = path.split("/")[1:]
            here = layer_of(parts, areas)
            if here is None:
                continue
            area, in_base = here
            core = is_core_file(top, parts)
            with open(os.path.join(root, path), encoding="utf-8") as f:
                text = strip_comments(f.read())
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                there = layer_of(target.split("/"), areas)
                if there is None:
                    continue  # relative to the file, or test support
                target_area, target_base = there
                if core and is_widget_header(target.split("/")):
                    problems.append((path, target, "the %s core builds without widgets; only views/ may include "
                                                   "views and design headers" % area))
                    continue
                if in_base and top == "src":
                    if target_area != "foundation" and not (target_area == area and target_base):
                        problems.append((path, target, "a base folder includes only the foundation and itself"))
                    continue
                if target_area == area:
                    continue
                if target_base:
                    if area == "foundation":
                        problems.append((path, target, "the foundation includes no other area"))
                    elif top == "src" and area != "app" and \
                            "tw_%s_base" % target_area not in declared.get(area, ""):
                        problems.append((path, target, "uses tw_%s_base without declaring it in src/%s/CMakeLists.txt"
                                         % (target_area, area)))
                    continue
                if RANK.get(target_area, len(ORDER)) > RANK.get(area, len(ORDER)):
                    problems.append((path, target, "%s is above %s" % (target_area, area)))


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
            known.update(json.load(f).keys())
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
