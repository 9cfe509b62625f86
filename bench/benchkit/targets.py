"""The limits L and L' and the product's target lines, each met or missed."""

from .common import FIXED_BODY, HELPER_USE_LIMIT, KECCAK_BENCH, LUA_PEER, ROWS, SIGN_BENCH


def crypto_cost(report, body):
    """C(b): the median one-core hash of a body of this size plus the median signature."""
    medians = report["crypto_median"]
    return medians[KECCAK_BENCH[body]] + medians[SIGN_BENCH]


def relay_limit(report, body, nginx_row, proxy_cores, extra_signatures=0):
    """L(b) = P x 1e6 / (N(b) + C(b)): a relay exactly as lean as nginx's, plus the crypto (and
    any further signatures a reply carries); and, where the log writer was measured, L'(b) =
    P x 1e6 / (N(b) + C(b) + W(b)), which also counts what appending the request's log lines to
    a file costs one writer."""
    nginx_us = nginx_row["cpu_us_per_request"]
    crypto_us = crypto_cost(report, body) + extra_signatures * report["crypto_median"][SIGN_BENCH]
    limit = {"proxy_cores": proxy_cores, "nginx_us": nginx_us, "crypto_us": crypto_us,
             "rps": proxy_cores * 1e6 / (nginx_us + crypto_us)}
    writer = report.get("log_writer", {}).get(body)
    if writer:
        limit["writer_us"] = writer["us_per_request"]
        limit["rps_with_log"] = proxy_cores * 1e6 / (nginx_us + crypto_us + limit["writer_us"])
    return limit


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


def by_cpu(row, limit, bound="rps"):
    """What the proxy's CPU a request would allow on cores it had to itself, over a limit:
    steadier than its throughput when the host lends the cores only in part."""
    return limit["proxy_cores"] * 1e6 / row["cpu_us_per_request"] / limit[bound]


