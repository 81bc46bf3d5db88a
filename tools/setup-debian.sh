#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the engine.
# Safe to run repeatedly: it only installs what is missing and says what it installs.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config dpkg-dev ruby rake bison locales
  libsdl2-dev libphysfs-dev libstb-dev liblodepng-dev libjpeg62-turbo-dev libcjson-dev libexpat1-dev
  libopenal-dev libvorbis-dev libmpg123-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  fonts-dejavu-core
  python3 python3-pil python3-fonttools pngcheck
  sox libsox-fmt-base libsox-fmt-mp3 lame
  xvfb xauth curl xdotool
  clang-14 libclang-rt-14-dev clang-format
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The interpreter is built from Debian's source package, so source lists must be enabled.
src_list=/etc/apt/sources.list.d/brambleoak-src.sources
need_src=0
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  need_src=1
fi

if [ "${#missing[@]}" -gt 0 ] || [ "$need_src" = 1 ]; then
  if [ "$need_src" = 1 ]; then
    echo "setup: enabling Debian source packages in $src_list"
    $SUDO tee "$src_list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi
  echo "setup: apt-get update"
  $SUDO apt-get update -q >/dev/null
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing Debian packages: ${missing[*]}"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi
