#!/usr/bin/env python3
"""Writes data/seed.txt, the share links compiled in as the start-up server list.

The output is the same on every run: all "random" values come from SHA-256 of a
fixed label and a counter. Every server sits on a loopback address other than
127.0.0.1, so a start with this list resolves no name and sends nothing off the
machine; nothing listens there, so every latency test simply fails.

Usage: tools/gen_seed.py [OUTPUT]   (default: data/seed.txt next to this folder)
"""

import base64
import hashlib
import sys
import uuid
from collections import Counter
from pathlib import Path
from urllib.parse import quote

TOTAL_BYTES = 28199
COUNTS = {"vless": 69, "trojan": 67, "ss": 14}

# Two-letter code and representative city of every country the page has a flag
# and a name for. "ED" (England) is left out: it has no flag of its own.
COUNTRIES = [
    ("US", "New York"), ("DE", "Frankfurt"), ("GB", "London"), ("NL", "Amsterdam"),
    ("FR", "Paris"), ("CA", "Toronto"), ("SG", "Singapore"), ("JP", "Tokyo"),
    ("TR", "Istanbul"), ("AE", "Dubai"), ("FI", "Helsinki"), ("SE", "Stockholm"),
    ("CH", "Zürich"), ("AT", "Vienna"), ("PL", "Warsaw"), ("IE", "Dublin"),
    ("IT", "Milan"), ("ES", "Madrid"), ("PT", "Lisbon"), ("RU", "Moscow"),
    ("UA", "Kyiv"), ("KZ", "Almaty"), ("IN", "Mumbai"), ("HK", "Hong Kong"),
    ("TW", "Taipei"), ("KR", "Seoul"), ("CN", "Beijing"), ("AU", "Sydney"),
    ("NZ", "Auckland"), ("BR", "São Paulo"), ("AR", "Buenos Aires"),
    ("MX", "Mexico City"), ("CL", "Santiago"), ("ZA", "Cape Town"), ("EG", "Cairo"),
    ("IL", "Tel Aviv"), ("RO", "Bucharest"), ("BG", "Sofia"), ("HU", "Budapest"),
    ("CZ", "Prague"), ("SK", "Bratislava"), ("LT", "Vilnius"), ("LV", "Riga"),
    ("EE", "Tallinn"), ("NO", "Oslo"), ("DK", "Copenhagen"), ("IS", "Reykjavík"),
    ("LU", "Luxembourg"), ("MD", "Chișinău"), ("RS", "Belgrade"), ("TH", "Bangkok"),
    ("VN", "Hanoi"), ("PH", "Manila"), ("MY", "Kuala Lumpur"), ("ID", "Jakarta"),
    ("PK", "Karachi"), ("BD", "Dhaka"), ("IQ", "Baghdad"), ("SA", "Riyadh"),
    ("QA", "Doha"), ("KW", "Kuwait City"), ("GE", "Tbilisi"), ("AM", "Yerevan"),
    ("AZ", "Baku"), ("GR", "Athens"), ("CY", "Nicosia"),
]

# Servers beyond the first one per country, where hosting is dense.
EXTRA = {
    "DE": 7, "NL": 7, "US": 7, "FI": 4, "GB": 4, "FR": 4, "SE": 3, "PL": 3,
    "SG": 3, "JP": 3, "CA": 2, "TR": 2, "AE": 2, "CH": 2, "AT": 2, "RU": 2,
    "HK": 2, "KZ": 2, "LV": 2, "LT": 1, "EE": 1, "RO": 1, "CZ": 1, "MD": 1,
    "IE": 1, "IT": 1, "ES": 1, "UA": 1, "IN": 1, "KR": 1, "AU": 1, "BR": 1,
    "RS": 1, "BG": 1, "HU": 1, "NO": 1, "IL": 1, "GE": 1, "TH": 1, "VN": 1,
}

TLS_PORTS = [443, 443, 443, 8443, 2053, 2083, 2087, 2096]
PLAIN_PORTS = [80, 8080, 8880, 2052, 2082, 2086, 2095]
ZONES = ["edge-relay", "cdn-gate", "static-mirror", "node-cache", "fastlane", "objstore"]
WS_PATHS = ["/ws", "/ray", "/vl", "/stream", "/api/v2/socket", "/ws?ed=2048", "/cdn-cgi/ws"]
TROJAN_WS_PATHS = ["/tj", "/trojan-ws", "/ws", "/gw", "/assets/live"]
PASSWORD_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"
PASSWORD_MIN, PASSWORD_MAX = 12, 44


