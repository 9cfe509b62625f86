#!/usr/bin/env python3
"""Side-by-side benchmark of sigproxy and nginx as a plain reverse proxy, on loopback.

An nginx upstream serves fixed bodies of 1 KiB, 64 KiB and 1 MiB on cores of its own. Both proxies
run in turn on the same P cores in front of it; wrk drives them from the remaining cores. The
run prints one table (throughput, proxy CPU per request, p50/p99 latency), the memory each proxy
adds per idle keep-alive connection, the latency each adds for one sequential client, the
single-core crypto cost, and the product's target ratios, each marked met or missed.

Every process it starts is stopped by its pid when it ends, however it ends.
"""

import argparse
import atexit
import fcntl
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

BODIES = [("1k", 1 << 10), ("64k", 64 << 10), ("1m", 1 << 20)]
KECCAK_BENCH = {"1k": "BM_SignedMessageHash/1024", "64k": "BM_SignedMessageHash/65536",
                "1m": "BM_SignedMessageHash/1048576"}
SIGN_BENCH = "BM_SignHash"

# The benchmark signs with a test key; its settings are not a secret of any deployment.
KEY_ENVIRONMENT = {
    "key": "0123456789abcdef0123456789abcdef",
    "CipherPrivateKey": "4c8cb9161e836806581b0ab03176704435da3328a476cd9aeb392c1a1b5c47a3"
                        "ff42903023326e69de1cb0b929a861636795753b648dbf3df9a0f43984ceb16b",
}

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
F_SETPIPE_SZ = 1031
LOG_SAFETY_LIMIT_BYTES = 16 << 30


def fail(text):
    raise SystemExit(f"bench: {text}")


# ---------------------------------------------------------------------------------------------
# Processes: every one started is recorded and stopped by its pid at exit.

class Processes:
    def __init__(self):
        self.running = []  # (Popen, name)

    def start(self, name, argv, cores, **popen_args):
        command = ["taskset", "-c", cpu_list_text(cores)] + argv
        process = subprocess.Popen(command, **popen_args)
        self.running.append((process, name))
        return process

    def stop(self, process, grace=5.0):
        descendants = descendant_pids(process.pid)
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        # nginx workers outlive a master that was killed; stop them by their own pids.
        for pid in descendants:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.forget(process)

    def forget(self, process):
        """For a process that has ended by itself."""
        self.running = [(p, n) for p, n in self.running if p is not process]

    def stop_all(self):
        for process, _ in reversed(list(self.running)):
            self.stop(process, grace=3.0)


