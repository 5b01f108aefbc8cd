#!/bin/bash
# Installs what is missing, builds, and runs Lumaret.dll in the host simulator on
# the shipped scenario of its main job (or on the scenario file given; further
# arguments are hostsim.exe options such as --keep-data). To type the chat by
# hand instead: bash scripts/console.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
scenario="${1:-scenarios/main-job.txt}"
shift $(($# > 0 ? 1 : 0))
exec scripts/wine-run build/hostsim-run/hostsim.exe "$@" "$scenario"
