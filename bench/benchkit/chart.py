"""The chart: throughput per body size and per proxy core count."""

import os
import subprocess
import sys
import time

from .common import LUA_PEER, ROWS, ROW_TITLES


# Debian's python3-matplotlib belongs to the system's interpreter; the one running this script may
# be another (a version manager's), without it.
SYSTEM_PYTHON = "/usr/bin/python3"
RUN_BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         "run_bench.py")


def draw_chart_elsewhere(path):
    results = os.path.join(os.path.dirname(path), "bench-results.json")
    if (os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and
            os.access(SYSTEM_PYTHON, os.X_OK) and os.path.exists(results)):
        drawn = subprocess.run([SYSTEM_PYTHON, RUN_BENCH, "--build-dir",
                                os.path.dirname(path), "--chart-from", results],
                               stdin=subprocess.DEVNULL)
        if drawn.returncode == 0:
            return True
    print("bench: no chart: python3-matplotlib is not installed for this interpreter "
          "(scripts/install-deps.sh --bench)")
    return False


def draw_chart(report, path):
    """Throughput per body size and per proxy core count: nginx, sigproxy and the limit L."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return draw_chart_elsewhere(path)
    figure, (by_body, by_cores) = plt.subplots(1, 2, figsize=(13, 5.2))
    colours = {"nginx": "#4c72b0", LUA_PEER: "#55a868", "sigproxy": "#dd8452", "L": "#8c8c8c"}

    bodies = [b for b, _ in ROWS if b in report["load"]]
    width = 0.2
    for offset, series in enumerate(("nginx", LUA_PEER, "sigproxy", "L")):
        xs, heights = [], []
        for i, body in enumerate(bodies):
            if series == "L":
                value = report["limits"].get(body, {}).get("rps")
            else:
                value = report["load"][body].get(series, {}).get("rps")
            if value:
                xs.append(i + (offset - 1.5) * width)
                heights.append(value)
        label = {"L": "limit L (nginx's relay + hash + signature)",
                 LUA_PEER: f"{LUA_PEER} (signing)"}.get(series, series)
        bars = by_body.bar(xs, heights, width, label=label, color=colours[series])
        if series == "sigproxy":
            for bar, body in zip(bars, [b for b in bodies
                                        if report["load"][b].get("sigproxy")]):
                limit = report["limits"].get(body)
                nginx = report["load"][body].get("nginx")
                ratio = (f"{bar.get_height() / limit['rps']:.2f} L" if limit else
                         f"{bar.get_height() / nginx['rps']:.2f} nginx" if nginx else "")
                by_body.annotate(ratio, (bar.get_x() + bar.get_width() / 2, bar.get_height()),
                                 ha="center", va="bottom", fontsize=8)
    by_body.set_xticks(range(len(bodies)), [ROW_TITLES[b] for b in bodies])
    by_body.set_yscale("log")
    tallest = max([p.get_height() for p in by_body.patches] or [1])
    by_body.set_ylim(top=tallest * 6)  # room for the legend above the bars
    by_body.set_ylabel("requests a second")
    by_body.set_title(f"per body size, {len(report['cores']['proxy'])} proxy cores "
                      f"(all but 1k-fixed differ on every request)", fontsize=10)
    by_body.legend(fontsize=8)
    by_body.grid(axis="y", which="both", alpha=0.3)

    points = [p for p in report.get("scaling", []) if "skipped" not in p]
    if points:
        cores = [p["proxy_cores"] for p in points]
        by_cores.plot(cores, [p["nginx"]["rps"] for p in points], "o-", label="nginx",
                      color=colours["nginx"])
        by_cores.plot(cores, [p["sigproxy"]["rps"] for p in points], "o-", label="sigproxy",
                      color=colours["sigproxy"])
        by_cores.plot(cores, [p["limit"]["rps"] for p in points], "s--", label="limit L",
                      color=colours["L"])
        for point in points:
            if point["short_of_cores"]:
                by_cores.annotate("too few cores", (point["proxy_cores"],
                                                    point["sigproxy"]["rps"]),
                                  textcoords="offset points", xytext=(0, -14), ha="center",
                                  fontsize=8)
        by_cores.set_xscale("log", base=2)
        by_cores.set_xticks(cores, [str(c) for c in cores])
        by_cores.legend(fontsize=8)
    else:
        by_cores.text(0.5, 0.5, "not measured", ha="center", va="center",
                      transform=by_cores.transAxes)
    by_cores.set_xlabel("proxy cores")
    by_cores.set_ylabel("requests a second")
    by_cores.set_title("per proxy core count, 1 KiB bodies that differ", fontsize=10)
    by_cores.grid(alpha=0.3)
    figure.suptitle(f"make bench, {time.strftime('%Y-%m-%d %H:%M', time.gmtime(report['finished']))}"
                    f" UTC, {len(report['cores']['usable'])} cores, {report['repetitions']} x "
                    f"{report['seconds']} s a point", fontsize=11)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True
