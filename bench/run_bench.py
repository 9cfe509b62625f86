#!/usr/bin/env python3
"""Side-by-side benchmark of sigproxy and nginx as a plain reverse proxy, on loopback.

An nginx upstream on cores of its own answers 1 KiB, 64 KiB and 1 MiB bodies that differ on every
request (its request id, then padding), so that no reply's signature can be reused, and one fixed
1 KiB body, which a proxy may serve from its signature cache. Both proxies run in turn on the same
P cores in front of it; wrk drives them from the remaining cores. The run measures throughput,
proxy CPU per request and latency per body, the limit L(b) = P x 1e6 / (N(b) + C(b)) that a relay
as lean as nginx's plus the one-core hash and signature would reach, the log sink's own speed for
64 KiB bodies, throughput on 1, 2, 4 and 8 proxy cores, the memory of an idle keep-alive connection
and the latency one sequential client sees added. It prints one table and the product's target
lines, each met or missed, writes them to build-bench/bench-results.{txt,json} and draws
build-bench/bench.png.

Every process it starts is stopped by its pid when it ends, however it ends.
"""

import argparse
import atexit
import fcntl
import http.client
import json
import math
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

# Bodies that differ on every request: the targets on throughput, latency and scaling use these.
BODIES = [("1k", 1 << 10), ("64k", 64 << 10), ("1m", 1 << 20)]
# One body that never changes: what the signature cache is for.
FIXED_BODY = ("1k-fixed", 1 << 10)
ROWS = BODIES + [FIXED_BODY]
SIZES = dict(ROWS)
PATHS = {"1k": "/1k", "64k": "/64k", "1m": "/1m", "1k-fixed": "/fixed/1k"}
ROW_TITLES = {"1k": "1 KiB", "64k": "64 KiB", "1m": "1 MiB", "1k-fixed": "1 KiB fixed"}
SCALING_CORES = [1, 2, 4, 8]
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
# Upstream and load generator must stay below this share of their cores for a point to count.
HELPER_USE_LIMIT = 0.9
# What a core split plans for, leaving room below the limit for the host's noise.
HELPER_USE_PLANNED = 0.75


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


def core_lists():
    """The usable cores, and among them the performance cores of a hybrid part (all of them
    otherwise), which the proxies get first."""
    usable = sorted(os.sched_getaffinity(0))
    performance = usable
    try:
        with open("/sys/devices/cpu_core/cpus") as listed:
            performance = [c for c in parse_cpu_list(listed.read()) if c in usable] or usable
    except OSError:
        pass
    return usable, performance


def split_cores(proxy_count, upstream_count, usable, performance):
    """P cores for the proxies, `upstream_count` for the upstream and the rest for wrk."""
    proxy = (performance + [c for c in usable if c not in performance])[:proxy_count]
    rest = [c for c in usable if c not in proxy]
    return {"proxy": proxy, "upstream": rest[:upstream_count], "load": rest[upstream_count:],
            "usable": usable}


