#!/usr/bin/env python3
"""Fails when a file includes a header of a higher layer.

A file's folder is its layer, bottom up: core/ (log, cvars, file utilities,
job pool, the Ruby boundary, interpreter internals); render/, audio/ and net/
on it; bindings/ (everything that reads or makes Ruby values, bindings/draw/
among them) over those; host/ (engine, tick, input, passes, the game bridge)
on top. A file may include headers of its own layer or lower ones, always by
their path from the repository's root. render/ and net/ read no Ruby values,
so they include no interpreter header.
"""
import os
import re
import sys

ROOT = os.environ.get("BRAMBLEOAK_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Folder -> layer; a folder not named here (a subfolder) takes its parent's.
LAYERS = {"core": 0, "render": 1, "audio": 1, "net": 1, "bindings": 2, "host": 3}
LAYER_NAMES = ("core/", "render/, audio/ and net/", "bindings/", "host/")
NO_RUBY = ("render", "net")

INCLUDE = re.compile(r'^\s*#\s*include\s+(["<])([^">]+)[">]')
RUBY_HEADER = re.compile(r"^mruby(\.h$|/)")


def layer_of(path):
    top = path.split("/", 1)[0]
    return LAYERS.get(top) if "/" in path else None


def source_files(root):
    for top in LAYERS:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def violations(root):
    found = []
    for path in sorted(source_files(root)):
        own = layer_of(path)
        top = path.split("/", 1)[0]
        with open(os.path.join(root, path), encoding="utf-8") as f:
            for lineno, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quote, target = m.groups()
                where = f"{path}:{lineno}: includes {target}"
                if quote == '"' and (target.startswith(("./", "../")) or "/../" in target):
                    found.append(f"{where}, a relative path (name it from the repository's root)")
                    continue
                if quote == "<" and top in NO_RUBY and RUBY_HEADER.match(target):
                    found.append(f"{where}, an interpreter header, from {top}/, which reads no Ruby values")
                    continue
                if quote == '"' and "/" not in target and os.path.exists(os.path.join(root, os.path.dirname(path), target)):
                    found.append(f"{where}, by a name relative to its folder (name it from the repository's root)")
                    continue
                tl = layer_of(target) if quote == '"' else None
                if tl is not None and tl > own:
                    found.append(f"{where}, of {LAYER_NAMES[tl]}, from {LAYER_NAMES[own]}")
    return found


if __name__ == "__main__":
    bad = violations(ROOT)
    for line in bad:
        print(line)
    print(f"{len(bad)} includes break the layers" if bad else "every include goes down or sideways")
    sys.exit(1 if bad else 0)
