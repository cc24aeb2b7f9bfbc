#!/usr/bin/env bash
# Builds static libIPSec_MB (Intel's multi-buffer crypto library) for Windows x86-64
# (mingw-w64) from Debian's own source package and prints the install prefix on its last line
# of standard output.
#
# The source comes as tools/debian-source.sh fetches it: the version of the installed
# libipsec-mb-dev when the mirror still has its source, else the newest it has. Results are
# cached in $QUILLON_IPSEC_MB_CACHE (default ~/.cache/quillon-ipsec-mb-mingw) under a key made
# of the version, the make options and the compilers, so a warm run does no network and no build.
# Every run, cached or not, names the version it gives on one line of standard error.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/debian-source.sh"

cache_root="${QUILLON_IPSEC_MB_CACHE:-$HOME/.cache/quillon-ipsec-mb-mingw}"
triple=x86_64-w64-mingw32
cc="$triple-gcc-posix"
options=(SHARED=n "CC=$cc" "AR=$triple-ar")

wanted="$(dpkg-query -W -f='${Version}' libipsec-mb-dev 2>/dev/null || true)"
key="$(printf '%s\n' "${options[*]}" "$("$cc" --version | head -n1)" "$(nasm -v)")"

if prefix="$(cached_build "$cache_root" "$wanted" "$key")"; then
    report_build ipsec-mb-mingw libIPSec_MB libipsec-mb-dev "$wanted" "$prefix" cached
    echo "$prefix"
    exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
debian_source intel-ipsec-mb "$wanted" "$work"
version="$debian_source_version"
prefix="$(cache_prefix "$cache_root" "$version" "$key")"
echo "ipsec-mb-mingw: building libIPSec_MB $version for $triple" >&2

cd "$work/src/intel-ipsec-mb/lib"
rm -rf "$prefix"
make -s -j"$(nproc)" "${options[@]}" >&2
mkdir -p "$prefix/lib" "$prefix/include"
"$triple-strip" --strip-debug -o "$prefix/lib/libIPSec_MB.a" libIPSec_MB.a
cp intel-ipsec-mb.h "$prefix/include/"
finish_build "$cache_root" "$wanted" "$version" "$prefix"
report_build ipsec-mb-mingw libIPSec_MB libipsec-mb-dev "$wanted" "$prefix" built
echo "$prefix"
