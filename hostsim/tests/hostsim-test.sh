#!/bin/bash
# hostsim.exe end to end with the real plugin, under Wine.
#   hostsim-test.sh files|console HOSTSIM_EXE PLUGIN_DLL WORK_DIR DEMO_SCENARIO
# files:   options, scenario files refused before anything runs, checks that pass
#          and fail, a fresh data folder per run, the demo scenario.
# console: the console fed from a pipe, as a person would type.
# The inputs and the expected output lines are in cases/ next to this script.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
group=$1 hostsim=$2 plugin=$3 work=$4 demo=$5
cases="$here/cases"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A folder of its own: the plugin's data folder is beside hostsim.exe.
rm -rf "$work"
mkdir -p "$work"
cp "$hostsim" "$plugin" "$cases"/*.txt "$demo" "$work/"
data="$work/插件数据/Lumaret"

# run NAME INPUT ARGS...: NAME.out, NAME.err and rc. No display, so that the
# settings window cannot block a run.
run() {
  local name=$1 input=$2
  shift 2
  (cd "$work" && env -u DISPLAY "$root/scripts/wine-run" ./hostsim.exe "$@" <"$input" >"$name.out" 2>"$name.err")
  rc=$?
}

expect_rc() {
  [ "$rc" = "$2" ] || fail "$1: exit code $rc, not $2 (output in $work/$1.out, .err)"
}

# expect_lines NAME FILE EXPECTED: each line of EXPECTED is part of a line of
# FILE, in that order.
expect_lines() {
  local missing
  missing=$(LC_ALL=C awk 'NR == FNR { want[++n] = $0; next }
                          i < n && index($0, want[i + 1]) { ++i }
                          END { if (i < n) print want[i + 1] }' "$3" "$work/$2")
  [ -z "$missing" ] || fail "$1: $2 lacks, after the lines before it in $(basename "$3"): $missing"
}

expect_has() { grep -qF -- "$3" "$work/$2" || fail "$1: $2 lacks: $3"; }
expect_lacks() { ! grep -qF -- "$3" "$work/$2" || fail "$1: $2 has: $3"; }
expect_empty() { [ ! -s "$work/$2" ] || fail "$1: $2 is not empty: $(head -3 "$work/$2")"; }

plant_stale_data() {
  mkdir -p "$data"
  printf '[msgid]\r\n1=G1:m1:2\r\n2=G1:m2:2\r\n3=G1:m3:2\r\n' >"$data/回复ID.ini"
}

files_cases() {
  run help /dev/null --help
  expect_rc help 0
  expect_has help help.out "usage: hostsim.exe [options] SCENARIO_FILE"
  expect_has help help.out "--keep-data"
  expect_empty help help.err

  for bad in "" "--frobnicate forward.txt" "forward.txt run-time.txt" "--plugin"; do
    # shellcheck disable=SC2086  # the words are the arguments
    run usage /dev/null $bad
    expect_rc "usage [$bad]" 2
    expect_has "usage [$bad]" usage.err "usage: hostsim.exe"
  done

  # A file with mistakes: every one reported with its line, and nothing touched.
  plant_stale_data
  run mistakes /dev/null mistakes.txt
  expect_rc mistakes 2
  expect_lines mistakes mistakes.err "$cases/mistakes.expected"
  [ "$(wc -l <"$work/mistakes.err")" = "$(wc -l <"$cases/mistakes.expected")" ] ||
    fail "mistakes: mistakes.err has other lines than the problems: $(cat "$work/mistakes.err")"
  expect_empty mistakes mistakes.out
  [ -f "$data/回复ID.ini" ] || fail "mistakes: a refused file emptied the data folder"

  run check-bad /dev/null --check mistakes.txt
  expect_rc check-bad 2
  run check-good /dev/null --check forward.txt
  expect_rc check-good 0
  expect_has check-good check-good.out "forward.txt: 5 steps, no problems"
  expect_lacks check-good check-good.out "== loaded"

  # Each run starts with an empty data folder: short ID 1 every time, whatever was there.
  run fresh1 /dev/null forward.txt
  expect_rc fresh1 0
  run fresh2 /dev/null forward.txt
  expect_rc fresh2 0
  expect_has fresh2 fresh2.out "可用「回复1  xxx」来回复"
  grep -q '^2=' "$data/回复ID.ini" && fail "fresh2: 回复ID.ini holds more than the one record of its run"
  # ... unless asked to keep it.
  run kept /dev/null --keep-data forward.txt
  expect_rc kept 1
  expect_has kept kept.out "可用「回复2  xxx」来回复"

  run expect-none /dev/null expect-none.txt
  expect_rc expect-none 1
  expect_lines expect-none expect-none.out "$cases/expect-none.expected"

  run run-time /dev/null run-time.txt
  expect_rc run-time 1
  expect_lines run-time run-time.out "$cases/run-time.expected"
  expect_lacks run-time run-time.out ">> group"

  # A near miss shows the closest send and its first difference.
  run expect-near /dev/null expect-near.txt
  expect_rc expect-near 1
  expect_lines expect-near expect-near.out "$cases/expect-near.expected"

  run demo /dev/null "$(basename "$demo")"
  expect_rc demo 0
  expect_has demo demo.out "0 failed checks"
}

console_cases() {
  plant_stale_data
  run console "$work/console-session.txt" -
  expect_rc console 0
  expect_lines console console.out "$cases/console-session.expected"
  expect_lacks console console.out "never runs"
  expect_empty console console.err

  # Refused lines are reported and the console goes on; the end of the input ends it properly.
  run console-mistakes "$work/console-mistakes.txt" --console
  expect_rc console-mistakes 1
  expect_lines console-mistakes console-mistakes.out "$cases/console-mistakes.expected"
}

case "$group" in
  files) files_cases ;;
  console) console_cases ;;
  *) fail "unknown group $group" ;;
esac

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
