#!/usr/bin/env bash
# The whole engine under wine: quillon.exe (headless) connects through a real ss-server
# running natively, and curl downloads through quillon.exe's local proxy; the hashes must
# match. Also checks the proxy values quillon.exe writes into wine's registry while connected
# and that a normal close restores them. Runs inside a private network namespace, where the
# probe host resolves to a local responder.
#   tests/windows/engine_e2e.sh BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "$1" && pwd)"
exe="$build/src/app/quillon.exe"
[[ -f "$exe" ]] || { echo "e2e: $exe is missing" >&2; exit 1; }
for tool in ss-server curl python3 unshare; do
    command -v "$tool" >/dev/null || { echo "e2e: SKIPPED ($tool is not installed)"; exit 0; }
done
if [[ $(id -u) -ne 0 ]]; then echo "e2e: SKIPPED (needs root for the private network)"; exit 0; fi
"$root/tools/wine-run.sh" --prepare

if [[ "${QUILLON_E2E_INSIDE:-}" != 1 ]]; then
    export QUILLON_E2E_INSIDE=1
    exec "$root/tools/in-private-net.sh" "$0" "$@"
fi

work="$(mktemp -d)"
# A wine server of its own inside this namespace: wine opens sockets in its server, and a
# server started outside would open them in the outer network. Server and clients meet in a
# folder under TMPDIR, so a fresh TMPDIR gives this namespace its own.
export TMPDIR="$work/wine-tmp"
mkdir -m 0700 "$TMPDIR"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    # The server of this namespace (and the wine services it started) must not outlive it.
    WINEPREFIX="${QUILLON_WINEPREFIX:-$HOME/.cache/quillon-wine}" /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

printf '127.0.0.1 localhost\n127.0.0.1 connectivitycheck.gstatic.com\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

# The probe responder (port 80) and the download server.
cat >"$work/serve.py" <<'PY'
import http.server, sys
class H(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/generate_204":
            self.send_response(204); self.send_header("Content-Length", "0"); self.end_headers()
        else:
            super().do_GET()
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), lambda *a: H(*a, directory=sys.argv[2])).serve_forever()
PY
mkdir -p "$work/www"
head -c $((8 * 1024 * 1024 + 17)) /dev/urandom >"$work/www/blob"
python3 "$work/serve.py" 80 "$work/www" & pids+=($!)
python3 "$work/serve.py" 18080 "$work/www" & pids+=($!)

# The built-in seed list's "Seoul 01" entry; ss-server listens where the link points.
ss-server -s 127.80.6.176 -p 31426 -k gtxbdamSe37oo7aPyswW3ja29qvT8po -m aes-256-gcm >"$work/ss.log" 2>&1 &
pids+=($!)

# The proxy values start absent, whatever an earlier run left: the restore must then switch
# the proxy off. (A wine server of another namespace may have saved the registry while a
# test of the registry store had them set.)
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
for name in ProxyEnable ProxyServer ProxyOverride ProxyTarnPrevEnable ProxyTarnPrevServer ProxyTarnPrevOverride \
    ProxyTarnSaved; do
    "$root/tools/wine-run.sh" reg delete "$key" /v "$name" /f >/dev/null 2>&1 || true
done

WINEDEBUG=-all QUILLON_HEADLESS=1 "$root/tools/wine-run.sh" "$exe" >"$work/out.txt" 2>"$work/err.txt" &
pids+=($!)
for _ in $(seq 1 300); do
    grep -q '^Local proxy' "$work/out.txt" 2>/dev/null && break
    sleep 0.1
done
# The C runtime writes text-mode line ends there: CR LF.
banner="$(tr -d '\r' <"$work/out.txt")"
address="$(grep -oE 'http://127\.0\.0\.1:[0-9]+/\?k=[0-9a-f]{32}' <<<"$banner" || true)"
proxy="$(sed -n 's/^Local proxy (SOCKS5 and HTTP): 127\.0\.0\.1:\([0-9]*\)$/\1/p' <<<"$banner")"
[[ -n "$address" && -n "$proxy" ]] || { echo "e2e: no banner"; cat "$work/out.txt" "$work/err.txt"; exit 1; }
api="${address%%/\?k=*}"
token="${address##*k=}"
call() {  # action [json body]
    local body="${2:-}"
    [[ -n "$body" ]] || body='{}'
    curl -sS --max-time 20 -X POST -H 'Content-Type: application/json' -d "$body" "$api/api/$1?k=$token"
}

id="$(call snapshot | python3 -c '
import json, sys
state = json.load(sys.stdin)
print(next(s["id"] for s in state["servers"] if s["name"].endswith("Seoul 01")))')"
call connect "{\"id\":\"$id\"}" >/dev/null
status=""
for _ in $(seq 1 150); do
    status="$(call getState | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"])')"
    [[ "$status" == connected ]] && break
    sleep 0.2
done
[[ "$status" == connected ]] || { echo "e2e: status $status"; call getState; echo; exit 1; }

curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$proxy" -o "$work/socks.bin" "http://127.0.0.1:18080/blob"
curl -sS --max-time 60 --proxytunnel --proxy "http://127.0.0.1:$proxy" -o "$work/connect.bin" "http://127.0.0.1:18080/blob"
want="$(sha256sum <"$work/www/blob" | cut -d' ' -f1)"
fails=0
passes=0
check() {  # name condition...
    local name="$1"
    shift
    if "$@"; then passes=$((passes + 1)); echo "e2e: ok: $name"; else fails=$((fails + 1)); echo "e2e: FAILED: $name"; fi
}
same_hash() { [[ "$(sha256sum <"$1" | cut -d' ' -f1)" == "$want" ]]; }
check "socks5 download through quillon.exe has the same hash" same_hash "$work/socks.bin"
check "http connect download through quillon.exe has the same hash" same_hash "$work/connect.bin"

reg_value() { "$root/tools/wine-run.sh" reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n {print $3}'; }
check "ProxyServer names the local proxy while connected" test "$(reg_value ProxyServer)" == "127.0.0.1:$proxy"
check "ProxyEnable is on while connected" test "$(reg_value ProxyEnable)" == 0x1

# What the close button does: the window procedure ends the loop, the exit steps run.
"$root/tools/wine-run.sh" taskkill /im quillon.exe >/dev/null 2>&1 || true
for _ in $(seq 1 100); do kill -0 "${pids[-1]}" 2>/dev/null || break; sleep 0.1; done
check "quillon.exe ends after the close" bash -c "! kill -0 ${pids[-1]} 2>/dev/null"
after_exit="$(reg_value ProxyEnable)"; echo "e2e: ProxyEnable after the exit: [$after_exit]"
check "ProxyEnable is off after the exit" test "$after_exit" == 0x0
log="$(find "${QUILLON_WINEPREFIX:-$HOME/.cache/quillon-wine}" -path '*Quillon/log.txt' 2>/dev/null | head -n1)"
check "the log ends with exit clean" bash -c "tail -n1 '$log' | grep -q 'exit clean'"

echo "$passes passed, $fails failed"
((fails == 0))
