#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need.
# A no-op when all of them are there already.
set -euo pipefail

# gstreamer1.0-libav holds the H.264 decoder of the window's web engine: without it the viewer
# can only say that it cannot show the remote screen.
packages=(
  build-essential cmake ninja-build mold pkg-config clang libclang-rt-14-dev clang-format python3
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev ca-certificates
  libopenh264-dev libyuv-dev libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev gstreamer1.0-libav gstreamer1.0-plugins-good
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxdamage-dev
  libgtest-dev libgmock-dev googletest
  xvfb xdotool x11-utils x11-xserver-utils x11-apps imagemagick libglib2.0-bin iproute2
  binutils-mingw-w64-x86-64
  chromium
  gstreamer1.0-tools gstreamer1.0-plugins-bad ffmpeg
  tesseract-ocr tesseract-ocr-por
  gdb
)

missing=()
# Node.js may come from another build that bundles npm; add Debian's only when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
