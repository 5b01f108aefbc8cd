#!/bin/bash
# Runs a command with one persistent wineserver (and Wine's own services) for
# $WINEPREFIX, started beforehand with no inherited output, so that the test
# runner's pipes are never held open by Wine's background processes.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
: "${WINEPREFIX:?}"
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 WINEDEBUG="${WINEDEBUG:--all}"
# A new prefix is made here, which takes a while: say so.
[ -d "$WINEPREFIX" ] || echo "正在准备 Wine 运行环境（首次约需 10–60 秒）… ($WINEPREFIX)" >&2
"$here/wine-run" cmd /c exit </dev/null >/dev/null 2>&1
wineserver -p </dev/null >/dev/null 2>&1
"$@"
status=$?
wineserver -k </dev/null >/dev/null 2>&1
exit $status
