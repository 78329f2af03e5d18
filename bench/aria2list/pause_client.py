#!/usr/bin/python3
"""The reference of the command benchmark: N Pause calls to a download node with python3-grpcio,
one channel per call (as the server's commands make one connection each), the token as metadata.

Usage: pause_client.py <host:port> <token> <calls>    prints: <calls per second> <p99 ms>
"""
import sys
import time

import grpc

target, token, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
# CancelRequest{did: "1", uid: "1"}, encoded by hand: the reference needs no generated code.
request = b"\x0a\x011\x1a\x011"
lat = []
start = time.perf_counter()
for _ in range(n):
    t = time.perf_counter()
    with grpc.insecure_channel(target, options=[("grpc.use_local_subchannel_pool", 1)]) as ch:
        call = ch.unary_unary("/service.Aria2Service/Pause")
        call(request, metadata=(("token", token),), timeout=30)
    lat.append(time.perf_counter() - t)
total = time.perf_counter() - start
lat.sort()
print("%.1f %.3f" % (n / total, lat[int(len(lat) * 0.99) - 1] * 1000))
