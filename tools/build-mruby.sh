#!/usr/bin/env bash
# Builds the interpreter from Debian's mruby 3.1.0 source package with the
# project's build config, into a cache outside the work tree keyed by that
# config. Prints the install prefix on its last line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
config="$here/mruby/build_config.rb"
cache=${BRAMBLEOAK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brambleoak}
# The project's own gems and its patches to the interpreter are part of the key,
# so editing one rebuilds the interpreter.
key=$( (cat "$config" "$0"; cd "$here/mruby" && find gems patches -type f | LC_ALL=C sort | while read -r f; do echo "$f"; cat "$f"; done) | sha256sum | cut -c1-16)
out="$cache/mruby-3.1.0-$key"
mkdir -p "$cache"

if [ ! -f "$out/.done" ]; then
  exec 9>"$cache/.mruby.lock"
  flock 9
  if [ ! -f "$out/.done" ]; then
    if [ ! -d "$cache/source/mruby-3.1.0" ]; then
      echo "build-mruby: fetching Debian's mruby source package" >&2
      rm -rf "$cache/source.tmp" && mkdir -p "$cache/source.tmp"
      (cd "$cache/source.tmp" && apt-get source -q mruby=3.1.0-3 >/dev/null 2>&1 || apt-get source -q mruby >/dev/null)
      rm -rf "$cache/source" && mv "$cache/source.tmp" "$cache/source"
    fi
    echo "build-mruby: building the interpreter into $out (once per build config)" >&2
    rm -rf "$out" && mkdir -p "$out"
    cp -a "$cache/source/mruby-3.1.0" "$out/src"
    for p in "$here"/mruby/patches/*.patch; do
      patch -d "$out/src" -p1 --quiet --forward <"$p" || { echo "build-mruby: $p does not apply" >&2; exit 1; }
    done
    (cd "$out/src" && BRAMBLE_MRUBY_BUILD_DIR="$out/build" MRUBY_CONFIG="$config" \
       rake -j"$(nproc)" all >"$out/build.log" 2>&1) || { tail -40 "$out/build.log" >&2; exit 1; }
    touch "$out/.done"
  fi
fi
echo "$out"
