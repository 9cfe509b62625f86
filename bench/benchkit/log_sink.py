"""The log sink: how fast one writer appends to the file system the proxy logs to."""

import os
import statistics
import subprocess
import sys

from .common import fail


def log_sink_speed(processes, script, prefix, core, volume, line_bytes, repetitions):
    """Appends `volume` bytes in writes of `line_bytes` to a file beside the proxy's log, one
    writer on one of the proxy's cores, and returns the median rate in bytes a second."""
    path = os.path.join(prefix, "log-sink-probe.log")
    rates = []
    try:
        for _ in range(repetitions):
            writer = processes.start("log writer", [sys.executable, script, path, str(volume),
                                                    str(line_bytes)], [core],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            output = writer.communicate()[0].decode().strip()
            processes.forget(writer)
            if writer.returncode != 0:
                fail(f"the log writer failed (status {writer.returncode}): {output}")
            rates.append(volume / float(output))
            os.remove(path)
    finally:
        if os.path.exists(path):
            os.remove(path)
    return statistics.median(rates)


def log_sink_after_64k(processes, script, prefix, core, sink, point, body_path, body_size,
                       seconds, repetitions):
    """S for the 64 KiB row: the volume sigproxy logged in its median point, appended again by
    one writer, over the bytes logged a request."""
    runs = point["sigproxy"]["runs"]
    # A request's path, hash and body lines.
    per_request = (len(f"path {body_path}\n") + 65 + len("c.Response().Body(): \n") + body_size)
    # The volume the proxy logged in its median point, as the file showed it.
    logged = [r["logged_bytes"] for r in runs if r.get("logged_bytes")]
    volume = int(statistics.median(logged) if logged else
                 statistics.median(r["rps"] for r in runs) * seconds * per_request)
    volume = max(256 << 20, min(volume, 12 << 30))
    sink.cut()
    rate = log_sink_speed(processes, script, prefix, core, volume, round(per_request),
                          repetitions)
    print(f"  log sink: {rate / 1e6:.0f} MB/s, {per_request:.0f} bytes a request", flush=True)
    return {"bytes_per_second": rate, "bytes_per_request": per_request, "volume": volume,
            "rps": rate / per_request}
