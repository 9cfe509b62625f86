"""The latency one sequential client sees."""

from .common import PATHS
from .load import median_of, run_wrk


def sequential_latency(processes, cores, targets, seconds, repetitions):
    results = {name: [] for name in targets}
    for _ in range(repetitions):
        for name, port in targets.items():
            results[name].append(run_wrk(processes, cores["load"], port, PATHS["1k"], seconds, 1,
                                         1))
    return {name: {"p50_us": median_of(points, "p50_us"), "avg_us": median_of(points, "avg_us"),
                   "errors": sum(p["errors"] for p in points)}
            for name, points in results.items()}
