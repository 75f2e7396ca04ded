#!/usr/bin/env python3
"""Fails when a feature module names an engine.

Feature modules are every source file under src/ outside src/wire, src/sources, src/sql and
src/lib/connectors.cpp. In their string literals it looks for each kind's display name (as
written), its JSON name and each parser dialect's name (any case), and "pg_catalog"; in their
code for a kind enumerator (`kPostgres`) or a dialect enumerator (`Dialect::Sqlite`). Comments
and #include lines are not read. A word joined to a neighbour by a letter, digit or underscore
is another word (the wire's command names such as `cancel_postgres` stay).

The words come from the tree given by --names (src/wire/source.hpp, source_kinds.hpp and
source.cpp, src/sql/dialect.hpp and .cpp), so a new kind is checked without editing this file.
--allowed names literals that keep an engine word on purpose (stored file names and formats, command families), one
"<path>: <literal>" a line. --expect compares the hits with a file instead of failing on them.
"""
import argparse
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import tree_check  # noqa: E402

EXCLUDED_DIRS = ("src/wire/", "src/sources/", "src/sql/")
EXCLUDED_FILES = ("src/lib/connectors.cpp",)
SUFFIXES = (".cpp", ".hpp", ".h", ".inc")
EXTRA_WORDS = ("pg_catalog",)


def quoted(text):
    return re.findall(r'"((?:[^"\\]|\\.)*)"', text)


def engine_words(root):
    wire = (root / "src/wire/source.cpp").read_text()
    block = re.search(r"kDisplayNames\[\]\s*=\s*\{(.*?)\};", wire, re.S).group(1)
    display = quoted(block)
    header = (root / "src/wire/source.hpp").read_text()
    # The enumerators and the JSON names are declared apart from the opaque enum, where only the
    # kinds' places see them.
    kinds = root / "src/wire/source_kinds.hpp"
    kinds_text = kinds.read_text() if kinds.exists() else header
    block = re.search(r"struct EnumNames<Source>\s*\{.*?kNames\[\]\s*=\s*\{(.*?)\};", kinds_text, re.S).group(1)
    json_names = quoted(block)
    block = re.search(r"enum class Source\s*(?::\s*[\w:]+\s*)?\{(.*?)\};", kinds_text, re.S).group(1)
    kind_enums = re.findall(r"\b(k[A-Z]\w*)", block)
    dialect = (root / "src/sql/dialect.cpp").read_text()
    dialect_words = [w for w in re.findall(r'return "([a-z]+)";', dialect) if w != "generic"]
    block = re.search(r"enum class Dialect[^{]*\{(.*?)\};", (root / "src/sql/dialect.hpp").read_text(), re.S)
    dialect_enums = [e for e in re.findall(r"\b([A-Z]\w*)", block.group(1)) if e != "Generic"]
    if not display or len(display) != len(json_names) or not kind_enums or not dialect_words:
        sys.exit("check_engine_names: could not read the kinds and dialects under " + str(root))
    folded = sorted(set(w.lower() for w in json_names + dialect_words + list(EXTRA_WORDS)))
    return display, folded, kind_enums, dialect_enums


def split(text):
    """The file's code (comments and literals blanked, lines kept) and its string literals."""
    code, literals = [], []
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += text.count("\n", i, j)
            code.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "#" and text[text.rfind("\n", 0, i) + 1:i].strip() == "" and \
                re.match(r"#\s*include\b", text[i:]):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif c == "R" and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_end = text.find("(", i + 2)
            delim = text[i + 2:open_end]
            close = text.find(")" + delim + '"', open_end)
            body = text[open_end + 1:close]
            literals.append((line, body))
            line += body.count("\n")
            code.append(' "" ' + "\n" * body.count("\n"))
            i = close + len(delim) + 2
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            literals.append((line, text[i + 1:j]))
            code.append(' "" ')
            i = j + 1
        elif c == "'" and not (i and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            code.append(" '' ")
            i = j + 1
        else:
            if c == "\n":
                line += 1
            code.append(c)
            i += 1
    return "".join(code), literals


def word(w, flags=0):
    return re.compile(r"(?<![A-Za-z0-9_])" + re.escape(w) + r"(?![A-Za-z0-9_])", flags)


def hits_in(path, rel, words, allowed):
    display, folded, kind_enums, dialect_enums = words
    code, literals = split(path.read_text(errors="replace"))
    out = []
    for line, literal in literals:
        if (rel, literal) in allowed:
            continue
        found = [w for w in display if word(w).search(literal)]
        found += [w for w in folded if word(w, re.I).search(literal)]
        if found:  # one line a literal, its first word (a display name before the others)
            out.append(f'{rel}:{line}: "{found[0]}" in "{literal}"')
    for number, text in enumerate(code.split("\n"), 1):
        for e in kind_enums:
            if word(e).search(text):
                out.append(f"{rel}:{number}: kind enumerator {e}")
        for e in dialect_enums:
            if re.search(r"\bDialect::" + e + r"\b", text):
                out.append(f"{rel}:{number}: dialect enumerator {e}")
    return out


def feature_files(scan):
    for path in sorted((scan / "src").rglob("*")):
        rel = path.relative_to(scan).as_posix()
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        if rel.startswith(EXCLUDED_DIRS) or rel in EXCLUDED_FILES:
            continue
        yield path, rel


def read_allowed(path):
    allowed = set()
    if path is None:
        return allowed
    for raw in path.read_text().splitlines():
        if not raw.strip() or raw.startswith("#"):
            continue
        rel, _, literal = raw.partition(": ")
        allowed.add((rel, literal))
    return allowed


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--names", required=True, type=pathlib.Path)
    p.add_argument("--scan", required=True, type=pathlib.Path)
    p.add_argument("--allowed", type=pathlib.Path)
    p.add_argument("--expect", type=pathlib.Path)
    a = p.parse_args()
    words = engine_words(a.names)
    allowed = read_allowed(a.allowed)
    hits = [h for path, rel in feature_files(a.scan) for h in hits_in(path, rel, words, allowed)]
    advice = (f"{len(hits)} engine name(s) in feature modules: take the words from the kind's "
              f"descriptor, or list a stored name in {a.allowed}")
    return tree_check.report(hits, a.expect, advice)


if __name__ == "__main__":
    sys.exit(main())
