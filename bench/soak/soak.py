#!/usr/bin/env python3
"""Soak: many keep-alive connections held open under steady load, then closed.

Usage: soak.py PROXY_BINARY [CONNECTIONS] [SECONDS]
Prints the figures and exits non-zero on error replies, a descriptor leak, or memory that does
not come back near its start."""

import asyncio
import sys
import time

import common

# How long after the last upstream connection closes the proxy has to give its memory back.
RELEASE_GRACE_SECONDS = 8


async def open_connection(port, stats):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        if not await common.request(reader, writer):
            stats["errors"] += 1
        return reader, writer
    except (OSError, asyncio.IncompleteReadError) as error:
        stats["errors"] += 1
        stats["last_error"] = repr(error)
        return None


async def main():
    binary = sys.argv[1]
    wanted = int(sys.argv[2]) if len(sys.argv) > 2 else 15000
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    common.raise_descriptor_limit()

    upstream = common.Upstream()
    await upstream.start()
    proxy, port = common.start_proxy(binary, upstream.port)
    pid = proxy.pid
    stats = {"errors": 0, "requests": 0, "last_error": ""}
    try:
        for _ in range(20):
            conn = await open_connection(port, stats)
            conn[1].close()
        await asyncio.sleep(0.5)
        fds_before, rss_before = common.descriptors(pid), common.rss_kib(pid)
        started = time.monotonic()

        conns = []
        while len(conns) < wanted:
            batch = min(500, wanted - len(conns))
            opened = await asyncio.gather(*(open_connection(port, stats) for _ in range(batch)))
            conns += [c for c in opened if c is not None]
            if len(opened) != batch or any(c is None for c in opened):
                break
        held = len(conns)
        fds_peak, rss_peak = common.descriptors(pid), common.rss_kib(pid)

        # Steady load: 64 requests in flight at a time, spread over every held connection.
        deadline = time.monotonic() + seconds
        busy = set()

        async def worker(index):
            i = index
            while time.monotonic() < deadline:
                i = (i + 64) % held
                if i in busy:
                    continue
                busy.add(i)
                reader, writer = conns[i]
                try:
                    if not await common.request(reader, writer):
                        stats["errors"] += 1
                except (OSError, asyncio.IncompleteReadError, AttributeError) as error:
                    stats["errors"] += 1
                    stats["last_error"] = repr(error)
                stats["requests"] += 1
                busy.discard(i)

        await asyncio.gather(*(worker(k) for k in range(64)))
        fds_peak = max(fds_peak, common.descriptors(pid))
        rss_peak = max(rss_peak, common.rss_kib(pid))
        still_open = common.sockets(pid)

        for _, writer in conns:
            writer.close()
        conns.clear()
        # Idle upstream connections are closed after 10 s without use.
        settle = time.monotonic() + 15
        while time.monotonic() < settle and common.descriptors(pid) > fds_before:
            await asyncio.sleep(0.25)
        fds_after = common.descriptors(pid)
        # The proxy gives memory back a little after the last of its connections has gone.
        await asyncio.sleep(RELEASE_GRACE_SECONDS)
        rss_after = common.rss_kib(pid)
        elapsed = time.monotonic() - started

        print(f"connections held: {held} of {wanted}; proxy sockets under load: {still_open}")
        print(f"requests: {stats['requests']} in {seconds:.0f} s of load, error replies or failures: "
              f"{stats['errors']} {stats['last_error']}")
        print(f"upstream connections at most: {upstream.most_open}")
        print(f"descriptors before/peak/after: {fds_before}/{fds_peak}/{fds_after}")
        print(f"RSS KiB before/peak/after: {rss_before}/{rss_peak}/{rss_after}")
        print(f"time: {elapsed:.1f} s")
        ok = (stats["errors"] == 0 and held == wanted and fds_after <= fds_before
              and rss_after - rss_before <= max(16 * 1024, (rss_peak - rss_before) // 4)
              and proxy.poll() is None)
        print("soak:", "passed" if ok else "FAILED")
        return 0 if ok else 1
    finally:
        common.stop(proxy)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
