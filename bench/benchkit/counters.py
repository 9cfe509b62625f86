"""Counts a busy host cannot blur: system calls and heap allocations a request under load.

System calls are counted by the kernel's `raw_syscalls:sys_enter` tracepoint (`perf stat` on the
proxy's processes, all their threads) over one wrk point; allocations by the counter
bench/alloc_counter.cpp, preloaded into the proxy, read before and after the same point. Both
are divided by the requests wrk completed in the point."""

import glob
import os
import signal
import subprocess
import time

from .alloc_callers import callers
from .common import LUA_PEER, PATHS
from .load import run_wrk
from .peers import verify_replies

# What bench/alloc_counter.cpp reports on.
ALLOC_REPORT_SIGNAL = signal.SIGRTMIN + 4
ALLOC_KINDS = ("malloc", "calloc", "realloc", "aligned")


class AllocationCounter:
    """The preload's settings for a process and its reports, in a directory of its own."""

    def __init__(self, library, directory, sample_period=None):
        self.library = library
        self.directory = directory
        self.sample_period = sample_period
        os.makedirs(directory, exist_ok=True)
        for stale in glob.glob(os.path.join(directory, "*.*")):
            os.remove(stale)

    def environment(self):
        environment = {"LD_PRELOAD": self.library, "ALLOC_COUNTER_DIR": self.directory}
        if self.sample_period:
            environment["ALLOC_COUNTER_SAMPLE"] = str(self.sample_period)
        return environment

    def totals(self, pids):
        """The allocations of these processes so far, by kind, summed."""
        wanted = {}
        for pid in pids:
            path = os.path.join(self.directory, f"allocs.{pid}")
            try:
                os.remove(path)
            except OSError:
                pass
            try:
                os.kill(pid, ALLOC_REPORT_SIGNAL)
                wanted[pid] = path
            except ProcessLookupError:
                pass
        totals = dict.fromkeys(ALLOC_KINDS, 0)
        deadline = time.monotonic() + 5
        for pid, path in wanted.items():
            while True:
                try:
                    with open(path) as report:
                        fields = report.read().split()
                    if len(fields) == 2 * len(ALLOC_KINDS):
                        break
                except OSError:
                    pass
                if time.monotonic() > deadline:
                    raise RuntimeError(f"the allocation counter in process {pid} did not report "
                                       f"to {path}")
                time.sleep(0.02)
            for name, value in zip(fields[::2], fields[1::2]):
                totals[name] += int(value)
        return totals


