#!/bin/bash
# The whole file-fault sweep: every scripted scenario with each of its file
# calls failing in turn, under every kind of fault (four errors, a short
# write, the process ending before or after the call). The test suite runs
# its quick form (fault_sweep_quick). Extra arguments go to fault_sweep.exe
# (--only SCENARIO). The log is kept in build/fault-sweep.log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh >/dev/null
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DLUMARET_WERROR=ON >/dev/null
cmake --build build -j 4 --target fault_sweep
WINEPREFIX="$root/build/wineprefix" scripts/with-wineserver.sh \
  scripts/wine-run build/tests/fault_sweep/fault_sweep.exe "$@" </dev/null | tee build/fault-sweep.log
