#!/usr/bin/env bash
# Installs the Debian packages that building and running Varnolt need (`run`, what
# scripts/run.sh asks for) or those and every one that the tests and checks use (`test`, the
# default). A no-op when all of them are there already.
set -euo pipefail

set_name=${1:-test}
case "$set_name" in
  run | test) ;;
  *) echo "usage: scripts/install-deps.sh [run|test]" >&2 && exit 2 ;;
esac

# The build configures the test programs too (the test relay that scripts/run.sh starts is one),
# so gtest is part of building. gstreamer1.0-libav holds the H.264 decoder of the window's web
# engine and gstreamer1.0-plugins-bad its parser: without them the viewer can only say that it
# cannot show the remote screen.
packages=(
  build-essential cmake ninja-build mold pkg-config
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev ca-certificates
  libopenh264-dev libyuv-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxdamage-dev
  libgtest-dev libgmock-dev googletest
)
# The checks, the sanitizer builds, the X11 and window tests, the page in Chromium, the two
# instances read with tesseract, the watchdog's stacks (gdb), the Windows resource script's
# check, and the benchmarks' peers.
test_packages=(
  clang libclang-rt-14-dev clang-format python3 brotli
  xvfb xdotool x11-utils x11-xserver-utils x11-apps imagemagick libglib2.0-bin iproute2
  binutils-mingw-w64-x86-64
  chromium
  gstreamer1.0-tools ffmpeg
  tesseract-ocr tesseract-ocr-por
  gdb
)
if [ "$set_name" = test ]; then
  packages+=("${test_packages[@]}")
  # Node.js may come from another build that bundles npm; add Debian's only when absent.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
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
