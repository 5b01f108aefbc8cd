#!/bin/bash
# bash scripts/soak.sh MINUTES [SEED] [PROCESSES]
#   Runs the model-based random test of the whole plugin (model_run.exe) for
#   MINUTES on PROCESSES processes (default 4), each on its own copy of the
#   build in build/soak/<n>/ (the plugin's data folder lies beside the
#   executable) and its own seeds: SEED + n * 100000000, SEED + 1, ... A failing
#   run prints its seed and the shrunk list of steps in build/soak/<n>.log, and
#   the process goes on with the next seed.
#   Uses its own Wine prefix (build/wineprefix-soak, or $SOAK_WINEPREFIX), so
#   the test suite may run beside it. Build first: bash scripts/build.sh.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -lt 1 ]; then
  sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
fi
minutes=$1
seed=${2:-$(( (RANDOM << 15 | RANDOM) % 1000000000 ))}
processes=${3:-4}
soak="${SOAK_DIR:-$root/build/soak}"
export WINEPREFIX="${SOAK_WINEPREFIX:-$root/build/wineprefix-soak}"
model="$root/build/tests/model_run"
[ -f "$model/model_run.exe" ] || { echo "soak: build first (bash scripts/build.sh)" >&2; exit 2; }

if [ "${SOAK_INNER:-}" = 1 ]; then
  # Inside the one wineserver: the processes, each on its own copy.
  pids=()
  for n in $(seq 0 $((processes - 1))); do
    rm -rf "$soak/$n"
    mkdir -p "$soak/$n"
    cp "$model/model_run.exe" "$model/Lumaret.dll" "$soak/$n/"
    "$root/scripts/wine-run" "$soak/$n/model_run.exe" --seconds $((minutes * 60)) \
      --seed $((seed + n * 100000000)) --shrink-seconds 900 --keep-going >"$soak/$n.log" 2>&1 </dev/null &
    pids+=($!)
  done
  status=0
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  exit $status
fi

echo "soak: $processes processes for $minutes min, seeds from $seed; logs in $soak/"
mkdir -p "$soak"
SOAK_INNER=1 "$root/scripts/with-wineserver.sh" bash "${BASH_SOURCE[0]}" "$minutes" "$seed" "$processes"
status=$?
# The episodes' own lines, summed over every process.
cat "$soak"/*.log | awk '
  /^ok: / { episodes++; steps += $4; frames += $6; queries += $8; replies += $10; copies += $12;
            recalls += $25; reloads += $27; damaged += $29 }
  /^(FAIL|HANG|CRASH)/ { print }
  /model run (passed|FAILED)/ { print }
  END { printf "soak: %d episodes, %d steps: %d frames, %d queries, %d replies, %d echo copies, %d recalls, %d reloads, %d damaged files\n",
        episodes, steps, frames, queries, replies, copies, recalls, reloads, damaged }'
exit $status
