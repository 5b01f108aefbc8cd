#!/bin/bash
# Runs a command with one persistent wineserver (and Wine's own services) for
# $WINEPREFIX, started beforehand with no inherited output, so that the test
# runner's pipes are never held open by Wine's background processes.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
: "${WINEPREFIX:?}"
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 WINEDEBUG="${WINEDEBUG:--all}"
quiet() { "$@" </dev/null >/dev/null 2>&1; }

# Makes the prefix if it is missing, which takes a while: say so. A prefix
# that is ready needs no program run here, whose server would take 2 s to go.
if [ ! -f "$WINEPREFIX/.prefix-ready" ]; then
  echo "正在准备 Wine 运行环境（首次约需 10–60 秒）… ($WINEPREFIX)" >&2
  quiet "$here/wine-run" cmd /c exit
fi

# The server that ran that (or a stale one) must be gone first: while one runs,
# `wineserver -p` starts nothing, and the tests would attach to a server that is
# shutting down and die with it.
started=
for attempt in 1 2 3; do
  quiet timeout 30 wineserver -w
  if quiet wineserver -p; then
    started=1
    break
  fi
  quiet wineserver -k
done
if [ -z "$started" ]; then
  echo "with-wineserver.sh: could not start a persistent wineserver for $WINEPREFIX" >&2
  exit 125
fi

# Boots the session under that server (services, devices, the desktop) before
# the command starts, so that none of them inherits the command's pipes.
quiet "$here/wine-run" cmd /c exit

"$@"
status=$?
quiet wineserver -k
exit $status
