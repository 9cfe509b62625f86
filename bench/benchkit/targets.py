"""The limit L and the product's target lines, each met or missed."""

from .common import HELPER_USE_LIMIT, FIXED_BODY, KECCAK_BENCH, ROW_TITLES, SIGN_BENCH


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
