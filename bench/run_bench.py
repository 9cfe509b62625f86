#!/usr/bin/env python3
"""Side-by-side benchmark of sigproxy, nginx as a plain reverse proxy and a signing nginx+Lua peer,
on loopback.

An nginx upstream on cores of its own answers 1 KiB, 64 KiB and 1 MiB bodies that differ on every
request (its request id, then padding), so that no reply's signature can be reused, and one fixed
1 KiB body, which a proxy may serve from its signature cache. The proxies run in turn on the same
P cores in front of it; wrk drives them from the remaining cores. The run measures throughput,
proxy CPU per request and latency per body, the limit L(b) = P x 1e6 / (N(b) + C(b)) that a relay
as lean as nginx's plus the one-core hash and signature would reach, the log sink's own speed for
64 KiB bodies, system calls and heap allocations a request at 1 KiB, throughput on 1, 2, 4 and 8
proxy cores, the memory of an idle keep-alive connection and the latency one sequential client
sees added. The signers' replies are checked by sigproxy-key verify before and after each row.
It prints one table and the product's target lines, each met or missed, writes them to
build-bench/bench-results.{txt,json} and draws build-bench/bench.png. The parts live in
bench/benchkit/, one module for each thing measured.

Every process it starts is stopped by its pid when it ends, however it ends.
"""

import argparse
import atexit
import json
import os
import shutil
import signal
import sys
import time

from benchkit.chart import draw_chart
from benchkit.common import (BODIES, CONTEXT_BODY, CONTEXT_ENVIRONMENT, LOG_BODY, LUA_PEER,
                             LUA_PEER_ROWS, PATHS, ROWS, SCALING_CORES, SIZES, fail)
from benchkit.counters import count_requests
from benchkit.cores import plan_cores
from benchkit.crypto import CryptoCosts
from benchkit.latency import sequential_latency
from benchkit.load import measure_pair
from benchkit.log_sink import log_sink_after_64k, writer_cost
from benchkit.memory import idle_memory
from benchkit.lua_peer import LuaPeerRun, lua_module_missing
from benchkit.peers import (ProxyFailure, SignatureCheck, free_port, start_nginx, verify_replies,
                            write_peer_config, write_upstream_config)
from benchkit.processes import Processes
from benchkit.scaling import scaling_points, sizing_costs
from benchkit.sigproxy_run import SigproxyRun
from benchkit.table import format_table
from benchkit.targets import evaluate_targets, relay_limit
from benchkit.transparency_row import figures_between, log_counts, log_environment

HERE = os.path.dirname(os.path.abspath(__file__))


class Bench:
    """The processes of one run: the upstream, nginx as a plain relay and sigproxy, started on a
    core split and stopped again."""

    def __init__(self, processes, arguments, prefix, binary, signature_check):
        self.processes, self.arguments, self.prefix, self.binary = (processes, arguments, prefix,
                                                                   binary)
        self.signature_check = signature_check
        self.upstream = self.nginx = self.sigproxy = self.lua_peer = None
        self.sigproxy_settings = None

    def start_upstream(self, cores):
        port = free_port()
        self.upstream = start_nginx(self.processes, "upstream",
                                    write_upstream_config(self.prefix, port,
                                                          len(cores["upstream"])),
                                    self.prefix, cores["upstream"], port)
        return self.upstream

    def start_peer(self, cores):
        port = free_port()
        self.nginx = start_nginx(self.processes, "peer",
                                 write_peer_config(self.prefix, port, self.upstream.port,
                                                   len(cores["proxy"])),
                                 self.prefix, cores["proxy"], port)
        return self.nginx

    def restart_peer(self, cores, extra_environment=None):
        port = self.nginx.port
        self.nginx.stop()
        self.nginx = start_nginx(self.processes, "peer", os.path.join(self.prefix, "peer.conf"),
                                 self.prefix, cores["proxy"], port, extra_environment)
        return self.nginx

    def start_lua_peer(self, cores, extra_environment=None):
        self.stop_lua_peer()
        self.lua_peer = LuaPeerRun(self.processes, self.prefix, cores["proxy"], self.upstream.port,
                                   extra_environment)
        return self.lua_peer

    def stop_lua_peer(self):
        if self.lua_peer:
            self.lua_peer.stop()
        self.lua_peer = None

    def start_sigproxy(self, cores, to_pipe, verify, extra_environment=None):
        """sigproxy with its log on disk or in a pipe, and the settings `extra_environment`; its
        replies of the rows `verify` checked. Returns the rows whose replies carried a context
        signature."""
        if self.sigproxy:
            self.sigproxy.stop()
            self.sigproxy = None
        self.sigproxy = SigproxyRun(self.processes, self.binary, self.prefix, cores["proxy"],
                                    cores["load"], self.upstream.port, to_pipe,
                                    self.arguments.metrics, extra_environment)
        self.sigproxy_settings = (to_pipe, tuple(sorted((extra_environment or {}).items())))
        return verify_replies(self.sigproxy.proxy, self.signature_check, verify)

    def start_point(self, cores):
        """A fresh upstream, nginx and sigproxy for one scaling point."""
        self.start_upstream(cores)
        self.start_peer(cores)
        self.start_sigproxy(cores, False, ["1k"])
        return {"sigproxy": self.sigproxy.proxy, "nginx": self.nginx}, self.upstream

    def measure(self, cores, proxies, upstream, body, label):
        arguments = self.arguments
        return measure_pair(self.processes, cores, proxies, upstream, body, arguments.warmup,
                            arguments.seconds, arguments.repetitions, arguments.connections,
                            label)

    def stop_point(self):
        for running in (self.sigproxy, self.lua_peer, self.nginx, self.upstream):
            if running:
                running.stop()
        self.upstream = self.nginx = self.sigproxy = self.lua_peer = None


