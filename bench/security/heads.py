#!/usr/bin/env python3
"""Run by hand (not a test): what a running server answers to request lines and heads that are no
plain HTTP/1.1, on both of its readers of request heads.

    bench/security/heads.py 127.0.0.1:3030

Each head is sent on a connection of its own, once in the plain form the server reads itself and
once with an encoded-word field that leaves it to the library's reader. A refused head carries a
second request behind it (a GET of /api/checktoken): the script counts the answers on each
connection, so a refused head whose body or follower was served as a request of its own shows as
"2 answers". Prints one row per head and reader, and ends with status 1 when a head got another
status than the one expected.
"""
import socket
import sys

SMUGGLED = b"GET /api/checktoken HTTP/1.1\r\nHost: x\r\n\r\n"
CASES = [
    # (what, request line, field lines after Host, expected status)
    ("a plain GET", b"GET / HTTP/1.1", b"", 200),
    ("{}GET", b"{}GET / HTTP/1.1", b"", 400),
    ("G@T", b"G@T / HTTP/1.1", b"", 400),
    ("get", b"get / HTTP/1.1", b"", 501),
    ("post", b"post /api/checktoken HTTP/1.1", b"Content-Length: 0\r\n", 501),
    ("an obs-folded field", b"GET / HTTP/1.1", b"X-A: 1\r\n 2\r\n", 400),
    ("an obs-folded field (tab)", b"GET / HTTP/1.1", b"X-A: 1\r\n\t2\r\n", 400),
    ("an obs-folded Content-Length", b"POST /api/checktoken HTTP/1.1",
     b"Content-Length:\r\n " + str(len(SMUGGLED)).encode() + b"\r\n", 400),
]


def answers(host, port, data):
    """The status lines the server sent on one connection until it closed it."""
    s = socket.create_connection((host, port), timeout=5)
    got = b""
    try:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    finally:
        s.close()
    return [line.split(b" ")[1].decode() for line in got.split(b"\r\n") if line.startswith(b"HTTP/1.")]


def main():
    host, port = sys.argv[1].rsplit(":", 1) if len(sys.argv) > 1 else ("127.0.0.1", "3030")
    port = int(port)
    faults = 0
    print(f"{'head':32} {'reader':10} {'status':>6} {'answers':>8}  expected")
    for what, line, fields, want in CASES:
        for own in (True, False):
            head = line + b"\r\nHost: x\r\n" + fields + (b"" if own else b"X-Word: =?utf-8?q?a?=\r\n") + b"\r\n"
            refused = want in (400, 501)
            got = answers(host, port, head + (SMUGGLED if refused else b""))
            status = got[0] if got else "closed"
            ok = status == str(want) and len(got) == 1
            faults += not ok
            print(f"{what:32} {'own' if own else 'library':10} {status:>6} {len(got):>8}  {want}{'' if ok else '  <-- differs'}")
    print(f"{faults} heads answered otherwise than expected")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
