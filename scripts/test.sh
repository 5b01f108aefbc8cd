#!/bin/bash
# Installs what is missing, builds, and runs the whole test suite under Wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
bash scripts/build.sh

export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 WINEDEBUG=-all
jobs="$(nproc)"

# Console tests share one prefix and one wineserver kept alive for the run.
export WINEPREFIX="$root/build/wineprefix"
scripts/wine-run cmd /c exit >/dev/null 2>&1 || true
wineserver -p
status=0
ctest --test-dir build --output-on-failure -j "$jobs" -LE window || status=$?
wineserver -k || true

# The settings window needs a display: its own prefix, whose wineserver starts under Xvfb.
export WINEPREFIX="$root/build/wineprefix-window"
xvfb-run -a -s "-screen 0 1024x768x24" \
  ctest --test-dir build --output-on-failure -L window || status=$?
wineserver -k 2>/dev/null || true
exit $status
