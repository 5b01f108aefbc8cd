#!/bin/bash
# Installs what is missing, builds, and runs Lumaret.dll in the host simulator on
# the shipped scenario of its main job (or on the scenario file given; further
# arguments are hostsim.exe options such as --keep-data). To type the chat by
# hand instead: bash scripts/console.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Installation and build speak only when they fail: their output goes to logs.
bash scripts/setup.sh
mkdir -p build
echo "demo: building Lumaret.dll and the host simulator; the output goes to build/build.log"
if ! bash scripts/build.sh >build/build.log 2>&1; then
  cat build/build.log >&2
  echo "demo: the build failed (the output above is in build/build.log)" >&2
  exit 1
fi
scenario="${1:-scenarios/main-job.txt}"
shift $(($# > 0 ? 1 : 0))
exec scripts/wine-run build/hostsim-run/hostsim.exe "$@" "$scenario"
