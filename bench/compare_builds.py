#!/usr/bin/env python3
"""Two or more sigproxy builds side by side at 1 KiB, in one run on the bench's core split.

For a choice between builds of the same source (Asio's epoll reactor against its io_uring
backend, say), where a full `make bench` would spend most of its time on rows the choice does
not touch. The builds run on the same P cores in front of the same nginx upstream, with nginx as
a plain reverse proxy and, unless --no-lua, the signing nginx+Lua peer beside them for reference;
every signer's replies are checked by sigproxy-key verify before and after. It measures:

- throughput and CPU µs a request at 1k and 1k-fixed, the proxies alternating point by point,
  medians of the repetitions;
- system calls a request under load (perf's raw_syscalls:sys_enter over one wrk point), split by
  the calls a relay makes, and heap allocations a request (bench/alloc_counter.cpp preloaded),
  on fresh processes, the builds alternating for --count-rounds rounds;
- with --profile, where the CPU of a request goes: `perf record` over one wrk point at 1k on each
  build and on nginx, split into kernel and user space by library and by the system call the
  kernel's time went to (bench/cpu_split.py).

    python3 bench/compare_builds.py --build-dir build-bench \\
        --build epoll=build-bench/sigproxy --build io_uring=build-bench-uring/sigproxy

where build-bench-uring is the same source on Asio's io_uring backend (liburing-dev installed):

    cmake -S . -B build-bench-uring -G Ninja -DCMAKE_BUILD_TYPE=Release -DSIGPROXY_TESTS=OFF \\
        "-DCMAKE_CXX_FLAGS=-DASIO_HAS_IO_URING -DASIO_DISABLE_EPOLL" \\
        -DCMAKE_CXX_STANDARD_LIBRARIES=-luring
    cmake --build build-bench-uring --target sigproxy

The first --build-dir must hold sigproxy-key, crypto_bench and the allocation counter (make
bench-build). Results go to <build-dir>/compare-results.json. Every process it starts is stopped
by its pid when it ends.
"""

import argparse
import atexit
import json
import os
import shutil
import signal
import subprocess
import sys
import time

from benchkit.common import LUA_PEER, PATHS, fail
from benchkit.counters import AllocationCounter, PerfCount, count_point, perf_missing
from benchkit.cores import core_lists, plan_cores, split_cores
from benchkit.crypto import CryptoCosts
from benchkit.load import measure_pair, run_wrk
from benchkit.lua_peer import LuaPeerRun, lua_module_missing
from benchkit.peers import (SignatureCheck, free_port, start_nginx, verify_replies,
                            write_peer_config, write_upstream_config)
from benchkit.processes import Processes
from benchkit.sigproxy_run import SigproxyRun
from cpu_split import format_split, split

HERE = os.path.dirname(os.path.abspath(__file__))

# The calls a relay's requests make, counted one by one beside the total.
SYSCALLS = ("recvfrom", "recvmsg", "read", "readv", "sendto", "sendmsg", "write", "writev",
            "epoll_wait", "epoll_pwait", "epoll_ctl", "io_uring_enter", "ioctl", "futex", "close",
            "connect", "accept4", "fcntl", "setsockopt", "getsockopt")


def syscalls_by_kind(processes, pids, output, cores):
    """`perf stat` on the total and on each call of SYSCALLS, attached until `stop`, which gives
    the counts by call name ("sys_enter" for the total)."""
    events = ["raw_syscalls:sys_enter"] + [f"syscalls:sys_enter_{name}" for name in SYSCALLS]
    return PerfCount(processes, pids, output, cores, events)


def syscall_split(processes, cores, proxy, prefix, warmup, seconds, connections):
    """One warm-up and one counted wrk point at 1k: system calls a request, by kind."""
    threads = min(len(cores["load"]), connections)
    run_wrk(processes, cores["load"], proxy.port, PATHS["1k"], warmup, connections, threads)
    counting = syscalls_by_kind(processes, proxy.pids(),
                                os.path.join(prefix, f"syscalls-{proxy.port}.txt"),
                                cores["upstream"][:1])
    result = run_wrk(processes, cores["load"], proxy.port, PATHS["1k"], seconds, connections,
                     threads)
    counts = {event.split(":")[1].replace("sys_enter_", ""): count
              for event, count in counting.stop().items()}
    requests = max(1, result["requests"])
    split = {name: count / requests for name, count in counts.items() if count}
    split["total"] = split.pop("sys_enter", 0.0)
    split["other"] = split["total"] - sum(v for k, v in split.items() if k != "total")
    return {"requests": result["requests"], "rps": result["rps"], "per_request": split}


