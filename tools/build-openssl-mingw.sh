#!/usr/bin/env bash
# Builds static OpenSSL for Windows x86-64 (mingw-w64) from Debian's own source package and
# prints the install prefix on its last line of standard output.
#
# The source comes through a private apt configuration of type deb-src kept in a temporary
# folder, so the machine's own package lists stay as they are. The version is the one of the
# installed libssl-dev when the mirror still has its source (else the newest it has), so both
# builds of the program use the same OpenSSL or the closest to it. Results are cached
# in $QUILLON_OPENSSL_CACHE (default ~/.cache/quillon-openssl-mingw) under a key made of the
# version, the Configure options and the compiler, so a warm run does no network and no build.
set -euo pipefail

cache_root="${QUILLON_OPENSSL_CACHE:-$HOME/.cache/quillon-openssl-mingw}"
triple=x86_64-w64-mingw32
cc="$triple-gcc-posix"
# Configuration is read from OPENSSLDIR at start-up: it must name a folder only
# administrators can write, never one derived from this build's (Linux) prefix, which
# Windows would read as a folder under C:\ that any user may create.
options=(mingw64 no-shared no-tests "--openssldir=C:/Program Files/Common Files/SSL")

wanted="$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)"
[[ -n "$wanted" ]] || { echo "openssl-mingw: libssl-dev is not installed" >&2; exit 1; }
compiler="$("$cc" --version | head -n1)"
# Which source version served for $wanted last time (the mirror may lack the newest source).
resolved_file="$cache_root/source-for-$wanted"

prefix_for() {  # source version
    local key
    key="$(printf '%s\n' "$1" "${options[*]}" "$compiler" | sha256sum | cut -c1-16)"
    echo "$cache_root/$1-$key"
}

if [[ -f "$resolved_file" ]]; then
    prefix="$(prefix_for "$(cat "$resolved_file")")"
    if [[ -f "$prefix/.complete" ]]; then
        echo "$prefix"
        exit 0
    fi
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The machine's Debian sources, turned into source lists of our own.
mkdir -p "$work/etc/sources.list.d" "$work/lists/partial" "$work/cache/archives/partial"
: >"$work/etc/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    grep -q 'debian' "$f" || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$work/etc/sources.list.d/$(basename "$f")"
done
if [[ -f /etc/apt/sources.list ]]; then
    sed -nE 's/^deb (.*debian.*)/deb-src \1/p' /etc/apt/sources.list >"$work/etc/sources.list"
fi
apt_opts=(-o "Dir::Etc::SourceList=$work/etc/sources.list"
          -o "Dir::Etc::SourceParts=$work/etc/sources.list.d"
          -o "Dir::State::Lists=$work/lists"
          -o "Dir::Cache=$work/cache"
          -o "Debug::NoLocking=1")
apt-get "${apt_opts[@]}" -qq update 2>&1 | grep -v 'unsandboxed' >&2 || true

# The installed version first, then the others the lists offer, newest first.
mapfile -t candidates < <(
    echo "$wanted"
    apt-cache "${apt_opts[@]}" showsrc openssl | sed -n 's/^Version: //p' | grep -vxF "$wanted" |
        sort -u | sort -r -V)
mkdir -p "$work/src"
version=""
for v in "${candidates[@]}"; do
    rm -f "$work/src"/openssl_*
    if (cd "$work/src" && apt-get "${apt_opts[@]}" -qq --download-only source "openssl=$v" 2>/dev/null); then
        version="$v"
        break
    fi
    echo "openssl-mingw: source of openssl $v cannot be downloaded, trying an older one" >&2
done
[[ -n "$version" ]] || { echo "openssl-mingw: no openssl source can be downloaded" >&2; exit 1; }
prefix="$(prefix_for "$version")"
echo "openssl-mingw: building OpenSSL $version for $triple" >&2

# apt checked the .dsc against the signed index; check the tarballs against the .dsc.
dsc="$(ls "$work/src"/openssl_*.dsc)"
awk '/^Checksums-Sha256:/ {on=1; next} /^[^ ]/ {on=0} on && NF==3 {print $1 "  " $3}' "$dsc" \
    >"$work/src/sha256sums"
[[ -s "$work/src/sha256sums" ]] || { echo "openssl-mingw: no checksums in $dsc" >&2; exit 1; }
(cd "$work/src" && sha256sum --quiet -c sha256sums >&2)
(cd "$work/src" && dpkg-source --no-check -x "$(basename "$dsc")" openssl >&2)

cd "$work/src/openssl"
# The marker is written last, so an interrupted build is redone rather than used.
rm -rf "$prefix"
CC="$cc" AR="$triple-ar" RANLIB="$triple-ranlib" RC="$triple-windres" \
    ./Configure "${options[@]}" --prefix="$prefix" --libdir=lib >&2
make -s -j"$(nproc)" build_libs >&2
make -s install_dev >&2
touch "$prefix/.complete"
mkdir -p "$cache_root"
echo "$version" >"$resolved_file"
echo "$prefix"
