#!/bin/bash
# Builds the release archive dist/Lumaret-<version>-win32.zip from the committed
# sources (HEAD), in a fresh folder. The archive holds one folder, Lumaret-<version>/:
#   Lumaret.dll          the plugin, Release build, stripped
#   使用说明.txt         docs/使用说明.md as plain text (scripts/notepad_text.py)
#   settings-window.png  and every other picture the guide shows
#   更新日志.txt         CHANGELOG.md as plain text
#   LICENSE.txt          LICENSE
#   第三方软件许可.txt   the license of nlohmann/json, compiled into the DLL
#   SHA256SUMS           the SHA-256 of every other file (sha256sum -c SHA256SUMS;
#                        on Windows: certutil -hashfile Lumaret.dll SHA256)
# Every text file has CR LF line ends. The .txt files are UTF-8 with a BOM: every
# Notepad (Windows 7's too) then opens them as UTF-8, where without the BOM an
# older one guesses the ANSI code page and garbles the Chinese. SHA256SUMS has
# no BOM, so that sha256sum reads its first line; its names are UTF-8. The
# archive's names are GBK with the UTF-8 flag clear, and UTF-8 in the Info-ZIP
# Unicode Path field beside them, so that old and new unpackers both read them.
# The same commit gives the same archive, byte for byte: the build is reproducible,
# and every entry has the commit's time (SOURCE_DATE_EPOCH), fixed permissions and
# a fixed order.
#
#   scripts/release.sh                       HEAD, into dist/
#   scripts/release.sh --working-tree --out DIR
#                                            the tracked files as they are now,
#                                            committed or not, into DIR (for the tests)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
caller="$PWD"
cd "$root"

fail() { echo "release: $*" >&2; exit 1; }

dist=dist
tree=HEAD
while [ $# -gt 0 ]; do
  case "$1" in
    --out) [ $# -ge 2 ] || fail "--out needs a folder"; dist=$(cd "$caller" && realpath -m -- "$2"); shift 2 ;;
    --working-tree) tree=working; shift ;;
    *) fail "unknown option $1 (options: --out DIR, --working-tree)" ;;
  esac
done

# Only committed sources go into a release: a change that is not committed
# would be missing from the archive while the folder seems to hold it.
# Untracked files are left alone: they cannot reach the archive.
git rev-parse --verify -q HEAD >/dev/null || fail "no commit to release"
if [ "$tree" = working ]; then
  # A commit object of the tracked files as they are, made without touching
  # the files; HEAD itself when nothing changed. The index's stat data is
  # brought up to date first, as git status does: a file only touched, not
  # changed, makes git stash create fail.
  git update-index -q --refresh >/dev/null || true
  tree="$(git stash create)"
  tree="${tree:-HEAD}"
elif ! git diff --quiet HEAD --; then
  git status --short --untracked-files=no >&2
  fail "uncommitted changes (above) would not be in the archive: commit or stash them first"
fi

guide=docs/使用说明.md
changelog=CHANGELOG.md
for file in "$guide" "$changelog" LICENSE; do
  if ! git cat-file -e "$tree:$file" 2>/dev/null; then
    if [ -e "$file" ]; then
      fail "$file is not committed: commit it, the archive is built from HEAD"
    fi
    fail "$file is missing: the archive ships it to operators"
  fi
done

bash scripts/setup.sh

commit="$(git rev-parse "$tree")"
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct HEAD)}"
work="$(mktemp -d "${TMPDIR:-/tmp}/lumaret-release.XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir "$work/src" "$work/unpacked"
# Files dated now, not with the commit time: a commit dated ahead of this
# machine's clock would leave ninja rebuilding its manifest for ever.
git archive --format=tar "$tree" | tar -x -m -C "$work/src"
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/src/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DLUMARET_BUILD_TESTS=OFF -DLUMARET_WERROR=ON >/dev/null
cmake --build "$work/build" --target Lumaret -j "$(nproc)"

version="$(sed -n 's/^#define LUMARET_VERSION_TEXT "\(.*\)"$/\1/p' "$work/build/generated/LumaretVersion.h")"
[ -n "$version" ] || fail "no version in the generated LumaretVersion.h"
mkdir -p "$dist"
archive="$(cd "$dist" && pwd)/Lumaret-$version-win32.zip"

if i686-w64-mingw32-objdump -h "$work/build/Lumaret.dll" | grep -q '\.debug'; then
  fail "Lumaret.dll carries debug sections: the Release build should strip them"
