"""Points under load: wrk against one proxy, with the CPU the proxy, the upstream and wrk used."""

import os
import re
import statistics
import subprocess
import time

from .common import PATHS, fail, format_us
from .processes import cpu_seconds


TIME_UNITS = {"us": 1.0, "ms": 1e3, "s": 1e6, "m": 60e6, "h": 3600e6}


def wrk_time(text):
    match = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    if not match:
        fail(f"unreadable wrk time {text!r}")
    return float(match.group(1)) * TIME_UNITS[match.group(2)]


def run_wrk(processes, cores, port, path, seconds, connections, threads):
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout",
            "10s", f"http://127.0.0.1:{port}{path}"]
    process = processes.start("wrk", argv, cores, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL)
    started = time.monotonic()
    output = process.stdout.read().decode("utf-8", "replace")
    process.stdout.close()
    # Reaped here rather than by Popen, for the CPU time wrk (and taskset before it) used.
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    processes.forget(process)
    result = {"output": output,
              "load_use": (usage.ru_utime + usage.ru_stime) / wall / len(cores)}
    requests = re.search(r"(\d+) requests in ([\d.]+\w+),", output)
    if process.returncode != 0 or not requests:
        fail(f"wrk failed (status {process.returncode}):\n{output}")
    result["requests"] = int(requests.group(1))
    result["seconds"] = wrk_time(requests.group(2)) / 1e6
    result["rps"] = float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))
    result["avg_us"] = wrk_time(re.search(r"Latency\s+(\S+)", output).group(1))
    result["load_us_per_request"] = (usage.ru_utime + usage.ru_stime) * 1e6 / max(
        1, result["requests"])
    for percentile in ("50", "99"):
        result[f"p{percentile}_us"] = wrk_time(
            re.search(rf"^\s+{percentile}%\s+(\S+)", output, re.M).group(1))
    errors = 0
    socket_errors = re.search(
        r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output)
    if socket_errors:
        errors += sum(int(g) for g in socket_errors.groups())
    non_success = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    if non_success:
        errors += int(non_success.group(1))
    result["errors"] = errors
    return result


def measure_point(processes, cores, proxy, upstream, path, seconds, connections):
    if proxy.between_points:
        proxy.between_points()
    proxy.check_alive()
    pids = proxy.pids()
    upstream_pids = upstream.pids()
    cpu_before = cpu_seconds(pids)
    upstream_before = cpu_seconds(upstream_pids)
    started = time.monotonic()
    result = run_wrk(processes, cores["load"], proxy.port, path, seconds, connections,
                     min(len(cores["load"]), connections))
    wall = time.monotonic() - started
    cpu_used = cpu_seconds(pids) - cpu_before
    upstream_used = cpu_seconds(upstream_pids) - upstream_before
    # A saturated upstream would cap both proxies alike and hide the difference between them.
    result["upstream_use"] = upstream_used / wall / len(cores["upstream"])
    result["upstream_us_per_request"] = upstream_used * 1e6 / max(1, result["requests"])
    proxy.check_alive()
    result["cpu_us_per_request"] = cpu_used * 1e6 / max(1, result["requests"])
    result["core_use"] = cpu_used / wall / len(cores["proxy"])
    if proxy.logged_bytes:
        result["logged_bytes"] = proxy.logged_bytes()
    return result


POINT_KEYS = ("rps", "cpu_us_per_request", "core_use", "upstream_use", "upstream_us_per_request",
              "load_use", "load_us_per_request", "p50_us", "p99_us")


def measure_pair(processes, cores, proxies, upstream, name, warmup, seconds, repetitions,
                 connections, label):
    """Both proxies on one path: a warm-up each, then `repetitions` alternating points; medians."""
    path = PATHS[name]
    for proxy in proxies.values():
        measure_point(processes, cores, proxy, upstream, path, warmup, connections)
    points = {proxy_name: [] for proxy_name in proxies}
    for _ in range(repetitions):
        for proxy_name, proxy in proxies.items():
            point = measure_point(processes, cores, proxy, upstream, path, seconds, connections)
            points[proxy_name].append(point)
            print(f"  {label:<12} {proxy_name:<9} {point['rps']:>9.0f} req/s "
                  f"{point['cpu_us_per_request']:>7.1f} us/req p99 {format_us(point['p99_us'])} "
                  f"upstream {point['upstream_use']:.0%} wrk {point['load_use']:.0%} "
                  f"errors {point['errors']}", flush=True)
    rows = {}
    for proxy_name, p in points.items():
        rows[proxy_name] = {key: median_of(p, key) for key in POINT_KEYS}
        rows[proxy_name]["errors"] = sum(x["errors"] for x in p)
        rows[proxy_name]["runs"] = [{k: v for k, v in x.items() if k != "output"} for x in p]
    return rows


def median_of(points, key):
    return statistics.median(p[key] for p in points)
