#!/bin/bash
# Regenerates docs/settings-window.png and docs/settings-window-144dpi.png: opens
# the settings window of the built Lumaret.dll under Xvfb (through
# tests/settings_demo) and crops the screen to it.
#   scripts/screenshot-settings.sh                    both pictures
#   scripts/screenshot-settings.sh [--dpi N] output.png
#                                                     one, on a screen of N DPI (default 96)
# BUILD_DIR (default build/) and WINEPREFIX (default <build>/wineprefix-screenshot) may be set.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix-screenshot}"
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 WINEDEBUG=-all

if [ $# -eq 0 ]; then
  "${BASH_SOURCE[0]}" --dpi 96 "$root/docs/settings-window.png"
  exec "${BASH_SOURCE[0]}" --dpi 144 "$root/docs/settings-window-144dpi.png"
fi
dpi=96
if [ "$1" = --dpi ]; then
  dpi=$2
  shift 2
fi

if [ "${1:-}" != "--on-display" ]; then
  out="$(realpath -m "${1:-$root/docs/settings-window.png}")"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
  fi
  cmake --build "$build" --target settings_demo >/dev/null
  # A wineserver that was started without a display cannot open windows.
  wineserver -k 2>/dev/null || true
  status=0
  xvfb-run -a -s "-screen 0 1024x768x24" "${BASH_SOURCE[0]}" --dpi "$dpi" --on-display "$out" || status=$?
  wineserver -k 2>/dev/null || true
  exit $status
fi

# On the Xvfb display from here on.
out="$2"
# Xvfb has no window manager to draw the frame: let Wine draw caption and close box itself.
"$root/scripts/wine-run" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
# The DPI that the screen reports to the programs started from here on.
"$root/scripts/wine-run" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
# Wine draws the close box with Marlett (Debian: fonts-wine), which it does not
# pick up from its data folder here: give the prefix its own copy.
marlett=/usr/share/wine/fonts/marlett.ttf
if [ -f "$marlett" ]; then
  cp -f "$marlett" "$WINEPREFIX/drive_c/windows/Fonts/"
fi
demo_dir="$build/tests/settings_demo"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
(cd "$demo_dir" && "$root/scripts/wine-run" ./settings_demo.exe 4000 >"$log" 2>&1) &
demo=$!
# The first run in a fresh prefix spends a while creating it.
for _ in $(seq 1 600); do
  grep -q shown "$log" && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.2
done
if ! grep -q shown "$log"; then
  cat "$log" >&2
  echo "screenshot-settings: the settings window did not open" >&2
  kill "$demo" 2>/dev/null || true
  exit 1
fi
sleep 1  # let it paint
# The window's outer rectangle: 504 x 321 at 96 DPI, scaled by the DPI, at 50, 50.
width=$(( (504 * dpi + 48) / 96 )) height=$(( (321 * dpi + 48) / 96 ))
import -window root -crop "${width}x${height}+50+50" +repage "$out"
wait "$demo"
echo "screenshot-settings: wrote $out"
