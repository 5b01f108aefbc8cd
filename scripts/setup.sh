#!/bin/bash
# Installs everything a fresh Debian machine needs to build and test Lumaret:
# the mingw-w64 cross toolchain, Wine (32-bit), the zh_CN locale (code page 936
# under Wine), Xvfb for the settings window, GoogleTest sources and nlohmann/json.
# Safe to run again: it only installs what is missing.
set -euo pipefail

need_root() { if [ "$(id -u)" -ne 0 ]; then echo "sudo"; fi; }
SUDO=$(need_root)

packages=(
  cmake make ninja-build g++
  g++-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686
  wine wine32:i386
  locales
  xvfb xauth x11-apps imagemagick fonts-wqy-microhei fonts-wine
  nlohmann-json3-dev googletest
  clang libclang-rt-14-dev
  python3  # scripts/release.sh
)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386 >/dev/null
  missing=("${packages[@]}")
else
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi

# The installation's own output (over a thousand lines on a new machine) goes
# to a log, shown only when something fails.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
log="$root/build/setup.log"
if [ ${#missing[@]} -gt 0 ]; then
  mkdir -p "$root/build"
  echo "setup: installing ${#missing[@]} packages (${missing[*]}); this takes a few minutes on a new machine, the output goes to build/setup.log"
  if ! { $SUDO apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: installing the packages failed (the output above is in build/setup.log)" >&2
    exit 1
  fi
fi

# Wine takes its ANSI code page from the glibc locale; without zh_CN it silently uses 1252.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
  mkdir -p "$root/build"
  if ! $SUDO localedef -i zh_CN -f UTF-8 zh_CN.UTF-8 >>"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: making the zh_CN.UTF-8 locale failed (the output above is in build/setup.log)" >&2
    exit 1
  fi
fi
