#!/bin/bash
# bash scripts/test-one.sh FILTER [gtest flags...]
#   Runs the tests whose names match the GoogleTest filter (e.g. 'Forwarding.*',
#   '*Recall*', 'DataFolder.ChangesBehind*') in every test executable of the
#   build, under Wine with code page 936, one wineserver for the whole run.
#   Build first: bash scripts/build.sh. The settings window's tests need a
#   display: run them through xvfb-run as scripts/test.sh does.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -lt 1 ]; then
  sed -n '2,7p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
fi
filter=$1
shift
export WINEPREFIX="${WINEPREFIX:-$root/build/wineprefix}"
run_all() {
  local status=0 exe
  for exe in "$root"/build/tests/{unit_tests,runtime_threads_tests,e2e_tests,hostsim_selftest}/*.exe; do
    [ -f "$exe" ] || continue
    case "$exe" in *FakePlugin*) continue ;; esac
    # Only executables that hold a matching test.
    if "$root/scripts/wine-run" "$exe" --gtest_list_tests --gtest_filter="$filter" 2>/dev/null | grep -q '^  '; then
      echo "== $(basename "$exe")"
      "$root/scripts/wine-run" "$exe" --gtest_filter="$filter" --gtest_color=no "$@" || status=1
    fi
  done
  return $status
}
"$root/scripts/with-wineserver.sh" bash -c "$(declare -f run_all); root='$root' filter='$filter'; run_all $(printf '%q ' "$@")"
