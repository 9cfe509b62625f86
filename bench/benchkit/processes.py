"""Every process the benchmark starts is recorded and stopped by its pid at exit; what /proc says
about the ones under test."""

import os
import signal
import subprocess

from .cores import cpu_list_text

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Processes:
    def __init__(self):
        self.running = []  # (Popen, name)

    def start(self, name, argv, cores, **popen_args):
        command = ["taskset", "-c", cpu_list_text(cores)] + argv
        process = subprocess.Popen(command, **popen_args)
        self.running.append((process, name))
        return process

    def stop(self, process, grace=5.0):
        descendants = descendant_pids(process.pid)
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        # nginx workers outlive a master that was killed; stop them by their own pids.
        for pid in descendants:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.forget(process)

    def forget(self, process):
        """For a process that has ended by itself."""
        self.running = [(p, n) for p, n in self.running if p is not process]

    def stop_all(self):
        for process, _ in reversed(list(self.running)):
            self.stop(process, grace=3.0)


def descendant_pids(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, pending = [], [root]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLOCK_TICKS


def resident_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def open_descriptors(pids):
    count = 0
    for pid in pids:
        try:
            count += len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            continue
    return count
