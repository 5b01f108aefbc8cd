#!/bin/bash
# Installs what is missing, builds, and runs the whole test suite under Wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
bash scripts/build.sh

export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 WINEDEBUG=-all
jobs="$(nproc)"

status=0
# The portable support library, natively too.
cmake -S native -B build/native -G Ninja >/dev/null
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure || status=$?

# Console tests share one prefix and one wineserver kept alive for the run.
WINEPREFIX="$root/build/wineprefix" scripts/with-wineserver.sh \
  ctest --test-dir build --output-on-failure -j "$jobs" -LE window || status=$?

# ---- Model-based random run of the whole plugin: 60 s ----------------------
# Seeded random steps through the simulator, checked against a model; a
# failure prints its seed and the shrunk list of steps. Full log in
# build/model-run.log; longer runs: scripts/soak.sh MINUTES [SEED].
echo "model run: 60 s"
if WINEPREFIX="$root/build/wineprefix" scripts/with-wineserver.sh \
     scripts/wine-run build/tests/model_run/model_run.exe --seconds 60 --shrink-seconds 180 \
     >build/model-run.log 2>&1 </dev/null; then
  grep -E '^model run' build/model-run.log
else
  grep -vE '^ok: ' build/model-run.log | tail -n 40 >&2
  status=1
fi
# ---------------------------------------------------------------------------

# The settings window needs a display: its own prefix, whose wineserver starts under Xvfb.
WINEPREFIX="$root/build/wineprefix-window" xvfb-run -a -s "-screen 0 1024x768x24" \
  scripts/with-wineserver.sh ctest --test-dir build --output-on-failure -L window || status=$?

# The support library again under ASan and UBSan, then a short run of every fuzz target.
{ cmake -S native -B build/native-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARET_SANITIZE=ON >/dev/null &&
  cmake --build build/native-asan -j "$jobs" && ctest --test-dir build/native-asan --output-on-failure; } || status=$?
bash scripts/fuzz.sh || status=$?
exit $status
