#!/usr/bin/env python3
"""Sends random bodies to every route of a running server, signed in and not.

    tests/fuzz/routes.py http://127.0.0.1:3030 [--user admin --password admin123] [--rounds 20] [--minutes M] [--seed 1]

The routes are read from src/routes/routes.cpp (path parameters get random values); WebDAV gets its
methods with random XML. Each request carries one of: random JSON of the route's usual shape with
values of the wrong types, deeply nested or huge JSON, random bytes, a broken multipart body, a
form body, or nothing. A server not yet installed is installed first (SQLite, the given administrator). The server must
answer every request (a status below 500, or the fixed
failure envelope) and stay up; the script prints the statuses it saw and every 5xx or dropped
connection, and ends with status 1 when the server stopped answering (the payment notices answer a
body they cannot verify with 500 and "FAIL", as their gateways expect). Run it against a build with
the sanitizers (`make asan`) and read the reports in its sanitizer/ folder afterwards.
"""
import argparse
import hashlib
import http.client
import json
import os
import random
import re
import string
import sys
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEYS = ["id", "ids", "driveid", "fileid", "file_id", "p_file_id", "pid", "name", "path", "shareid", "password",
        "username", "email", "code", "page", "limit", "type", "status", "keywords", "order_by", "libid", "uid",
        "groupid", "content", "url", "filehash", "filesize", "chunk", "token", "deviceid", "leixing", "title"]


def routes():
    text = open(os.path.join(ROOT, "src/routes/routes.cpp"), encoding="utf-8").read()
    return sorted(set(re.findall(r'\{"(GET|POST|PUT|DELETE)", "(/[^"]*)"', text)))


def word(rng, n=None):
    n = rng.randint(0, 12) if n is None else n
    return "".join(rng.choice(string.ascii_letters + string.digits + "/.%-_:*?\u4e2d\u0000") for _ in range(n))


def value(rng, depth=0):
    kind = rng.randint(0, 9)
    if kind == 0: return rng.randint(-2**63, 2**63 - 1)
    if kind == 1: return rng.choice([0, -1, 1, 2**31, 2**53 + 1, 1e308, -0.0])
    if kind == 2: return word(rng)
    if kind == 3: return rng.choice([None, True, False])
    if kind == 4 and depth < 3: return [value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    if kind == 5 and depth < 3: return {rng.choice(KEYS): value(rng, depth + 1) for _ in range(rng.randint(0, 4))}
    if kind == 6: return "../" * rng.randint(1, 8) + "etc/passwd"
    if kind == 7: return "x" * rng.choice([255, 256, 4096, 70000])
    if kind == 8: return str(rng.randint(-5, 100000))
    return ""


def body(rng):
    kind = rng.randint(0, 8)
    if kind == 0:
        return json.dumps({k: value(rng) for k in rng.sample(KEYS, rng.randint(1, 8))}), "application/json"
    if kind == 1:
        depth = rng.choice([100, 1000, 100000])
        return "[" * depth + "]" * depth, "application/json"
    if kind == 2:
        return bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 4096))), "application/octet-stream"
    if kind == 3:
        b = "----" + "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(8))
        parts = "".join(f"--{b}\r\nContent-Disposition: form-data; name=\"{rng.choice(KEYS)}\"; filename=\"{word(rng)}\"\r\n\r\n{word(rng, 50)}\r\n"
                        for _ in range(rng.randint(0, 3)))
        if rng.random() < 0.5: parts += f"--{b}--\r\n"
        return parts, "multipart/form-data; boundary=" + b
    if kind == 4:
        return urllib.parse.urlencode({rng.choice(KEYS): word(rng) for _ in range(4)}), "application/x-www-form-urlencoded"
    if kind == 5:
        return json.dumps(value(rng)), "application/json"
    if kind == 6:
        return '{"' + word(rng) + '":' + word(rng), "application/json"  # cut short
    if kind == 7:
        return json.dumps({"a" * 10: "b" * rng.choice([1 << 16, 1 << 20])}), "application/json"
    return "", ""


def xml(rng):
    elems = ["propfind", "prop", "allprop", "propname", "lockinfo", "lockscope", "exclusive", "locktype", "write",
             "owner", "href", "propertyupdate", "set", "remove", word(rng)]
    def el(d):
        name = rng.choice(elems)
        inner = "".join(el(d + 1) for _ in range(rng.randint(0, 3))) if d < 6 else word(rng)
        return f"<D:{name}>{inner}</D:{name}>"
    doc = '<?xml version="1.0" encoding="utf-8"?><D:root xmlns:D="DAV:">' + el(0) + "</D:root>"
    if rng.random() < 0.2: doc = doc[: rng.randint(0, len(doc))]
    if rng.random() < 0.1: doc = '<!DOCTYPE x [<!ENTITY a "' + "x" * 1000 + '">]><x>' + "&a;" * 1000 + "</x>"
    return doc