fi

json_header="$work/build/include-nlohmann/nlohmann/json.hpp"
[ -f "$json_header" ] || json_header=/usr/include/nlohmann/json.hpp
python3 - "$work/build/Lumaret.dll" "$work/src" "$guide" "$changelog" "$archive" "$version" "$json_header" <<'PY'
import hashlib, os, re, struct, sys, time, zipfile, zlib

dll_path, sources, guide, changelog, archive, version, json_header = sys.argv[1:]
sys.path.insert(0, os.path.join(sources, 'scripts'))
import notepad_text
epoch = int(os.environ['SOURCE_DATE_EPOCH'])

def fail(message):
    sys.exit('release: ' + message)

def version_strings(data):
    """The strings of the DLL's version resource, by (string table, name)."""
    pe, = struct.unpack_from('<I', data, 0x3C)
    if data[pe:pe + 4] != b'PE\0\0':
        fail('Lumaret.dll is no PE file')
    if struct.unpack_from('<I', data, pe + 8)[0] != 0:
        fail('Lumaret.dll has a link time in its PE header: the build is not reproducible')
    sections, = struct.unpack_from('<H', data, pe + 6)
    optional_size, = struct.unpack_from('<H', data, pe + 20)
    optional = pe + 24
    rsrc_rva, = struct.unpack_from('<I', data, optional + 96 + 2 * 8)  # PE32 data directory 2
    table = []
    for i in range(sections):
        at = optional + optional_size + 40 * i
        vsize, va, raw_size, raw = struct.unpack_from('<IIII', data, at + 8)
        table.append((va, max(vsize, raw_size), raw))
    def offset(rva):
        for va, size, raw in table:
            if va <= rva < va + size:
                return raw + rva - va
        fail('Lumaret.dll has no version resource')
    base = offset(rsrc_rva)
    def first_entry(directory, wanted=None):
        named, ids = struct.unpack_from('<HH', data, base + directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from('<II', data, base + directory + 16 + 8 * i)
            if wanted is None or name == wanted:
                return target & 0x7FFFFFFF
        fail('Lumaret.dll has no version resource')
    node = first_entry(first_entry(first_entry(0, 16)))  # RT_VERSION, its name, its language
    rva, size = struct.unpack_from('<II', data, base + node)
    blob = data[offset(rva):offset(rva) + size]

    def header(at):  # wLength, wValueLength, key, offset of the value
        length, value_length = struct.unpack_from('<HH', blob, at)
        end = at + 6
        while blob[end:end + 2] != b'\0\0':
            end += 2
        return length, value_length, blob[at + 6:end].decode('utf-16-le'), (end + 5) & ~3
    align = lambda at: (at + 3) & ~3
    strings = {}
    length, value_length, key, value = header(0)
    at = align(value + value_length)
    while at < length:
        block_length, _, key, child = header(at)
        while key == 'StringFileInfo' and child < at + block_length:
            table_length, _, table_name, entry = header(child)
            while entry < child + table_length:
                entry_length, chars, name, text = header(entry)
                strings[(table_name, name)] = blob[text:text + 2 * chars].decode('utf-16-le').rstrip('\0')
                entry = align(entry + entry_length)
            child = align(child + table_length)
        at = align(at + block_length)
    return strings

dll = open(dll_path, 'rb').read()
strings = version_strings(dll)
for name in ('FileVersion', 'ProductVersion'):
    found = strings.get(('080404B0', name))
    if found != version:
        fail('the version resource gives %s %r, the build %r' % (name, found, version))
print('release: Lumaret.dll %s, %d bytes, %s' % (version, len(dll), strings.get(('080404B0', 'FileDescription'))))

def source_text(path):
    try:
        return open(os.path.join(sources, path), 'rb').read().decode('utf-8')
    except UnicodeDecodeError as error:
        fail('%s is not UTF-8: %s' % (path, error))

guide_name, changelog_name = '使用说明.txt', '更新日志.txt'
# What ships, by its path in the sources: a link to one of these points to the
# shipped file; a link to anything else keeps only its text.
shipped = {os.path.normpath(guide): guide_name, os.path.normpath(changelog): changelog_name,
           'LICENSE': 'LICENSE.txt'}
files = {'Lumaret.dll': dll}
guide_folder = os.path.dirname(guide)
for target in re.findall(r'!\[[^\]]*\]\(([^)\s]+)', source_text(guide)):
    picture = os.path.normpath(os.path.join(guide_folder, target))
    if re.match(r'[a-z]+:', target) or not os.path.isfile(os.path.join(sources, picture)):
        fail('%s shows %s, which is not in the sources' % (guide, target))
    shipped[picture] = os.path.basename(picture)
    files[os.path.basename(picture)] = open(os.path.join(sources, picture), 'rb').read()

def as_notepad_text(path):
    folder = os.path.dirname(path)
    links = lambda target: shipped.get(os.path.normpath(os.path.join(folder, target)))
    return notepad_text.notepad_bytes(notepad_text.convert(source_text(path), links))

files[guide_name] = as_notepad_text(guide)
files[changelog_name] = as_notepad_text(changelog)
files['LICENSE.txt'] = notepad_text.notepad_bytes(source_text('LICENSE'))

# nlohmann/json is compiled into the DLL: its MIT license goes with it, with
# the copyright and version of the header the build used.
header = open(json_header, encoding='utf-8').read(4096)
json_copyright = re.search(r'SPDX-FileCopyrightText: (.*)', header)
json_version = re.search(r'version (\d+\.\d+\.\d+)', header)
if not json_copyright or not json_version or 'SPDX-License-Identifier: MIT' not in header:
    fail('cannot read the copyright, version and license of %s' % json_header)
mit = source_text('LICENSE').split('\n\n', 2)[2]  # the license text after its title and copyright line
files['第三方软件许可.txt'] = notepad_text.notepad_bytes(
    'Lumaret.dll 内含以下第三方软件，按其许可证发布。\n'
    'Lumaret.dll contains the following third-party software, under its license.\n\n'
    'nlohmann/json %s (JSON for Modern C++)\nhttps://github.com/nlohmann/json\n\n'
    'MIT License\n\nCopyright (c) %s\n\n%s' % (json_version.group(1), json_copyright.group(1), mit))

folder = 'Lumaret-%s/' % version
names = sorted(files, key=lambda name: name.encode('utf-8'))
files['SHA256SUMS'] = ''.join('%s  %s\r\n' % (hashlib.sha256(files[name]).hexdigest(), name)
                              for name in names).encode('utf-8')
# ZIP times are local times without a zone: the commit's UTC time, not before 1980.
date_time = time.gmtime(max(epoch, 315532800))[:6]

class LegacyNamedEntry(zipfile.ZipInfo):
    """An entry whose name is stored as GBK with the UTF-8 flag clear, and again
    as UTF-8 in the Info-ZIP Unicode Path field (0x7075). Explorer on Chinese
    Windows before 10 reads names in the OEM code page (936 there) and ignores
    the flag; 7-Zip, WinRAR and newer Explorer take the UTF-8 name from the field."""

    def __init__(self, name, date_time):
        super().__init__(name, date_time)
        try:
            name.encode('ascii')
        except UnicodeEncodeError:
            legacy = name.encode('gbk')
            self.extra = unicode_path_field(legacy, name)

    def _encodeFilenameFlags(self):
        return self.filename.encode('gbk'), self.flag_bits & ~0x800

def unicode_path_field(legacy, name):
    utf8 = name.encode('utf-8')
    # version 1, the CRC-32 of the name field it stands for, the UTF-8 name
    body = struct.pack('<BI', 1, zlib.crc32(legacy)) + utf8
    return struct.pack('<HH', 0x7075, len(body)) + body

partial = archive + '.partial'
with zipfile.ZipFile(partial, 'w') as out:
    entry = zipfile.ZipInfo(folder, date_time)
    entry.create_system = 3
    entry.external_attr = (0o40755 << 16) | 0x10  # a folder, for Unix and for Windows
    out.writestr(entry, b'')
    for name in sorted(files, key=lambda name: name.encode('utf-8')):
        entry = LegacyNamedEntry(folder + name, date_time)
        entry.create_system = 3                    # Unix, so that the permissions below count
        entry.external_attr = 0o100644 << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        out.writestr(entry, files[name], compresslevel=9)
os.replace(partial, archive)
PY

# Unpacked and checked as an operator would, the names read as GBK.
python3 -m zipfile --metadata-encoding gbk -e "$archive" "$work/unpacked"
(cd "$work/unpacked/Lumaret-$version" && sha256sum --quiet --strict -c SHA256SUMS) ||
  fail "SHA256SUMS does not match the unpacked archive"

echo "release: $archive from $commit (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
echo "release: $(sha256sum "$archive" | cut -d' ' -f1)  $(stat -c %s "$archive") bytes"
