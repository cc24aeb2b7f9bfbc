#!/usr/bin/env bash
# The Debian packages as a user gets them: installed with dpkg into a fresh root folder, their
# files where Debian keeps them, desktop-file-validate and lintian without errors, and the
# installed program started from there, headless, to a clean exit.
#   tests/packaging/deb_test.sh PACKAGE_FOLDER     (tools/dev.sh deb makes build-deb/packages)
set -euo pipefail

packages="$(cd "${1:?usage: deb_test.sh PACKAGE_FOLDER}" && pwd)"
work="$(mktemp -d)"
program_pid=""
xvfb_pid=""
cleanup() {
    if [[ -n "$program_pid" ]]; then kill -KILL "$program_pid" 2>/dev/null || true; fi
    if [[ -n "$xvfb_pid" ]]; then kill -KILL "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
check() {  # description command...
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

program_deb="$(ls "$packages"/quillon_*.deb)"
window_deb="$(ls "$packages"/quillon-window_*.deb)"
version="$(dpkg-deb -f "$program_deb" Version)"

# What the packages ask for: the program's dependencies are the libraries it links, and the
# window's WebKitGTK is only recommended through quillon-window.
depends="$(dpkg-deb -f "$program_deb" Depends)"
check "the program depends on what it links" grep -q 'libc6' <<<"$depends"
check "the program does not depend on WebKitGTK" test -z "$(grep -io 'webkit\|gtk' <<<"$depends" || true)"
check "the program recommends its window" grep -qx "quillon-window (= $version)" \
    <<<"$(dpkg-deb -f "$program_deb" Recommends)"
check "the window brings WebKitGTK" grep -q 'libwebkit2gtk-4.1-0' <<<"$(dpkg-deb -f "$window_deb" Depends)"

# A fresh root with an empty package database; the libraries themselves come from this
# machine, so their packages are not asked for in there.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
install_both() {
    dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null -i "$program_deb" "$window_deb" \
        >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; return 1; }
}
check "dpkg installs both packages into the fresh root" install_both
check "dpkg knows them installed" \
    test "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}${Package}\n' | sort)" = \
    "$(printf 'ii quillon\nii quillon-window')"

triplet="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -dumpmachine)"
for file in usr/bin/quillon "usr/lib/$triplet/quillon/libquillon-gtk.so" usr/share/applications/quillon.desktop \
            usr/share/man/man1/quillon.1.gz usr/share/doc/quillon/copyright usr/share/doc/quillon/changelog.gz \
            usr/share/doc/quillon-window/copyright; do
    check "installed: /$file" test -f "$root/$file"
done
check "the program is executable" test -x "$root/usr/bin/quillon"
for size in 16 22 24 32 48 64 128 256 512; do
    icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/quillon.png"
    check "icon ${size}x${size}" grep -q "PNG image data, $size x $size, 8-bit/color RGBA" <<<"$(file -b "$icon" 2>&1)"
done

desktop="$root/usr/share/applications/quillon.desktop"
check "desktop-file-validate finds nothing wrong" test -z "$(desktop-file-validate "$desktop" 2>&1)"
entry() { sed -n "s/^$1=//p" "$desktop"; }
check "the entry starts the installed program" test "$(entry Exec)" = quillon
check "the entry's icon is the theme's" test "$(entry Icon)" = quillon
check "the entry is in Network" test "$(entry Categories)" = "Network;"
check "the entry names the window's class" test "$(entry StartupWMClass)" = Quillon

man_text="$(MANWIDTH=80 man -l "$root/usr/share/man/man1/quillon.1.gz" 2>/dev/null | col -b)"
for section in NAME SYNOPSIS OPTIONS ENVIRONMENT FILES; do
    check "the manual page has $section" grep -qx "$section" <<<"$man_text"
done
for option in --diag --help --version; do
    check "the manual page explains $option" grep -q -- "$option" <<<"$man_text"
done

lintian_out="$(lintian --tag-display-limit 0 "$program_deb" "$window_deb" 2>&1 | grep -v 'running with root privileges' || true)"
echo "$lintian_out"
check "lintian reports no errors or warnings" test -z "$(grep -E '^[EW]: ' <<<"$lintian_out" || true)"

# The installed program, headless, from the fresh root.
installed="$root/usr/bin/quillon"
check "--version names the package's version" test "$("$installed" --version)" = "Quillon $version"
data="$work/data"
env -i PATH=/usr/bin:/bin HOME="$work/home" APPDATA="$data" QUILLON_HEADLESS=1 \
    "$installed" >"$work/out" 2>"$work/err" &
program_pid=$!
for _ in $(seq 1 300); do
    grep -q 'Press Ctrl+C to quit.' "$work/out" 2>/dev/null && break
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
done
check "the installed program prints its banner" grep -q '^Quillon is running. Open this address in a browser:$' "$work/out"
kill -TERM "$program_pid" 2>/dev/null || true
status=0
wait "$program_pid" || status=$?
program_pid=""
check "it exits with status 0" test "$status" = 0
check "its log ends with exit clean" test "$(tail -n1 "$data/Quillon/log.txt" | sed 's/^\[[ 0-9]*ms\] //')" = "exit clean"
check "nothing on standard error" test ! -s "$work/err"

# With a display, the installed program finds its installed window module (in its own folder
# under the library folder, not beside the program) and opens its window.
if command -v Xvfb >/dev/null; then
    # Xvfb claims a free display by its lock file and writes the number once it takes
    # clients: nothing to race with other tests starting a server at the same moment.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
        [[ "$(tail -c1 "$work/display" 2>/dev/null | od -An -c | tr -d ' ')" == '\n' ]] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    display=":$(head -n1 "$work/display")"
    windowed="$work/windowed"
    env -i PATH=/usr/bin:/bin HOME="$work/home" APPDATA="$windowed" DISPLAY="$display" GSETTINGS_BACKEND=memory \
        "$installed" >"$work/win-out" 2>"$work/win-err" &
    program_pid=$!
    for _ in $(seq 1 300); do
        grep -q 'webview ready' "$windowed/Quillon/log.txt" 2>/dev/null && break
        kill -0 "$program_pid" 2>/dev/null || break
        sleep 0.1
    done
    check "the installed program opens its window" grep -q '\] webview ready (WebKitGTK ' "$windowed/Quillon/log.txt"
    kill -TERM "$program_pid" 2>/dev/null || true
    wait "$program_pid" || true
    program_pid=""
    check "the windowed run ends clean" test "$(tail -n1 "$windowed/Quillon/log.txt" | sed 's/^\[[ 0-9]*ms\] //')" = "exit clean"
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
fi

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all package checks passed"
