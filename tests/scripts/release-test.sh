#!/bin/bash
# The release archive as an operator meets it: scripts/release.sh twice (the
# same bytes both times), unpacked into a fresh folder, then the layout, the
# sums, and text files that Notepad shows as text: CR LF, UTF-8 with a BOM for
# .txt, no Markdown marks, no mention of a file that is not there.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
words() { tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' '; }

python3 "$root/tests/scripts/notepad_text_test.py" || fail "notepad_text_test.py"

for run in 1 2; do
  bash "$root/scripts/release.sh" --working-tree --out "$work/dist$run" >"$work/release$run.log" 2>&1 ||
    { cat "$work/release$run.log"; fail "release.sh exited non-zero"; exit 1; }
done
archive="$(ls "$work"/dist1/Lumaret-*-win32.zip)"
version="$(basename "$archive" -win32.zip)"
version="${version#Lumaret-}"
cmp -s "$archive" "$work/dist2/$(basename "$archive")" || fail "two runs of release.sh gave different archives"

# The names two ways: as a reader that ignores the UTF-8 flag and takes the
# code page 936 (Explorer on Chinese Windows 7), and as one that reads the
# Info-ZIP Unicode Path field (7-Zip, WinRAR, newer Explorer). Both must give
# the same names, and the field must belong to the name it stands beside.
python3 - "$archive" <<'PY' || fail "the names in the archive (above)"
import struct, sys, zipfile, zlib
bad = 0
with zipfile.ZipFile(sys.argv[1]) as archive:
    entries = archive.infolist()
for entry in entries:
    raw = entry.orig_filename.encode('cp437') if not entry.flag_bits & 0x800 else entry.orig_filename.encode('utf-8')
    legacy = raw.decode('gbk')
    unicode_name = None
    extra = entry.extra
    while len(extra) >= 4:
        kind, size = struct.unpack_from('<HH', extra)
        if kind == 0x7075:
            version, crc = struct.unpack_from('<BI', extra, 4)
            if version != 1 or crc != zlib.crc32(raw):
                print('%s: a Unicode Path field of version %d for another name' % (legacy, version)); bad += 1
            unicode_name = extra[9:4 + size].decode('utf-8')
        extra = extra[4 + size:]
    if entry.flag_bits & 0x800:
        print('%s: the UTF-8 flag is set' % legacy); bad += 1
    if raw.isascii():
        if unicode_name is not None:
            print('%s: an ASCII name with a Unicode Path field' % legacy); bad += 1
    elif unicode_name != legacy:
        print('%r: read through the Unicode Path field as %r' % (legacy, unicode_name)); bad += 1
    print('name: %s' % legacy)
sys.exit(1 if bad else 0)
PY

mkdir "$work/unpacked"
python3 -m zipfile --metadata-encoding gbk -e "$archive" "$work/unpacked"
top="$(ls -A "$work/unpacked")"
[ "$top" = "Lumaret-$version" ] || fail "the archive's top level is not the one folder Lumaret-$version/: $top"
folder="$work/unpacked/Lumaret-$version"
expected="LICENSE.txt Lumaret.dll SHA256SUMS 使用说明.txt 更新日志.txt 第三方软件许可.txt"
# Every picture the guide shows ships beside it.
for picture in $(sed -n 's/.*!\[[^]]*\](\([^)]*\)).*/\1/p' "$root/docs/使用说明.md"); do
  expected="$expected $(basename "$picture")"
done
found="$(cd "$folder" && find . -mindepth 1 | sed 's|^\./||' | tr '\n' ' ' | words)"
want="$(words <<<"$expected")"
[ "$found" = "$want" ] || fail "Lumaret-$version/ holds [$found], not [$want]"

(cd "$folder" && sha256sum --quiet --strict -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
listed="$(cut -d' ' -f3- "$folder/SHA256SUMS" | tr -d '\r' | tr '\n' ' ' | words)"
[ "$listed" = "$(words <<<"${want/SHA256SUMS /}")" ] ||
  fail "SHA256SUMS lists [$listed]"
grep -q 'certutil -hashfile Lumaret.dll SHA256' "$folder/使用说明.txt" || fail "使用说明.txt does not tell how to check the sums"
grep -q 'Copyright (c) 2026 The Lumaret developers' "$folder/LICENSE.txt" || fail "LICENSE.txt lacks the copyright line"
grep -q 'nlohmann/json' "$folder/第三方软件许可.txt" || fail "第三方软件许可.txt does not name nlohmann/json"

python3 - "$folder" <<'PY' || fail "text files (above)"
import os, re, sys
folder = sys.argv[1]
marks = [
    (r'^\s*(```|~~~)', 'a code fence'), (r'^#{1,6}\s', 'a heading mark'), (r'^\s*\|.*\|\s*$', 'a table row'),
    (r'\|\s*:?-{3,}', 'a table rule'), (r'!\[', 'a picture link'), (r'\]\(', 'a link'), (r'`', 'a backtick'),
    (r'\*\*|__', 'bold marks'), (r'^\s*[-*+]\s', 'a list mark'), (r'^\s*>\s', 'a quote mark'),
    (r'\.md\b', 'a Markdown file'),
]
present = set(os.listdir(folder))
bad = 0
for name in sorted(present):
    if name.endswith(('.dll', '.png')):
        continue
    data = open(os.path.join(folder, name), 'rb').read()
    if name.endswith('.txt') and not data.startswith(b'\xef\xbb\xbf'):
        print('%s: no UTF-8 BOM' % name); bad += 1
    if re.search(rb'(?<!\r)\n', data) or re.search(rb'\r(?!\n)', data):
        print('%s: a line end that is not CR LF' % name); bad += 1
    text = data.decode('utf-8').lstrip('\ufeff')
    for number, line in enumerate(text.split('\r\n'), 1):
        for pattern, what in marks:
            if re.search(pattern, line):
                print('%s:%d: %s: %s' % (name, number, what, line)); bad += 1
        # A file it sends the reader to must be in the folder.
        for mentioned in re.findall(r'[\w\-]+\.(?:txt|png|jpg|zip)', line):
            if mentioned not in present:
                print('%s:%d: names %s, which is not in the folder' % (name, number, mentioned)); bad += 1
sys.exit(1 if bad else 0)
PY

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "release: all checks passed ($(basename "$archive"))"