class PerfCount:
    """`perf stat -e EVENTS` attached to processes until stopped; `stop` gives each event's count
    (events perf could not count are left out)."""

    def __init__(self, processes, pids, output, cores, events=("raw_syscalls:sys_enter",)):
        self.processes, self.output = processes, output
        self.perf = processes.start(
            "perf", ["perf", "stat", "-e", ",".join(events), "-x", ",", "-o", output,
                     "-p", ",".join(str(p) for p in pids)],
            cores, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # perf attaches to every thread before it counts; give it that moment.
        time.sleep(0.5)
        if self.perf.poll() is not None:
            raise RuntimeError("perf stat failed: " + self.perf.stderr.read().decode().strip())
        self.lines = []

    def stop(self):
        self.perf.send_signal(signal.SIGINT)
        try:
            self.perf.wait(timeout=10)
        finally:
            self.processes.stop(self.perf)
        counts = {}
        with open(self.output) as lines:
            for line in lines:
                fields = line.strip().split(",")
                if len(fields) > 2:
                    self.lines.append(line.strip())
                    if fields[0].isdigit():
                        counts[fields[2]] = int(fields[0])
        return counts


class SyscallCount(PerfCount):
    """All system calls of the processes, counted until stopped."""

    def stop(self):
        counts = super().stop()
        if "raw_syscalls:sys_enter" in counts:
            return counts["raw_syscalls:sys_enter"]
        for line in self.lines:
            if ",raw_syscalls:sys_enter" in line:
                raise RuntimeError(f"perf could not count system calls: {line}")
        raise RuntimeError(f"perf wrote no system call count to {self.output}")


def perf_missing():
    """Why system calls cannot be counted here, or None."""
    try:
        probe = subprocess.run(["perf", "stat", "-e", "raw_syscalls:sys_enter", "-x", ",", "true"],
                               capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as problem:
        return f"perf does not run: {problem}"
    if probe.returncode != 0 or "raw_syscalls:sys_enter" not in probe.stderr:
        return "perf cannot use the raw_syscalls:sys_enter tracepoint: " + probe.stderr.strip()
    return None


def count_point(processes, cores, proxy, counter, path, warmup, seconds, connections, prefix,
                count_syscalls):
    """One warm-up and one measured wrk point on `proxy`, with its system calls and allocations
    a request."""
    if proxy.between_points:
        proxy.between_points()
    threads = min(len(cores["load"]), connections)
    run_wrk(processes, cores["load"], proxy.port, path, warmup, connections, threads)
    proxy.check_alive()
    pids = proxy.pids()
    before = counter.totals(pids)
    syscalls = None
    if count_syscalls:
        syscalls = SyscallCount(processes, pids, os.path.join(prefix, f"perf-{proxy.port}.txt"),
                                cores["upstream"][:1])
    result = run_wrk(processes, cores["load"], proxy.port, path, seconds, connections, threads)
    if syscalls:
        calls = syscalls.stop()
    after = counter.totals(pids)
    proxy.check_alive()
    requests = max(1, result["requests"])
    point = {"requests": result["requests"], "rps": result["rps"], "errors": result["errors"],
             "allocations": {k: after[k] - before[k] for k in ALLOC_KINDS}}
    point["allocations_per_request"] = sum(point["allocations"].values()) / requests
    if syscalls:
        point["syscalls"] = calls
        point["syscalls_per_request"] = calls / requests
    return point


# Every this many allocations of a thread, the caller sampling records a stack: often enough for
# a few thousand samples a point, seldom enough that the unwinding costs the proxy little.
CALLER_SAMPLE_PERIOD = 61


def count_requests(bench, cores, library, skip):
    """System calls and allocations a request at 1 KiB under load, on the main core split, for
    sigproxy, nginx and the nginx+Lua peer, each started afresh with the counter preloaded; then
    sigproxy's allocations by caller, from a run of its own with stacks sampled."""
    arguments = bench.arguments
    path = PATHS["1k"]
    missing = perf_missing()
    result = {"path": path, "seconds": arguments.seconds, "proxies": {}}
    if missing:
        result["syscalls_missing"] = missing

    def measure(name, proxy, counter):
        try:
            point = count_point(bench.processes, cores, proxy, counter, path, arguments.warmup,
                                arguments.seconds, arguments.connections, bench.prefix,
                                missing is None)
        except RuntimeError as problem:
            point = {"failed": str(problem)}
        result["proxies"][name] = point
        shown = ", ".join(f"{key.replace('_per_request', '')} {point[key]:.2f}"
                          for key in ("syscalls_per_request", "allocations_per_request")
                          if key in point)
        print(f"  counters     {name:<9} {shown or point.get('failed')} a request", flush=True)

    def counter_for(name, sample_period=None):
        return AllocationCounter(library, os.path.join(bench.prefix, f"allocs-{name}"),
                                 sample_period)

    counter = counter_for("nginx")
    measure("nginx", bench.restart_peer(cores, counter.environment()), counter)
    if "luapeer" not in skip:
        counter = counter_for("lua-peer")
        peer = bench.start_lua_peer(cores, counter.environment())
        verify_replies(peer.proxy, bench.signature_check, ["1k"])
        measure(LUA_PEER, peer.proxy, counter)
        bench.stop_lua_peer()
    counter = counter_for("sigproxy")
    bench.start_sigproxy(cores, False, ["1k"], counter.environment())
    measure("sigproxy", bench.sigproxy.proxy, counter)

    if "callers" not in skip:
        counter = counter_for("sigproxy-callers", CALLER_SAMPLE_PERIOD)
        bench.start_sigproxy(cores, False, ["1k"], counter.environment())
        proxy = bench.sigproxy.proxy
        run_wrk(bench.processes, cores["load"], proxy.port, path,
                arguments.warmup + arguments.seconds, arguments.connections,
                min(len(cores["load"]), arguments.connections))
        counter.totals([proxy.process.pid])
        found, samples = callers(counter.directory, proxy.process.pid, bench.binary)
        result["sigproxy_callers"] = {"sample_period": CALLER_SAMPLE_PERIOD, "samples": samples,
                                      "callers": found}
    bench.sigproxy.stop()
    bench.sigproxy = bench.sigproxy_settings = None
    return result
