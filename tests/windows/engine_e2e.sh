#!/usr/bin/env bash
# The whole engine under wine: quillon.exe (headless) connects through a real ss-server
# running natively, and curl downloads through quillon.exe's local proxy; the hashes must
# match. Also checks the proxy values quillon.exe writes into wine's registry while connected
# and that a normal close restores them. Runs inside a private network namespace, where the
# probe host resolves to a local responder.
#
# With PEER_LAB (the Linux tests' server launcher, quillon_peer_lab) and a BUILD_DIR that
# trusts its test CA (QUILLON_TEST_CA), the same journey goes through VLESS over TLS, VLESS
# over WebSocket+TLS (v2ray) and Trojan over TLS (trojan) too, whose links quillon.exe fetches
# from a subscription source over HTTPS.
#   tests/windows/engine_e2e.sh BUILD_DIR [PEER_LAB]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "$1" && pwd)"
exe="$build/src/app/quillon.exe"
[[ -f "$exe" ]] || { echo "e2e: $exe is missing" >&2; exit 1; }
peer_lab="${2:+$(realpath "$2")}"
for tool in ss-server curl python3 unshare; do
    command -v "$tool" >/dev/null || { echo "e2e: SKIPPED ($tool is not installed)"; exit 0; }
done
tls_kinds=(v2ray_vless_tls v2ray_vless_ws_tls trojan_tls)
ca_cert="$build/test-ca/ca.pem"
ca_key="$build/test-ca/ca.key"
if [[ -z "$peer_lab" ]]; then
    echo "e2e: Shadowsocks only (no server launcher given)"; tls_kinds=()
elif [[ ! -x "$peer_lab" ]]; then
    echo "e2e: $peer_lab is missing" >&2; exit 1
elif [[ ! -f "$ca_key" ]]; then
    # Without it the subscription source's certificate is not trusted.
    echo "e2e: $build trusts no test CA (QUILLON_TEST_CA)" >&2; exit 1
else
    for tool in v2ray trojan openssl; do
        command -v "$tool" >/dev/null || { echo "e2e: $tool is not installed" >&2; exit 1; }
    done
fi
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
    # The launcher stops its servers before it ends.
    [[ -z "${lab_pid:-}" ]] || wait "$lab_pid" 2>/dev/null || true
    # The server of this namespace (and the wine services it started) must not outlive it.
    WINEPREFIX="${QUILLON_WINEPREFIX:-$HOME/.cache/quillon-wine}" /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

printf '127.0.0.1 localhost\n127.0.0.1 connectivitycheck.gstatic.com\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

# The probe responder (port 80) and the download server.
cat >"$work/serve.py" <<'PY'
import http.server, ssl, sys
class H(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/generate_204":
            self.send_response(204); self.send_header("Content-Length", "0"); self.end_headers()
        else:
            super().do_GET()
    def log_message(self, *a): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), lambda *a: H(*a, directory=sys.argv[2]))
if len(sys.argv) > 4:  # HTTPS, with this certificate chain and key
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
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
exe_pid=$!
pids+=("$exe_pid")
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
    curl -sS --max-time "${call_limit:-20}" -X POST -H 'Content-Type: application/json' -d "$body" "$api/api/$1?k=$token"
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

state() {  # prints the status and, when connected, the server's name
    { call_limit=3 call getState || true; } | python3 -c '
import json, sys
state = json.load(sys.stdin)
print(state["status"], (state.get("server") or {}).get("name", "") if state["status"] == "connected" else "")' 2>/dev/null ||
        true
}
wait_state() {  # wanted "status name"
    local now="" deadline=$((SECONDS + 30))
    while ((SECONDS < deadline)); do
        now="$(state)"
        [[ "$now" == "$1" ]] && return 0
        sleep 0.2
    done
    echo "e2e: state [$now], not [$1]"
    return 1
}
download() {  # kind: the blob through SOCKS5 and through HTTP CONNECT
    rm -f "$work/socks.bin" "$work/connect.bin"
    curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$proxy" -o "$work/socks.bin" "http://127.0.0.1:18080/blob" || true
    curl -sS --max-time 60 --proxytunnel --proxy "http://127.0.0.1:$proxy" -o "$work/connect.bin" \
        "http://127.0.0.1:18080/blob" || true
    check "$1: socks5 download through quillon.exe has the same hash" same_hash "$work/socks.bin"
    check "$1: http connect download through quillon.exe has the same hash" same_hash "$work/connect.bin"
}

