"""The one-core hash and signature costs that the limit L adds to nginx's relay."""

import json
import statistics
import subprocess

from .common import fail


def crypto_costs(processes, binary, core, repetitions, min_time):
    argv = [binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
            f"--benchmark_min_time={min_time}"]
    process = processes.start("crypto_bench", argv, [core], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    output = process.communicate()[0]
    processes.forget(process)
    if process.returncode != 0:
        fail(f"{binary} failed with status {process.returncode}")
    report = json.loads(output)
    runs = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type", "iteration") != "iteration":
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[entry["time_unit"]]
        runs.setdefault(entry["run_name"], []).append(entry["cpu_time"] * scale)
    context = report.get("context", {})
    libraries = {"hash": context.get("hash_library", "unknown"),
                 "signature": context.get("signature_library", "unknown")}
    return runs, libraries


class CryptoCosts:
    """The crypto benchmark, sampled at the start, after each body size, after the scaling points
    and at the end. The host lends these cores less at some moments than at others; the limits
    take the median of the samples, and the table shows the fastest and the slowest beside it."""

    def __init__(self, processes, binary, core, min_time):
        self.processes, self.binary, self.core, self.min_time = processes, binary, core, min_time
        self.samples = {}
        self.libraries = {}

    def sample(self):
        runs, self.libraries = crypto_costs(self.processes, self.binary, self.core, 3,
                                            self.min_time)
        for name, times in runs.items():
            self.samples.setdefault(name, []).extend(times)

    def fastest(self):
        return {name: min(times) for name, times in self.samples.items()}

    def median(self):
        return {name: statistics.median(times) for name, times in self.samples.items()}

    def slowest(self):
        return {name: max(times) for name, times in self.samples.items()}
