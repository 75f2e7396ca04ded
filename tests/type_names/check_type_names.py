#!/usr/bin/env python3
"""Fails when two files define a class, struct, union or enum of one name in one namespace.

Two such definitions break the program without a word from the compiler or the linker: each file
compiles alone, and the functions the compiler writes for each type (copy, move, destruction) are
kept once at link time under the shared name, so one of the two types is copied with the other's
layout wherever the copy is not inlined. A name inside an anonymous namespace is the file's own and
is not counted; a class defined in its header and given its members in its source (`X::Impl`) is
one definition.

The files read are the C++ files below each folder given by --scan (outside node_modules and
fixtures folders). Comments, literals and preprocessor lines are blanked first; the braces that
remain give the scopes. --expect compares the hits with a file instead of failing on them.
"""
import argparse
import collections
import os
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import tree_check  # noqa: E402

SUFFIXES = (".cpp", ".hpp", ".h", ".inc")
SKIPPED_PARTS = ("node_modules", "fixtures")
# What the scan steps through once comments, literals and preprocessor lines are blanked: a
# namespace opening, a type definition's opening, a linkage block, and any other brace.
TOKEN = re.compile(
    r"\bnamespace\s*(?P<ns>[\w:]*)\s*(?:\[\[[^\]]*\]\]\s*)?\{"
    r"|\b(?:struct|class|union|enum(?:\s+(?:class|struct))?)\s+(?:\[\[[^\]]*\]\]\s*)?(?P<type>\w+)\s*"
    r"(?:final\s*)?(?::(?!:)[^;{}()]*)?\{"
    r"|\bextern\s*(?P<linkage>\{)"
    r"|(?P<open>\{)|(?P<close>\})")
LITERAL = re.compile(
    r'R"(?P<delim>[^()\\ ]{0,16})\((?:.|\n)*?\)(?P=delim)"'  # raw strings
    r'|"(?:[^"\\\n]|\\.)*"'            # strings
    r"|'(?:[^'\\\n]|\\.)*'"            # characters
    r"|//[^\n]*"                         # line comments
    r"|/\*(?:.|\n)*?\*/"                 # block comments
    r"|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*",   # preprocessor lines, with their continuations
    re.M)


def blanked(text):
    # Keeps the line breaks so that nothing joins across lines.
    return LITERAL.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def definitions(path):
    # Each scope is ("ns", name) for a namespace (name None when anonymous), ("linkage", None),
    # ("type", name) or ("block", None); a definition counts only at namespace scope outside
    # anonymous namespaces.
    stack = []
    text = blanked(path.read_text(errors="replace"))
    for m in TOKEN.finditer(text):
        if m.group("close"):
            if stack:
                stack.pop()
        elif m.group("type") is not None:
            at_namespace_scope = all(kind in ("ns", "linkage") for kind, _ in stack)
            if at_namespace_scope and ("ns", None) not in stack:
                yield "::".join(name for kind, name in stack if kind == "ns"), m.group("type")
            stack.append(("type", m.group("type")))
        elif m.group("linkage") is not None:
            stack.append(("linkage", None))  # extern "C" { ... } keeps the namespace's scope
        elif m.group("open"):
            stack.append(("block", None))
        else:
            stack.append(("ns", m.group("ns") or None))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True, type=pathlib.Path)
    p.add_argument("--scan", required=True, nargs="+")
    p.add_argument("--expect", type=pathlib.Path)
    a = p.parse_args()
    where = collections.defaultdict(set)
    for folder in a.scan:
        for top, dirs, files in os.walk(a.root / folder):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_PARTS)  # never walked into
            for file in sorted(f for f in files if f.endswith(SUFFIXES)):
                path = pathlib.Path(top) / file
                for namespace, name in definitions(path):
                    where[(namespace, name)].add(path.relative_to(a.root).as_posix())
    hits = [f"{ns + '::' if ns else ''}{name}: {', '.join(sorted(files))}"
            for (ns, name), files in sorted(where.items()) if len(files) > 1]
    advice = (f"{len(hits)} type name(s) defined in two files of one namespace: rename one, or "
              "move a file's own type into its anonymous namespace")
    return tree_check.report(hits, a.expect, advice)


if __name__ == "__main__":
    sys.exit(main())
