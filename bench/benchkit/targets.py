"""The limit L and the product's target lines, each met or missed."""

from .common import FIXED_BODY, HELPER_USE_LIMIT, KECCAK_BENCH, LUA_PEER, SIGN_BENCH


def crypto_cost(report, body):
    """C(b): the median one-core hash of a body of this size plus the median signature."""
    medians = report["crypto_median"]
    return medians[KECCAK_BENCH[body]] + medians[SIGN_BENCH]


def relay_limit(report, body, nginx_row, proxy_cores, extra_signatures=0):
    """L(b) = P x 1e6 / (N(b) + C(b)): a relay exactly as lean as nginx's, plus the crypto (and
    any further signatures a reply carries)."""
    nginx_us = nginx_row["cpu_us_per_request"]
    crypto_us = crypto_cost(report, body) + extra_signatures * report["crypto_median"][SIGN_BENCH]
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

    def peer_row(body):
        return load.get(body, {}).get(LUA_PEER)

    def peer_missing(body):
        failed = report.get("peer_failures", {}).get(body)
        return f"the {LUA_PEER} peer failed: {failed}" if failed else f"no {LUA_PEER} row"

    row, peer, limit = sigproxy_row("1k"), peer_row("1k"), limits.get("1k")
    if row and limit:
        capacity = limit["proxy_cores"] * 1e6 / row["cpu_us_per_request"]
        by_cpu = capacity / limit["rps"]
        throughput = row["rps"] / limit["rps"]
        if peer:
            over_peer = row["rps"] / peer["rps"]
            peer_text = (f"{over_peer:.2f} x the {LUA_PEER} peer's {peer['rps']:.0f} req/s "
                         f"(at least 1.50; the peer's CPU a request "
                         f"{peer['cpu_us_per_request']:.1f} us, "
                         f"{peer['cpu_us_per_request'] / row['cpu_us_per_request']:.2f} x "
                         f"sigproxy's)")
        else:
            over_peer, peer_text = None, peer_missing("1k")
        add(1, f"1 KiB, bodies differ: sigproxy {row['rps']:.0f} req/s = {peer_text}; by CPU a "
            f"request ({row['cpu_us_per_request']:.1f} us) {by_cpu:.2f} x {limit_text(limit)} "
            f"(at least 0.80; by throughput {throughput:.2f} x L{caveat_text(row)})",
            None if over_peer is None else over_peer >= 1.5 and by_cpu >= 0.8,
            ratio_peer=over_peer, needed_peer=1.5, ratio_cpu_limit=by_cpu, needed_cpu_limit=0.8,
            ratio_limit=throughput, limit_rps=limit["rps"])

    row, peer, limit, sink = (sigproxy_row("64k"), peer_row("64k"), limits.get("64k"),
                              report.get("log_sink"))
    if row:
        bound_text = ""
        if limit:
            bound, bound_name = limit["rps"], "L"
            if sink and sink["rps"] < bound:
                bound, bound_name = sink["rps"], "S"
            bound_text = (f"; {row['rps'] / bound:.2f} x min(L, S), the bound that applied "
                          f"being {bound_name} ({limit_text(limit)}" +
                          (f"; log sink S = {sink['rps']:.0f} req/s)" if sink else ")"))
        if peer:
            over_peer = row["rps"] / peer["rps"]
            text = (f"{over_peer:.2f} x the {LUA_PEER} peer's {peer['rps']:.0f} req/s (at least "
                    f"2.00; CPU a request {peer['cpu_us_per_request']:.1f} us against "
                    f"{row['cpu_us_per_request']:.1f})")
        else:
            over_peer, text = None, peer_missing("64k")
        add(2, f"64 KiB, bodies differ: sigproxy {row['rps']:.0f} req/s = {text}{bound_text}"
            f"{caveat_text(row)}", None if over_peer is None else over_peer >= 2.0,
            ratio_peer=over_peer, needed_peer=2.0)

    counters = report.get("counters", {}).get("proxies", {})
    sig_counts = counters.get("sigproxy", {})

    def beside(key):
        others = [f"{name} {counters[name][key]:.2f}" for name in ("nginx", LUA_PEER)
                  if key in counters.get(name, {})]
        return "; " + ", ".join(others) if others else ""

    if "syscalls_per_request" in sig_counts:
        value = sig_counts["syscalls_per_request"]
        add(3, f"system calls a request, 1 KiB under load on {len(report['cores']['proxy'])} "
            f"proxy cores: sigproxy {value:.2f} (at most 6.00{beside('syscalls_per_request')})",
            value <= 6.0, value=value, needed=6.0)
    elif counters:
        add(3, "system calls a request: not measured (" +
            (report["counters"].get("syscalls_missing") or sig_counts.get("failed", "?")) + ")",
            None)
    if "allocations_per_request" in sig_counts:
        value = sig_counts["allocations_per_request"]
        add(4, f"heap allocations a request, 1 KiB under load: sigproxy {value:.2f} (at most "
            f"4.00{beside('allocations_per_request')})", value <= 4.0, value=value, needed=4.0)
    elif counters:
        add(4, f"heap allocations a request: not measured ({sig_counts.get('failed', '?')})", None)

    fixed = load.get(FIXED_BODY[0], {})
    if fixed.get("sigproxy") and fixed.get("nginx"):
        ratio = fixed["sigproxy"]["rps"] / fixed["nginx"]["rps"]
        add(5, f"one fixed 1 KiB body (signature cache): sigproxy {fixed['sigproxy']['rps']:.0f} "
            f"req/s = {ratio:.2f} x nginx's {fixed['nginx']['rps']:.0f} (at least 0.70"
            f"{caveat_text(fixed['sigproxy'])})", ratio >= 0.7, ratio=ratio, needed=0.7)

    latency = report.get("latency")
    if latency:
        direct = latency["upstream"]["p50_us"]
        added_nginx = latency["nginx"]["p50_us"] - direct
        added_sig = latency["sigproxy"]["p50_us"] - direct
        sign = report["crypto_median"][SIGN_BENCH]
        limit_us = added_nginx + 1.2 * sign
        add(6, f"one sequential client, 1 KiB bodies that differ: sigproxy adds {added_sig:.1f} "
            f"us, at most nginx's {added_nginx:.1f} + 1.2 x the median signature {sign:.1f} = "
            f"{limit_us:.1f} us", added_sig <= limit_us, added_us=added_sig, limit_us=limit_us)

    scaling = {point["proxy_cores"]: point for point in report.get("scaling", [])}
    if 8 in scaling or 4 in scaling:
        four, eight = scaling.get(4), scaling.get(8)
        missing = [p for p in (four, eight) if p is None or "skipped" in p]
        if missing:
            reasons = "; ".join(p["skipped"] for p in missing if p) or "not measured"
            add(7, f"scaling at 1 KiB, 8 proxy cores against 4: not measured ({reasons})", None)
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
            add(7, f"scaling at 1 KiB, bodies differ: sigproxy on 8 cores "
                f"{eight['sigproxy']['rps']:.0f} req/s = {ratio:.2f} x on 4 cores "
                f"{four['sigproxy']['rps']:.0f} (at least 1.80, upstream and wrk each below 90% "
                f"of their cores{busy}" + ("" if qualifies else "; the point does not qualify: " +
                                           "; ".join(problems)) + ")",
                ratio >= 1.8 and qualifies, ratio=ratio, needed=1.8)

    memory = report["memory"].get("sigproxy")
    if memory:
        nginx_memory = report["memory"].get("nginx")
        nginx_text = f"; nginx {nginx_memory['kib_per_connection']:.2f} KiB" if nginx_memory else ""
        add(8, f"idle keep-alive connection: sigproxy {memory['kib_per_connection']:.2f} KiB (at "
            f"most 1.00 KiB{nginx_text})", memory["kib_per_connection"] <= 1.0,
            kib=memory["kib_per_connection"])

    row, limit = sigproxy_row("1m"), limits.get("1m")
    if row and limit:
        ratio = row["rps"] / limit["rps"]
        add(9, f"1 MiB, bodies differ: sigproxy {row['rps']:.0f} req/s = {ratio:.2f} x "
            f"{limit_text(limit)} (at least 0.90{caveat_text(row)}{cpu_text(row, limit)})",
            ratio >= 0.9, ratio=ratio, needed=0.9, limit_rps=limit["rps"])
    return targets
