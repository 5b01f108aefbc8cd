#!/bin/bash
# Installs what is missing, builds, and runs the whole test suite under Wine.
#   bash scripts/test.sh              every suite
#   bash scripts/test.sh wine window  only the suites named
# Each suite's output streams as it runs and is kept in build/test-logs/<suite>.log;
# the last lines are one summary: every suite, passed or failed, and the names
# of the failed tests. The exit status is 0 exactly when every suite passed.
#
# A suite is one line in the list at the bottom: "suite NAME COMMAND...". The
# command passes when it exits 0; lines of its output that name failed tests
# (GoogleTest's "[  FAILED  ] Suite.Test", CTest's "N - name (Failed)", the
# scripts' "FAIL: ..." and "fuzz: ... failed") go into the summary.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 WINEDEBUG=-all
jobs="$(nproc)"
logs="$root/build/test-logs"

if ! bash scripts/setup.sh || ! bash scripts/build.sh; then
  echo
  echo "test: FAILED before any test ran: setup or build (above)"
  exit 1
fi
rm -rf "$logs"
mkdir -p "$logs"

# The suites, run one after another through suite().
suite_names=() suite_results=() suite_failures=()

# The lines of a log that name a failed test, one per test, in order.
failed_tests() {
  sed -n -e 's/^\[  FAILED  \] \([A-Za-z_][A-Za-z0-9_/]*\.[A-Za-z0-9_/]*\).*/\1/p' \
    -e 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (\(.*\))$/ctest \1 (\2)/p' \
    -e 's/^FAIL: \(.*\)/\1/p' \
    -e 's/^\(fuzz: .* failed\).*/\1/p' \
    -e 's/^\(No tests were found!*\)$/ctest: \1/p' "$1" | awk '!seen[$0]++'
}

wanted=("$@")
known=()

# suite NAME COMMAND...: runs the command, its output shown and kept in the log.
suite() {
  local name=$1 log="$logs/$1.log" start=$SECONDS status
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
    suite_results+=("FAILED  $name ($((SECONDS - start)) s, exit $status, log build/test-logs/$name.log)")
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

# The portable support library, natively.
native_tests() {
  cmake -S native -B build/native -G Ninja >/dev/null &&
    cmake --build build/native -j "$jobs" &&
    ctest --test-dir build/native --output-on-failure
}

# The Windows tests without a window: one prefix and one wineserver kept alive for the run.
wine_tests() {
  WINEPREFIX="$root/build/wineprefix" scripts/with-wineserver.sh \
    ctest --test-dir build --output-on-failure -j "$jobs" -LE window
}

# The settings window needs a display: its own prefix, whose wineserver starts under Xvfb.
window_tests() {
  WINEPREFIX="$root/build/wineprefix-window" xvfb-run -a -s "-screen 0 1024x768x24" \
    scripts/with-wineserver.sh ctest --test-dir build --output-on-failure -L window
}

# The support library again under ASan and UBSan.
sanitizer_tests() {
  cmake -S native -B build/native-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARET_SANITIZE=ON >/dev/null &&
    cmake --build build/native-asan -j "$jobs" &&
    ctest --test-dir build/native-asan --output-on-failure
}

suite native     native_tests
suite wine       wine_tests
suite window     window_tests
suite sanitizers sanitizer_tests
suite fuzz       bash scripts/fuzz.sh
suite test-one   bash tests/scripts/test-one-test.sh
suite release    bash tests/scripts/release-test.sh

summary
