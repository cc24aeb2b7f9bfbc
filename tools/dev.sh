#!/usr/bin/env bash
# Set-up, build and test on Debian 12. Usage:
#   tools/dev.sh run [ARGS...]   install build packages, build Release, start Quillon
#   tools/dev.sh test            install test packages, build, run every test
#                                (the Release program, a plain build and an
#                                AddressSanitizer + UBSan build)
#   tools/dev.sh fuzz [SECONDS [RUNS]]
#                                build the libFuzzer targets with clang and run them side by
#                                side, each for SECONDS or RUNS executions, whichever ends first
#   tools/dev.sh win             cross-build quillon.exe (mingw-w64), run the Windows tests
#                                under wine and write the package
#                                build-win/quillon-VERSION-windows-x86_64.zip
#   tools/dev.sh coverage        the sanitizer build with coverage: runs every test, prints line
#                                coverage per module and the co_await lines no test ran
#   tools/dev.sh deb             build the Debian packages (quillon, quillon-window) into
#                                build-deb/packages
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build_packages=(cmake ninja-build g++ ccache pkg-config ca-certificates python3
                libasio-dev libssl-dev nlohmann-json3-dev
                libwebkit2gtk-4.1-dev libglib2.0-dev gsettings-desktop-schemas)
# Intel's crypto library (the faster AES-GCM of Shadowsocks and TLS) exists for x86-64 only.
if [[ "$(dpkg --print-architecture)" == amd64 ]]; then build_packages+=(libipsec-mb-dev); fi
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux v2ray trojan shadowsocks-libev
               shadowsocks-v2ray-plugin openssl curl
               libglib2.0-bin xvfb xauth x11-utils x11-apps imagemagick xdotool dbus-daemon
               libkf5config-bin dconf-gsettings-backend)
# The packages and their test: CPack's dependency scan, the checkers, a fresh root to install into.
deb_packages=(dpkg-dev file binutils lintian desktop-file-utils man-db bsdextrautils)
fuzz_packages=(clang libclang-rt-14-dev)
# Page tests: Debian's Chromium, Node and npm (npm only where no npm came with Node); the
# colour emoji font draws the flags in the screenshots.
ui_packages=(chromium nodejs fonts-noto-color-emoji)
# The Windows build: GoogleTest, OpenSSL and libIPSec_MB are built for it from Debian's sources
# (the last two cached in ~/.cache/quillon-openssl-mingw and ~/.cache/quillon-ipsec-mb-mingw),
# the tests run under wine.
# The package carries the licence texts of the Debian packages above; its test unzips it.
# Its end-to-end run also takes the Linux tests' server launcher (a native build) and the
# real servers it starts.
win_packages=(g++-mingw-w64-x86-64-posix nasm wine wine64 libgtest-dev libgmock-dev dpkg-dev
              shadowsocks-libev v2ray trojan openssl curl python3 iproute2 util-linux unzip)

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

# ccache keys on paths relative to the checkout and ignores the build folder's own path, so
# fresh clones anywhere reuse each other's objects (debug info then names the first clone).
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quillon-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# Every build made here treats warnings as errors; plain CMake builds (a distributor's) do not.
configure() {  # dir [cmake options...]
    local dir="$1"
    shift
    cmake -S . -B "$dir" -G Ninja -DQUILLON_WERROR=ON "$@" >/dev/null
}

configure_and_build() {  # dir [cmake options...]
    local dir="$1"
    shift
    configure "$dir" "$@"
    cmake --build "$dir"
}

# The Linux test build (tests and journeys), which the Windows end-to-end run borrows from.
test_build_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_TEST_CA=ON)

cmd="${1:-}"
shift || true
case "$cmd" in
run)
    ensure_packages "${build_packages[@]}"
    configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_TESTS=OFF
    program="$root/build-release/src/app/quillon"
    # Started through sudo (for the packages), Quillon itself runs as the user who called it:
    # the log, the settings and the desktop's proxy settings are that user's.
    if [[ $(id -u) -eq 0 && -n "${SUDO_USER:-}" && "$SUDO_USER" != root ]]; then
        uid="$(id -u "$SUDO_USER")"
        runtime_dir="/run/user/$uid"
        [[ -d "$runtime_dir" ]] || runtime_dir=""
        exec runuser -u "$SUDO_USER" -- env HOME="$(getent passwd "$SUDO_USER" | cut -d: -f6)" \
            ${runtime_dir:+XDG_RUNTIME_DIR="$runtime_dir"} "$program" "$@"
    fi
    exec "$program" "$@"
    ;;
test)
    ensure_packages "${build_packages[@]}" "${test_packages[@]}"
    jobs="$(nproc)"
    # The program as `run` builds it: its optimiser finds warnings of its own.
    configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_TESTS=OFF
    # The test builds also trust a CA of their own, for the journeys' HTTPS servers.
    configure_and_build build "${test_build_options[@]}"
    tools/in-private-net.sh ctest --test-dir build --output-on-failure -j "$jobs"
    # Builds without Intel's library take OpenSSL's AES-GCM: the tests of its users on that one.
    configure build-openssl-gcm -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_IPSEC_MB=OFF
    cmake --build build-openssl-gcm --target ss_codec_tests ss_stream_tests ss_peer_tests ss_secret_tests tls_tests
    tools/in-private-net.sh ctest --test-dir build-openssl-gcm --output-on-failure -j "$jobs" \
        -R '^(Ss|Methods/SsPeerTest|Tls)'
    configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON -DQUILLON_TEST_CA=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        tools/in-private-net.sh ctest --test-dir build-asan --output-on-failure -j "$jobs"
    ensure_packages "${ui_packages[@]}"
    command -v npm >/dev/null || ensure_packages npm
    bash tests/ui/run.sh install
    tools/in-private-net.sh bash tests/ui/run.sh
    # The Debian packages, installed into a fresh root and run from there.
    bash "$root/tools/dev.sh" deb
    tools/in-private-net.sh bash tests/packaging/deb_test.sh build-deb/packages
    # The Windows build and its tests under wine.
    bash "$root/tools/dev.sh" win
    ;;
