#!/bin/bash
# bash scripts/model-coverage.sh [SECONDS] [SEED]
#   Which lines of src/ the model-based run reaches: builds the plugin and
#   model_run.exe with gcov instrumentation in build/coverage, runs the model
#   for SECONDS (default 120), and prints the lines run per source file of
#   src/*/*.cpp and in all. The counts add up over runs; delete
#   build/coverage to start again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=${1:-120}
seed=${2:-1}
build="$root/build/coverage"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="--coverage -O0" -DCMAKE_SHARED_LINKER_FLAGS=--coverage -DCMAKE_EXE_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$build" -j "$(nproc)" --target model_run >/dev/null
# The plugin writes its counts when it is freed, which every episode does.
WINEPREFIX="${WINEPREFIX:-$root/build/wineprefix}" "$root/scripts/with-wineserver.sh" \
  "$root/scripts/wine-run" "$build/tests/model_run/model_run.exe" --seconds "$seconds" --seed "$seed" --keep-going \
  >"$build/model-run.log" 2>&1 </dev/null || true
grep -E '^model run' "$build/model-run.log" || true
gcov=i686-w64-mingw32-gcov-posix
command -v "$gcov" >/dev/null || gcov=i686-w64-mingw32-gcov
find "$build" -path '*.dir/src/*' -name '*.gcda' | while read -r data; do
  (cd "$(dirname "$data")" && "$gcov" -n "$(basename "$data" .gcda).gcno" 2>/dev/null)
done | awk -v src="$root/src/" '
  /^File / { file = $2; gsub("\047", "", file) }
  /^Lines executed:/ {
    if (index(file, src) == 1 && file ~ /\.cpp$/) {
      split($0, a, ":"); split(a[2], b, "% of "); name = substr(file, length(src) + 1)
      if (!(name in lines)) { lines[name] = b[2]; run[name] = b[1] * b[2] / 100 }
    }
  }
  END {
    for (name in lines) {
      printf "%-34s %5d of %5d\n", name, run[name] + 0.5, lines[name] | "sort"
      all += lines[name]; hit += run[name]
    }
    close("sort")
    printf "%-34s %5d of %5d lines (%.1f%%)\n", "src/*/*.cpp", hit + 0.5, all, all ? 100 * hit / all : 0
  }'
