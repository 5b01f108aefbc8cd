#!/bin/bash
# Builds what is missing, then opens the host simulator's console on Lumaret.dll:
# type chat lines as the robot's users would, and watch what the plugin posts
# (help lists the forms; docs/console.md). It reads a pipe just as well:
#   printf 'master\n监控\n' | bash scripts/console.sh
# Options go to hostsim.exe, e.g. --keep-data or --plugin build/short-waits/Lumaret.dll.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Only the console's own lines go to standard output.
bash scripts/setup.sh >&2
bash scripts/build.sh >&2
exec scripts/wine-run build/hostsim-run/hostsim.exe "$@" -
