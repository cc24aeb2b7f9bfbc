#!/usr/bin/env bash
# Runs a Windows program under wine64 in Quillon's own prefix: quiet, headless (wine's null
# display driver), without the Mono and Gecko installers. The prefix lives outside the
# checkout ($QUILLON_WINEPREFIX, default ~/.cache/quillon-wine) and is made on first use.
#   tools/wine-run.sh PROGRAM.exe [ARGS...]
#   tools/wine-run.sh --prepare        only make the prefix
#   tools/wine-run.sh --stop           end the prefix's wine server and its services
set -euo pipefail

export WINEPREFIX="${QUILLON_WINEPREFIX:-$HOME/.cache/quillon-wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
wine=/usr/lib/wine/wine64
[[ -x "$wine" ]] || wine="$(command -v wine64 || command -v wine)"

prepare() {
    mkdir -p "$(dirname "$WINEPREFIX")"
    # Parallel test programs may all arrive here first; one makes the prefix.
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [[ ! -f "$WINEPREFIX/.quillon-ready" ]]; then
        rm -rf "$WINEPREFIX"
        DISPLAY= "$wine" wineboot -i >/dev/null 2>&1
        "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
        /usr/lib/wine/wineserver -w
        touch "$WINEPREFIX/.quillon-ready"
    fi
    flock -u 9
    exec 9>&-
}

if [[ "${1:-}" == "--stop" ]]; then
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    exit 0
fi
prepare
if [[ "${1:-}" == "--prepare" ]]; then
    # Starts the server and wine's own services now, detached from our output: started by a
    # test program instead, they would inherit its pipes and keep ctest waiting for ever.
    /usr/lib/wine/wineserver -p 30 </dev/null >/dev/null 2>&1 || true
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
    exit 0
fi
# A resident wine server spares each test program the start of a new one.
/usr/lib/wine/wineserver -p 30 >/dev/null 2>&1 || true
exec "$wine" "$@"