deb)
    ensure_packages "${build_packages[@]}" "${deb_packages[@]}"
    configure_and_build build-deb -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
    rm -rf build-deb/packages
    (cd build-deb && cpack -G DEB -B packages >/dev/null)
    rm -rf build-deb/packages/_CPack_Packages
    ls build-deb/packages/*.deb
    ;;
win)
    ensure_packages "${build_packages[@]}" "${win_packages[@]}"
    openssl_prefix="$(tools/build-openssl-mingw.sh | tail -n1)"
    ipsec_mb_prefix="$(tools/build-ipsec-mb-mingw.sh | tail -n1)"
    tools/wine-run.sh --prepare
    win_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
                 -DOPENSSL_ROOT_DIR="$openssl_prefix" -DIPSEC_MB_ROOT_DIR="$ipsec_mb_prefix")
    configure_and_build build-win "${win_options[@]}"
    # The end-to-end run fetches a subscription over HTTPS, from a server whose certificate
    # only a test CA vouches for: a second quillon.exe that trusts it, for that run alone
    # (it writes no package). The tunnel servers come from the Linux test build's launcher.
    configure build-win-testca "${win_options[@]}" -DQUILLON_TEST_CA=ON
    cmake --build build-win-testca --target quillon
    configure build "${test_build_options[@]}"
    cmake --build build --target quillon_peer_lab
    win_status=0
    # A test that fails runs once more: now and then wine fails to start a program at all (a
    # failure within 0.1 s and no output, about once in a thousand runs).
    ctest --test-dir build-win --output-on-failure --repeat until-pass:2 -j "$(nproc)" || win_status=$?
    # The end-to-end test runs its own wine server on the same prefix: this one first saves
    # the registry and goes.
    tools/wine-run.sh --stop
    tests/windows/engine_e2e.sh build-win-testca build/tests/integration/support/quillon_peer_lab || win_status=$?
    tools/wine-run.sh --stop  # nothing of wine outlives the run
    # The package a user unzips (the build above made it; its test ran with the others).
    cmake --build build-win --target windows_package >/dev/null
    echo "package: $(ls build-win/quillon-*-windows-x86_64.zip)"
    exit "$win_status"
    ;;
coverage)
    ensure_packages "${build_packages[@]}" "${test_packages[@]}" gcovr binutils
    # Counts from an earlier run would add up with this one's.
    [[ -d build-coverage ]] && find build-coverage -name '*.gcda' -delete
    trace_dir="$root/build-coverage/pc-trace"
    rm -rf "$trace_dir"
    configure_and_build build-coverage -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON -DQUILLON_TEST_CA=ON \
        -DCMAKE_CXX_FLAGS=--coverage -DCMAKE_EXE_LINKER_FLAGS=--coverage -DQUILLON_PC_TRACE=ON
    mkdir -p "$trace_dir"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 QUILLON_PC_TRACE_DIR="$trace_dir" \
        tools/in-private-net.sh ctest --test-dir build-coverage -j "$(nproc)" || true
    gcovr -r . --object-directory build-coverage --filter 'src/' --json build-coverage/coverage.json \
        --gcov-ignore-parse-errors -j "$(nproc)" >/dev/null
    python3 tools/coverage_report.py build-coverage/coverage.json "$trace_dir"
    ;;
fuzz)
    seconds="${1:-60}"
    runs="${2:-}"
    ensure_packages "${build_packages[@]}" "${fuzz_packages[@]}"
    configure_and_build build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUILLON_FUZZ=ON -DQUILLON_BUILD_TESTS=OFF
    # Each target is one process on one core: they run side by side, each in a folder of its
    # own (where a finding's crash-* file lands), and the summary gives each one's last figures.
    names=()
    for bin in build-fuzz/fuzz/fuzz_*; do
        name="$(basename "$bin")"
        names+=("$name")
        work="$root/build-fuzz/run-${name#fuzz_}"
        mkdir -p "$work/corpus"
        echo "== $name for ${seconds}s${runs:+ or $runs runs}"
        (cd "$work" && "$root/$bin" -max_total_time="$seconds" ${runs:+-runs="$runs"} -rss_limit_mb=2048 \
            -max_len=65536 -print_final_stats=1 corpus "$root/fuzz/corpus/${name#fuzz_}" >log 2>&1) &
    done
    wait
    fuzz_status=0
    for name in "${names[@]}"; do
        work="build-fuzz/run-${name#fuzz_}"
        stats="$(grep -E '^#[0-9]+' "$work/log" | tail -n1 | cut -d' ' -f1-9)"
        findings="$(ls "$work" | grep -cE '^(crash|leak|timeout|oom)-' || true)"
        echo "$name: $stats; findings: $findings (log: $work/log)"
        ((findings == 0)) || fuzz_status=1
    done
    exit "$fuzz_status"
    ;;
*)
    sed -n '2,16p' "$0" >&2
    exit 2
    ;;
esac
