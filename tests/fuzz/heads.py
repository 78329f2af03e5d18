#!/usr/bin/env python3
"""Sends mutated request heads to a running server, each on a connection of its own.

    tests/fuzz/heads.py 127.0.0.1:3030 [--minutes 10] [--seed 1] [--clients 1]

Each head starts from a plain request the server serves (a GET, a JSON POST with its body, a
WebDAV PROPFIND, a chunked PUT) and gets a few random edits: bytes flipped, inserted or dropped,
line ends made bare, lines folded, the method's case changed or braces put before it, fields
doubled, lengths changed, NUL, CR and spaces put in names and values, the head cut short. Some
heads carry a second request behind them. The server must answer each connection with a status
line (or close it), never with a 5xx for a head, and stay up; the script prints the statuses it
saw and ends with status 1 when the server stopped answering. Run it against a build with the
sanitizers (`make asan`) and read the reports in its sanitizer/ folder afterwards.
"""
import argparse
import random
import socket
import sys
import threading
import time

BASES = [
    b"GET /api/checktoken HTTP/1.1\r\nHost: a\r\nUser-Agent: fuzz\r\nAccept: */*\r\n\r\n",
    b"POST /api/checklogin HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: 36\r\n\r\n"
    b'{"username":"admin","password":"x1"}',
    b"PROPFIND /webdav/ HTTP/1.1\r\nHost: a\r\nDepth: 1\r\nAuthorization: Basic YWRtaW46eA==\r\nContent-Length: 0\r\n\r\n",
    b"PUT /webdav/f.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nAuthorization: Basic YWRtaW46eA==\r\n\r\n"
    b"5\r\nhello\r\n0\r\n\r\n",
    b"GET / HTTP/1.0\r\n\r\n",
]
SECOND = b"GET /api/checktoken HTTP/1.1\r\nHost: a\r\n\r\n"
PIECES = [b"\r", b"\n", b"\r\n", b" ", b"\t", b"\x00", b":", b"\r\n ", b"\r\n\t", b"{}", b"=?utf-8?q?a?=",
          b"Content-Length: 5\r\n", b"Transfer-Encoding: chunked\r\n", b"Host: b\r\n", b"\xff\xfe", b"%00", b"\x7f"]


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randint(0, 9)
        at = rng.randrange(len(data) + 1)
        if kind == 0 and data:
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif kind == 1:
            data[at:at] = rng.choice(PIECES)
        elif kind == 2 and data:
            end = min(len(data), at + rng.randint(1, 8))
            del data[at:end]
        elif kind == 3:
            data = bytearray(bytes(data).replace(b"\r\n", b"\n", rng.randint(1, 3)))
        elif kind == 4:
            space = data.find(b" ")
            if space > 0:
                method = bytes(data[:space])
                data[:space] = rng.choice([method.lower(), method.title(), b"{}" + method, method + b"@", b"G@T"])
        elif kind == 5:
            line = data.find(b"\r\n", rng.randrange(len(data) + 1))
            if line >= 0:
                data[line:line] = b"\r\n " + bytes(rng.choice([b"5", b"x", b"chunked", b""]))
        elif kind == 6:
            data = bytearray(bytes(data).replace(b"Content-Length: 36", b"Content-Length: " +
                                                  str(rng.choice([-1, 0, 1, 99, 2**63, 10**30])).encode()))
        elif kind == 7:
            data = data[:at]
        elif kind == 8:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
        else:
            data[at:at] = b"X-" + bytes(rng.choice(b"abc :") for _ in range(rng.randint(1, 6))) + b": v\r\n"
    return bytes(data)


def send(host, port, data, timeout=5.0, source=None):
    """The first line the server answers (b"" when it closed without one, None when it could not be reached)."""
    try:
        s = socket.create_connection((host, port), timeout=timeout, source_address=(source, 0) if source else None)
    except OSError:
        return None
    try:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while b"\r\n" not in got and len(got) < 4096:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        return got.split(b"\r\n", 1)[0]
    except OSError:
        return b""
    finally:
        s.close()


def fuzz(host, port, rng, end, seen, bad, lock, stop):
    """Sends mutated heads until `end`; counts what came back into `seen` and `bad`."""
    sent = 0
    while time.time() < end and not stop.is_set():
        data = mutate(rng, rng.choice(BASES))
        if rng.random() < 0.3:
            data += SECOND
        # From loopback addresses in turn (127.0.1.1 to 127.0.1.250 on a loopback server), so that
        # what one address may hold of the server is not what the fuzzer meets.
        line = send(host, port, data, source=f"127.0.1.{1 + sent % 250}" if host.startswith("127.") else None)
        sent += 1
        if line is None:
            print(f"after {sent} heads: the server cannot be reached", flush=True)
            stop.set()
            break
        status = line.split(b" ")[1].decode("latin-1") if line.startswith(b"HTTP/1.") and b" " in line else "closed"
        with lock:
            seen[status] = seen.get(status, 0) + 1
            if status.startswith("5") and status not in ("501", "503"):
                bad.append((data[:120], line))
            total = sum(seen.values())
        if total % 5000 == 0:
            print(f"{total} heads", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("address")
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--clients", type=int, default=1, help="connections sending heads side by side")
    a = p.parse_args()
    host, port = a.address.rsplit(":", 1)
    port = int(port)
    seen, bad, lock, stop = {}, [], threading.Lock(), threading.Event()
    end = time.time() + a.minutes * 60
    threads = [threading.Thread(target=fuzz, args=(host, port, random.Random(a.seed * 1000 + i), end, seen, bad, lock, stop))
               for i in range(a.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sent = sum(seen.values())
    print("statuses:", ", ".join(f"{k}: {v}" for k, v in sorted(seen.items())))
    for b in bad[:30]:
        print("5xx:", b)
    alive = send(host, port, SECOND)
    print(f"{sent} heads, {len(bad)} answered 5xx; server {'up' if alive else 'DOWN'}")
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
