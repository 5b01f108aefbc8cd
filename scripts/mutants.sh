#!/bin/bash
# Breaks behaviours on purpose and checks that a test notices: each mutant is
# a change to one source file, made in a copy of the committed tree (in
# build/mutants/<name>/), built there, and run against the tests that guard
# that behaviour. A mutant that every one of its tests lets through is a gap
# in the tests. Prints one line per mutant: killed (by which test) or FAIL.
#   bash scripts/mutants.sh            every mutant
#   bash scripts/mutants.sh NAME...    only those
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 WINEDEBUG=-all
work="$root/build/mutants"

# name | file | the line as it is (a fixed string) | the line broken | tests: "sweep" or a GoogleTest filter of e2e_tests
mutants=(
  "mute-list-emptied-on-read-failure|src/storage/MuteList.cpp|  if (const FileError error = ReadSmallFile(path, kLargestMuteFile, bytes, opened)) return error;|  if (const FileError error = ReadSmallFile(path, kLargestMuteFile, bytes, opened)) { state.ordered.clear(); state.keys.clear(); return error; }|sweep;DataFileForms.*Mute*:MuteAndStatus*"
  "queued-post-dropped|src/workers/ForwardLines.cpp|  if (rateLimited && !OverBounds()) {|  if (false) {|RateLimitedForwards*"
  "short-id-given-after-a-failed-store|src/storage/MessageRecords.cpp|        stored.error = error;|        stored.error = error; stored.shortId = std::to_string(key);|sweep;DataFileForms*"
  "answer-loses-a-character|src/commands/Answer.cpp|  SendChatMessage(Host, !message.isGroup, message.conversationId, text, message.messageId);|  SendChatMessage(Host, !message.isGroup, message.conversationId, text.substr(0, text.empty() ? 0 : text.size() - 1), message.messageId);|Forwarding*"
  "store-keeps-a-partial-line|src/storage/FileAccess.cpp|  return written == bytes.size() ? 0 : ERROR_DISK_FULL;|  return 0;|sweep"
  "unreadable-record-told-as-missing|src/storage/MessageRecords.cpp|  if (error) return Unreadable(error);|  if (error) return {};|sweep;DataFileForms.AFileThatCannotBeRead*"
  "missing-file-trusted-without-its-folder|src/storage/FileAccess.cpp|    if (*folderBefore == known->folder) return FileStamp{};|    return FileStamp{};|Muting.AListAddedByAnotherProgram*"
  "records-not-prepared-when-enabled|src/plugin/Lifecycle.cpp|  PrepareRecordFilesAhead();|  (void)0;|IndexSnapshots.ALarge*"
  "unknown-mute-list-forwards|src/commands/Forwarding.cpp|    case MuteState::Unknown:|    case MuteState::Unknown: break;|DataFileForms.LoadedWhile*"
)

wanted=("$@")
status=0
for entry in "${mutants[@]}"; do
  IFS='|' read -r name file before after tests <<<"$entry"
  if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  tree="$work/$name"
  rm -rf "$tree"
  mkdir -p "$tree"
  git archive HEAD | tar -x -C "$tree"
  if ! grep -qF -- "$before" "$tree/$file"; then
    echo "FAIL: mutant $name: the line to break is no longer in $file"
    status=1
    continue
  fi
  BEFORE="$before" AFTER="$after" python3 - "$tree/$file" <<'PY'
import os, sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
open(path, "w", encoding="utf-8").write(text.replace(os.environ["BEFORE"], os.environ["AFTER"], 1))
PY
  if ! { cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-i686.cmake" >/dev/null &&
         cmake --build "$tree/build" -j 4 --target e2e_tests fault_sweep >"$tree/build.log" 2>&1; }; then
    echo "FAIL: mutant $name does not build (see $tree/build.log)"
    status=1
    continue
  fi
  killers=()
  IFS=';' read -ra suites <<<"$tests"
  for t in "${suites[@]}"; do
    if [ "$t" = sweep ]; then
      out="$(WINEPREFIX="$root/build/wineprefix" scripts/wine-run "$tree/build/tests/fault_sweep/fault_sweep.exe" --quick </dev/null 2>&1)"
      grep -q "fault sweep passed" <<<"$out" || killers+=("fault_sweep_quick: $(grep -a -m1 '^FAIL' <<<"$out")")
    else
      out="$(WINEPREFIX="$root/build/wineprefix" scripts/wine-run "$tree/build/tests/e2e_tests/e2e_tests.exe" --gtest_filter="$t" --gtest_color=no </dev/null 2>&1)"
      grep -qE '^\[  PASSED  \]' <<<"$out" && ! grep -q '^\[  FAILED  \]' <<<"$out" ||
        killers+=("$(grep -m1 '^\[  FAILED  \]' <<<"$out" | sed 's/^\[  FAILED  \] //')")
    fi
  done
  if [ ${#killers[@]} -gt 0 ]; then
    echo "killed: $name by ${killers[*]}"
  else
    echo "FAIL: mutant $name survived $tests"
    status=1
  fi
done
exit $status
