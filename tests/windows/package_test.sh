#!/usr/bin/env bash
# The Windows package as a user gets it: unzipped with an ordinary unzip into a fresh folder on
# wine's C: drive, holding what it should and nothing else, and quillon.exe started from
# there (tests/windows/package_run_test.cpp).
#   tests/windows/package_test.sh PACKAGE.zip package_run_tests.exe
set -euo pipefail
zip="$1"
runner="$2"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
prefix="${QUILLON_WINEPREFIX:-$HOME/.cache/quillon-wine}"
"$root/tools/wine-run.sh" --prepare

dir="$(mktemp -d "$prefix/drive_c/quillon-package.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
unzip -q "$zip" -d "$dir"

name="$(basename "$zip" .zip)"
expected="$name/README.txt
$name/licenses/Asio.txt
$name/licenses/Intel-ipsec-mb.txt
$name/licenses/MinGW-w64.txt
$name/licenses/OpenSSL.txt
$name/licenses/nlohmann-json.txt
$name/quillon.exe"
actual="$(cd "$dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
if [[ "$actual" != "$(LC_ALL=C sort <<<"$expected")" ]]; then
    echo "package contents differ from what is expected:" >&2
    diff <(LC_ALL=C sort <<<"$expected") <(echo "$actual") >&2 || true
    exit 1
fi
# Each licence text in full, not a pointer to a file on a Debian system.
grep -q "Apache License" "$dir/$name/licenses/OpenSSL.txt"
grep -q "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION" "$dir/$name/licenses/OpenSSL.txt"
grep -q "Boost Software License - Version 1.0" "$dir/$name/licenses/Asio.txt"
grep -q "Permission is hereby granted, free of charge" "$dir/$name/licenses/nlohmann-json.txt"
grep -q "Redistributions in binary form must reproduce" "$dir/$name/licenses/Intel-ipsec-mb.txt"
grep -q "WebView2Loader.dll" "$dir/$name/README.txt"
grep -q $'\r$' "$dir/$name/README.txt"  # Windows line ends
# The note names the OpenSSL that quillon.exe carries (whose version text is in the program;
# grep reads to the end, so strings never meets a closed pipe).
openssl_named="$(tr -d '\r' <"$dir/$name/README.txt" | sed -n 's/^  OpenSSL \([0-9][0-9.]*[a-z]*\)$/\1/p')"
[[ -n "$openssl_named" ]] || { echo "README.txt names no OpenSSL version" >&2; exit 1; }
strings -a "$dir/$name/quillon.exe" | grep -xF "$openssl_named" >/dev/null ||
    { echo "quillon.exe does not carry OpenSSL $openssl_named" >&2; exit 1; }

folder="C:\\$(basename "$dir")\\$name"
QUILLON_PACKAGE_DIR="$folder" "$root/tools/wine-run.sh" "$runner"
