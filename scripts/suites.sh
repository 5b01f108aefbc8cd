# Sourced by scripts/test.sh: runs suites one after another and ends with one
# summary of them.
#   suites_begin LOG_DIR [NAME...]   start afresh; only the suites named run, if any are named
#   suite NAME COMMAND...           run one suite: passed when the command exits 0
#   summary                         print the summary; status 0 when every suite run passed
# A suite's output streams as it runs and is kept in LOG_DIR/NAME.log. The lines
# of a failed suite's log that name failed tests go into the summary: GoogleTest's
# "[  FAILED  ] Suite.Test", CTest's "N - name (Failed)", the scripts' "FAIL: ..."
# and "fuzz: ... failed". Tested by tests/scripts/suites-test.sh.

suites_begin() {
  suite_logs=$1
  shift
  wanted=("$@")
  known=() suite_names=() suite_results=() suite_failures=()
  rm -rf "$suite_logs"
  mkdir -p "$suite_logs"
}


# The lines of a log that name a failed test, one per test, in order.
failed_tests() {
  sed -n -e 's/^\[  FAILED  \] \([A-Za-z_][A-Za-z0-9_/]*\.[A-Za-z0-9_/]*\).*/\1/p' \
    -e 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (\(.*\))$/ctest \1 (\2)/p' \
    -e 's/^FAIL: \(.*\)/\1/p' \
    -e 's/^\(HANG: .*\)/\1/p' -e 's/^\(CRASH: .*\)/\1/p' \
    -e 's/^\(fuzz: .* failed\).*/\1/p' \
    -e 's/^\(No tests were found!*\)$/ctest: \1/p' "$1" | awk '!seen[$0]++'
}

# suite NAME COMMAND...: runs the command, its output shown and kept in the log.
suite() {
  local name=$1 log="$suite_logs/$1.log" start=$SECONDS status
  shift
  known+=("$name")
  if [ ${#wanted[@]} -gt 0 ] && ! printf '%s\n' "${wanted[@]}" | grep -qxF -- "$name"; then return 0; fi
  echo "==== suite $name: $*"
  "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  # A test runner that found nothing to run passed nothing.
  if [ "$status" -eq 0 ] && grep -q '^No tests were found' "$log"; then status=1; fi
  suite_names+=("$name")
  if [ "$status" -eq 0 ]; then
    suite_results+=("passed  $name ($((SECONDS - start)) s)")
    suite_failures+=("")
  else
    suite_results+=("FAILED  $name ($((SECONDS - start)) s, exit $status, log ${log#"$PWD"/})")
    suite_failures+=("$(failed_tests "$log")")
  fi
}

summary() {
  local i failed=0 name
  for name in "${wanted[@]}"; do
    if ! printf '%s\n' "${known[@]}" | grep -qxF -- "$name"; then
      echo "test: no suite is called $name (the suites: ${known[*]})"
      return 1
    fi
  done
  echo
  echo "==== summary"
  for i in "${!suite_names[@]}"; do
    echo "${suite_results[$i]}"
    if [ "${suite_results[$i]:0:6}" = FAILED ]; then
      failed=$((failed + 1))
      if [ -n "${suite_failures[$i]}" ]; then
        sed 's/^/          /' <<<"${suite_failures[$i]}"
      else
        echo "          (no test named: the suite's command failed; see its log)"
      fi
    fi
  done
  if [ "$failed" -eq 0 ]; then
    echo "all ${#suite_names[@]} suites passed"
    return 0
  fi
  echo "$failed of ${#suite_names[@]} suites FAILED"
  return 1
}