def evaluate_targets(report):
    load, limits = report["load"], report["limits"]
    targets = []

    def add(number, text, met, **values):
        targets.append({"target": number, "text": text, "met": met, **values})

    def sigproxy_row(body):
        return load.get(body, {}).get("sigproxy")

    def limit_text(limit):
        text = (f"L' = {limit['proxy_cores']} x 1e6 / (nginx {limit['nginx_us']:.1f} + hash and "
                f"signature {limit['crypto_us']:.1f} + log writer {limit['writer_us']:.1f} us) = "
                f"{limit['rps_with_log']:.0f} req/s")
        return text + f"; L without the log {limit['rps']:.0f} req/s"

    def caveat_text(row):
        notes = pace_caveats(row)
        return "; " + ", ".join(notes) if notes else ""

    # Targets 1 and 2: each body that differs, by CPU a request against L'.
    for number, body, title, needed in (("1", "1k", "1 KiB", 0.85), ("2", "64k", "64 KiB", 0.90),
                                        ("2", "1m", "1 MiB", 0.95)):
        row, limit = sigproxy_row(body), limits.get(body)
        if not row or not limit:
            continue
        if "rps_with_log" not in limit:
            add(number, f"{title}, bodies differ: not judged (the log writer's cost W was not "
                f"measured)", None)
            continue
        ratio = by_cpu(row, limit, "rps_with_log")
        add(number, f"{title}, bodies differ: by CPU a request ({row['cpu_us_per_request']:.1f} "
            f"us) sigproxy is {ratio:.2f} x {limit_text(limit)} (at least {needed:.2f} x L'; "
            f"{by_cpu(row, limit):.2f} x L; by throughput {row['rps']:.0f} req/s = "
            f"{row['rps'] / limit['rps_with_log']:.2f} x L'{caveat_text(row)})",
            ratio >= needed, body=body, ratio_cpu_limit_with_log=ratio, needed=needed,
            ratio_cpu_limit=by_cpu(row, limit), ratio_limit_with_log=row["rps"] /
            limit["rps_with_log"], limit_rps=limit["rps"], limit_with_log_rps=limit["rps_with_log"])

    fixed = load.get(FIXED_BODY[0], {})
    if fixed.get("sigproxy") and fixed.get("nginx"):
        sig, nginx = fixed["sigproxy"], fixed["nginx"]
        ratio = nginx["cpu_us_per_request"] / sig["cpu_us_per_request"]
        add("3", f"one fixed 1 KiB body (signature cache), by CPU a request: sigproxy "
            f"{sig['cpu_us_per_request']:.1f} us against nginx's {nginx['cpu_us_per_request']:.1f}"
            f" = {ratio:.2f} x nginx (at least 0.75; by throughput {sig['rps']:.0f} req/s = "
            f"{sig['rps'] / nginx['rps']:.2f} x nginx's {nginx['rps']:.0f}{caveat_text(sig)})",
            ratio >= 0.75, ratio=ratio, needed=0.75, ratio_throughput=sig["rps"] / nginx["rps"])

    latency = report.get("latency")
    if latency:
        direct = latency["upstream"]["p50_us"]
        added_nginx = latency["nginx"]["p50_us"] - direct
        added_sig = latency["sigproxy"]["p50_us"] - direct
        sign = report["crypto_median"][SIGN_BENCH]
        limit_us = added_nginx + 1.2 * sign
        add("4", f"one sequential client, 1 KiB bodies that differ: sigproxy adds {added_sig:.1f} "
            f"us, at most nginx's {added_nginx:.1f} + 1.2 x the median signature {sign:.1f} = "
            f"{limit_us:.1f} us", added_sig <= limit_us, added_us=added_sig, limit_us=limit_us)

    # Kept from earlier rounds.
    peers = []
    for body, _ in ROWS:
        row, peer = sigproxy_row(body), load.get(body, {}).get(LUA_PEER)
        failed = report.get("peer_failures", {}).get(body)
        if row and peer:
            peers.append((body, row["rps"] / peer["rps"],
                          peer["cpu_us_per_request"] / row["cpu_us_per_request"]))
        elif row and failed:
            peers.append((body, None, failed))
    if peers:
        judged = [p for p in peers if p[1] is not None]
        text = "; ".join(f"{body} {ratio:.2f} x by throughput, {cpu:.2f} x by CPU a request"
                         if ratio is not None else f"{body}: the peer failed: {cpu}"
                         for body, ratio, cpu in peers)
        add("5", f"ahead of the {LUA_PEER} peer at every size it runs: {text} (above 1.00 by "
            f"throughput)", all(ratio > 1.0 for _, ratio, _ in judged) if judged else None,
            ratios={body: ratio for body, ratio, _ in judged})

    counters = report.get("counters", {}).get("proxies", {})
    sig_counts = counters.get("sigproxy", {})

    def beside(key):
        others = [f"{name} {counters[name][key]:.2f}" for name in ("nginx", LUA_PEER)
                  if key in counters.get(name, {})]
        return "; " + ", ".join(others) if others else ""

    if "syscalls_per_request" in sig_counts:
        value = sig_counts["syscalls_per_request"]
        add("5", f"system calls a request, 1 KiB under load on {len(report['cores']['proxy'])} "
            f"proxy cores: sigproxy {value:.2f} (at most 6.00{beside('syscalls_per_request')})",
            value <= 6.0, value=value, needed=6.0)
    elif counters:
        add("5", "system calls a request: not measured (" +
            (report["counters"].get("syscalls_missing") or sig_counts.get("failed", "?")) + ")",
            None)
    if "allocations_per_request" in sig_counts:
        value = sig_counts["allocations_per_request"]
        add("5", f"heap allocations a request, 1 KiB under load: sigproxy {value:.2f} (at most "
            f"4.00{beside('allocations_per_request')})", value <= 4.0, value=value, needed=4.0)
    elif counters:
        add("5", f"heap allocations a request: not measured ({sig_counts.get('failed', '?')})",
            None)

    memory = report["memory"].get("sigproxy")
    if memory:
        nginx_memory = report["memory"].get("nginx")
        nginx_text = f"; nginx {nginx_memory['kib_per_connection']:.2f} KiB" if nginx_memory else ""
        add("5", f"idle keep-alive connection: sigproxy {memory['kib_per_connection']:.2f} KiB (at "
            f"most 1.00 KiB{nginx_text})", memory["kib_per_connection"] <= 1.0,
            kib=memory["kib_per_connection"])

    scaling = {point["proxy_cores"]: point for point in report.get("scaling", [])}
    if 8 in scaling or 4 in scaling:
        four, eight = scaling.get(4), scaling.get(8)
        missing = [p for p in (four, eight) if p is None or "skipped" in p]
        if missing:
            reasons = "; ".join(p["skipped"] for p in missing if p) or "not measured"
            add("5", f"scaling at 1 KiB, 8 proxy cores against 4: not measured ({reasons})", None)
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
            add("5", f"scaling at 1 KiB, bodies differ: sigproxy on 8 cores "
                f"{eight['sigproxy']['rps']:.0f} req/s = {ratio:.2f} x on 4 cores "
                f"{four['sigproxy']['rps']:.0f} (at least 1.80, upstream and wrk each below 90% "
                f"of their cores{busy}" + ("" if qualifies else "; the point does not qualify: " +
                                           "; ".join(problems)) + ")",
                ratio >= 1.8 and qualifies, ratio=ratio, needed=1.8)
    return targets
