#!/usr/bin/env python3
"""Descriptor exhaustion: the proxy under `prlimit --nofile=256` with 400 connections.

It must keep serving the connections it has, not spin while it cannot accept (CPU stays low),
and accept the waiting connections once descriptors free up.
Usage: fdlimit.py PROXY_BINARY"""

import asyncio
import sys
import time

import common

CONNECTIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 400
MAX_IDLE_CPU = 0.3  # seconds of CPU over the 3-second wait


async def answered(conn, timeout):
    reader, writer = conn
    try:
        writer.write(b"GET /again HTTP/1.1\r\nHost: limit\r\n\r\n")
        return await read_answer(reader, timeout)
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
        return False


STATUSES = {}


async def read_answer(reader, timeout):
    """True for any complete reply; STATUSES tells which."""
    try:
        await asyncio.wait_for(common.read_reply(reader, STATUSES), timeout)
        return True
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
        return False


async def main():
    binary = sys.argv[1]
    upstream = common.Upstream()
    await upstream.start()
    proxy, port = common.start_proxy(binary, upstream.port, prefix=("prlimit", "--nofile=256"))
    try:
        conns = [await asyncio.open_connection("127.0.0.1", port) for _ in range(CONNECTIONS)]
        # Every connection asks at once; only those the proxy could accept are answered.
        for _, writer in conns:
            writer.write(b"GET /first HTTP/1.1\r\nHost: limit\r\n\r\n")
        results = await asyncio.gather(*(read_answer(r, 3) for r, _ in conns))
        served = [c for c, ok in zip(conns, results) if ok]
        waiting = [c for c, ok in zip(conns, results) if not ok]

        cpu_start = common.cpu_seconds(proxy.pid)
        await asyncio.sleep(3)
        idle_cpu = common.cpu_seconds(proxy.pid) - cpu_start

        again = await asyncio.gather(*(answered(c, 3) for c in served))
        # Free descriptors: the waiting connections must now be accepted and answered.
        closed = served[:200]
        for _, writer in closed:
            writer.close()
        late = await asyncio.gather(*(read_answer(r, 5) for r, _ in waiting))

        print(f"connections: {CONNECTIONS}; served at first: {len(served)}; "
              f"served again: {sum(again)}; waiting: {len(waiting)}; "
              f"accepted and served after {len(closed)} closed: {sum(late)}")
        print(f"reply statuses: {STATUSES}")
        print(f"proxy CPU while unable to accept: {idle_cpu:.2f} s over 3 s; "
              f"proxy exit status: {proxy.poll()}")
        # The proxy keeps room for each connection's upstream descriptor, so it takes as many
        # waiting connections as the closed ones made room for, not all of them at once.
        ok = (len(served) > 0 and all(again) and sum(late) >= min(len(waiting), len(closed))
              and idle_cpu <= MAX_IDLE_CPU
              and set(STATUSES) == {"200"} and proxy.poll() is None)
        print("descriptor limit:", "passed" if ok else "FAILED")
        for _, writer in conns:
            writer.close()
        return 0 if ok else 1
    finally:
        common.stop(proxy)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