def fill(path, rng):
    path = re.sub(r":[a-z_]+", lambda m: urllib.parse.quote(word(rng) or "x", safe=""), path)
    return path.replace("*filepath", urllib.parse.quote(word(rng), safe="/"))


class Client:
    def __init__(self, base):
        u = urllib.parse.urlparse(base)
        self.host, self.port = u.hostname, u.port or 80
        self.conn = None

    def send(self, method, path, data=b"", ctype="", headers=None):
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
                h = dict(headers or {})
                if ctype: h["Content-Type"] = ctype
                if isinstance(data, str): data = data.encode("utf-8", "surrogatepass")
                self.conn.request(method, path, body=data, headers=h)
                r = self.conn.getresponse()
                payload = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close(); self.conn = None
                return r.status, payload
            except (OSError, http.client.HTTPException, ValueError) as e:
                if self.conn: self.conn.close()
                self.conn = None
                if attempt == 1: return None, repr(e).encode()
        return None, b""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password", default="admin123")
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--minutes", type=float, default=0, help="rounds until this time has passed (in place of --rounds)")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    c = Client(a.base)
    # A fresh server (no installation yet) is installed on SQLite with the given administrator.
    st, out = c.send("POST", "/api/checktoken", "{}", "application/json")
    try:
        fresh = json.loads(out).get("status") == 2
    except ValueError:
        fresh = False
    if fresh:
        st, out = c.send("POST", "/api/confirminstall", json.dumps({"domaintitle": "fuzz", "sqltype": "sqlite",
                                                                       "cachetype": "memery", "adminname": a.user,
                                                                       "adminpassword": a.password}), "application/json")
        print(f"installed: {st} {out[:80]!r}")
    md5 = hashlib.md5(a.password.encode()).hexdigest()
    st, out = c.send("POST", "/api/checklogin", json.dumps({"username": a.user, "password": md5, "deviceid": "fuzz",
                                                               "devicearch": "web", "devicename": "fuzz"}), "application/json")
    token = ""
    try:
        token = json.loads(out).get("token", "")
    except ValueError:
        pass
    print(f"signed in: {'yes' if token else 'no'} ({st})")
    table = routes()
    print(f"{len(table)} routes, " + (f"{a.minutes} minutes" if a.minutes else f"{a.rounds} rounds"))
    seen, bad, sent = {}, [], 0
    dav = ["PROPFIND", "PROPPATCH", "LOCK", "UNLOCK", "MKCOL", "PUT", "GET", "DELETE", "COPY", "MOVE", "OPTIONS"]
    started = time.time()
    rnd = 0
    while (time.time() - started < a.minutes * 60) if a.minutes else rnd < a.rounds:
        for method, path in table:
            data, ctype = body(rng)
            if method == "GET": data, ctype = b"", ""
            hdr = {"Authorization": "Bearer " + token} if token and rng.random() < 0.8 else {}
            # Device, password and account routes are sent signed out: signed in they could end the
            # fuzzer's own session.
            if re.search(r"device|pass|twofa|adduser|deluser|user/", path): hdr = {}
            st, payload = c.send(method, fill(path, rng), data, ctype, hdr)
            sent += 1
            seen[st] = seen.get(st, 0) + 1
            # The payment notices' answer to a body they cannot verify is their gateways' "FAIL".
            expected = st == 500 and path.startswith("/notify/") and b"FAIL" in payload
            if st is None or (st >= 500 and not expected):
                bad.append((method, path, st, payload[:200]))
        for _ in range(20):
            m = rng.choice(dav)
            hdr = {"Authorization": "Basic " + __import__("base64").b64encode((a.user + ":" + word(rng)).encode()).decode(),
                   "Depth": rng.choice(["0", "1", "infinity", urllib.parse.quote(word(rng, 3))]),
                   "Destination": a.base + "/webdav/" + urllib.parse.quote(word(rng)),
                   "If": "(<" + urllib.parse.quote(word(rng)) + ">)",
                   "Timeout": rng.choice(["Second-1", "Infinite", urllib.parse.quote(word(rng))])}
            st, payload = c.send(m, "/webdav/" + urllib.parse.quote(word(rng), safe="/"), xml(rng), "application/xml", hdr)
            sent += 1
            seen[st] = seen.get(st, 0) + 1
            if st is None or st >= 500:
                bad.append((m, "/webdav/", st, payload[:200]))
        alive, _ = c.send("GET", "/api/checktoken")
        if alive is None:
            print(f"round {rnd}: the server stopped answering")
            break
        rnd += 1
        print(f"round {rnd}: {sent} requests, {time.time() - started:.0f} s", flush=True)
    print("statuses:", ", ".join(f"{k}: {v}" for k, v in sorted(seen.items(), key=lambda kv: str(kv[0]))))
    for b in bad[:50]:
        print("5xx/dropped:", b)
    alive, _ = c.send("GET", "/api/checktoken")
    print(f"{sent} requests, {len(bad)} answered 5xx or dropped; server {'up' if alive else 'DOWN'}")
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
