#!/usr/bin/env python3
"""Every path of the tree that README.md and docs/ name in backquotes exists.

A path counts when its first part is a top folder of the repository or a
folder of src/ (docs name source files below src/ without the prefix).
Placeholders (<name>, {h,cpp}) are skipped; * matches as in a shell; a
name without extension also matches its source file (a program's name).

usage: check_doc_paths.py [repo root]
"""
import glob
import os
import re
import sys

TOP = ("src", "tools", "tests", "bench", "fuzz", "docs", ".ci")


def named_paths(text):
    for token in re.findall(r"`([^`\s]+)`", text):
        if "/" in token and not re.search(r"[<>{}]", token):
            yield token


def exists(root, path):
    bare = path.rstrip("/")
    for base in (root, os.path.join(root, "src")):
        full = os.path.join(base, bare)
        if glob.glob(full) or glob.glob(full + ".*"):
            return True
    return False


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    firsts = set(TOP) | {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))} if os.path.isdir(src) else set(TOP)
    docs = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    missing = []
    for doc in docs:
        if not os.path.exists(doc):
            continue
        with open(doc, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                for path in named_paths(line):
                    if path.split("/")[0] in firsts and not exists(root, path):
                        missing.append(f"{os.path.relpath(doc, root)}:{number}: {path}")
    for m in missing:
        print(f"names a path that does not exist: {m}")
    if missing:
        print(f"FAILED: {len(missing)} path(s) named in the docs are gone")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
