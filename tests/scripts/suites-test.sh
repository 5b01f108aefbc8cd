#!/bin/bash
# The summary of scripts/test.sh (scripts/suites.sh) on suites that pass and
# fail in each way a real one does: it names every failed test, and its status
# is non-zero exactly when a suite failed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run_suites NAME... : a fresh run of the fake suites below (only those named,
# if any), its output in $work/out and its status in $status.
run_suites() {
  (
    cd "$work" || exit 2
    source "$root/scripts/suites.sh"
    suites_begin "$work/logs" "$@"
    suite passing      bash -c 'echo "[  PASSED  ] 3 tests."'
    suite gtest        bash -c 'printf "[ RUN      ] Forwarding.One\n[  FAILED  ] Forwarding.One (3 ms)\n[  FAILED  ] 1 test, listed below:\n[  FAILED  ] Forwarding.One\n\n 1 FAILED TEST\n"; exit 1'
    suite ctest        bash -c 'printf "The following tests FAILED:\n\t  8 - e2e_tests (Failed)\n\t  9 - scenario_main_job (Timeout)\n"; exit 8'
    suite script       bash -c 'echo "FAIL: release: SHA256SUMS does not match the files"; exit 1'
    suite silent       false
    suite nothing-ran  bash -c 'echo "No tests were found!!!"'
    summary
  ) >"$work/out" 2>&1
  status=$?
}

run_suites
[ "$status" -ne 0 ] || fail "the summary of failed suites exited 0"
summary="$(sed -n '/^==== summary$/,$p' "$work/out")"
[ "$(tail -n 1 <<<"$summary")" = "5 of 6 suites FAILED" ] || fail "the last line is not the count: $(tail -n 1 <<<"$summary")"
for line in "passed  passing" "FAILED  gtest" "          Forwarding.One" "FAILED  ctest" \
  "          ctest e2e_tests (Failed)" "          ctest scenario_main_job (Timeout)" "FAILED  script" \
  "          release: SHA256SUMS does not match the files" "FAILED  silent" \
  "          (no test named: the suite's command failed; see its log)" "FAILED  nothing-ran" \
  "          ctest: No tests were found!!!"; do
  grep -qF -- "$line" <<<"$summary" || fail "the summary lacks: $line"$'\n'"$summary"
done
[ "$(grep -c 'Forwarding.One' <<<"$summary")" = 1 ] || fail "a failed test is named more than once"
grep -q 'log logs/gtest.log' <<<"$summary" || fail "the summary does not point to the suite's log"
grep -q '^\[ RUN      \] Forwarding.One' "$work/logs/gtest.log" || fail "the suite's log lacks its output"
grep -q '^\[ RUN      \] Forwarding.One' "$work/out" || fail "the suite's output was not shown as it ran"

run_suites passing
[ "$status" -eq 0 ] || fail "one passing suite: status $status"$'\n'"$(cat "$work/out")"
[ "$(tail -n 1 "$work/out")" = "all 1 suites passed" ] || fail "one passing suite: $(tail -n 1 "$work/out")"
! grep -q 'suite gtest' "$work/out" || fail "a suite that was not named ran"

run_suites passing nosuch
[ "$status" -ne 0 ] || fail "an unknown suite name passed"
grep -q 'no suite is called nosuch' "$work/out" || fail "an unknown suite name was not reported: $(cat "$work/out")"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "suites.sh: all checks passed"
