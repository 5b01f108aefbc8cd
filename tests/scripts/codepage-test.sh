#!/bin/bash
# The plugin on a machine whose code page is not 936 (English Windows: 1252):
# the main scenario through the host simulator, in a Wine prefix of its own.
# The data folder must be 插件数据\Lumaret and the files' bytes GBK, as on a
# Chinese machine, since paths go through the wide functions from GBK and no
# file text passes through the machine's code page.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cp "$root/build/hostsim-run/hostsim.exe" "$root/build/hostsim-run/Lumaret.dll" "$work/"
export LUMARET_WINE_LOCALE=C.UTF-8 WINEPREFIX="$root/build/wineprefix-cp1252"
acp="$("$root/scripts/wine-run" "$root/build/tests/acp_check/acp_check.exe" 2>/dev/null | tr -d '\r' | head -1)"
[ "$acp" = "GetACP() = 1252" ] || fail "the prefix did not get code page 1252: $acp"

"$root/scripts/wine-run" "$work/hostsim.exe" "$root/scenarios/main-job.txt" >"$work/run.log" 2>&1 ||
  { tail -20 "$work/run.log"; fail "the main scenario failed under code page 1252"; }
grep -q ' 0 failed checks' "$work/run.log" || fail "the main scenario's checks failed under code page 1252"

folder="$work/插件数据/Lumaret"
[ -d "$folder" ] || fail "no data folder 插件数据/Lumaret; made: $(cd "$work" && find . -mindepth 1 -type d | tr '\n' ' ')"
for file in 回复ID.ini 撤回ID.ini 主人.ini 屏蔽.ini; do
  [ -f "$folder/$file" ] || fail "no $file in the data folder"
done
# "[验证码]" in GBK: the section names are the host's bytes, not the machine's code page.
if [ -f "$folder/主人.ini" ]; then
  head -c 8 "$folder/主人.ini" | cmp -s - <(printf '[\xd1\xe9\xd6\xa4\xc2\xeb]') ||
    fail "主人.ini does not start with [验证码] in GBK: $(head -c 16 "$folder/主人.ini" | od -An -tx1)"
fi

[ "$failures" -eq 0 ] && echo "codepage: the data folder and files are the same under code page 1252"
exit $((failures > 0))
