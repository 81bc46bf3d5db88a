#!/bin/sh
# Runs bench/bunnymark under Xvfb with 1,000, 10,000 and 50,000 bunnies and prints the rates it
# reports once a second. The engine is $BRAMBLEOAK, else build/brambleoak of this checkout;
# SECONDS_PER_RUN (default 8) sets how long each count runs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
engine=${BRAMBLEOAK:-$root/build/brambleoak}
seconds=${SECONDS_PER_RUN:-8}
if [ ! -x "$engine" ]; then
  echo "No engine at $engine: build it first (make build) or set BRAMBLEOAK." >&2
  exit 1
fi
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed (Debian package xvfb)." >&2; exit 1; }

for count in 1000 10000 50000; do
  echo "== $count bunnies, $seconds s"
  # The first report covers start-up; the last ones show the steady rates.
  SDL_AUDIODRIVER=dummy xvfb-run -a -s "-screen 0 1280x720x24" \
    "$engine" "$here/bunnymark" --bunnies "$count" --seconds "$seconds" 2>&1 | grep '^bunnymark:' || true
done
