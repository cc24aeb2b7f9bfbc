#!/usr/bin/env bash
# Set-up, build and test on Debian 12. Usage:
#   tools/dev.sh run [ARGS...]   install build packages, build Release, start Quillon
#   tools/dev.sh test            install test packages, build, run every test
#                                (a plain build and an AddressSanitizer + UBSan build)
#   tools/dev.sh fuzz [SECONDS]  build the libFuzzer targets with clang and run each
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build_packages=(cmake ninja-build g++ ccache pkg-config ca-certificates
                libasio-dev libssl-dev nlohmann-json3-dev)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux v2ray trojan shadowsocks-libev openssl curl)
fuzz_packages=(clang libclang-rt-14-dev)

sudo_if_needed() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# Installs the packages that are not installed yet; apt's lists are refreshed only when
# something is missing.
ensure_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        echo "installing: ${missing[*]}"
        sudo_if_needed apt-get update -qq
        sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# ccache keys on paths relative to the checkout, so fresh clones reuse each other's objects.
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quillon-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

configure_and_build() {  # dir [cmake options...]
    local dir="$1"
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir"
}

cmd="${1:-}"
shift || true
case "$cmd" in
run)
    ensure_packages "${build_packages[@]}"
    configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_TESTS=OFF
    exec build-release/src/app/quillon "$@"
    ;;
test)
    ensure_packages "${build_packages[@]}" "${test_packages[@]}"
    jobs="$(nproc)"
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    tools/in-private-net.sh ctest --test-dir build --output-on-failure -j "$jobs"
    configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        tools/in-private-net.sh ctest --test-dir build-asan --output-on-failure -j "$jobs"
    ;;
fuzz)
    seconds="${1:-60}"
    ensure_packages "${build_packages[@]}" "${fuzz_packages[@]}"
    configure_and_build build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUILLON_FUZZ=ON -DQUILLON_BUILD_TESTS=OFF
    for bin in build-fuzz/fuzz/fuzz_*; do
        name="$(basename "$bin")"
        corpus="fuzz/corpus/${name#fuzz_}"
        work="build-fuzz/corpus-${name#fuzz_}"
        mkdir -p "$work"
        echo "== $name for ${seconds}s"
        "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 "$work" "$corpus"
    done
    ;;
*)
    sed -n '2,6p' "$0" >&2
    exit 2
    ;;
esac
