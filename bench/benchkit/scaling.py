"""Scaling at 1 KiB on 1, 2, 4 and 8 proxy cores."""

import math

from .common import HELPER_USE_PLANNED
from .cores import core_lists, split_cores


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


def sizing_costs(report):
    """The per-request costs the scaling points size their core splits by: the main 1 KiB
    point's when it ran, else rough figures of this kind of machine."""
    main_1k = report["load"].get("1k")
    if not main_1k:
        return {"proxy_us": 70.0, "upstream_us": 15.0, "load_us": 10.0}
    return {"proxy_us": main_1k["sigproxy"]["cpu_us_per_request"],
            "upstream_us": max(r["upstream_us_per_request"] for r in main_1k.values()),
            "load_us": max(r["load_us_per_request"] for r in main_1k.values())}


def scaling_points(bench, core_counts, costs):
    """One 1 KiB pair of points for each proxy core count, each with fresh processes on its own
    core split. `bench` starts the processes and stops them again."""
    points = []
    for proxy_count in core_counts:
        point_cores = plan_scaling_point(proxy_count, costs)
        if point_cores is None:
            points.append(
                {"proxy_cores": proxy_count,
                 "skipped": f"{proxy_count} proxy cores leave fewer than 2 of the "
                            f"{len(core_lists()[0])} usable for upstream and wrk"})
            continue
        label = f"1k/{proxy_count}c u{len(point_cores['upstream'])} w{len(point_cores['load'])}"
        proxies, upstream = bench.start_point(point_cores)
        rows_measured = bench.measure(point_cores, proxies, upstream, "1k", label)
        points.append({"proxy_cores": proxy_count, "cores": point_cores,
                       "short_of_cores": point_cores["short_of_cores"],
                       "needed_helper_cores": point_cores["needed_helper_cores"],
                       **rows_measured})
        bench.stop_point()
    return points
