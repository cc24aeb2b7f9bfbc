#!/bin/sh
# Builds the benchmarks in Release (build-bench/) and runs each one in turn.
# Arguments are passed to every benchmark program, for example
#   bench/run.sh --benchmark_filter=Base64 --benchmark_repetitions=5
# A first argument --program=NAME runs only that program, for example
#   bench/run.sh --program=bench_engine --size-mib=256 --only=throughput
#   bench/run.sh --program=bench_tunnel --only=tls
set -eu
pick=""
case "${1:-}" in
--program=*) pick="${1#--program=}"; shift ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_TESTS=OFF >/dev/null
list="$build/bench/benchmarks.txt"
if [ ! -f "$list" ]; then
    echo "bench: Google Benchmark not found (install libbenchmark-dev)" >&2
    exit 1
fi
cmake --build "$build" --target benchmarks

# One failing program does not hide the figures of the others.
status=0
while IFS= read -r program; do
    [ -n "$program" ] || continue
    [ -z "$pick" ] || [ "$(basename "$program")" = "$pick" ] || continue
    echo "== $(basename "$program")"
    "$program" "$@" || { echo "bench: $(basename "$program") failed ($?)" >&2; status=1; }
done < "$list"
exit $status