def peer_problem(proxy, signature_check, body):
    """What is wrong with the peer's replies of one row, or None: a peer that relays or signs
    wrongly gets no figures, only its failure."""
    try:
        verify_replies(proxy, signature_check, [body])
    except ProxyFailure as problem:
        return str(problem)
    return None


def log_writer_costs(processes, prefix, core, rows, quick):
    """W(b) of every body size measured, on one of the proxy's cores with the proxies idle; the
    rows of the same size as another share its figure."""
    costs = {}
    for body in rows:
        size = SIZES[body]
        same = next((costs[b] for b in costs if SIZES[b] == size), None)
        if same is None:
            volume = (64 << 20 if quick else 256 << 20) if size < (64 << 10) else \
                (256 << 20 if quick else 1 << 30)
            same = writer_cost(processes, os.path.join(HERE, "log_append.py"), prefix, core,
                               PATHS[body], size, volume, 3)
            print(f"  log writer W({body}): {same['us_per_request']:.1f} us a request "
                  f"({same['bytes_per_request']} bytes a request in writes of "
                  f"{same['bytes_per_write']})", flush=True)
        costs[body] = same
    return costs


def main():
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
                        help="comma-separated parts to skip: load,luapeer,logsink,counters,callers,"
                             "latency,memory,scaling")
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
    keytool = os.path.join(arguments.build_dir, "sigproxy-key")
    counter_library = os.path.abspath(os.path.join(arguments.build_dir, "bench",
                                                   "liballoc_counter.so"))
    for needed in (binary, crypto_binary, keytool):
        if not os.access(needed, os.X_OK):
            fail(f"{needed} is missing: build with -DSIGPROXY_BENCH=ON first (make bench)")
    for tool in ("nginx", "wrk", "taskset"):
        if not any(os.access(os.path.join(d, tool), os.X_OK)
                   for d in os.environ.get("PATH", "").split(":") + ["/usr/sbin", "/sbin"]):
            fail(f"{tool} is not installed (scripts/install-deps.sh --bench)")
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    if "luapeer" not in skip and lua_module_missing():
        fail(lua_module_missing())
    if "counters" not in skip and not os.path.exists(counter_library):
        fail(f"{counter_library} is missing: build with -DSIGPROXY_BENCH=ON first (make bench)")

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
              "peer_failures": {},
              "load_before": "%.1f %.1f %.1f" % os.getloadavg(), "started": time.time()}
    failure = None
    crypto = CryptoCosts(processes, crypto_binary, cores["proxy"][0],
                         0.2 if arguments.quick else 0.5)
    arguments.repetitions, arguments.seconds, arguments.warmup = repetitions, seconds, warmup
    signature_check = SignatureCheck(keytool)
    bench = Bench(processes, arguments, prefix, binary, signature_check)

    try:
        crypto.sample()
        upstream = bench.start_upstream(cores)
        nginx = bench.start_peer(cores)
        verify_replies(nginx, None, [name for name, _ in ROWS])
        if "load" not in skip:
            lua_rows = [] if "luapeer" in skip else [b for b in rows if b in LUA_PEER_ROWS]
            if lua_rows:
                bench.start_lua_peer(cores)
            for body in rows:
                # 1 MiB bodies would fill the disk at this rate; they go to a draining pipe.
                to_pipe = body == "1m"
                environment = CONTEXT_ENVIRONMENT if body == CONTEXT_BODY[0] else {}
                log_metrics_port = None
                if body == LOG_BODY[0]:
                    environment, log_metrics_port = log_environment(prefix)
                if bench.sigproxy_settings != (to_pipe, tuple(sorted(environment.items()))):
                    bench.start_sigproxy(cores, to_pipe, [], environment)
                log_before = log_counts(log_metrics_port) if log_metrics_port else None
                sigproxy = bench.sigproxy
                context_signed = verify_replies(sigproxy.proxy, signature_check, [body])
                if body == CONTEXT_BODY[0]:
                    report["context_signature"] = {"seen": body in context_signed}
                proxies = {"sigproxy": sigproxy.proxy, "nginx": nginx}
                if body in lua_rows:
                    problem = peer_problem(bench.lua_peer.proxy, signature_check, body)
                    if problem:
                        report["peer_failures"][body] = problem
                        print(f"  {body:<12} {LUA_PEER} FAILED: {problem}", flush=True)
                    else:
                        proxies[LUA_PEER] = bench.lua_peer.proxy
                report["load"][body] = bench.measure(cores, proxies, upstream, body, body)
                if log_metrics_port:
                    report["transparency_log"] = figures_between(log_before,
                                                                 log_counts(log_metrics_port))
                # The replies under load were not checked one by one: check a sample after them.
                verify_replies(sigproxy.proxy, signature_check, [body])
                if LUA_PEER in proxies:
                    problem = peer_problem(bench.lua_peer.proxy, signature_check, body)
                    if problem:
                        report["peer_failures"][body] = "after the load: " + problem
                        del report["load"][body][LUA_PEER]
                        print(f"  {body:<12} {LUA_PEER} FAILED: {problem}", flush=True)
                if body == "64k" and "logsink" not in skip:
                    report["log_sink"] = log_sink_after_64k(
                        processes, os.path.join(HERE, "log_append.py"), prefix, cores["proxy"][0],
                        sigproxy.sink, report["load"][body], PATHS[body], SIZES[body], seconds,
                        repetitions)
                crypto.sample()
            bench.stop_lua_peer()
        if "logsink" not in skip:
            report["log_writer"] = log_writer_costs(processes, prefix, cores["proxy"][0], rows,
                                                    arguments.quick)
        if "counters" not in skip:
            report["counters"] = count_requests(bench, cores, counter_library, skip)
            nginx = bench.restart_peer(cores)
        # Fresh processes for the idle and sequential measurements, with the log on disk.
        if "latency" not in skip or "memory" not in skip:
            bench.start_sigproxy(cores, False, [])
        if "latency" not in skip:
            report["latency"] = sequential_latency(
                processes, cores,
                {"upstream": upstream.port, "nginx": nginx.port,
                 "sigproxy": bench.sigproxy.proxy.port},
                seconds, repetitions)
        if "memory" not in skip:
            script = os.path.join(HERE, "idle_clients.py")
            nginx = bench.restart_peer(cores)
            report["memory"]["nginx"] = idle_memory(processes, cores, nginx,
                                                    arguments.idle_connections, script)
            bench.start_sigproxy(cores, False, [])
            report["memory"]["sigproxy"] = idle_memory(processes, cores, bench.sigproxy.proxy,
                                                       arguments.idle_connections, script)
        costs = sizing_costs(report)
        bench.stop_point()
        if "scaling" not in skip:
            report["scaling"] = scaling_points(bench, scaling_cores, costs)
            crypto.sample()
    except ProxyFailure as problem:
        failure = str(problem)
        if bench.sigproxy:
            tail = bench.sigproxy.stderr_tail()
            if tail:
                failure += "\nsigproxy standard error (end):\n" + tail
    finally:
        bench.stop_point()
    try:
        crypto.sample()
    finally:
        processes.stop_all()
    report["crypto"] = crypto.fastest()
    report["crypto_slowest"] = crypto.slowest()
    report["crypto_median"] = crypto.median()
    report["crypto_libraries"] = crypto.libraries
    report["crypto_samples"] = crypto.samples

    for body, _ in BODIES + [CONTEXT_BODY]:
        nginx_row = report["load"].get(body, {}).get("nginx")
        if nginx_row:
            # A context signature is one more signature a reply.
            extra = 1 if report.get("context_signature", {}).get("seen") and \
                body == CONTEXT_BODY[0] else 0
            report["limits"][body] = relay_limit(report, body, nginx_row, len(cores["proxy"]),
                                                 extra)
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
    for body, problem in report["peer_failures"].items():
        print(f"\nbench: the {LUA_PEER} peer failed in the {body} row: {problem}")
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
    return 1 if failure or report["peer_failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