class Stream:
    """Deterministic values: SHA-256 of a label and a running counter."""

    def __init__(self, label):
        self.label = label
        self.counter = 0
        self.pool = b""

    def bytes(self, n):
        while len(self.pool) < n:
            block = f"quillon-seed/{self.label}/{self.counter}".encode()
            self.pool += hashlib.sha256(block).digest()
            self.counter += 1
        out, self.pool = self.pool[:n], self.pool[n:]
        return out

    def below(self, n):
        # Rejection sampling keeps the choice unbiased.
        limit = (1 << 32) - (1 << 32) % n
        while True:
            v = int.from_bytes(self.bytes(4), "big")
            if v < limit:
                return v % n

    def choice(self, seq):
        return seq[self.below(len(seq))]

    def shuffle(self, seq):
        for i in range(len(seq) - 1, 0, -1):
            j = self.below(i + 1)
            seq[i], seq[j] = seq[j], seq[i]

    def uuid4(self):
        return str(uuid.UUID(bytes=self.bytes(16), version=4))

    def text(self, n, alphabet=PASSWORD_ALPHABET):
        return "".join(self.choice(alphabet) for _ in range(n))


def flag(cc):
    return "".join(chr(0x1F1E6 + ord(c) - ord("A")) for c in cc)


def fragment(name):
    return "#" + quote(name, safe="")


def host_name(rng):
    label = rng.text(3 + rng.below(4), "abcdefghijklmnopqrstuvwxyz")
    return f"{label}-{rng.below(90) + 10}.{rng.choice(ZONES)}.invalid"


def ws_path(rng, common):
    # Half the paths are a fixed word, half a random-looking token as panels hand out.
    if rng.below(2) == 0:
        return rng.choice(common)
    token = rng.text(10 + rng.below(9), "0123456789abcdef")
    return f"/{token}?ed=2048" if rng.below(3) == 0 else f"/{token}"


def with_alpn(rng, params):
    # Panels often add an ALPN hint; the parser ignores it and the tunnel offers none.
    if rng.below(4) != 0:
        params.insert(params.index(("fp", "chrome")), ("alpn", "http/1.1"))
    return params


def query(pairs):
    return "&".join(f"{k}={quote(v, safe='')}" for k, v in pairs)


def vless_link(rng, addr, name, form):
    cred = rng.uuid4()
    if form == "tcp-none":
        port = rng.choice(PLAIN_PORTS)
        params = [("encryption", "none"), ("security", "none"), ("type", "tcp"), ("headerType", "none")]
    elif form == "tcp-tls":
        port = rng.choice(TLS_PORTS)
        params = with_alpn(rng, [("encryption", "none"), ("security", "tls"), ("sni", host_name(rng)),
                                 ("fp", "chrome"), ("type", "tcp")])
        if rng.below(4) == 0:
            params.append(("allowInsecure", "1"))
    elif form == "ws-none":
        port = rng.choice(PLAIN_PORTS)
        params = [("encryption", "none"), ("security", "none"), ("type", "ws"),
                  ("host", host_name(rng)), ("path", ws_path(rng, WS_PATHS))]
    else:  # ws-tls
        port = rng.choice(TLS_PORTS)
        h = host_name(rng)
        params = with_alpn(rng, [("encryption", "none"), ("security", "tls"), ("sni", h),
                                 ("fp", "chrome"), ("type", "ws"), ("host", h),
                                 ("path", ws_path(rng, WS_PATHS))])
    return f"vless://{cred}@{addr}:{port}?{query(params)}{fragment(name)}"


def trojan_link(addr, name, form, port, sni, path, alpn, password):
    if form == "bare":
        return f"trojan://{password}@{addr}:{port}{fragment(name)}"
    if form == "tls-peer":
        params = [("security", "tls"), ("peer", sni), ("type", "tcp")]
    elif form == "tls":
        params = [("security", "tls"), ("sni", sni), ("fp", "chrome"), ("type", "tcp")]
    else:  # ws-tls
        params = [("security", "tls"), ("sni", sni), ("fp", "chrome"), ("type", "ws"),
                  ("host", sni), ("path", path)]
    if alpn and ("fp", "chrome") in params:
        params.insert(params.index(("fp", "chrome")), ("alpn", "http/1.1"))
    return f"trojan://{password}@{addr}:{port}?{query(params)}{fragment(name)}"


