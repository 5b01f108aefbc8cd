#!/bin/bash
# scripts/test-one.sh as a contributor uses it: a misspelt filter is reported and
# fails; a filter that matches runs those tests and passes; CTest tests run by
# name; what changed is built first.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

bash "$root/scripts/test-one.sh" 'Fowarding.*' >"$out" 2>&1
rc=$?
[ "$rc" -ne 0 ] || fail "test-one.sh 'Fowarding.*' (matches nothing) exited 0"
grep -qx 'test-one: no test matches Fowarding\.\*' "$out" || fail "test-one.sh 'Fowarding.*' did not say so: $(cat "$out")"
! grep -q '^== ' "$out" || fail "test-one.sh 'Fowarding.*' ran an executable: $(cat "$out")"

bash "$root/scripts/test-one.sh" 'SplitText.*:ScenarioParser*' >"$out" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "test-one.sh 'SplitText.*:ScenarioParser*' exited $rc: $(tail -20 "$out")"
grep -q '^== unit_tests.exe' "$out" || fail "test-one.sh did not run unit_tests.exe for SplitText.*"
grep -q '^== hostsim_parser_tests.exe' "$out" || fail "test-one.sh did not run hostsim_parser_tests.exe for ScenarioParser*"
! grep -q '^== e2e_tests.exe' "$out" || fail "test-one.sh ran e2e_tests.exe, which holds no test of the filter"

# A CTest test by the name the summary gives it, beside no GoogleTest one.
bash "$root/scripts/test-one.sh" 'hostsim_console' >"$out" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "test-one.sh 'hostsim_console' exited $rc: $(tail -20 "$out")"
grep -q 'hostsim_console .*Passed' "$out" || fail "test-one.sh did not run the CTest test hostsim_console: $(tail -20 "$out")"

# It builds first: a changed source is compiled before anything runs.
touch -d '1 second ago' "$root/build/Lumaret.dll"
before="$(stat -c %Y "$root/build/Lumaret.dll")"
sleep 1
touch "$root/src/support/TimeText.cpp"
bash "$root/scripts/test-one.sh" 'UnixTimeText.*' >"$out" 2>&1 || fail "test-one.sh 'UnixTimeText.*' failed: $(tail -20 "$out")"
[ "$(stat -c %Y "$root/build/Lumaret.dll")" -gt "$before" ] || fail "test-one.sh ran without rebuilding Lumaret.dll"

# The window tests run under Xvfb, as scripts/test.sh runs them.
bash "$root/scripts/test-one.sh" 'SettingsWindow.OpensWithTheLayout' >"$out" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "test-one.sh 'SettingsWindow.OpensWithTheLayout' exited $rc: $(tail -20 "$out")"
grep -q '^\[  PASSED  \] 1 test' "$out" || fail "test-one.sh did not run the window test: $(tail -20 "$out")"

# A failure as a person reads it (a test that fails on purpose, disabled otherwise).
bash "$root/scripts/test-one.sh" 'FailureOutput.*' --gtest_also_run_disabled_tests >"$out" 2>&1
rc=$?
[ "$rc" -ne 0 ] || fail "the failing FailureOutput test passed"
for line in '  GroupSends().back().content' '    Which is: "开始"' '  "开始了"' \
  'First difference at character 3 (line 1, column 3): (end of text) against '"'"'了'"'"' U+4E86' \
  '    开始⟦(end)⟧' '    开始⟦了⟧' '  ---- ClearCalls: the test'"'"'s checks see only the calls below' \
  '设置主人成功' 'host calls of this test (4):'; do
  grep -qF -- "$line" "$out" || fail "the failure output lacks: $line"$'\n'"$(cat "$out")"
done
! grep -q '\\x[89A-F]' "$out" || fail "the failure output has GBK bytes as escapes: $(grep '\\x' "$out")"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "test-one.sh: all checks passed"
