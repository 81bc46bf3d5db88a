#!/usr/bin/env python3
"""Fails when a file includes a header of a higher layer.

The foundation (log, cvars, file utilities, job pool, the Ruby boundary, the
game-state record, the game's metadata) sits at the bottom; render/, audio/
and net/ on it; bindings/ over those, with the host services the script layer
calls directly (controllers, native extensions) and audio's script face; the
rest of host/ (engine, tick, input, passes, the game bridge, main) on top. A
file may include headers of its own layer or lower ones.
"""
import os
import re
import sys

ROOT = os.environ.get("BRAMBLEOAK_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ("host", "render", "audio", "net", "bindings")

FOUNDATION, SERVICES, SCRIPT_FACE, TOP = 0, 1, 2, 3
LAYER_NAMES = ("the foundation", "render/audio/net", "the bindings", "the top of host/")

# host/ modules below the top, by the file stem.
HOST_LAYERS = {
    "log": FOUNDATION, "cvar": FOUNDATION, "fileutil": FOUNDATION, "janitor": FOUNDATION,
    "ruby_call": FOUNDATION, "game_state": FOUNDATION, "metadata": FOUNDATION, "sim_schedule": FOUNDATION,
    "physfs_rwops": FOUNDATION, "saturate": FOUNDATION,
    "controller": SCRIPT_FACE, "native_ext": SCRIPT_FACE,
}
# Files that sit above their folder's layer.
FILE_LAYERS = {"audio/audio_sync": SCRIPT_FACE}


def layer_of(path):
    folder, name = os.path.split(path)
    stem = os.path.splitext(name)[0]
    if stem.endswith("_internal"):
        stem = stem[: -len("_internal")]
    if f"{folder}/{stem}" in FILE_LAYERS:
        return FILE_LAYERS[f"{folder}/{stem}"]
    if folder == "host":
        return HOST_LAYERS.get(stem, TOP)
    if folder in ("render", "audio", "net"):
        return SERVICES
    if folder == "bindings":
        return SCRIPT_FACE
    return None


def violations(root):
    found = []
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    for folder in FOLDERS:
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if not name.endswith((".h", ".cpp")):
                continue
            path = f"{folder}/{name}"
            own = layer_of(path)
            with open(os.path.join(root, path), encoding="utf-8") as f:
                for lineno, line in enumerate(f, 1):
                    m = include.match(line)
                    if not m:
                        continue
                    target = layer_of(m.group(1))
                    if target is not None and target > own:
                        found.append(f"{path}:{lineno}: includes {m.group(1)}, of {LAYER_NAMES[target]}, "
                                     f"from {LAYER_NAMES[own]}")
    return found


if __name__ == "__main__":
    bad = violations(ROOT)
    for line in bad:
        print(line)
    print(f"{len(bad)} upward includes" if bad else "every include goes down or sideways")
    sys.exit(1 if bad else 0)
