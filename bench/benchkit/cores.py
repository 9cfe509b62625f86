"""Which cores the proxies, the upstream and wrk get."""

import os

from .common import fail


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
