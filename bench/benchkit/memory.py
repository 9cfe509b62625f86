"""The memory of an idle keep-alive connection."""

import sys
import subprocess
import time

from .load import run_wrk
from .peers import ProxyFailure
from .processes import open_descriptors, resident_kib


def idle_memory(processes, cores, proxy, count, script):
    # A short burst first, so that what a fresh process sets up on its first requests is in the
    # baseline, not in the per-connection figure.
    run_wrk(processes, cores["load"], proxy.port, "/1k", 1, 64, 2)
    time.sleep(1.0)
    before = resident_kib(proxy.pids())
    client = processes.start("idle clients",
                             [sys.executable, script, "127.0.0.1", str(proxy.port), "/1k",
                              str(count)],
                             cores["load"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        answer = client.stdout.readline().decode().strip()
        if not answer.startswith("ready"):
            raise ProxyFailure(f"{proxy.name} with {count} connections: {answer or 'no answer'}")
        time.sleep(2.0)
        proxy.check_alive()
        after = resident_kib(proxy.pids())
        descriptors = open_descriptors(proxy.pids())
        client.stdin.write(b"done\n")
        client.stdin.flush()
        client.wait(timeout=30)
    finally:
        processes.stop(client)
    return {"before_kib": before, "after_kib": after, "connections": count,
            "descriptors": descriptors, "kib_per_connection": (after - before) / count}
