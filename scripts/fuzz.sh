#!/bin/bash
# Builds the libFuzzer targets of fuzz/ with clang, under ASan and UBSan, in
# build/fuzz, runs the support tests of that build, then runs every target on
# its seeds from fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh                  each target for 5 s, on a temporary copy of its seeds
#                                    (what scripts/test.sh runs)
#   scripts/fuzz.sh 3600             each target for an hour, on build/fuzz/corpus/<target>/,
#                                    which is seeded from fuzz/corpus and kept from run to run
#   scripts/fuzz.sh 3600 json text   only the targets named
#
# fuzz/corpus is only ever read. Exits non-zero when a target crashes or breaks
# a property; the input that did it is left in build/fuzz/findings/<target>/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build/fuzz"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

if [ $# -gt 0 ]; then
  seconds="$1"
  shift
  corpora="$build/corpus"
else
  seconds=5
  corpora="$scratch/corpus"
fi

echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$scratch/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$scratch/probe.cpp" -o "$scratch/probe" 2>"$scratch/probe.log"; then
  cat "$scratch/probe.log" >&2
  echo "fuzz: clang++ cannot link a libFuzzer target: install the Debian packages clang and libclang-rt-dev" >&2
  exit 1
fi

cmake -S native -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMARET_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

status=0
# The tests as clang builds them, from sources whose literals GbkLiterals rewrote.
ctest --test-dir "$build" --output-on-failure || status=$?

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for fuzzer in "$build"/fuzzers/*; do targets+=("$(basename "$fuzzer")"); done
fi
for target in "${targets[@]}"; do
  corpus="$corpora/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  for seed in fuzz/corpus/"$target"/*; do
    if [ -f "$seed" ] && [ ! -e "$corpus/${seed##*/}" ]; then cp "$seed" "$corpus/"; fi
  done
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/")
  if [ -f "fuzz/$target.dict" ]; then options+=(-dict="fuzz/$target.dict"); fi
  echo "fuzz: $target for ${seconds} s"
  if "$build/fuzzers/$target" "${options[@]}" "$corpus" >"$build/$target.log" 2>&1; then
    grep -E '^#[0-9]+.*DONE' "$build/$target.log" || true
  else
    tail -n 40 "$build/$target.log" >&2
    echo "fuzz: $target failed; the input is in $findings/, the log in $build/$target.log" >&2
    status=1
  fi
done
exit $status
