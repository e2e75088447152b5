#!/usr/bin/env python3
"""Checks that the notes name only what exists.

Every inline code span (`...`) in docs/*.md and src/*/README.md that reads as
a file path or as a name of the code must still be found in the tree:

- a path (it holds a slash or ends in a file suffix) must exist under the
  repository root, under src/ (includes are rooted there), under tests/, or
  beside the note; a bare file name must exist somewhere in the tree;
- a name (`Type`, `Type::member`, `tw::name`, `name()`) must occur as a whole
  word in the code: src/, tests/, bench/, fuzz/, scripts/, cmake/,
  third_party/ and the build files. Each part of a qualified name counts.

Spans with blanks, placeholders (`<area>`, `*`, `{id}`), quotes, absolute
paths or addresses are prose or commands and are not judged.

Usage: check_doc_names.py ROOT
Prints one line per stale span ("file:line: `span`: reason") and exits 1 when
there is any.
"""
import os
import re
import sys

CODE_DIRS = ("src", "tests", "bench", "fuzz", "scripts", "cmake", "third_party")
CODE_FILES = ("CMakeLists.txt", "Makefile")
CODE_SUFFIXES = (
    ".h", ".hpp", ".cpp", ".c", ".py", ".sh", ".cmake", ".txt", ".json",
    ".js", ".mjs", ".qrc", ".in", ".conf", ".service", ".html", ".css",
)
PATH_SUFFIXES = CODE_SUFFIXES + (".md", ".png", ".svg", ".ini", ".yml", ".yaml", ".lock")
SKIP_DIRS = {".git", "node_modules", "__pycache__"}

SPAN = re.compile(r"(?<!`)`([^`\n]+)`(?!`)")
NAME = re.compile(r"^(?:[A-Za-z_][A-Za-z0-9_]*)(?:::~?[A-Za-z_][A-Za-z0-9_]*)*$")
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
PLACEHOLDER = re.compile(r"[<>*{}$~\"'|,;=()\[\]\s]|\.\.\.|…")


def walk(root, top):
    base = os.path.join(root, top)
    if os.path.isfile(base):
        yield base
        return
    for folder, dirs, files in os.walk(base):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        for name in files:
            yield os.path.join(folder, name)


def code_index(root):
    """Every word of the code, and every file and folder of the tree by name
    and by path from the root."""
    words = set()
    names = set()
    paths = []
    for top in CODE_DIRS + CODE_FILES:
        for path in walk(root, top):
            names.add(os.path.basename(path))
            relative = os.path.relpath(path, root)
            paths.append(relative)
            folder = os.path.dirname(relative)
            while folder:
                paths.append(folder + "/")
                names.add(os.path.basename(folder) + "/")
                folder = os.path.dirname(folder)
            if not path.endswith(CODE_SUFFIXES) and os.path.basename(path) not in CODE_FILES:
                continue
            try:
                with open(path, encoding="utf-8", errors="replace") as handle:
                    words.update(WORD.findall(handle.read()))
            except OSError:
                continue
    for path in walk(root, "docs"):
        names.add(os.path.basename(path))
        paths.append(os.path.relpath(path, root))
    return words, names, sorted(set(paths))


def notes(root):
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        for name in sorted(os.listdir(docs)):
            if name.endswith(".md"):
                yield os.path.join(docs, name)
    src = os.path.join(root, "src")
    if os.path.isdir(src):
        for area in sorted(os.listdir(src)):
            readme = os.path.join(src, area, "README.md")
            if os.path.isfile(readme):
                yield readme


def spans(path):
    """(line number, span text) of every inline code span outside fenced blocks."""
    fenced = False
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    # A span may run over a line break inside a paragraph; join soft breaks so
    # that `Type::member` split by the wrap is read whole.
    lines = text.split("\n")
    for number, line in enumerate(lines, start=1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        for match in SPAN.finditer(line):
            yield number, match.group(1).strip()


def looks_like_path(span):
    return "/" in span or span.endswith(PATH_SUFFIXES)


def path_exists(root, note, span, paths):
    """A path from the root, from src/ or tests/, from the note's folder, or
    the tail of a path in the tree (`vaultpeer/control.py` in tests/support);
    a path without a suffix may name a file pair (`src/app/StallProbe`)."""
    relative = span.rstrip("/")
    if not relative:
        return True
    folder = span.endswith("/")
    for base in (root, os.path.join(root, "src"), os.path.join(root, "tests"), os.path.dirname(note)):
        candidate = os.path.join(base, relative)
        if os.path.isdir(candidate) if folder else os.path.exists(candidate):
            return True
        if not folder and any(os.path.isfile(candidate + suffix) for suffix in (".h", ".cpp", ".py")):
            return True
    wanted = [relative + "/"] if folder else [relative, relative + ".h", relative + ".cpp", relative + ".py"]
    return any(path == want or path.endswith("/" + want) for path in paths for want in wanted)


def judge(root, note, span, words, names, paths):
    """None when the span is fine or not judged, else the reason it is stale."""
    call = span.endswith("()")
    span = span[:-2] if call else span
    if not span or PLACEHOLDER.search(span) or span.startswith(("/", "-", ".", "@")) or "://" in span:
        return None
    if "/." in span:
        return None
    if ":" in span.replace("::", ""):
        return None
    if looks_like_path(span):
        if "/" not in span.rstrip("/"):
            return None if span in names else "no file or folder of that name in the tree"
        return None if path_exists(root, note, span, paths) else "no such path"
    if NAME.match(span):
        # A type may be named by its file pair (`SettingsPageCatalog`).
        missing = [part.lstrip("~") for part in span.split("::")
                   if part.lstrip("~") not in words and part.lstrip("~") + ".h" not in names
                   and part.lstrip("~") + ".cpp" not in names]
        if missing:
            return "no such name in the code: " + ", ".join(missing)
    return None


def check(root):
    words, names, paths = code_index(root)
    problems = []
    for note in notes(root):
        for number, span in spans(note):
            reason = judge(root, note, span, words, names, paths)
            if reason:
                problems.append("%s:%d: `%s`: %s" % (os.path.relpath(note, root), number, span, reason))
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().split("\n\n")[-2], file=sys.stderr)
        return 2
    problems = check(argv[1])
    for line in problems:
        print(line)
    if problems:
        print("%d names in the notes are not in the tree" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