def descendant_pids(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, pending = [], [root]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLOCK_TICKS


def resident_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def open_descriptors(pids):
    count = 0
    for pid in pids:
        try:
            count += len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            continue
    return count


# ---------------------------------------------------------------------------------------------
# Cores

def cpu_list_text(cores):
    return ",".join(str(c) for c in cores)


def parse_cpu_list(text):
    cores = []
    for part in text.strip().split(","):
        if not part:
            continue
        if "-" in part:
            low, high = part.split("-")
            cores.extend(range(int(low), int(high) + 1))
        else:
            cores.append(int(part))
    return cores


def plan_cores():
    usable = sorted(os.sched_getaffinity(0))
    performance = usable
    # On hybrid parts the kernel lists the performance cores separately.
    try:
        with open("/sys/devices/cpu_core/cpus") as listed:
            performance = [c for c in parse_cpu_list(listed.read()) if c in usable] or usable
    except OSError:
        pass
    count = 4 if len(usable) >= 12 else max(1, len(usable) // 2)
    proxy = performance[:count]
    rest = [c for c in usable if c not in proxy]
    if len(rest) < 2:
        fail(f"needs at least 4 usable cores, found {len(usable)}")
    upstream_count = max(1, min(len(proxy), len(rest) // 2))
    return {"proxy": proxy, "upstream": rest[:upstream_count], "load": rest[upstream_count:],
            "usable": usable}


# ---------------------------------------------------------------------------------------------
# Configuration of the two nginx instances; each has its own prefix and never reads the system's.

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def nginx_common(prefix, name, workers):
    """The main-context part of a configuration and the settings shared inside `http`."""
    hard_limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    descriptors = 65536 if hard_limit == resource.RLIM_INFINITY else min(hard_limit, 65536)
    user = "user root root;\n" if os.geteuid() == 0 else ""
    temp = os.path.join(prefix, f"{name}-temp")
    os.makedirs(temp, exist_ok=True)
    return f"""daemon off;
master_process on;
{user}worker_processes {workers};
worker_rlimit_nofile {descriptors};
pid {prefix}/{name}.pid;
error_log {prefix}/{name}-error.log warn;
events {{ worker_connections {descriptors - 100}; }}
""", f"""
    access_log off;
    keepalive_timeout 300s;
    keepalive_requests 1000000000;
    client_body_temp_path {temp}/client;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
"""


def write_upstream_config(prefix, port, workers):
    www = os.path.join(prefix, "www")
    os.makedirs(www, exist_ok=True)
    for name, size in BODIES:
        with open(os.path.join(www, name), "wb") as body:
            body.write(body_bytes(size))
    main, http_common = nginx_common(prefix, "upstream", workers)
    config = main + f"""http {{{http_common}
    sendfile on;
    tcp_nopush on;
    default_type text/plain;
    server {{
        listen 127.0.0.1:{port} backlog=4096 reuseport;
        root {www};
    }}
}}
"""
    path = os.path.join(prefix, "upstream.conf")
    with open(path, "w") as out:
        out.write(config)
    return path


def write_peer_config(prefix, port, upstream_port, workers):
    main, http_common = nginx_common(prefix, "peer", workers)
    config = main + f"""http {{{http_common}
    upstream origin {{
        server 127.0.0.1:{upstream_port};
        keepalive 512;
        keepalive_requests 1000000000;
        keepalive_timeout 300s;
    }}
    server {{
        listen 127.0.0.1:{port} backlog=4096 reuseport;
        location / {{
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            # A whole 1 MiB reply fits in memory: no temporary files.
            proxy_buffer_size 64k;
            proxy_buffers 16 64k;
            proxy_max_temp_file_size 0;
        }}
    }}
}}
"""
    path = os.path.join(prefix, "peer.conf")
    with open(path, "w") as out:
        out.write(config)
    return path


def body_bytes(size):
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-{}[]:,."
    return (line * (size // len(line) + 1))[:size]


# ---------------------------------------------------------------------------------------------
# The processes under test

class Proxy:
    """A running proxy: its port, the pids whose CPU and memory count, and a liveness check."""

    def __init__(self, name, process, port, processes):
        self.name = name
        self.process = process
        self.port = port
        self.processes = processes
        self.between_points = None  # run before each point, outside the measured window

    def pids(self):
        return [self.process.pid] + descendant_pids(self.process.pid)

    def check_alive(self):
        status = self.process.poll()
        if status is not None:
            raise ProxyFailure(f"{self.name} exited with status {status}")

    def stop(self):
        self.processes.stop(self.process)


class ProxyFailure(Exception):
    pass


def start_nginx(processes, name, config, prefix, cores, port):
    process = processes.start(name, ["nginx", "-p", prefix, "-e", f"{prefix}/{name}-error.log",
                                     "-c", config], cores, stdin=subprocess.DEVNULL)
    proxy = Proxy(name, process, port, processes)
    wait_ready(proxy, "/1k")
    return proxy


class LogSink:
    """Where sigproxy's standard output goes: a file on disk, or a pipe drained by a reader that
    discards. The file is emptied between points, never during one: cutting back a large file
    holds its inode lock for tens of milliseconds, which would stall the proxy's log writes.
    Only a file that outgrows the safety limit is cut during a point."""

    def __init__(self, processes, prefix, cores, to_pipe):
        self.processes = processes
        self.reader = None
        self.path = None
        self.stopping = threading.Event()
        self.watcher = None
        if to_pipe:
            read_end, write_end = os.pipe()
            try:
                fcntl.fcntl(write_end, F_SETPIPE_SZ, 1 << 20)
            except OSError:
                pass
            self.reader = processes.start("log reader", ["cat"], cores, stdin=read_end,
                                          stdout=subprocess.DEVNULL)
            os.close(read_end)
            self.descriptor = write_end
        else:
            self.path = os.path.join(prefix, "sigproxy-stdout.log")
            # Opened for appending, so the proxy's writes go on at the end after a cut.
            self.descriptor = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC |
                                      os.O_APPEND, 0o644)
            self.watcher = threading.Thread(target=self.guard_disk, daemon=True)
            self.watcher.start()

    def cut(self):
        if self.path:
            try:
                os.truncate(self.path, 0)
            except OSError:
                pass

    def guard_disk(self):
        while not self.stopping.wait(0.5):
            try:
                if os.stat(self.path).st_size > LOG_SAFETY_LIMIT_BYTES:
                    self.cut()
            except OSError:
                pass

    def close(self):
        self.stopping.set()
        if self.watcher:
            self.watcher.join()
        if self.reader:
            self.reader.wait(timeout=10)
            self.processes.stop(self.reader)
        if self.path:
            try:
                os.remove(self.path)
            except OSError:
                pass


class SigproxyRun:
    def __init__(self, processes, binary, prefix, cores, reader_cores, upstream_port, to_pipe,
                 metrics=False):
        self.sink = LogSink(processes, prefix, reader_cores, to_pipe)
        self.stderr_path = os.path.join(prefix, "sigproxy-stderr.log")
        port = free_port()
        environment = dict(os.environ, **KEY_ENVIRONMENT)
        self.scraping = None
        if metrics:
            metrics_port = free_port()
            environment["SIGPROXY_METRICS_ADDRESS"] = f"127.0.0.1:{metrics_port}"
        with open(self.stderr_path, "ab") as stderr:
            process = processes.start(
                "sigproxy", [binary, "-listenPort", str(port), "-upstreamPort", str(upstream_port)],
                cores, stdin=subprocess.DEVNULL, stdout=self.sink.descriptor, stderr=stderr,
                env=environment)
        os.close(self.sink.descriptor)
        self.proxy = Proxy("sigproxy", process, port, processes)
        self.proxy.between_points = self.sink.cut
        wait_ready(self.proxy, "/1k")
        if metrics:
            # Scraped once a second all through the run, more often than Prometheus would.
            self.scraping = threading.Event()
            threading.Thread(target=self.scrape, args=(metrics_port,), daemon=True).start()

    def scrape(self, metrics_port):
        while not self.scraping.wait(1.0):
            try:
                fetch(metrics_port, "/metrics")
            except OSError:
                pass

    def stderr_tail(self):
        try:
            with open(self.stderr_path, "rb") as stderr:
                return stderr.read()[-2000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        if self.scraping:
            self.scraping.set()
        self.proxy.stop()
        self.sink.close()


def fetch(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path)
        reply = connection.getresponse()
        return reply.status, dict((k.lower(), v) for k, v in reply.getheaders()), reply.read()
    finally:
        connection.close()


def wait_ready(proxy, path):
    deadline = time.monotonic() + 15
    while True:
        proxy.check_alive()
        try:
            status, _, _ = fetch(proxy.port, path)
            if status == 200:
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise ProxyFailure(f"{proxy.name} did not answer on port {proxy.port}")
        time.sleep(0.1)


def verify_replies(proxy, signs):
    for name, size in BODIES:
        status, headers, body = fetch(proxy.port, "/" + name)
        if status != 200 or body != body_bytes(size):
            raise ProxyFailure(f"{proxy.name} relayed /{name} wrongly: status {status}, "
                               f"{len(body)} body bytes")
        if signs and (headers.get("x-proxybodyhash-signaturecode") != "200" or
                      len(headers.get("x-proxybodyhash-signature", "")) != 130):
            raise ProxyFailure(f"{proxy.name} did not sign /{name}: "
                               f"{ {k: v for k, v in headers.items() if k.startswith('x-')} }")


# ---------------------------------------------------------------------------------------------
# Load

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
    output = process.communicate()[0].decode("utf-8", "replace")
    processes.forget(process)
    result = {"output": output}
    requests = re.search(r"(\d+) requests in ([\d.]+\w+),", output)
    if process.returncode != 0 or not requests:
        fail(f"wrk failed (status {process.returncode}):\n{output}")
    result["requests"] = int(requests.group(1))
    result["seconds"] = wrk_time(requests.group(2)) / 1e6
    result["rps"] = float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))
    result["avg_us"] = wrk_time(re.search(r"Latency\s+(\S+)", output).group(1))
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
    # A saturated upstream would cap both proxies alike and hide the difference between them.
    result["upstream_use"] = (cpu_seconds(upstream_pids) - upstream_before) / wall / len(
        cores["upstream"])
    proxy.check_alive()
    result["cpu_us_per_request"] = cpu_used * 1e6 / max(1, result["requests"])
    result["core_use"] = cpu_used / wall / len(cores["proxy"])
    return result


def median_of(points, key):
    return statistics.median(p[key] for p in points)


# ---------------------------------------------------------------------------------------------
# Crypto limit

def crypto_costs(processes, binary, core, repetitions, min_time):
    argv = [binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
            f"--benchmark_min_time={min_time}"]
    process = processes.start("crypto_bench", argv, [core], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    output = process.communicate()[0]
    processes.forget(process)
    if process.returncode != 0:
        fail(f"{binary} failed with status {process.returncode}")
    runs = {}
    for entry in json.loads(output)["benchmarks"]:
        if entry.get("run_type", "iteration") != "iteration":
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[entry["time_unit"]]
        runs.setdefault(entry["run_name"], []).append(entry["cpu_time"] * scale)
    return runs


class CryptoCosts:
    """The crypto benchmark, sampled at the start, after each body size and at the end. The host
    may lend these cores less at some moments than at others; the fastest sample is the closest
    to what the hardware does, and so the strictest limit to hold the proxy to."""

    def __init__(self, processes, binary, core, min_time):
        self.processes, self.binary, self.core, self.min_time = processes, binary, core, min_time
        self.samples = {}

    def sample(self):
        runs = crypto_costs(self.processes, self.binary, self.core, 3, self.min_time)
        for name, times in runs.items():
            self.samples.setdefault(name, []).extend(times)

    def fastest(self):
        return {name: min(times) for name, times in self.samples.items()}

    def slowest(self):
        return {name: max(times) for name, times in self.samples.items()}


# ---------------------------------------------------------------------------------------------
# Idle connections and the sequential client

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


def sequential_latency(processes, cores, targets, seconds, repetitions):
    results = {name: [] for name in targets}
    for _ in range(repetitions):
        for name, port in targets.items():
            results[name].append(run_wrk(processes, cores["load"], port, "/1k", seconds, 1, 1))
    return {name: {"p50_us": median_of(points, "p50_us"), "avg_us": median_of(points, "avg_us"),
                   "errors": sum(p["errors"] for p in points)}
            for name, points in results.items()}


# ---------------------------------------------------------------------------------------------
# Report

def format_table(report):
    cores = report["cores"]
    lines = [
        f"sigproxy benchmark: {len(cores['usable'])} cores; proxies on {cpu_list_text(cores['proxy'])}"
        f", upstream nginx on {cpu_list_text(cores['upstream'])}, wrk on "
        f"{cpu_list_text(cores['load'])}",
        f"{report['repetitions']} x {report['seconds']} s a point after {report['warmup']} s of "
        f"warm-up, {report['connections']} keep-alive connections, medians; load average "
        f"{report['load_before']} before, {report['load_after']} after",
        "",
        f"{'body':<5} {'proxy':<9} {'req/s':>10} {'CPU us/req':>11} {'P-core use':>11} "
        f"{'p50':>9} {'p99':>9} {'errors':>7} {'upstream use':>13}",
    ]
    for body, _ in BODIES:
        for name in ("nginx", "sigproxy"):
            row = report["load"].get(body, {}).get(name)
            if not row:
                continue
            lines.append(f"{body:<5} {name:<9} {row['rps']:>10.0f} {row['cpu_us_per_request']:>11.1f}"
                         f" {row['core_use'] * 100:>10.0f}% {format_us(row['p50_us']):>9}"
                         f" {format_us(row['p99_us']):>9} {row['errors']:>7}"
                         f" {row['upstream_use'] * 100:>12.0f}%")
    lines.append("")
    for name in ("nginx", "sigproxy"):
        memory = report["memory"].get(name)
        if memory:
            lines.append(f"idle keep-alive memory, {name:<8}: {memory['kib_per_connection']:.2f} KiB a "
                         f"connection ({memory['connections']} connections, RSS "
                         f"{memory['before_kib']} -> {memory['after_kib']} KiB, "
                         f"{memory['descriptors']} descriptors open)")
    latency = report.get("latency")
    if latency:
        direct = latency["upstream"]["p50_us"]
        lines.append(f"one sequential client, /1k, p50: upstream direct {direct:.1f} us, "
                     f"nginx {latency['nginx']['p50_us']:.1f} us "
                     f"(+{latency['nginx']['p50_us'] - direct:.1f}), sigproxy "
                     f"{latency['sigproxy']['p50_us']:.1f} us "
                     f"(+{latency['sigproxy']['p50_us'] - direct:.1f})")
    crypto, slowest = report["crypto"], report["crypto_slowest"]
    samples = len(next(iter(report.get("crypto_samples", {}).values()), []))
    lines.append(f"crypto on one core, fastest of {samples} samples taken through the run: "
                 f"signed-message hash 1 KiB {crypto[KECCAK_BENCH['1k']]:.1f} us, "
                 f"64 KiB {crypto[KECCAK_BENCH['64k']]:.1f} us, 1 MiB {crypto[KECCAK_BENCH['1m']]:.0f} us "
                 f"({(1 << 20) / crypto[KECCAK_BENCH['1m']]:.0f} MB/s); signature "
                 f"{crypto[SIGN_BENCH]:.1f} us (slowest samples: 1 MiB hash "
                 f"{slowest[KECCAK_BENCH['1m']]:.0f} us, signature {slowest[SIGN_BENCH]:.1f} us)")
    lines.append("")
    lines.append("targets:")
    for target in report["targets"]:
        mark = {True: "met   ", False: "MISSED", None: "n/a   "}[target["met"]]
        lines.append(f"  [{mark}] {target['text']}")
    return "\n".join(lines)


def format_us(value):
    return f"{value / 1000:.2f}ms" if value >= 1000 else f"{value:.0f}us"


def evaluate_targets(report):
    crypto = report["crypto"]
    load = report["load"]
    proxy_cores = len(report["cores"]["proxy"])
    sign = crypto[SIGN_BENCH]
    signing_1k = crypto[KECCAK_BENCH["1k"]] + sign
    targets = []

    def add(text, met):
        targets.append({"text": text, "met": met})

    def row(body, name):
        return load.get(body, {}).get(name)

    nginx_1k, sig_1k = row("1k", "nginx"), row("1k", "sigproxy")
    if nginx_1k and sig_1k:
        ratio = sig_1k["rps"] / nginx_1k["rps"]
        # The ratio compares capacities only when nginx keeps its cores busy; when the load
        # generator cannot drive it (a contended host), nginx's figure is the generator's.
        caveat = ""
        if nginx_1k["core_use"] < 0.9:
            caveat = (f"; nginx used only {nginx_1k['core_use']:.0%} of its cores, so the load "
                      f"generator set its pace and the ratio overstates sigproxy")
        add(f"1 KiB throughput: sigproxy/nginx = {ratio:.2f} (at least 0.60{caveat})",
            ratio >= 0.6)
        limit = nginx_1k["cpu_us_per_request"] + 1.1 * signing_1k
        add(f"1 KiB CPU a request: sigproxy {sig_1k['cpu_us_per_request']:.1f} us, at most "
            f"nginx {nginx_1k['cpu_us_per_request']:.1f} + 1.1 x {signing_1k:.1f} (hash + "
            f"signature) = {limit:.1f} us", sig_1k["cpu_us_per_request"] <= limit)
    sig_1m = row("1m", "sigproxy")
    if sig_1m:
        ceiling = proxy_cores * 1e6 / crypto[KECCAK_BENCH["1m"]]
        ratio = sig_1m["rps"] / ceiling
        samples = report.get("crypto_samples", {}).get(KECCAK_BENCH["1m"])
        typical = ""
        if samples:
            median_ratio = sig_1m["rps"] / (proxy_cores * 1e6 / statistics.median(samples))
            typical = f"; {median_ratio:.2f} against the median sample"
        add(f"1 MiB throughput: {sig_1m['rps']:.0f} req/s = {ratio:.2f} x the hash-rate limit of "
            f"{ceiling:.0f} req/s on {proxy_cores} cores (at least 0.80{typical})", ratio >= 0.8)
    memory = report["memory"].get("sigproxy")
    if memory:
        nginx_memory = report["memory"].get("nginx")
        nginx_text = f"; nginx {nginx_memory['kib_per_connection']:.2f} KiB" if nginx_memory else ""
        add(f"idle keep-alive connection: sigproxy {memory['kib_per_connection']:.2f} KiB (at most "
            f"1.00 KiB{nginx_text})", memory["kib_per_connection"] <= 1.0)
    latency = report.get("latency")
    if latency:
        direct = latency["upstream"]["p50_us"]
        added_nginx = latency["nginx"]["p50_us"] - direct
        added_sig = latency["sigproxy"]["p50_us"] - direct
        limit = added_nginx + 1.2 * sign
        add(f"added sequential latency: sigproxy +{added_sig:.1f} us, at most nginx "
            f"+{added_nginx:.1f} + 1.2 x {sign:.1f} (signature) = {limit:.1f} us",
            added_sig <= limit)
    return targets


# ---------------------------------------------------------------------------------------------

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build-bench",
                        help="release build with sigproxy and bench/crypto_bench")
    parser.add_argument("--quick", action="store_true",
                        help="one repetition, 3 s points: for trying the benchmark out")
    parser.add_argument("--repetitions", type=int)
    parser.add_argument("--seconds", type=int)
    parser.add_argument("--warmup", type=int)
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--idle-connections", type=int, default=15000)
    parser.add_argument("--bodies", default="1k,64k,1m", help="comma-separated subset of 1k,64k,1m")
    parser.add_argument("--metrics", action="store_true",
                        help="run sigproxy with its metrics listener on, scraped once a second")
    parser.add_argument("--skip", default="", help="comma-separated parts to skip: load,memory,latency")
    arguments = parser.parse_args()
    repetitions = arguments.repetitions or (1 if arguments.quick else 3)
    seconds = arguments.seconds or (3 if arguments.quick else 10)
    warmup = arguments.warmup or (1 if arguments.quick else 3)
    skip = set(filter(None, arguments.skip.split(",")))
    bodies = [b for b in arguments.bodies.split(",") if b]

    binary = os.path.join(arguments.build_dir, "sigproxy")
    crypto_binary = os.path.join(arguments.build_dir, "bench", "crypto_bench")
    for needed in (binary, crypto_binary):
        if not os.access(needed, os.X_OK):
            fail(f"{needed} is missing: build with -DSIGPROXY_BENCH=ON first (make bench)")
    for tool in ("nginx", "wrk", "taskset"):
        if not any(os.access(os.path.join(d, tool), os.X_OK)
                   for d in os.environ.get("PATH", "").split(":") + ["/usr/sbin", "/sbin"]):
            fail(f"{tool} is not installed (scripts/install-deps.sh --bench)")
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"

    cores = plan_cores()
    processes = Processes()
    atexit.register(processes.stop_all)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda number, _: sys.exit(128 + number))

    # On the build's own disk, as a production log would be.
    prefix = os.path.join(os.path.abspath(arguments.build_dir), "bench-run")
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(prefix, mode=0o755)
    report = {"cores": cores, "repetitions": repetitions, "seconds": seconds, "warmup": warmup,
              "connections": arguments.connections, "load": {}, "memory": {},
              "load_before": "%.1f %.1f %.1f" % os.getloadavg()}
    failure = None
    crypto = CryptoCosts(processes, crypto_binary, cores["proxy"][0],
                         0.2 if arguments.quick else 0.5)
    try:
        crypto.sample()

        upstream_port, peer_port = free_port(), free_port()
        upstream = start_nginx(processes, "upstream",
                               write_upstream_config(prefix, upstream_port, len(cores["upstream"])),
                               prefix, cores["upstream"], upstream_port)
        nginx = start_nginx(processes, "peer",
                            write_peer_config(prefix, peer_port, upstream_port, len(cores["proxy"])),
                            prefix, cores["proxy"], peer_port)
        verify_replies(nginx, signs=False)

        def start_sigproxy(to_pipe):
            run = SigproxyRun(processes, binary, prefix, cores["proxy"], cores["load"],
                              upstream_port, to_pipe, arguments.metrics)
            verify_replies(run.proxy, signs=True)
            return run

        sigproxy = None
        try:
            if "load" not in skip:
                for body in bodies:
                    to_pipe = body == "1m"
                    if sigproxy is None or (sigproxy.sink.reader is not None) != to_pipe:
                        if sigproxy:
                            sigproxy.stop()
                        sigproxy = start_sigproxy(to_pipe)
                    proxies = {"sigproxy": sigproxy.proxy, "nginx": nginx}
                    for proxy in proxies.values():
                        measure_point(processes, cores, proxy, upstream, "/" + body, warmup,
                                      arguments.connections)
                    points = {name: [] for name in proxies}
                    for _ in range(repetitions):
                        for name, proxy in proxies.items():
                            point = measure_point(processes, cores, proxy, upstream, "/" + body, seconds,
                                                  arguments.connections)
                            points[name].append(point)
                            print(f"  {body:<4} {name:<9} {point['rps']:>9.0f} req/s "
                                  f"{point['cpu_us_per_request']:>7.1f} us/req "
                                  f"p99 {format_us(point['p99_us'])} errors {point['errors']}",
                                  flush=True)
                    report["load"][body] = {
                        name: {"rps": median_of(p, "rps"),
                               "cpu_us_per_request": median_of(p, "cpu_us_per_request"),
                               "core_use": median_of(p, "core_use"),
                               "upstream_use": median_of(p, "upstream_use"),
                               "p50_us": median_of(p, "p50_us"), "p99_us": median_of(p, "p99_us"),
                               "errors": sum(x["errors"] for x in p),
                               "runs": [{k: v for k, v in x.items() if k != "output"} for x in p]}
                        for name, p in points.items()}
                    crypto.sample()
            # Fresh processes for the idle and sequential measurements, with the log on disk.
            if sigproxy:
                sigproxy.stop()
            sigproxy = start_sigproxy(False)
            if "latency" not in skip:
                report["latency"] = sequential_latency(
                    processes, cores,
                    {"upstream": upstream_port, "nginx": peer_port, "sigproxy": sigproxy.proxy.port},
                    seconds, repetitions)
            if "memory" not in skip:
                script = os.path.join(here, "idle_clients.py")
                nginx.stop()
                nginx = start_nginx(processes, "peer", os.path.join(prefix, "peer.conf"), prefix,
                                    cores["proxy"], peer_port)
                report["memory"]["nginx"] = idle_memory(processes, cores, nginx,
                                                        arguments.idle_connections, script)
                sigproxy.stop()
                sigproxy = start_sigproxy(False)
                report["memory"]["sigproxy"] = idle_memory(processes, cores, sigproxy.proxy,
                                                           arguments.idle_connections, script)
        except ProxyFailure as problem:
            failure = str(problem)
            if sigproxy:
                tail = sigproxy.stderr_tail()
                if tail:
                    failure += "\nsigproxy standard error (end):\n" + tail
        finally:
            if sigproxy:
                sigproxy.stop()
        crypto.sample()
    finally:
        processes.stop_all()
    report["crypto"] = crypto.fastest()
    report["crypto_slowest"] = crypto.slowest()
    report["crypto_samples"] = crypto.samples

    report["load_after"] = "%.1f %.1f %.1f" % os.getloadavg()
    report["targets"] = evaluate_targets(report)
    table = format_table(report)
    print()
    print(table)
    if failure:
        print(f"\nbench: the run stopped early: {failure}")
    with open(os.path.join(arguments.build_dir, "bench-results.txt"), "w") as out:
        out.write(table + "\n")
    with open(os.path.join(arguments.build_dir, "bench-results.json"), "w") as out:
        json.dump(report, out, indent=1)
    for name in os.listdir(prefix):
        path = os.path.join(prefix, name)
        if os.path.isfile(path) and name.endswith(".log") and os.path.getsize(path) > (64 << 20):
            os.remove(path)
    return 1 if failure else 0


if __name__ == "__main__":
    sys.exit(main())