def plan_cores():
    usable, performance = core_lists()
    count = 4 if len(usable) >= 12 else max(1, len(usable) // 2)
    rest = len(usable) - count
    if rest < 2:
        fail(f"needs at least 4 usable cores, found {len(usable)}")
    return split_cores(count, max(1, min(count, rest // 2)), usable, performance)


def plan_scaling_point(proxy_count, costs):
    """The core split for one scaling point: enough upstream and load-generator cores that each
    stays near HELPER_USE_PLANNED of its cores at the rate sigproxy is expected to reach, from the
    per-request costs measured at 1 KiB. Spare cores go to both in proportion. When the machine
    has too few, the split is still proportional and the point says how many it lacked."""
    usable, performance = core_lists()
    rest = len(usable) - proxy_count
    if rest < 2:
        return None
    expected_rps = proxy_count * 1e6 / costs["proxy_us"]
    upstream_need = expected_rps * costs["upstream_us"] / 1e6 / HELPER_USE_PLANNED
    load_need = expected_rps * costs["load_us"] / 1e6 / HELPER_USE_PLANNED
    needed = math.ceil(upstream_need) + math.ceil(load_need)
    share = upstream_need / (upstream_need + load_need)
    upstream = min(rest - 1, max(1, round(rest * share)))
    if needed <= rest:
        upstream = min(rest - math.ceil(load_need), max(math.ceil(upstream_need), upstream))
    cores = split_cores(proxy_count, upstream, usable, performance)
    cores["needed_helper_cores"] = needed
    cores["short_of_cores"] = needed > rest
    return cores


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


# The padding after the request id. nginx reads a configuration token into a buffer of a few KiB,
# so the padding of the larger bodies is made of variables: 1 KiB of text, 16 KiB of 16 of those
# and 256 KiB of 16 of those, then a literal rest below 1 KiB.
PAD_TEXT = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
REQUEST_ID_LENGTH = 32
PAD_UNITS = [("pad256k", 256 << 10), ("pad16k", 16 << 10), ("pad1k", 1 << 10)]


def pad_text(size):
    return (PAD_TEXT * (size // len(PAD_TEXT) + 1))[:size]


def padding_plan(size):
    """The padding of a body of `size` bytes as (variable, count) pairs and a literal rest."""
    rest = size - REQUEST_ID_LENGTH
    plan = []
    for name, unit in PAD_UNITS:
        count, rest = divmod(rest, unit)
        plan.append((name, count))
    return plan, pad_text(rest)


def expected_padding(size):
    unit_text = {"pad1k": pad_text(1 << 10)}
    unit_text["pad16k"] = unit_text["pad1k"] * 16
    unit_text["pad256k"] = unit_text["pad16k"] * 16
    plan, literal = padding_plan(size)
    return b"".join(unit_text[name] * count for name, count in plan) + literal


def fixed_body(size):
    return b"f" * REQUEST_ID_LENGTH + expected_padding(size)


def varying_location(path, size):
    plan, literal = padding_plan(size)
    needed = min((i for i, (_, count) in enumerate(plan) if count), default=None)
    sets = []
    if needed is not None:
        # Each unit is built from the one below it, so all below the largest used are set.
        sets.append(f'set $pad1k "{pad_text(1 << 10).decode()}";')
        if needed <= 1:
            sets.append('set $pad16k "' + "${pad1k}" * 16 + '";')
        if needed == 0:
            sets.append('set $pad256k "' + "${pad16k}" * 16 + '";')
    # Braces end each name: the padding after it begins with letters and digits.
    text = "${request_id}" + "".join(f"${{{name}}}" * count for name, count in plan) + \
        literal.decode()
    body = "\n            ".join(sets + [f'return 200 "{text}";'])
    return f"""
        location = {path} {{
            {body}
        }}"""


def write_upstream_config(prefix, port, workers):
    www = os.path.join(prefix, "www")
    os.makedirs(os.path.join(www, "fixed"), exist_ok=True)
    name, size = FIXED_BODY
    with open(os.path.join(www, PATHS[name].lstrip("/")), "wb") as body:
        body.write(fixed_body(size))
    locations = "".join(varying_location(PATHS[name], size) for name, size in BODIES)
    main, http_common = nginx_common(prefix, "upstream", workers)
    config = main + f"""http {{{http_common}
    sendfile on;
    tcp_nopush on;
    default_type text/plain;
    server {{
        listen 127.0.0.1:{port} backlog=4096 reuseport;
        root {www};{locations}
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
        self.logged_bytes = None  # the size of its log so far, when the log is a file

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

    def size(self):
        try:
            return os.stat(self.path).st_size
        except OSError:
            return None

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
        if not to_pipe:
            self.proxy.logged_bytes = self.sink.size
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


def check_body(name, body, previous):
    """Whether a relayed body is the upstream's: its size, its padding, and for the varying
    bodies a request id of its own."""
    size = SIZES[name]
    if name == FIXED_BODY[0]:
        return body == fixed_body(size)
    request_id = body[:REQUEST_ID_LENGTH]
    return (len(body) == size and re.fullmatch(rb"[0-9a-f]{32}", request_id) is not None and
            body[REQUEST_ID_LENGTH:] == expected_padding(size) and body != previous)


def verify_replies(proxy, signs, rows):
    for name in rows:
        previous = None
        for _ in range(2):
            status, headers, body = fetch(proxy.port, PATHS[name])
            if status != 200 or not check_body(name, body, previous):
                raise ProxyFailure(f"{proxy.name} relayed {PATHS[name]} wrongly: status {status}, "
                                   f"{len(body)} body bytes")
            if signs and (headers.get("x-proxybodyhash-signaturecode") != "200" or
                          len(headers.get("x-proxybodyhash-signature", "")) != 130):
                raise ProxyFailure(f"{proxy.name} did not sign {PATHS[name]}: "
                                   f"{ {k: v for k, v in headers.items() if k.startswith('x-')} }")
            previous = body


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
    """The crypto benchmark, sampled at the start, after each body size, after the scaling points
    and at the end. The host lends these cores less at some moments than at others; the limits
    take the median of the samples, and the table shows the fastest and the slowest beside it."""

    def __init__(self, processes, binary, core, min_time):
        self.processes, self.binary, self.core, self.min_time = processes, binary, core, min_time
        self.samples = {}

    def sample(self):
        runs = crypto_costs(self.processes, self.binary, self.core, 3, self.min_time)
        for name, times in runs.items():
            self.samples.setdefault(name, []).extend(times)

    def fastest(self):
        return {name: min(times) for name, times in self.samples.items()}

    def median(self):
        return {name: statistics.median(times) for name, times in self.samples.items()}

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
            results[name].append(run_wrk(processes, cores["load"], port, PATHS["1k"], seconds, 1,
                                         1))
    return {name: {"p50_us": median_of(points, "p50_us"), "avg_us": median_of(points, "avg_us"),
                   "errors": sum(p["errors"] for p in points)}
            for name, points in results.items()}


# ---------------------------------------------------------------------------------------------
# The log sink: how fast one writer appends to the file system the proxy logs to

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


# ---------------------------------------------------------------------------------------------
# Limits and targets

def crypto_cost(report, body):
    """C(b): the median one-core hash of a body of this size plus the median signature."""
    medians = report["crypto_median"]
    return medians[KECCAK_BENCH[body]] + medians[SIGN_BENCH]


def relay_limit(report, body, nginx_row, proxy_cores):
    """L(b) = P x 1e6 / (N(b) + C(b)): a relay exactly as lean as nginx's, plus the crypto."""
    nginx_us = nginx_row["cpu_us_per_request"]
    crypto_us = crypto_cost(report, body)
    return {"proxy_cores": proxy_cores, "nginx_us": nginx_us, "crypto_us": crypto_us,
            "rps": proxy_cores * 1e6 / (nginx_us + crypto_us)}


def pace_caveats(row, name="sigproxy"):
    """What kept a point from measuring the proxy alone, if anything."""
    notes = []
    if row["core_use"] < HELPER_USE_LIMIT:
        notes.append(f"{name} used only {row['core_use']:.0%} of its cores")
    if row["upstream_use"] >= HELPER_USE_LIMIT:
        notes.append(f"the upstream used {row['upstream_use']:.0%} of its cores")
    if row["load_use"] >= HELPER_USE_LIMIT:
        notes.append(f"wrk used {row['load_use']:.0%} of its cores")
    return notes


def evaluate_targets(report):
    load, limits = report["load"], report["limits"]
    targets = []

    def add(number, text, met, **values):
        targets.append({"target": number, "text": text, "met": met, **values})

    def sigproxy_row(body):
        return load.get(body, {}).get("sigproxy")

    def limit_text(limit):
        return (f"L = {limit['proxy_cores']} x 1e6 / (nginx {limit['nginx_us']:.1f} + hash and "
                f"signature {limit['crypto_us']:.1f} us) = {limit['rps']:.0f} req/s")

    def caveat_text(row):
        notes = pace_caveats(row)
        return "; " + ", ".join(notes) if notes else ""

    def cpu_text(row, limit):
        # What the proxy's CPU a request would allow on cores it had to itself: steadier than
        # its throughput when the host lends the cores only in part.
        capacity = limit["proxy_cores"] * 1e6 / row["cpu_us_per_request"]
        return (f"; by CPU a request ({row['cpu_us_per_request']:.1f} us) "
                f"{capacity / limit['rps']:.2f} x L")

    for number, body, needed, stretch in ((1, "1k", 0.85, 0.90), (2, "1m", 0.90, None)):
        row, limit = sigproxy_row(body), limits.get(body)
        if not row or not limit:
            continue
        ratio = row["rps"] / limit["rps"]
        stretch_text = ""
        if stretch:
            stretch_text = f"; stretch {stretch:.2f} {'met' if ratio >= stretch else 'missed'}"
        add(number, f"{ROW_TITLES[body]}, bodies differ: sigproxy {row['rps']:.0f} req/s = "
            f"{ratio:.2f} x {limit_text(limit)} (at least {needed:.2f}{stretch_text}"
            f"{caveat_text(row)}{cpu_text(row, limit)})", ratio >= needed, ratio=ratio,
            needed=needed,
            limit_rps=limit["rps"])

    row, limit, sink = sigproxy_row("64k"), limits.get("64k"), report.get("log_sink")
    if row and limit:
        bound, bound_name = limit["rps"], "L"
        sink_text = "; log sink not measured"
        if sink:
            sink_text = (f"; log sink S = {sink['bytes_per_second'] / 1e6:.0f} MB/s / "
                         f"{sink['bytes_per_request']:.0f} bytes a request = {sink['rps']:.0f} "
                         f"req/s")
            if sink["rps"] < bound:
                bound, bound_name = sink["rps"], "S"
        ratio = row["rps"] / bound
        add(3, f"64 KiB, bodies differ: sigproxy {row['rps']:.0f} req/s = {ratio:.2f} x "
            f"min(L, S), the bound that applied being {bound_name} ({limit_text(limit)}"
            f"{sink_text}; at least 0.85{caveat_text(row)}{cpu_text(row, limit)})",
            ratio >= 0.85, ratio=ratio,
            needed=0.85, bound=bound_name, bound_rps=bound)

    latency = report.get("latency")
    if latency:
        direct = latency["upstream"]["p50_us"]
        added_nginx = latency["nginx"]["p50_us"] - direct
        added_sig = latency["sigproxy"]["p50_us"] - direct
        sign = report["crypto_median"][SIGN_BENCH]
        limit_us = added_nginx + 1.2 * sign
        add(4, f"one sequential client, 1 KiB bodies that differ: sigproxy adds {added_sig:.1f} "
            f"us, at most nginx's {added_nginx:.1f} + 1.2 x the median signature {sign:.1f} = "
            f"{limit_us:.1f} us", added_sig <= limit_us, added_us=added_sig, limit_us=limit_us)

    scaling = {point["proxy_cores"]: point for point in report.get("scaling", [])}
    if 8 in scaling or 4 in scaling:
        four, eight = scaling.get(4), scaling.get(8)
        missing = [p for p in (four, eight) if p is None or "skipped" in p]
        if missing:
            reasons = "; ".join(p["skipped"] for p in missing if p) or "not measured"
            add(5, f"scaling at 1 KiB, 8 proxy cores against 4: not measured ({reasons})", None)
        else:
            ratio = eight["sigproxy"]["rps"] / four["sigproxy"]["rps"]
            busy = (f"; sigproxy kept {four['sigproxy']['core_use']:.0%} of 4 cores and "
                    f"{eight['sigproxy']['core_use']:.0%} of 8 busy")
            problems = []
            for point in (four, eight):
                helpers = [n for n in pace_caveats(point["sigproxy"]) if "sigproxy" not in n]
                if point["short_of_cores"]:
                    helpers.append(f"the machine lacked cores ({point['needed_helper_cores']} "
                                   f"wanted for upstream and wrk, "
                                   f"{len(point['cores']['upstream']) + len(point['cores']['load'])}"
                                   f" left)")
                if point is four and point["sigproxy"]["core_use"] < HELPER_USE_LIMIT:
                    # Cores the host did not lend at 4 make any gain at 8 look larger.
                    helpers.append(f"sigproxy kept only {point['sigproxy']['core_use']:.0%} "
                                   f"of its cores busy")
                if helpers:
                    problems.append(f"at {point['proxy_cores']} cores " + ", ".join(helpers))
            qualifies = not problems
            add(5, f"scaling at 1 KiB, bodies differ: sigproxy on 8 cores "
                f"{eight['sigproxy']['rps']:.0f} req/s = {ratio:.2f} x on 4 cores "
                f"{four['sigproxy']['rps']:.0f} (at least 1.80, upstream and wrk each below 90% "
                f"of their cores{busy}" + ("" if qualifies else "; the point does not qualify: " +
                                           "; ".join(problems)) + ")",
                ratio >= 1.8 and qualifies, ratio=ratio, needed=1.8)

    fixed = load.get(FIXED_BODY[0], {})
    if fixed.get("sigproxy") and fixed.get("nginx"):
        ratio = fixed["sigproxy"]["rps"] / fixed["nginx"]["rps"]
        add(6, f"one fixed 1 KiB body (signature cache): sigproxy {fixed['sigproxy']['rps']:.0f} "
            f"req/s = {ratio:.2f} x nginx's {fixed['nginx']['rps']:.0f} (at least 0.80"
            f"{caveat_text(fixed['sigproxy'])})", ratio >= 0.8, ratio=ratio, needed=0.8)

    memory = report["memory"].get("sigproxy")
    if memory:
        nginx_memory = report["memory"].get("nginx")
        nginx_text = f"; nginx {nginx_memory['kib_per_connection']:.2f} KiB" if nginx_memory else ""
        add(7, f"idle keep-alive connection: sigproxy {memory['kib_per_connection']:.2f} KiB (at "
            f"most 1.00 KiB{nginx_text})", memory["kib_per_connection"] <= 1.0,
            kib=memory["kib_per_connection"])
    return targets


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
        "Bodies of 1k, 64k and 1m differ on every request (the upstream's request id, then "
        "padding): no signature is reused. 1k-fixed is one unchanging body (the signature cache "
        "serves it).",
    ]
    if report["load"]:
        lines += ["", f"{'body':<9} {'proxy':<9} {'req/s':>10} {'x L':>5} {'CPU us/req':>11} "
                  f"{'P-core use':>11} {'p50':>9} {'p99':>9} {'errors':>7} {'upstream use':>13} "
                  f"{'wrk use':>8}"]

    def row_line(label, name, row, limit):
        ratio = f"{row['rps'] / limit['rps']:.2f}" if limit and name == "sigproxy" else ""
        return (f"{label:<9} {name:<9} {row['rps']:>10.0f} {ratio:>5} "
                f"{row['cpu_us_per_request']:>11.1f} {row['core_use'] * 100:>10.0f}% "
                f"{format_us(row['p50_us']):>9} {format_us(row['p99_us']):>9} {row['errors']:>7} "
                f"{row['upstream_use'] * 100:>12.0f}% {row['load_use'] * 100:>7.0f}%")

    for body, _ in ROWS:
        for name in ("nginx", "sigproxy"):
            row = report["load"].get(body, {}).get(name)
            if row:
                lines.append(row_line(body, name, row, report["limits"].get(body)))
    for body, limit in report["limits"].items():
        lines.append(f"L({body}) = {limit['proxy_cores']} x 1e6 / (N {limit['nginx_us']:.1f} + "
                     f"C {limit['crypto_us']:.1f} us) = {limit['rps']:.0f} req/s")
    sink = report.get("log_sink")
    if sink:
        lines.append(f"log sink, one writer appending {sink['volume'] / 1e9:.2f} GB beside the "
                     f"proxy's log in writes of {sink['bytes_per_request']:.0f} bytes: "
                     f"{sink['bytes_per_second'] / 1e6:.0f} MB/s, S = {sink['rps']:.0f} req/s at "
                     f"64 KiB")
    scaling = report.get("scaling")
    if scaling:
        lines += ["", "scaling at 1k, bodies differ (upstream and wrk cores chosen per point):",
                  f"{'cores':<6} {'upstream':>8} {'wrk':>4} {'nginx req/s':>12} "
                  f"{'sigproxy req/s':>15} {'L req/s':>9} {'x L':>5} {'upstream use':>13} "
                  f"{'wrk use':>8}  note"]
        for point in scaling:
            if "skipped" in point:
                lines.append(f"{point['proxy_cores']:<6} skipped: {point['skipped']}")
                continue
            sig, nginx, limit = point["sigproxy"], point["nginx"], point["limit"]
            notes = []
            if point["short_of_cores"]:
                notes.append(f"too few cores: {point['needed_helper_cores']} wanted for upstream "
                             f"and wrk")
            notes += pace_caveats(sig)
            notes += [n for n in pace_caveats(nginx, "nginx") if n.startswith("nginx")]
            lines.append(f"{point['proxy_cores']:<6} {len(point['cores']['upstream']):>8} "
                         f"{len(point['cores']['load']):>4} {nginx['rps']:>12.0f} "
                         f"{sig['rps']:>15.0f} {limit['rps']:>9.0f} "
                         f"{sig['rps'] / limit['rps']:>5.2f} {sig['upstream_use'] * 100:>12.0f}% "
                         f"{sig['load_use'] * 100:>7.0f}%  {'; '.join(notes)}")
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
    median, fastest, slowest = report["crypto_median"], report["crypto"], report["crypto_slowest"]
    samples = len(report["crypto_samples"].get(SIGN_BENCH, []))

    def spread(name, digits):
        return (f"{median[name]:.{digits}f} ({fastest[name]:.{digits}f}-"
                f"{slowest[name]:.{digits}f})")

    lines.append(f"crypto on one core, median (fastest-slowest) of {samples} samples taken through "
                 f"the run, us: signed-message hash 1 KiB {spread(KECCAK_BENCH['1k'], 1)}, 64 KiB "
                 f"{spread(KECCAK_BENCH['64k'], 1)}, 1 MiB {spread(KECCAK_BENCH['1m'], 0)}; "
                 f"signature {spread(SIGN_BENCH, 1)}")
    lines.append("")
    lines.append("targets:")
    for target in report["targets"]:
        mark = {True: "met   ", False: "MISSED", None: "n/a   "}[target["met"]]
        lines.append(f"  {target['target']}. [{mark}] {target['text']}")
    return "\n".join(lines)


def format_us(value):
    return f"{value / 1000:.2f}ms" if value >= 1000 else f"{value:.0f}us"


# ---------------------------------------------------------------------------------------------
# Chart

# Debian's python3-matplotlib belongs to the system's interpreter; the one running this script may
# be another (a version manager's), without it.
SYSTEM_PYTHON = "/usr/bin/python3"


def draw_chart_elsewhere(path):
    results = os.path.join(os.path.dirname(path), "bench-results.json")
    if (os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and
            os.access(SYSTEM_PYTHON, os.X_OK) and os.path.exists(results)):
        drawn = subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--build-dir",
                                os.path.dirname(path), "--chart-from", results],
                               stdin=subprocess.DEVNULL)
        if drawn.returncode == 0:
            return True
    print("bench: no chart: python3-matplotlib is not installed for this interpreter "
          "(scripts/install-deps.sh --bench)")
    return False


def draw_chart(report, path):
    """Throughput per body size and per proxy core count: nginx, sigproxy and the limit L."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return draw_chart_elsewhere(path)
    figure, (by_body, by_cores) = plt.subplots(1, 2, figsize=(13, 5.2))
    colours = {"nginx": "#4c72b0", "sigproxy": "#dd8452", "L": "#8c8c8c"}

    bodies = [b for b, _ in ROWS if b in report["load"]]
    width = 0.27
    for offset, series in enumerate(("nginx", "sigproxy", "L")):
        xs, heights = [], []
        for i, body in enumerate(bodies):
            if series == "L":
                value = report["limits"].get(body, {}).get("rps")
            else:
                value = report["load"][body].get(series, {}).get("rps")
            if value:
                xs.append(i + (offset - 1) * width)
                heights.append(value)
        label = {"L": "limit L (nginx's relay + hash + signature)"}.get(series, series)
        bars = by_body.bar(xs, heights, width, label=label, color=colours[series])
        if series == "sigproxy":
            for bar, body in zip(bars, [b for b in bodies
                                        if report["load"][b].get("sigproxy")]):
                limit = report["limits"].get(body)
                nginx = report["load"][body].get("nginx")
                ratio = (f"{bar.get_height() / limit['rps']:.2f} L" if limit else
                         f"{bar.get_height() / nginx['rps']:.2f} nginx" if nginx else "")
                by_body.annotate(ratio, (bar.get_x() + bar.get_width() / 2, bar.get_height()),
                                 ha="center", va="bottom", fontsize=8)
    by_body.set_xticks(range(len(bodies)), [ROW_TITLES[b] for b in bodies])
    by_body.set_yscale("log")
    tallest = max([p.get_height() for p in by_body.patches] or [1])
    by_body.set_ylim(top=tallest * 6)  # room for the legend above the bars
    by_body.set_ylabel("requests a second")
    by_body.set_title(f"per body size, {len(report['cores']['proxy'])} proxy cores "
                      f"(the first three differ on every request)", fontsize=10)
    by_body.legend(fontsize=8)
    by_body.grid(axis="y", which="both", alpha=0.3)

    points = [p for p in report.get("scaling", []) if "skipped" not in p]
    if points:
        cores = [p["proxy_cores"] for p in points]
        by_cores.plot(cores, [p["nginx"]["rps"] for p in points], "o-", label="nginx",
                      color=colours["nginx"])
        by_cores.plot(cores, [p["sigproxy"]["rps"] for p in points], "o-", label="sigproxy",
                      color=colours["sigproxy"])
        by_cores.plot(cores, [p["limit"]["rps"] for p in points], "s--", label="limit L",
                      color=colours["L"])
        for point in points:
            if point["short_of_cores"]:
                by_cores.annotate("too few cores", (point["proxy_cores"],
                                                    point["sigproxy"]["rps"]),
                                  textcoords="offset points", xytext=(0, -14), ha="center",
                                  fontsize=8)
        by_cores.set_xscale("log", base=2)
        by_cores.set_xticks(cores, [str(c) for c in cores])
        by_cores.legend(fontsize=8)
    else:
        by_cores.text(0.5, 0.5, "not measured", ha="center", va="center",
                      transform=by_cores.transAxes)
    by_cores.set_xlabel("proxy cores")
    by_cores.set_ylabel("requests a second")
    by_cores.set_title("per proxy core count, 1 KiB bodies that differ", fontsize=10)
    by_cores.grid(alpha=0.3)
    figure.suptitle(f"make bench, {time.strftime('%Y-%m-%d %H:%M', time.gmtime(report['finished']))}"
                    f" UTC, {len(report['cores']['usable'])} cores, {report['repetitions']} x "
                    f"{report['seconds']} s a point", fontsize=11)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True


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
    parser.add_argument("--bodies", default=",".join(name for name, _ in ROWS),
                        help="comma-separated subset of " + ",".join(name for name, _ in ROWS))
    parser.add_argument("--scaling-cores", default=",".join(map(str, SCALING_CORES)),
                        help="proxy core counts of the scaling points")
    parser.add_argument("--skip", default="",
                        help="comma-separated parts to skip: load,logsink,latency,memory,scaling")
    parser.add_argument("--chart-from", metavar="JSON",
                        help="only draw the chart again from a results file")
    parser.add_argument("--metrics", action="store_true",
                        help="run sigproxy with its metrics listener on, scraped once a second")
    arguments = parser.parse_args()
    chart_path = os.path.join(arguments.build_dir, "bench.png")
    if arguments.chart_from:
        with open(arguments.chart_from) as results:
            return 0 if draw_chart(json.load(results), chart_path) else 1
    repetitions = arguments.repetitions or (1 if arguments.quick else 3)
    seconds = arguments.seconds or (3 if arguments.quick else 10)
    warmup = arguments.warmup or (1 if arguments.quick else 3)
    skip = set(filter(None, arguments.skip.split(",")))
    rows = [b for b in arguments.bodies.split(",") if b]
    unknown = [b for b in rows if b not in SIZES]
    if unknown:
        fail(f"unknown bodies {','.join(unknown)}")
    rows = [name for name, _ in ROWS if name in rows]
    scaling_cores = [int(c) for c in arguments.scaling_cores.split(",") if c]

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
              "connections": arguments.connections, "load": {}, "memory": {}, "limits": {},
              "load_before": "%.1f %.1f %.1f" % os.getloadavg(), "started": time.time()}
    failure = None
    crypto = CryptoCosts(processes, crypto_binary, cores["proxy"][0],
                         0.2 if arguments.quick else 0.5)

    def start_upstream(point_cores):
        port = free_port()
        return start_nginx(processes, "upstream",
                           write_upstream_config(prefix, port, len(point_cores["upstream"])),
                           prefix, point_cores["upstream"], port)

    def start_peer(point_cores, upstream_port):
        port = free_port()
        return start_nginx(processes, "peer",
                           write_peer_config(prefix, port, upstream_port,
                                             len(point_cores["proxy"])),
                           prefix, point_cores["proxy"], port)

    def start_sigproxy(point_cores, upstream_port, to_pipe, verify):
        run = SigproxyRun(processes, binary, prefix, point_cores["proxy"], point_cores["load"],
                          upstream_port, to_pipe, arguments.metrics)
        verify_replies(run.proxy, True, verify)
        return run

    upstream = nginx = sigproxy = None

    def stop_all_three():
        nonlocal upstream, nginx, sigproxy
        for running in (sigproxy, nginx, upstream):
            if running:
                running.stop()
        upstream = nginx = sigproxy = None

    try:
        crypto.sample()
        upstream = start_upstream(cores)
        nginx = start_peer(cores, upstream.port)
        verify_replies(nginx, False, [name for name, _ in ROWS])
        if "load" not in skip:
            for body in rows:
                # 1 MiB bodies would fill the disk at this rate; they go to a draining pipe.
                to_pipe = body == "1m"
                if sigproxy is None or (sigproxy.sink.reader is not None) != to_pipe:
                    if sigproxy:
                        sigproxy.stop()
                    sigproxy = start_sigproxy(cores, upstream.port, to_pipe, [body])
                proxies = {"sigproxy": sigproxy.proxy, "nginx": nginx}
                report["load"][body] = measure_pair(processes, cores, proxies, upstream, body,
                                                    warmup, seconds, repetitions,
                                                    arguments.connections, body)
                if body == "64k" and "logsink" not in skip:
                    runs = report["load"][body]["sigproxy"]["runs"]
                    # A request's path, hash and body lines.
                    per_request = (len(f"path {PATHS[body]}\n") + 65 +
                                   len("c.Response().Body(): \n") + SIZES[body])
                    # The volume the proxy logged in its median point, as the file showed it.
                    logged = [r["logged_bytes"] for r in runs if r.get("logged_bytes")]
                    volume = int(statistics.median(logged) if logged else
                                 statistics.median(r["rps"] for r in runs) * seconds * per_request)
                    volume = max(256 << 20, min(volume, 12 << 30))
                    sigproxy.sink.cut()
                    rate = log_sink_speed(processes, os.path.join(here, "log_append.py"), prefix,
                                          cores["proxy"][0], volume, round(per_request),
                                          repetitions)
                    report["log_sink"] = {"bytes_per_second": rate,
                                          "bytes_per_request": per_request, "volume": volume,
                                          "rps": rate / per_request}
                    print(f"  log sink: {rate / 1e6:.0f} MB/s, {per_request:.0f} bytes a "
                          f"request", flush=True)
                crypto.sample()
        # Fresh processes for the idle and sequential measurements, with the log on disk.
        if "latency" not in skip or "memory" not in skip:
            if sigproxy:
                sigproxy.stop()
            sigproxy = start_sigproxy(cores, upstream.port, False, [])
        if "latency" not in skip:
            report["latency"] = sequential_latency(
                processes, cores,
                {"upstream": upstream.port, "nginx": nginx.port, "sigproxy": sigproxy.proxy.port},
                seconds, repetitions)
        if "memory" not in skip:
            script = os.path.join(here, "idle_clients.py")
            nginx.stop()
            nginx = start_nginx(processes, "peer", os.path.join(prefix, "peer.conf"), prefix,
                                cores["proxy"], nginx.port)
            report["memory"]["nginx"] = idle_memory(processes, cores, nginx,
                                                    arguments.idle_connections, script)
            sigproxy.stop()
            sigproxy = start_sigproxy(cores, upstream.port, False, [])
            report["memory"]["sigproxy"] = idle_memory(processes, cores, sigproxy.proxy,
                                                       arguments.idle_connections, script)
        # The per-request costs the scaling points size their core splits by: the main 1 KiB
        # point's when it ran, else rough figures of this kind of machine.
        main_1k = report["load"].get("1k")
        costs = {"proxy_us": 70.0, "upstream_us": 15.0, "load_us": 10.0}
        if main_1k:
            costs = {"proxy_us": main_1k["sigproxy"]["cpu_us_per_request"],
                     "upstream_us": max(r["upstream_us_per_request"] for r in main_1k.values()),
                     "load_us": max(r["load_us_per_request"] for r in main_1k.values())}
        stop_all_three()
        if "scaling" not in skip:
            report["scaling"] = []
            for proxy_count in scaling_cores:
                point_cores = plan_scaling_point(proxy_count, costs)
                if point_cores is None:
                    report["scaling"].append(
                        {"proxy_cores": proxy_count,
                         "skipped": f"{proxy_count} proxy cores leave fewer than 2 of the "
                                    f"{len(cores['usable'])} usable for upstream and wrk"})
                    continue
                upstream = start_upstream(point_cores)
                nginx = start_peer(point_cores, upstream.port)
                sigproxy = start_sigproxy(point_cores, upstream.port, False, ["1k"])
                label = (f"1k/{proxy_count}c u{len(point_cores['upstream'])} "
                         f"w{len(point_cores['load'])}")
                rows_measured = measure_pair(processes, point_cores,
                                             {"sigproxy": sigproxy.proxy, "nginx": nginx},
                                             upstream, "1k", warmup, seconds, repetitions,
                                             arguments.connections, label)
                report["scaling"].append(
                    {"proxy_cores": proxy_count, "cores": point_cores,
                     "short_of_cores": point_cores["short_of_cores"],
                     "needed_helper_cores": point_cores["needed_helper_cores"], **rows_measured})
                stop_all_three()
            crypto.sample()
    except ProxyFailure as problem:
        failure = str(problem)
        if sigproxy:
            tail = sigproxy.stderr_tail()
            if tail:
                failure += "\nsigproxy standard error (end):\n" + tail
    finally:
        stop_all_three()
    try:
        crypto.sample()
    finally:
        processes.stop_all()
    report["crypto"] = crypto.fastest()
    report["crypto_slowest"] = crypto.slowest()
    report["crypto_median"] = crypto.median()
    report["crypto_samples"] = crypto.samples

    for body, _ in BODIES:
        nginx_row = report["load"].get(body, {}).get("nginx")
        if nginx_row:
            report["limits"][body] = relay_limit(report, body, nginx_row, len(cores["proxy"]))
    for point in report.get("scaling", []):
        if "skipped" not in point:
            point["limit"] = relay_limit(report, "1k", point["nginx"], point["proxy_cores"])
    report["load_after"] = "%.1f %.1f %.1f" % os.getloadavg()
    report["finished"] = time.time()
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
    if draw_chart(report, chart_path):
        print(f"chart: {chart_path}")
    for name in os.listdir(prefix):
        path = os.path.join(prefix, name)
        if os.path.isfile(path) and name.endswith(".log") and os.path.getsize(path) > (64 << 20):
            os.remove(path)
    return 1 if failure else 0


if __name__ == "__main__":
    sys.exit(main())