def ss_link(rng, addr, name, form):
    method = rng.choice(["aes-256-gcm", "aes-256-gcm", "aes-128-gcm"])
    password = rng.text(22 + rng.below(11))
    port = 10000 + rng.below(50000)
    if form == "sip002":
        user = base64.urlsafe_b64encode(f"{method}:{password}".encode()).decode().rstrip("=")
    elif form == "sip002-padded":
        user = base64.b64encode(f"{method}:{password}".encode()).decode()
    else:  # plain method:password
        user = f"{method}:{password}"
    return f"ss://{user}@{addr}:{port}{fragment(name)}"


def addresses(rng, n):
    seen = set()
    out = []
    while len(out) < n:
        a = f"127.{rng.below(224) + 16}.{rng.below(256)}.{rng.below(253) + 2}"
        if a not in seen:
            seen.add(a)
            out.append(a)
    return out


def build():
    rng = Stream("layout")
    hosts = [cc for cc, _ in COUNTRIES for _ in range(1 + EXTRA.get(cc, 0))]
    assert len(hosts) == sum(COUNTS.values()), len(hosts)
    rng.shuffle(hosts)
    protocols = [p for p, n in COUNTS.items() for _ in range(n)]
    rng.shuffle(protocols)
    city = dict(COUNTRIES)

    numbers = Counter()
    names = []
    for cc in hosts:
        numbers[cc] += 1
        names.append(f"{flag(cc)} {city[cc]} {numbers[cc]:02d}")
    addrs = addresses(Stream("address"), len(hosts))

    cred_rng = Stream("credential")
    vless_forms = ["tcp-none", "tcp-tls", "tcp-tls", "ws-none", "ws-tls", "ws-tls", "ws-tls"]
    trojan_forms = ["tls", "tls", "tls-peer", "bare", "ws-tls", "ws-tls"]
    ss_forms = ["sip002", "sip002-padded", "plain"]

    # Trojan links keep their pieces so the password lengths can be settled last.
    links = []
    for i, (proto, name, addr) in enumerate(zip(protocols, names, addrs)):
        if proto == "vless":
            links.append(vless_link(cred_rng, addr, name, vless_forms[i % len(vless_forms)]))
        elif proto == "ss":
            links.append(ss_link(cred_rng, addr, name, ss_forms[i % len(ss_forms)]))
        else:
            form = trojan_forms[i % len(trojan_forms)]
            links.append({
                "form": form, "addr": addr, "name": name,
                "port": cred_rng.choice(TLS_PORTS), "sni": host_name(cred_rng),
                "path": ws_path(cred_rng, TROJAN_WS_PATHS), "alpn": cred_rng.below(4) != 0,
                # A third use a UUID as password; the rest are random text whose
                # length is free to change below.
                "fixed": i % 3 == 0,
                "chars": cred_rng.uuid4() if i % 3 == 0 else cred_rng.text(PASSWORD_MAX),
                "length": 16 + cred_rng.below(17),
            })

    # Settle the file size by lengthening or shortening trojan passwords, one
    # character at a time, from the last link backwards.
    def render(item):
        if isinstance(item, str):
            return item
        return trojan_link(item["addr"], item["name"], item["form"], item["port"], item["sni"],
                           item["path"], item["alpn"],
                           item["chars"] if item["fixed"] else item["chars"][:item["length"]])

    def size():
        return sum(len(render(x)) + 2 for x in links)

    trojans = [x for x in links if isinstance(x, dict) and not x["fixed"]][::-1]
    diff = TOTAL_BYTES - size()
    step = 1 if diff > 0 else -1
    while diff:
        moved = False
        for t in trojans:
            if diff == 0:
                break
            if PASSWORD_MIN <= t["length"] + step <= PASSWORD_MAX:
                t["length"] += step
                diff -= step
                moved = True
        assert moved, "password lengths cannot absorb the size difference"
    return [render(x) for x in links]


def check(links, text):
    kinds = Counter(link.split("://", 1)[0] for link in links)
    assert dict(kinds) == COUNTS, kinds
    assert len(text) == TOTAL_BYTES, len(text)
    assert text.isascii()
    assert all("#" in link and "\r" not in link and "\n" not in link for link in links)
    keys = set()
    for link in links:
        body, name = link.split("#", 1)
        host_port = body.split("?", 1)[0].rsplit("@", 1)[1]
        keys.add((link.split("://", 1)[0], host_port, name))
        assert host_port.startswith("127.") and not host_port.startswith("127.0.0.1:")
    assert len(keys) == len(links)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "data" / "seed.txt"
    links = build()
    text = "".join(link + "\r\n" for link in links)
    check(links, text)
    out.write_bytes(text.encode("ascii"))
    print(f"{out}: {len(links)} links, {len(text)} bytes")


if __name__ == "__main__":
    main()
