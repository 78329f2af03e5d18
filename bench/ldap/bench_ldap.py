"""Directory sign-ins per second, run by hand through run.sh: N password sign-ins over HTTP to
the server (each one an administrator bind, a search and a user bind against slapd, then the
session reply), beside python3-ldap3 doing the same administrator bind, search and user bind per
sign-in against the same slapd, in one run. Prints both figures, their p99 and the ratio."""
import http.client
import json
import sys
import threading
import time

import ldap3
from ldap3.utils.conv import escape_filter_chars


def run(total, threads, one):
    lat = []
    lock = threading.Lock()
    counter = iter(range(total))
    failures = []

    def worker():
        state = {}
        while True:
            with lock:
                i = next(counter, None)
            if i is None:
                return
            t0 = time.perf_counter()
            ok = one(state, i)
            dt = time.perf_counter() - t0
            with lock:
                lat.append(dt)
                if not ok:
                    failures.append(i)

    t0 = time.perf_counter()
    ts = [threading.Thread(target=worker) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    wall = time.perf_counter() - t0
    lat.sort()
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    return total / wall, p99, len(failures)


def main():
    port, ldap_port, users, total, threads = (int(a) for a in sys.argv[1:6])

    def server_signin(state, i):
        conn = state.get("c")
        if conn is None:
            conn = state["c"] = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        n = i % users
        body = json.dumps({"username": f"user{n}", "password": f"pw{n}", "deviceid": f"bench-{n}", "devicearch": "web"})
        conn.request("POST", "/api/checklogin", body, {"Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
        return reply.get("status") == 1

    def ldap3_signin(state, i):
        n = i % users
        server = ldap3.Server("127.0.0.1", port=ldap_port)
        admin = ldap3.Connection(server, "cn=admin,dc=example,dc=org", "adminsecret", auto_bind=True)
        admin.search("ou=people,dc=example,dc=org", f"(uid={escape_filter_chars(f'user{n}')})",
                     attributes=["uid", "mail", "mobile", "cn", "shadowExpire"])
        entries = list(admin.response or [])
        admin.unbind()
        for e in entries:
            if e.get("type") != "searchResEntry":
                continue
            user = ldap3.Connection(server, e["dn"], f"pw{n}")
            if user.bind():
                user.unbind()
                return True
        return False

    # Warm-up: every account exists before the measured sign-ins.
    run(users, threads, server_signin)
    ours = run(total, threads, server_signin)
    ref = run(total, threads, ldap3_signin)
    print(f"dravo  /api/checklogin (LDAP): {ours[0]:8.1f} sign-ins/s  p99 {ours[1] * 1000:7.1f} ms  failed {ours[2]}")
    print(f"python3-ldap3 bind+search+bind: {ref[0]:8.1f} sign-ins/s  p99 {ref[1] * 1000:7.1f} ms  failed {ref[2]}")
    print(f"ratio (dravo / ldap3): {ours[0] / ref[0]:.2f}")


if __name__ == "__main__":
    main()