def profile_point(processes, cores, proxy, output, warmup, seconds, connections):
    """`perf record` with call stacks on the proxy's processes over one wrk point at 1k."""
    threads = min(len(cores["load"]), connections)
    run_wrk(processes, cores["load"], proxy.port, PATHS["1k"], warmup, connections, threads)
    perf = processes.start(
        "perf record", ["perf", "record", "-q", "-F", "997", "-g", "-o", output, "-p",
                        ",".join(str(p) for p in proxy.pids())],
        cores["upstream"][:1], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE)
    time.sleep(0.5)
    result = run_wrk(processes, cores["load"], proxy.port, PATHS["1k"], seconds, connections,
                     threads)
    perf.send_signal(signal.SIGINT)
    try:
        perf.wait(timeout=60)
    finally:
        processes.stop(perf)
    return {"requests": result["requests"], "rps": result["rps"], "data": output}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build-bench",
                        help="release build with sigproxy-key, crypto_bench, the counter")
    parser.add_argument("--build", action="append", required=True, metavar="NAME=BINARY",
                        help="a sigproxy build to compare (give two or more)")
    parser.add_argument("--bodies", default="1k,1k-fixed")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--count-rounds", type=int, default=2)
    parser.add_argument("--no-lua", action="store_true", help="leave the nginx+Lua peer out")
    parser.add_argument("--proxy-cores", type=int,
                        help="cores the proxies run on (the bench's split by default)")
    parser.add_argument("--profile", action="store_true",
                        help="also record a CPU profile of each build and of nginx at 1k")
    arguments = parser.parse_args()

    builds = {}
    for text in arguments.build:
        name, _, binary = text.partition("=")
        if not name or not os.access(binary, os.X_OK):
            fail(f"--build {text!r}: wanted NAME=BINARY with an executable binary")
        builds[name] = os.path.abspath(binary)
    bodies = [b for b in arguments.bodies.split(",") if b]
    keytool = os.path.join(arguments.build_dir, "sigproxy-key")
    crypto_binary = os.path.join(arguments.build_dir, "bench", "crypto_bench")
    library = os.path.abspath(os.path.join(arguments.build_dir, "bench", "liballoc_counter.so"))
    for needed in (keytool, crypto_binary, library):
        if not os.path.exists(needed):
            fail(f"{needed} is missing (make bench-build)")
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    lua = not arguments.no_lua and not lua_module_missing()
    missing = perf_missing()
    if missing:
        fail(missing)

    cores = plan_cores()
    if arguments.proxy_cores:
        usable, performance = core_lists()
        rest = len(usable) - arguments.proxy_cores
        if rest < 2:
            fail(f"--proxy-cores {arguments.proxy_cores} leaves fewer than 2 of {len(usable)} "
                 f"cores for the upstream and wrk")
        cores = split_cores(arguments.proxy_cores, max(1, min(arguments.proxy_cores, rest // 2)),
                            usable, performance)
    processes = Processes()
    atexit.register(processes.stop_all)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda number, _: sys.exit(128 + number))
    prefix = os.path.join(os.path.abspath(arguments.build_dir), "compare-run")
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(prefix, mode=0o755)
    check = SignatureCheck(keytool)
    report = {"cores": cores, "builds": builds, "repetitions": arguments.repetitions,
              "seconds": arguments.seconds, "load_before": "%.1f %.1f %.1f" % os.getloadavg(),
              "load": {}, "counts": {name: [] for name in builds}, "syscalls": {},
              "profiles": {}}
    crypto = CryptoCosts(processes, crypto_binary, cores["proxy"][0], 0.5)
    crypto.sample()

    def start_build(name, environment=None):
        directory = os.path.join(prefix, name)
        os.makedirs(directory, exist_ok=True)
        run = SigproxyRun(processes, builds[name], directory, cores["proxy"], cores["load"],
                          upstream.port, False, False, environment)
        verify_replies(run.proxy, check, ["1k", "1k-fixed"])
        return run

    port = free_port()
    upstream = start_nginx(processes, "upstream",
                           write_upstream_config(prefix, port, len(cores["upstream"])), prefix,
                           cores["upstream"], port)
    port = free_port()
    nginx = start_nginx(processes, "peer",
                        write_peer_config(prefix, port, upstream.port, len(cores["proxy"])),
                        prefix, cores["proxy"], port)

    # Throughput: every proxy running, alternating point by point.
    runs = {name: start_build(name) for name in builds}
    proxies = {name: run.proxy for name, run in runs.items()}
    proxies["nginx"] = nginx
    peer = None
    if lua:
        peer = LuaPeerRun(processes, prefix, cores["proxy"], upstream.port)
        verify_replies(peer.proxy, check, ["1k"])
        proxies[LUA_PEER] = peer.proxy
    for body in bodies:
        report["load"][body] = measure_pair(processes, cores, proxies, upstream, body,
                                            arguments.warmup, arguments.seconds,
                                            arguments.repetitions, arguments.connections, body)
        for name, run in runs.items():
            verify_replies(run.proxy, check, [body])
        crypto.sample()
    for run in runs.values():
        run.stop()
    if peer:
        peer.stop()

    # Counts on fresh processes, the builds alternating.
    for round_number in range(arguments.count_rounds):
        for name in builds:
            counter = AllocationCounter(library, os.path.join(prefix, f"allocs-{name}"))
            run = start_build(name, counter.environment())
            point = count_point(processes, cores, run.proxy, counter, PATHS["1k"],
                                arguments.warmup, arguments.seconds, arguments.connections,
                                prefix, True)
            run.stop()
            report["counts"][name].append(point)
            print(f"  counts {round_number + 1} {name:<10} system calls "
                  f"{point['syscalls_per_request']:.2f}, allocations "
                  f"{point['allocations_per_request']:.2f} a request ({point['rps']:.0f} req/s)",
                  flush=True)
    for name in builds:
        run = start_build(name)
        report["syscalls"][name] = syscall_split(processes, cores, run.proxy, prefix,
                                                 arguments.warmup, arguments.seconds,
                                                 arguments.connections)
        run.stop()
        print(f"  system calls by kind, {name}: " + ", ".join(
            f"{k} {v:.2f}" for k, v in sorted(report["syscalls"][name]["per_request"].items(),
                                              key=lambda kv: -kv[1])), flush=True)
    report["syscalls"]["nginx"] = syscall_split(processes, cores, nginx, prefix, arguments.warmup,
                                                arguments.seconds, arguments.connections)

    if arguments.profile:
        for name in builds:
            run = start_build(name)
            report["profiles"][name] = profile_point(
                processes, cores, run.proxy, os.path.join(prefix, f"perf-{name}.data"),
                arguments.warmup, arguments.seconds, arguments.connections)
            run.stop()
        report["profiles"]["nginx"] = profile_point(
            processes, cores, nginx, os.path.join(prefix, "perf-nginx.data"), arguments.warmup,
            arguments.seconds, arguments.connections)
    crypto.sample()
    processes.stop_all()
    for name, profile in report["profiles"].items():
        profile["split"] = split(profile["data"], profile["requests"])
    report["crypto_median"] = crypto.median()
    report["crypto_libraries"] = crypto.libraries
    report["load_after"] = "%.1f %.1f %.1f" % os.getloadavg()
    with open(os.path.join(arguments.build_dir, "compare-results.json"), "w") as out:
        json.dump(report, out, indent=1)
    print()
    print(summary(report))
    return 0


def summary(report):
    crypto = report["crypto_median"]
    lines = [f"load average {report['load_before']} -> {report['load_after']}; one-core medians: "
             f"signature {crypto.get('BM_SignHash', 0):.1f} us, hash of 1 KiB "
             f"{crypto.get('BM_SignedMessageHash/1024', 0):.1f} us (hash: "
             f"{report['crypto_libraries'].get('hash', 'unknown')}, signature: "
             f"{report['crypto_libraries'].get('signature', 'unknown')})"]
    lines.append(f"{'body':<9} {'proxy':<10} {'req/s':>8} {'CPU us/req':>10} {'core use':>8}"
                 f"   runs (req/s, us/req)")
    for body, rows in report["load"].items():
        for name, row in rows.items():
            runs = ", ".join(f"{r['rps']:.0f}/{r['cpu_us_per_request']:.1f}" for r in row["runs"])
            lines.append(f"{body:<9} {name:<10} {row['rps']:>8.0f} {row['cpu_us_per_request']:>10.1f}"
                         f" {row['core_use']:>8.0%}   {runs}")
    lines.append("counts at 1k under load, each round on fresh processes:")
    for name, points in report["counts"].items():
        lines.append(f"  {name:<10} system calls " +
                     " / ".join(f"{p['syscalls_per_request']:.2f}" for p in points) +
                     ", allocations " +
                     " / ".join(f"{p['allocations_per_request']:.2f}" for p in points) +
                     " a request")
    for name, split in report["syscalls"].items():
        lines.append(f"  {name:<10} by kind: " + ", ".join(
            f"{k} {v:.2f}" for k, v in sorted(split["per_request"].items(),
                                              key=lambda kv: -kv[1])))
    for name, profile in report["profiles"].items():
        lines.append(f"where the CPU of a request goes, {name} (us, {profile['rps']:.0f} req/s "
                     f"while recorded):")
        lines.append(format_split(profile["split"]))
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
