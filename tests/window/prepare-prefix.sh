#!/bin/bash
# Readies the Wine prefix of the window tests. Xvfb has no window manager: let
# Wine draw the frames itself and keep its windows unmanaged, or every window
# that closes waits 2 s for a window manager to acknowledge it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
key='HKCU\Software\Wine\X11 Driver'
"$here/scripts/wine-run" reg add "$key" /v Managed /d N /f >/dev/null
"$here/scripts/wine-run" reg add "$key" /v Decorated /d N /f >/dev/null
