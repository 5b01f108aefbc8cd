#!/bin/bash
# bash tests/window/run-at-dpi.sh DPI PREFIX PROGRAM [ARGS...]
#   Runs a window test program in a Wine prefix of its own whose screen reports
#   DPI (Wine's LogPixels), with one wineserver for the run. On the display of
#   the caller (under xvfb-run in scripts/test.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dpi=$1 prefix=$2
shift 2
export WINEPREFIX="$prefix"
bash "$here/tests/window/prepare-prefix.sh"
"$here/scripts/wine-run" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null
exec "$here/scripts/with-wineserver.sh" bash "$here/scripts/run-gtest" "$@"
