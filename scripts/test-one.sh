#!/bin/bash
# bash scripts/test-one.sh FILTER [gtest flags...]
#   Runs the tests whose names match the GoogleTest filter (e.g. 'Forwarding.*',
#   '*Recall*', 'SettingsWindow*') in every test executable of the build, under
#   Wine with code page 936, one wineserver for the whole run; the settings
#   window's tests under Xvfb in a prefix of their own, as scripts/test.sh runs them.
#   Says "no test matches FILTER" and exits 1 when no test matches.
#   Build first: bash scripts/build.sh.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -lt 1 ]; then
  sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
fi
filter=$1
shift
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 WINEDEBUG="${WINEDEBUG:--all}"
console_prefix="${WINEPREFIX:-$root/build/wineprefix}"
window_prefix="$root/build/wineprefix-window"

executables=()
for exe in "$root"/build/tests/*/*.exe; do
  # Not GoogleTest programs:
  case "$(basename "$exe")" in acp_check.exe | settings_demo.exe | model_run.exe | FakePlugin*) continue ;; esac
  executables+=("$exe")
done
if [ ${#executables[@]} -eq 0 ]; then
  echo "test-one: no test executables in build/tests: build first (bash scripts/build.sh)" >&2
  exit 2
fi

# The executables holding a matching test; listing needs no display.
listed="$(mktemp)"
trap 'rm -f "$listed"' EXIT
export WINEPREFIX="$console_prefix"
export root filter
"$root/scripts/with-wineserver.sh" bash -c '
  for exe in "$@"; do
    if "$root/scripts/wine-run" "$exe" --gtest_list_tests --gtest_filter="$filter" 2>/dev/null | grep -q "^  "; then
      echo "$exe"
    fi
  done' list "${executables[@]}" >"$listed"
console=() window=()
while IFS= read -r exe; do
  case "$exe" in */window_tests.exe) window+=("$exe") ;; *) console+=("$exe") ;; esac
done <"$listed"
if [ ${#console[@]} -eq 0 ] && [ ${#window[@]} -eq 0 ]; then
  echo "test-one: no test matches $filter" >&2
  exit 1
fi

# run_each EXE...: each executable with the filter and the flags given; 1 if one failed.
run_each() {
  local status=0 exe
  for exe in "$@"; do
    echo "== $(basename "$exe")"
    "$root/scripts/wine-run" "$exe" --gtest_filter="$filter" --gtest_color=no "${flags[@]}" || status=1
  done
  return $status
}
flags=("$@")
status=0
if [ ${#console[@]} -gt 0 ]; then
  WINEPREFIX="$console_prefix" "$root/scripts/with-wineserver.sh" \
    bash -c "$(declare -f run_each); $(declare -p flags); run_each \"\$@\"" run "${console[@]}" || status=1
fi
if [ ${#window[@]} -gt 0 ]; then
  # A wineserver that started without a display cannot open windows: this prefix's starts under Xvfb.
  WINEPREFIX="$window_prefix" xvfb-run -a -s "-screen 0 1024x768x24" "$root/scripts/with-wineserver.sh" \
    bash -c "$(declare -f run_each); $(declare -p flags); bash '$root/tests/window/prepare-prefix.sh' && run_each \"\$@\"" run "${window[@]}" ||
    status=1
fi
exit $status
