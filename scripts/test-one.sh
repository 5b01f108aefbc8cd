#!/bin/bash
# bash scripts/test-one.sh FILTER [gtest flags...]
#   Builds what changed, then runs the tests whose names match the GoogleTest
#   filter (e.g. 'Forwarding.*', '*Recall*', 'SettingsWindow*') in every test
#   executable of the build, and the CTest tests whose names match it (e.g.
#   'hostsim_console', 'scenario_main_job', 'scenario_*'), as scripts/test.sh
#   names them in its summary. Under Wine with code page 936, one wineserver
#   for the run; the settings window's tests under Xvfb in prefixes of their
#   own, as scripts/test.sh runs them. The gtest flags go to the GoogleTest
#   programs only. Says "no test matches FILTER" and exits 1 when none matches.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -lt 1 ]; then
  sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
fi
filter=$1
shift
flags=("$@")
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 WINEDEBUG="${WINEDEBUG:--all}"
console_prefix="${WINEPREFIX:-$root/build/wineprefix}"
window_prefix="$root/build/wineprefix-window"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Stale binaries would pass or fail for code that is no longer there.
if ! bash "$root/scripts/build.sh" >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  echo "test-one: the build failed (above): no test was run" >&2
  exit 2
fi

# matches NAME: whether the filter (patterns with * and ?, joined by ':', and
# after a '-' those that exclude) takes the name, as GoogleTest reads it.
IFS=: read -r -a positive <<<"${filter%%-*}"
negative=()
case "$filter" in *-*) IFS=: read -r -a negative <<<"${filter#*-}" ;; esac
[ ${#positive[@]} -gt 0 ] || positive=('*')
matches() {
  local pattern taken=1
  for pattern in "${positive[@]}"; do
    # shellcheck disable=SC2053
    [[ $1 == $pattern ]] && taken=0 && break
  done
  [ $taken -eq 0 ] || return 1
  for pattern in "${negative[@]}"; do
    # shellcheck disable=SC2053
    [[ $1 == $pattern ]] && return 1
  done
  return 0
}

# The CTest tests the filter names, by label: window ones need the display.
ctest_console=() ctest_window=()
ctest --test-dir "$root/build" -N -L window 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p' >"$work/window-tests"
while IFS= read -r name; do
  matches "$name" || continue
  if grep -qxF -- "$name" "$work/window-tests"; then ctest_window+=("$name"); else ctest_console+=("$name"); fi
done < <(ctest --test-dir "$root/build" -N 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')

executables=()
for exe in "$root"/build/tests/*/*.exe; do
  # Not GoogleTest programs:
  case "$(basename "$exe")" in acp_check.exe | settings_demo.exe | model_run.exe | fault_sweep.exe | FakePlugin*) continue ;; esac
  executables+=("$exe")
done

# ctest_regex NAME...: one expression that takes exactly those names.
ctest_regex() {
  local name regex=
  for name in "$@"; do
    regex+="${regex:+|}$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$name")"
  done
  echo "^($regex)\$"
}

# run_each EXE...: each executable with the filter and the flags given; 1 if one failed.
run_each() {
  local status=0 exe
  for exe in "$@"; do
    echo "== $(basename "$exe")"
    "$root/scripts/wine-run" "$exe" --gtest_filter="$filter" --gtest_color=no "${flags[@]}" || status=1
  done
  return $status
}

# In one session of the console prefix: list every executable's matching tests
# (at once: each start of a program costs a second), run those that need no
# display, and the CTest tests that need none.
console_session() {
  local exe status=0 console=() window=()
  for exe in "${executables[@]}"; do
    "$root/scripts/wine-run" "$exe" --gtest_list_tests --gtest_filter="$filter" >"$work/$(basename "$exe").list" 2>/dev/null &
  done
  wait
  for exe in "${executables[@]}"; do
    grep -q '^  ' "$work/$(basename "$exe").list" || continue
    case "$exe" in */window_tests.exe | */window_dpi_tests.exe) window+=("$exe") ;; *) console+=("$exe") ;; esac
  done
  printf '%s\n' "${window[@]}" >"$work/window-executables"
  if [ ${#console[@]} -eq 0 ] && [ ${#window[@]} -eq 0 ] && [ ${#ctest_console[@]} -eq 0 ] &&
    [ ${#ctest_window[@]} -eq 0 ]; then
    echo "test-one: no test matches $filter" >&2
    return 1
  fi
  [ ${#console[@]} -eq 0 ] || run_each "${console[@]}" || status=1
  if [ ${#ctest_console[@]} -gt 0 ]; then
    echo "== ctest ${ctest_console[*]}"
    ctest --test-dir "$root/build" --output-on-failure -R "$(ctest_regex "${ctest_console[@]}")" || status=1
  fi
  return $status
}

# Under Xvfb: the window tests in their prefix, whose wineserver starts on the
# display; the 144-DPI ones in a prefix of their own.
window_session() {
  local status=0 exe window=() dpi=()
  while IFS= read -r exe; do
    [ -n "$exe" ] || continue
    case "$exe" in */window_dpi_tests.exe) dpi+=("$exe") ;; *) window+=("$exe") ;; esac
  done <"$work/window-executables"
  if [ ${#window[@]} -gt 0 ] || [ ${#ctest_window[@]} -gt 0 ]; then
    WINEPREFIX="$window_prefix" "$root/scripts/with-wineserver.sh" bash -c '
      bash "$1/tests/window/prepare-prefix.sh" || exit 1
      status=0
      if [ -n "$2" ]; then
        for exe in $2; do
          echo "== $(basename "$exe")"
          "$1/scripts/wine-run" "$exe" --gtest_filter="$3" --gtest_color=no "${@:5}" || status=1
        done
      fi
      if [ -n "$4" ]; then
        echo "== ctest (window)"
        ctest --test-dir "$1/build" --output-on-failure -R "$4" || status=1
      fi
      exit $status' window "$root" "${window[*]}" "$filter" \
      "$([ ${#ctest_window[@]} -eq 0 ] || ctest_regex "${ctest_window[@]}")" "${flags[@]}" || status=1
  fi
  for exe in "${dpi[@]}"; do
    echo "== $(basename "$exe")"
    bash "$root/tests/window/run-at-dpi.sh" 144 "$root/build/wineprefix-window-144dpi" "$exe" \
      --gtest_filter="$filter" --gtest_color=no "${flags[@]}" || status=1
  done
  return $status
}

status=0
export root filter work
WINEPREFIX="$console_prefix" "$root/scripts/with-wineserver.sh" bash -c "
  $(declare -p executables ctest_console ctest_window flags)
  $(declare -f run_each ctest_regex console_session)
  console_session" || status=$?
[ -f "$work/window-executables" ] || exit "$status"
if [ -s "$work/window-executables" ] || [ ${#ctest_window[@]} -gt 0 ]; then
  xvfb-run -a -s "-screen 0 1024x768x24" bash -c "
    $(declare -p ctest_window flags)
    window_prefix='$window_prefix'
    $(declare -f window_session)
    window_session" || status=1
fi
exit $status
