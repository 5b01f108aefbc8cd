#!/bin/bash
# Configures and builds Lumaret.dll, the host simulator, the tests and the benchmark.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DLUMARET_WERROR=ON >/dev/null
cmake --build "$root/build" -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))"
