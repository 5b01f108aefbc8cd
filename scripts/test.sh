#!/bin/bash
# Installs what is missing, builds, and runs the whole test suite under Wine.
#   bash scripts/test.sh              every suite
#   bash scripts/test.sh wine window  only the suites named
# Each suite's output streams as it runs and is kept in build/test-logs/<suite>.log;
# the last lines are one summary: every suite, passed or failed, and the names
# of the failed tests. The exit status is 0 exactly when every suite passed.
#
# A suite is one line in the list at the bottom, "suite NAME COMMAND...": the
# command passes when it exits 0, and the lines of its output that name failed
# tests (GoogleTest's "[  FAILED  ] Suite.Test", CTest's "N - name (Failed)",
# the scripts' "FAIL: ..." and "fuzz: ... failed") go into the summary
# (scripts/suites.sh).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 WINEDEBUG=-all
# The machine may be shared: at most 4 jobs at once.
jobs="$(( $(nproc) < 4 ? $(nproc) : 4 ))"
logs="$root/build/test-logs"

if ! bash scripts/setup.sh || ! bash scripts/build.sh; then
  echo
  echo "test: FAILED before any test ran: setup or build (above)"
  exit 1
fi
# suite and summary (scripts/suites.sh), with each suite's log in build/test-logs/.
source "$root/scripts/suites.sh"
suites_begin "$logs" "$@"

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

# The model-based random run of the whole plugin, for 60 s: seeded random steps
# through the simulator, checked against a model; a failure prints its seed and
# the shrunk list of steps. The whole log, one "ok:" line per episode, is kept
# in build/model-run.log; longer runs: scripts/soak.sh MINUTES [SEED].
model_run() {
  WINEPREFIX="$root/build/wineprefix" scripts/with-wineserver.sh \
    scripts/wine-run build/tests/model_run/model_run.exe --seconds 60 --shrink-seconds 180 </dev/null |
    tee build/model-run.log | grep -avE '^ok: '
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
suite model      model_run
suite window     window_tests
suite codepage   bash tests/scripts/codepage-test.sh
suite sanitizers sanitizer_tests
suite fuzz       bash scripts/fuzz.sh
suite summary    bash tests/scripts/suites-test.sh
suite test-one   bash tests/scripts/test-one-test.sh
suite release    bash tests/scripts/release-test.sh

summary
