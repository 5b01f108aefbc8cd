#!/bin/bash
# One scenario file of scenarios/ as a test: hostsim.exe plays it against the
# real plugin under Wine, in a folder of its own (the plugin's data folder is
# beside hostsim.exe), and the test passes when every check of it passed.
#   run-scenario.sh HOSTSIM_EXE PLUGIN_DLL WORK_DIR SCENARIO
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
hostsim=$1 plugin=$2 work=$3 scenario=$4
rm -rf "$work"
mkdir -p "$work"
cp "$hostsim" "$plugin" "$work/"
# No display, so that a setting line cannot wait for a window.
(cd "$work" && env -u DISPLAY "$root/scripts/wine-run" ./hostsim.exe "$scenario" </dev/null)
status=$?
[ "$status" -eq 0 ] || echo "FAIL: $(basename "$scenario"): hostsim.exe exited $status (the '!!' lines above)"
exit "$status"
