"""The log sink: how fast one writer appends to the file system the proxy logs to, and what that
costs it a request at each body size."""

import os
import statistics
import subprocess
import sys

from .common import fail


# A request's path, hash and body lines, as sigproxy writes them.
def log_bytes_per_request(path, body_size):
    return len(f"path {path}\n") + 65 + len("c.Response().Body(): \n") + body_size


def append_runs(processes, script, path, core, volume, write_bytes, repetitions):
    """Runs the log writer `repetitions` times on `core`, each appending `volume` bytes in writes
    of `write_bytes` to a fresh file at `path`, and returns what each took: (seconds, CPU
    seconds)."""
    runs = []
    try:
        for _ in range(repetitions):
            writer = processes.start("log writer", [sys.executable, script, path, str(volume),
                                                    str(write_bytes)], [core],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            output = writer.communicate()[0].decode().strip()
            processes.forget(writer)
            if writer.returncode != 0:
                fail(f"the log writer failed (status {writer.returncode}): {output}")
            elapsed, cpu = (float(field) for field in output.split())
            runs.append((elapsed, cpu))
            os.remove(path)
    finally:
        if os.path.exists(path):
            os.remove(path)
    return runs


def log_sink_speed(processes, script, prefix, core, volume, line_bytes, repetitions):
    """Appends `volume` bytes in writes of `line_bytes` to a file beside the proxy's log, one
    writer on one of the proxy's cores, and returns the median rate in bytes a second."""
    runs = append_runs(processes, script, os.path.join(prefix, "log-sink-probe.log"), core,
                       volume, line_bytes, repetitions)
    return statistics.median(volume / elapsed for elapsed, _ in runs)


def log_sink_after_64k(processes, script, prefix, core, sink, point, body_path, body_size,
                       seconds, repetitions):
    """S for the 64 KiB row: the volume sigproxy logged in its median point, appended again by
    one writer, over the bytes logged a request."""
    runs = point["sigproxy"]["runs"]
    # A request's path, hash and body lines.
    per_request = log_bytes_per_request(body_path, body_size)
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


# The writer's lines go out in writes of at least this much, as a writer that batches the lines
# of concurrent requests puts them out; a request larger than that is one write.
WRITER_BATCH = 64 << 10


def writer_cost(processes, script, prefix, core, path, body_size, volume, repetitions):
    """W(b): the CPU microseconds one writer on one of the proxy's cores spends appending one
    request's log lines to a fresh file beside the proxy's log (the page cache's fresh pages
    included), median of the repetitions."""
    per_request = log_bytes_per_request(path, body_size)
    requests_a_write = max(1, WRITER_BATCH // per_request)
    write_bytes = per_request * requests_a_write
    volume = max(volume, write_bytes)
    runs = append_runs(processes, script, os.path.join(prefix, "log-writer-probe.log"), core,
                       volume, write_bytes, repetitions)
    requests = -(-volume // write_bytes) * requests_a_write
    costs = [cpu * 1e6 / requests for _, cpu in runs]
    return {"us_per_request": statistics.median(costs), "samples_us": costs,
            "bytes_per_request": per_request, "bytes_per_write": write_bytes, "volume": volume}
