#!/usr/bin/env python3
"""Memory held for request bodies: while they arrive, and after they are gone.

Usage: body_memory.py PROXY_BINARY [ANNOUNCING] [BURST]

1. ANNOUNCING connections (default 1000) each send a head announcing a 4 MiB body and then
   nothing: what the proxy holds for each must follow the bytes that came (under 16 KiB), not
   the length announced.
2. BURST connections (default 300) each send one 4 MiB POST at the same time and stay open
   afterwards: a few seconds after the burst the proxy's memory must be back within twice what
   it was before it, although not one connection has closed.
Loopback only; the proxy started here is ended by its id."""

import asyncio
import sys

import common

BODY_SIZE = 4 * 1024 * 1024
ANNOUNCE_LIMIT_BYTES = 16 * 1024
SETTLE_SECONDS = 4


def announcing_head(path):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: soak\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Length: " + str(BODY_SIZE).encode() + b"\r\n\r\n")


async def open_many(port, count):
    conns = []
    while len(conns) < count:
        batch = min(250, count - len(conns))
        conns += await asyncio.gather(
            *(asyncio.open_connection("127.0.0.1", port) for _ in range(batch)))
    return conns


async def announcing(port, pid, count):
    rss_before = common.rss_kib(pid)
    conns = await open_many(port, count)
    for _, writer in conns:
        writer.write(announcing_head(b"/announce"))
    await asyncio.gather(*(writer.drain() for _, writer in conns))
    await asyncio.sleep(1.5)  # every head read and its body waited for
    rss_held = common.rss_kib(pid)
    for _, writer in conns:
        writer.close()
    per_connection = (rss_held - rss_before) * 1024 // count
    print(f"{count} connections announcing {BODY_SIZE} bytes and sending nothing: RSS KiB "
          f"before/held {rss_before}/{rss_held}, {per_connection} bytes per connection "
          f"(limit {ANNOUNCE_LIMIT_BYTES})")
    return per_connection < ANNOUNCE_LIMIT_BYTES


async def burst(port, pid, count):
    conns = await open_many(port, count)
    # One small request each first, so what the connections hold anyway is in the figure before.
    for reader, writer in conns:
        await common.request(reader, writer, b"/warm")
    await asyncio.sleep(1)
    rss_before = common.rss_kib(pid)
    body = bytes(BODY_SIZE)
    statuses = {}

    async def post(reader, writer):
        writer.write(announcing_head(b"/burst") + body)
        await writer.drain()
        await common.read_reply(reader, statuses)

    await asyncio.gather(*(post(r, w) for r, w in conns))
    rss_peak = common.rss_kib(pid)
    await asyncio.sleep(SETTLE_SECONDS)
    rss_after = common.rss_kib(pid)
    open_after = common.sockets(pid)
    for _, writer in conns:
        writer.close()
    print(f"{count} concurrent {BODY_SIZE}-byte POSTs on kept-open connections: replies "
          f"{statuses}; RSS KiB before/peak/{SETTLE_SECONDS} s after {rss_before}/{rss_peak}/"
          f"{rss_after} ({rss_after / max(rss_before, 1):.2f} times the figure before; proxy "
          f"sockets still open {open_after})")
    return statuses == {"200": count} and rss_after <= 2 * rss_before


async def with_proxy(binary, phase, count):
    """Runs one phase against a proxy of its own, so neither sees what the other left."""
    upstream = common.Upstream()
    await upstream.start()
    proxy, port = common.start_proxy(binary, upstream.port)
    try:
        await asyncio.sleep(0.3)
        ok = await phase(port, proxy.pid, count)
        return ok and proxy.poll() is None
    finally:
        common.stop(proxy)
        upstream.server.close()


async def main():
    binary = sys.argv[1]
    announcers = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    bursters = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    common.raise_descriptor_limit()
    ok = await with_proxy(binary, announcing, announcers)
    ok = await with_proxy(binary, burst, bursters) and ok
    print("body memory:", "passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
