#!/usr/bin/env python3
"""Slow and hostile clients: slowhttptest (slow headers, slow bodies, slow reads) against the
proxy while a second client keeps making normal requests.

Usage: slow_clients.py PROXY_BINARY [CONNECTIONS] [SECONDS_PER_ATTACK]
The normal client must keep getting answers, the upstream must never see more than 512
connections, and the proxy's memory per held connection is reported."""

import asyncio
import subprocess
import sys
import time

import common

ATTACKS = {
    "slow headers": ["-H"],
    "slow body": ["-B", "-s", "8192"],
    "slow read": ["-X", "-k", "4", "-n", "5", "-w", "1", "-y", "2", "-z", "1"],
}


async def normal_client(port, stop, stats):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            while not stop.is_set():
                ok = await asyncio.wait_for(common.request(reader, writer, b"/normal"), 5)
                stats["answered" if ok else "failed"] += 1
                await asyncio.sleep(0.05)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            stats["failed"] += 1
            await asyncio.sleep(0.05)


async def main():
    binary = sys.argv[1]
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    upstream = common.Upstream()
    await upstream.start()
    proxy, port = common.start_proxy(binary, upstream.port)
    failures = 0
    try:
        await asyncio.sleep(0.3)
        rss_start = common.rss_kib(proxy.pid)
        for name, flags in ATTACKS.items():
            stats = {"answered": 0, "failed": 0}
            stop = asyncio.Event()
            client = asyncio.create_task(normal_client(port, stop, stats))
            attack = subprocess.Popen(
                ["slowhttptest", *flags, "-c", str(connections), "-r", "500", "-i", "5",
                 "-l", str(seconds), "-t", "POST" if "-B" in flags else "GET",
                 "-u", f"http://127.0.0.1:{port}/slow", "-p", "3"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            held = rss_peak = 0
            deadline = time.monotonic() + seconds + 15
            while attack.poll() is None and time.monotonic() < deadline:
                await asyncio.sleep(0.5)
                held = max(held, common.sockets(proxy.pid) - 1)
                rss_peak = max(rss_peak, common.rss_kib(proxy.pid))
            common.stop(attack)
            stop.set()
            await client
            per_connection = (rss_peak - rss_start) * 1024 // max(held, 1)
            print(f"{name}: proxy sockets held at most {held}, normal requests answered "
                  f"{stats['answered']}, failed {stats['failed']}, upstream connections at most "
                  f"{upstream.most_open}, RSS KiB start/peak {rss_start}/{rss_peak} "
                  f"(~{per_connection} bytes per held connection)")
            if stats["failed"] or stats["answered"] == 0 or upstream.most_open > 512:
                failures += 1
        ok = failures == 0 and proxy.poll() is None
        print("slow clients:", "passed" if ok else "FAILED")
        return 0 if ok else 1
    finally:
        common.stop(proxy)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