if ((${#tls_kinds[@]})); then
    # The real servers, as the Linux tunnel tests start them (their links accept the servers'
    # self-signed certificates, as a user's link may); trojan's fallback is the download server.
    "$peer_lab" 18080 "${tls_kinds[@]}" >"$work/links.txt" 2>"$work/peers.log" &
    lab_pid=$!
    pids+=("$lab_pid")
    for _ in $(seq 1 300); do
        [[ "$(wc -l <"$work/links.txt")" -ge ${#tls_kinds[@]} ]] && break
        kill -0 "$lab_pid" 2>/dev/null || break
        sleep 0.1
    done
    [[ "$(wc -l <"$work/links.txt")" -ge ${#tls_kinds[@]} ]] || { echo "e2e: no servers"; cat "$work/peers.log"; exit 1; }

    # The subscription source: HTTPS on 127.0.0.1, its certificate signed by the CA that this
    # quillon.exe trusts besides the built-in roots.
    printf '%s\n' basicConstraints=critical,CA:FALSE keyUsage=critical,digitalSignature \
        extendedKeyUsage=serverAuth subjectAltName=IP:127.0.0.1 >"$work/source.ext"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
        -keyout "$work/source.key" -out "$work/source.csr" 2>/dev/null
    openssl x509 -req -in "$work/source.csr" -CA "$ca_cert" -CAkey "$ca_key" -CAserial "$work/ca.srl" -CAcreateserial \
        -days 2 -extfile "$work/source.ext" -out "$work/source.pem" 2>/dev/null
    mkdir -p "$work/source"
    cut -d' ' -f2 "$work/links.txt" >"$work/source/list"
    python3 "$work/serve.py" 18443 "$work/source" "$work/source.pem" "$work/source.key" & pids+=($!)
    for _ in $(seq 1 100); do
        curl -sk --max-time 2 -o /dev/null "https://127.0.0.1:18443/list" && break
        sleep 0.1
    done

    call disconnect >/dev/null
    check "disconnected from Seoul 01" wait_state "disconnected "
    call setSource '{"url":"https://127.0.0.1:18443/list"}' >/dev/null
    call fetchServers >/dev/null
    names() {
        { call_limit=3 call snapshot || true; } | python3 -c '
import json, sys
print(" ".join(s["name"] for s in json.load(sys.stdin)["servers"]))' 2>/dev/null || true
    }
    listed=""
    deadline=$((SECONDS + 30))
    while ((SECONDS < deadline)); do
        listed="$(names)"
        [[ "$listed" == "${tls_kinds[*]}" ]] && break
        sleep 0.2
    done
    check "the list is the subscription's: [$listed]" test "$listed" == "${tls_kinds[*]}" || tls_kinds=()

    id_of() {
        { call_limit=3 call snapshot || true; } | python3 -c '
import json, sys
print(next((s["id"] for s in json.load(sys.stdin)["servers"] if s["name"] == sys.argv[1]), ""))' "$1" 2>/dev/null || true
    }
    log_file="$(find "${QUILLON_WINEPREFIX:-$HOME/.cache/quillon-wine}" -path '*Quillon/log.txt' 2>/dev/null | head -n1)"
    # A connect falls back to the list's other servers: the log says which one carries the tunnel.
    carried_by() {  # kind
        local port deadline=$((SECONDS + 10))
        port="$(sed -n "s|^$1 [a-z]*://[^@]*@127\.0\.0\.1:\([0-9]*\)[?#].*|\1|p" "$work/links.txt")"
        while ((SECONDS < deadline)); do
            [[ "$(grep -a 'connect: SUCCESS via' "$log_file" | tail -n1)" == *" via 127.0.0.1:$port ("* ]] && return 0
            sleep 0.2
        done
        grep -a 'connect: ' "$log_file" | tail -n 3
        return 1
    }
    for kind in "${tls_kinds[@]}"; do
        call connect "{\"id\":\"$(id_of "$kind")\"}" >/dev/null
        if wait_state "connected $kind"; then
            check "$kind: the tunnel goes through its own server" carried_by "$kind"
            download "$kind"
        else
            check "$kind: connected" false
            sed -n 's/^\(.*\)$/peers: \1/p' "$work/peers.log" | tail -n 20
        fi
        call disconnect >/dev/null
        check "$kind: disconnected" wait_state "disconnected "
    done
    if ((${#tls_kinds[@]})); then
        check "ProxyEnable is off after the disconnect" test "$(reg_value ProxyEnable)" == 0x0
        # The close below must restore the settings of a live tunnel.
        call connect "{\"id\":\"$(id_of "${tls_kinds[0]}")\"}" >/dev/null
        check "${tls_kinds[0]}: connected again" wait_state "connected ${tls_kinds[0]}"
    fi
fi

# What the close button does: the window procedure ends the loop, the exit steps run.
"$root/tools/wine-run.sh" taskkill /im quillon.exe >/dev/null 2>&1 || true
for _ in $(seq 1 100); do kill -0 "$exe_pid" 2>/dev/null || break; sleep 0.1; done
check "quillon.exe ends after the close" bash -c "! kill -0 $exe_pid 2>/dev/null"
after_exit="$(reg_value ProxyEnable)"; echo "e2e: ProxyEnable after the exit: [$after_exit]"
check "ProxyEnable is off after the exit" test "$after_exit" == 0x0
log="$(find "${QUILLON_WINEPREFIX:-$HOME/.cache/quillon-wine}" -path '*Quillon/log.txt' 2>/dev/null | head -n1)"
check "the log ends with exit clean" bash -c "tail -n1 '$log' | grep -q 'exit clean'"

((fails == 0)) || { echo "e2e: the end of quillon.exe's log:"; tail -n 30 "$log"; }
echo "$passes passed, $fails failed"
((fails == 0))
