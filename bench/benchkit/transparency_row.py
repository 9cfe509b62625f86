"""The 1k-log row: the 1 KiB bodies that differ, through a sigproxy whose transparency log is on,
its directory on the disk the bench's files are on. Every reply waits for its entry to be synced
(group commit across the replies in flight); the row shows what that costs beside 1k in the same
run: CPU a request, median latency under load, the group-commit sizes and the sync times the
proxy's metrics page counted during the row, and the entries a second one disk's group commits
allow at those sizes."""

import os
import re
import shutil

from .common import LOG_BODY
from .peers import fetch, free_port

CPU_TARGET = 0.03  # CPU a request at most 3% above 1k


def log_environment(prefix):
    """The settings of a sigproxy for the row, and the port of its metrics page."""
    directory = os.path.join(prefix, "transparency-log")
    shutil.rmtree(directory, ignore_errors=True)
    port = free_port()
    return {"SIGPROXY_TRANSPARENCY_LOG": directory,
            "SIGPROXY_METRICS_ADDRESS": f"127.0.0.1:{port}"}, port


def histogram(page, name):
    """The buckets (upper bound, cumulative count), sum and count of one histogram of a page."""
    buckets = [(float("inf") if bound == "+Inf" else float(bound), float(count))
               for bound, count in re.findall(rf'^{name}_bucket{{le="([^"]+)"}} (\S+)$', page,
                                              re.M)]
    total = re.search(rf"^{name}_sum (\S+)$", page, re.M)
    count = re.search(rf"^{name}_count (\S+)$", page, re.M)
    return {"buckets": buckets, "sum": float(total.group(1)) if total else 0.0,
            "count": float(count.group(1)) if count else 0.0}


def log_counts(port):
    """The log's histograms as the metrics page shows them now."""
    status, _, body = fetch(port, "/metrics")
    if status != 200:
        return None
    page = body.decode("utf-8", "replace")
    return {"groups": histogram(page, "sigproxy_transparency_group_commit_entries"),
            "syncs": histogram(page, "sigproxy_transparency_sync_duration_seconds")}


def bucket_median(buckets, count):
    """The upper bound of the bucket holding the median of `count` observations."""
    for bound, cumulative in buckets:
        if cumulative >= count / 2:
            return bound
    return None


def figures_between(before, after):
    """What the row's group commits were: between two readings of the page."""
    if not before or not after:
        return None
    figures = {}
    for key in ("groups", "syncs"):
        b, a = before[key], after[key]
        count = a["count"] - b["count"]
        buckets = [(bound, ca - cb) for (bound, ca), (_, cb) in zip(a["buckets"], b["buckets"])]
        figures[key] = {"count": count, "sum": a["sum"] - b["sum"], "buckets": buckets,
                        "median_bucket": bucket_median(buckets, count) if count else None}
    groups, syncs = figures["groups"], figures["syncs"]
    if groups["count"] and syncs["count"]:
        figures["mean_group"] = groups["sum"] / groups["count"]
        figures["mean_sync_us"] = syncs["sum"] / syncs["count"] * 1e6
        # Syncs back to back, each covering a group of the mean size.
        figures["entries_per_second_allowed"] = figures["mean_group"] / (syncs["sum"] /
                                                                          syncs["count"])
    return figures


def log_lines(report):
    """The table's lines of the row: its cost beside 1k, and its group commits."""
    plain = report["load"].get("1k", {}).get("sigproxy")
    logged = report["load"].get(LOG_BODY[0], {}).get("sigproxy")
    figures = report.get("transparency_log")
    if not logged:
        return []
    line = "1k-log: every reply's entry synced before its headers"
    if plain:
        extra = logged["cpu_us_per_request"] / plain["cpu_us_per_request"] - 1
        mark = "met" if extra <= CPU_TARGET else "MISSED"
        line += (f"; CPU a request {logged['cpu_us_per_request']:.1f} against "
                 f"{plain['cpu_us_per_request']:.1f} us at 1k ({extra:+.1%}, at most "
                 f"+{CPU_TARGET:.0%}: {mark}); median latency under load "
                 f"{logged['p50_us']:.0f} against {plain['p50_us']:.0f} us "
                 f"({logged['p50_us'] - plain['p50_us']:+.0f} us)")
    lines = [line]
    if figures and "mean_group" in figures:
        groups = figures["groups"]
        # The page's buckets are cumulative: each bucket's own count is its step.
        steps, below = [], 0.0
        for bound, cumulative in groups["buckets"]:
            steps.append((bound, cumulative - below))
            below = cumulative
        sizes = ", ".join(f"<={bound:.0f}: {count:.0f}" if bound != float("inf") else
                          f">256: {count:.0f}" for bound, count in steps if count)
        lines.append(f"1k-log group commits: {groups['count']:.0f} syncs for "
                     f"{groups['sum']:.0f} entries, mean {figures['mean_group']:.1f} entries a "
                     f"sync (median bucket <= {groups['median_bucket']:.0f}); group sizes "
                     f"{sizes}; fdatasync mean {figures['mean_sync_us']:.0f} us (median bucket "
                     f"<= {figures['syncs']['median_bucket'] * 1e6:.0f} us); back-to-back syncs "
                     f"at this group size allow {figures['entries_per_second_allowed']:.0f} "
                     f"entries/s on this disk, and a group grows with the replies waiting")
    return lines
