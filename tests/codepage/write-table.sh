#!/bin/bash
# write-table.sh SOURCE_DIR NATIVE_BUILD_DIR TABLE_FILE: builds native/GbkTable
# with the host's compiler and iconv, and writes its code-page table.
set -euo pipefail
source_dir=$1 build=$2 table=$3
cmake -S "$source_dir/native" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target gbk_table >/dev/null
mkdir -p "$(dirname "$table")"
"$build/gbk_table" >"$table.part"
mv "$table.part" "$table"
