"""The printed table."""

from .common import CONTEXT_BODY, KECCAK_BENCH, LUA_PEER, ROWS, SIGN_BENCH, format_us
from .counters import ALLOC_KINDS
from .cores import cpu_list_text
from .targets import pace_caveats
from .transparency_row import log_lines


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
        "serves it). 1k-context: the 1k bodies through sigproxy started with "
        "SIGPROXY_CONTEXT_SIGNATURE=on.",
        f"Proxies: nginx relays without signing; {LUA_PEER} is nginx's Lua module signing "
        f"(subrequest, LuaJIT FFI to libsecp256k1, Keccak from nettle's SHA-3 permutation, the "
        f"same log lines), with as many workers as sigproxy has event loops; x peer is "
        f"sigproxy's throughput over {LUA_PEER}'s.",
    ]
    if report["load"]:
        lines += ["", f"{'body':<10} {'proxy':<9} {'req/s':>10} {'x L':>5} {'x peer':>6} "
                  f"{'CPU us/req':>11} {'P-core use':>11} {'p50':>9} {'p99':>9} {'errors':>7} "
                  f"{'upstream use':>13} {'wrk use':>8}"]

    def row_line(label, name, row, limit, peer):
        signer = name == "sigproxy"
        ratio = f"{row['rps'] / limit['rps']:.2f}" if limit and signer else ""
        over_peer = f"{row['rps'] / peer['rps']:.2f}" if peer and signer else ""
        return (f"{label:<10} {name:<9} {row['rps']:>10.0f} {ratio:>5} {over_peer:>6} "
                f"{row['cpu_us_per_request']:>11.1f} {row['core_use'] * 100:>10.0f}% "
                f"{format_us(row['p50_us']):>9} {format_us(row['p99_us']):>9} {row['errors']:>7} "
                f"{row['upstream_use'] * 100:>12.0f}% {row['load_use'] * 100:>7.0f}%")

    for body, _ in ROWS:
        measured = report["load"].get(body, {})
        for name in ("nginx", LUA_PEER, "sigproxy"):
            row = measured.get(name)
            if row:
                lines.append(row_line(body, name, row, report["limits"].get(body),
                                      measured.get(LUA_PEER)))
        failed = report.get("peer_failures", {}).get(body)
        if failed:
            lines.append(f"{body:<10} {LUA_PEER:<9} FAILED: {failed}")
    context = report.get("context_signature")
    if context is not None:
        plain, with_context = (report["load"].get(b, {}).get("sigproxy")
                               for b in ("1k", CONTEXT_BODY[0]))
        cost = ""
        if plain and with_context:
            cost = (f"; CPU a request {with_context['cpu_us_per_request']:.1f} against "
                    f"{plain['cpu_us_per_request']:.1f} us at 1k "
                    f"({with_context['cpu_us_per_request'] - plain['cpu_us_per_request']:+.1f})")
        lines.append("1k-context: " + ("replies carried X-Proxycontext-Signature, verified by "
                                       "sigproxy-key" if context["seen"] else
                                       "this build sends no context signature (the setting is "
                                       "ignored), so the row measures what 1k does") + cost)
    lines += log_lines(report)
    for body, limit in report["limits"].items():
        line = (f"L({body}) = {limit['proxy_cores']} x 1e6 / (N {limit['nginx_us']:.1f} + "
                f"C {limit['crypto_us']:.1f} us) = {limit['rps']:.0f} req/s")
        if "rps_with_log" in limit:
            line += (f";  L'({body}) = ... / (N + C + W {limit['writer_us']:.1f} us) = "
                     f"{limit['rps_with_log']:.0f} req/s")
            row = report["load"].get(body, {}).get("sigproxy")
            if row:
                capacity = limit["proxy_cores"] * 1e6 / row["cpu_us_per_request"]
                line += (f"; sigproxy by CPU a request {capacity / limit['rps']:.2f} x L, "
                         f"{capacity / limit['rps_with_log']:.2f} x L'")
        lines.append(line)
    writer = report.get("log_writer")
    if writer:
        sizes = {}
        for body, cost in writer.items():
            sizes.setdefault(cost["bytes_per_request"], (body, cost))
        lines.append("log writer W, CPU of one writer appending a request's lines to a fresh file "
                     "beside the proxy's log (writes of at least 64 KiB), us a request: " +
                     ", ".join(f"{body} {cost['us_per_request']:.1f}"
                               for body, cost in sizes.values()))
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
    lines += counter_lines(report.get("counters"), len(cores["proxy"]))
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
    libraries = report.get("crypto_libraries", {})
    lines.append(f"crypto libraries measured: hash (Keccak-256) {libraries.get('hash', 'unknown')}, "
                 f"signature (secp256k1) {libraries.get('signature', 'unknown')}")
    lines.append("")
    lines.append("targets:")
    for target in report["targets"]:
        mark = {True: "met   ", False: "MISSED", None: "n/a   "}[target["met"]]
        lines.append(f"  {target['target']}. [{mark}] {target['text']}")
    return "\n".join(lines)


def counter_lines(counters, proxy_cores):
    if not counters:
        return []
    lines = ["", f"counts a request at {counters['path']} under load, {proxy_cores} proxy cores, "
                 f"one {counters['seconds']} s point each on processes started with the "
                 f"allocation counter preloaded; system calls by perf's raw_syscalls:sys_enter"
             + (f" (not counted: {counters['syscalls_missing']})"
                if counters.get("syscalls_missing") else "") + ":",
             f"{'proxy':<10} {'requests':>10} {'req/s':>9} {'syscalls/req':>13} "
             f"{'allocations/req':>16}  malloc calloc realloc aligned a request"]
    for name in ("nginx", LUA_PEER, "sigproxy"):
        point = counters["proxies"].get(name)
        if point is None:
            continue
        if "failed" in point:
            lines.append(f"{name:<10} FAILED: {point['failed']}")
            continue
        requests = max(1, point["requests"])
        syscalls = (f"{point['syscalls_per_request']:>13.2f}" if "syscalls_per_request" in point
                    else f"{'-':>13}")
        kinds = " ".join(f"{point['allocations'][kind] / requests:.2f}" for kind in ALLOC_KINDS)
        lines.append(f"{name:<10} {point['requests']:>10} {point['rps']:>9.0f} {syscalls} "
                     f"{point['allocations_per_request']:>16.2f}  {kinds}")
    sampled = counters.get("sigproxy_callers")
    if sampled:
        lines.append(f"sigproxy's allocations by caller (the innermost function of its own code; "
                     f"one in {sampled['sample_period']} allocations of each thread sampled, "
                     f"{sampled['samples']} samples):")
        for entry in sampled["callers"]:
            lines.append(f"  {entry['share'] * 100:5.1f}%  {entry['caller']}")
    return lines
