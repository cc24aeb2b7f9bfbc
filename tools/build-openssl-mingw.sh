#!/usr/bin/env bash
# Builds static OpenSSL for Windows x86-64 (mingw-w64) from Debian's own source package and
# prints the install prefix on its last line of standard output.
#
# The source comes as tools/debian-source.sh fetches it. The version is the one of the
# installed libssl-dev when the mirror still has its source (else the newest it has), so both
# builds of the program use the same OpenSSL or the closest to it. Results are cached
# in $QUILLON_OPENSSL_CACHE (default ~/.cache/quillon-openssl-mingw) under a key made of the
# version, the Configure options and the compiler, so a warm run does no network and no build.
# Every run, cached or not, names the version it gives on one line of standard error.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/debian-source.sh"

cache_root="${QUILLON_OPENSSL_CACHE:-$HOME/.cache/quillon-openssl-mingw}"
triple=x86_64-w64-mingw32
cc="$triple-gcc-posix"
options=(mingw64 no-shared no-tests)
# The library reads its configuration from OPENSSLDIR at start-up and loads engines and
# provider modules asked for by name from ENGINESDIR and MODULESDIR. Each must be a folder only
# administrators can write, never one derived from this build's (Linux) prefix, which Windows
# reads as a folder on the current drive that any user may create. Configure cannot be told
# so: it takes a Windows path given to --openssldir for a relative one and puts the prefix in
# front of it, and it derives the other two from the prefix. So the three are set as the
# make variables the compile lines take them from. These are OpenSSL's own Windows defaults.
dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
      "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
      "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")

wanted="$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)"
[[ -n "$wanted" ]] || { echo "openssl-mingw: libssl-dev is not installed" >&2; exit 1; }
key="$(printf '%s\n' "${options[*]}" "${dirs[*]}" "$("$cc" --version | head -n1)")"

if prefix="$(cached_build "$cache_root" "$wanted" "$key")"; then
    report_build openssl-mingw OpenSSL libssl-dev "$wanted" "$prefix" cached
    echo "$prefix"
    exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
debian_source openssl "$wanted" "$work"
version="$debian_source_version"
prefix="$(cache_prefix "$cache_root" "$version" "$key")"
echo "openssl-mingw: building OpenSSL $version for $triple" >&2

cd "$work/src/openssl"
rm -rf "$prefix"
CC="$cc" AR="$triple-ar" RANLIB="$triple-ranlib" RC="$triple-windres" \
    ./Configure "${options[@]}" --prefix="$prefix" --libdir=lib >&2
make -s -j"$(nproc)" "${dirs[@]}" build_libs >&2
make -s "${dirs[@]}" install_dev >&2
finish_build "$cache_root" "$wanted" "$version" "$prefix"
report_build openssl-mingw OpenSSL libssl-dev "$wanted" "$prefix" built
echo "$prefix"
