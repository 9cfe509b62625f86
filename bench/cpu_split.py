#!/usr/bin/env python3
"""Where a proxy's CPU a request goes, from a `perf record -g` profile of a load point.

Each sample's time (its cpu-clock period) is put in one bucket: in the kernel, by the system call
it ran under (the function right under the system call entry), with the part of the sends spent
waking the receiving thread shown beside it; else by what the kernel was doing (interrupts, page
faults, io_uring work run for the thread); in user space, by library, with libc's allocator and
libstdc++'s operator new as allocation, and the proxy's own binary split into Asio, Keccak and
the rest. Divided by the requests of the point, the buckets are CPU µs a request.

    python3 bench/cpu_split.py PERF_DATA REQUESTS [--json OUT]
"""

import argparse
import collections
import json
import re
import subprocess
import sys

SYSCALL_PREFIX = re.compile(r"^_*(?:x64_sys_|do_sys_|se_sys_|sys_|ksys_|do_)")
ALLOCATION = re.compile(r"malloc|free|calloc|realloc|_int_|tcache|memalign|operator new|"
                        r"operator delete|aligned_alloc")
COPIES = re.compile(r"mem(cpy|move|set|cmp)|str(len|chr|cmp)")
WAKEUP = ("try_to_wake_up", "ttwu_do_activate", "__wake_up_common", "sock_def_readable")


def parse_samples(data):
    """(comm, period, frames) for each sample; frames innermost first, as (symbol, dso)."""
    script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,tid,period,ip,sym,dso"],
                            capture_output=True, text=True, check=True)
    sample = None
    for line in script.stdout.splitlines():
        if not line.strip():
            if sample:
                yield sample
            sample = None
            continue
        if not line.startswith(("\t", " ")) or sample is None:
            fields = line.split()
            sample = (fields[0], int(fields[-1]), [])
            continue
        parts = line.strip().split(None, 1)
        if len(parts) < 2:
            continue
        text = parts[1]
        dso = text[text.rfind("(") + 1:-1] if text.endswith(")") else ""
        symbol = text[:text.rfind("(")].strip() if dso else text
        sample[2].append((symbol, dso))
    if sample:
        yield sample


def syscall_name(frame):
    """The call a kernel function right under the system call entry serves: __x64_sys_accept4,
    __sys_sendmsg, do_writev and ksys_read name accept4, sendmsg, writev and read."""
    return SYSCALL_PREFIX.sub("", frame)


def kernel_frame(frame):
    return frame[1].startswith("[kernel") or frame[0].startswith("entry_SYSCALL")


def bucket(comm, frames):
    """The bucket of one sample, and whether a kernel sample was waking another thread."""
    if not frames:
        return "unknown", False
    leaf_symbol, leaf_dso = frames[0]
    if kernel_frame(frames[0]):
        names = [symbol for symbol, _ in frames]
        waking = any(name in WAKEUP for name in names)
        call = None
        for at in range(len(names) - 1):
            if names[at + 1] == "do_syscall_64":
                # Newer kernels dispatch through x64_sys_call; the call is the frame inside it.
                if names[at] == "x64_sys_call" and at > 0:
                    at -= 1
                call = syscall_name(names[at])
                break
        if call == "exit_to_user_mode_loop":
            call = "return to user (task work)"
        if comm.startswith("iou-wrk"):
            return "kernel: io_uring worker", waking
        if call:
            return f"kernel: {call}", waking
        if any("task_work" in name or name.startswith("io_") for name in names):
            return "kernel: io_uring work", waking
        if any("page_fault" in name for name in names):
            return "kernel: page faults", waking
        if any("reschedule_ipi" in name or "call_function" in name for name in names):
            return "kernel: IPIs to a running thread", waking
        if any("irq" in name or "softirq" in name or "sysvec" in name for name in names):
            return "kernel: interrupts", waking
        return "kernel: other", waking
    library = leaf_dso.rsplit("/", 1)[-1]
    if "secp256k1" in library:
        return "user: libsecp256k1", False
    if "keccak" in leaf_symbol.lower() or "sha3" in leaf_symbol.lower() or "nettle" in library:
        return "user: Keccak", False
    if ALLOCATION.search(leaf_symbol) and (library.startswith(("libc.", "libstdc++")) or
                                           "operator" in leaf_symbol):
        return "user: allocation", False
    if library.startswith("libc."):
        return "user: libc copies and strings" if COPIES.search(leaf_symbol) else "user: libc other", False
    if library.startswith("libstdc++"):
        return "user: libstdc++", False
    if library.startswith(("libluajit", "luajit")):
        return "user: LuaJIT", False
    if library in ("sigproxy", "nginx"):
        if library == "sigproxy" and leaf_symbol.startswith("asio::"):
            return "user: Asio", False
        return f"user: {library}", False
    if library.startswith("liburing"):
        return "user: liburing", False
    return f"user: {library or 'unknown'}", False


def split(data, requests):
    """CPU µs a request by bucket, with totals for kernel, user and the sends' wake-ups."""
    times = collections.Counter()
    waking = collections.Counter()
    for comm, period, frames in parse_samples(data):
        name, wakes = bucket(comm, frames)
        times[name] += period
        if wakes:
            waking[name] += period
    scale = 1e-3 / max(1, requests)  # cpu-clock periods are in ns
    result = {name: value * scale for name, value in times.items()}
    result["total"] = sum(times.values()) * scale
    result["kernel"] = sum(v for k, v in times.items() if k.startswith("kernel")) * scale
    result["user"] = result["total"] - result["kernel"]
    result["waking, all calls"] = sum(waking.values()) * scale
    for name, value in waking.items():
        result[f"waking, under {name}"] = value * scale
    return result


def format_split(result):
    lines = []
    for name in ("total", "kernel", "user", "waking, all calls"):
        lines.append(f"  {name:<44} {result.get(name, 0):6.1f}")
    for name, value in sorted(result.items(), key=lambda kv: -kv[1]):
        if name.startswith(("kernel:", "user:", "waking, under")) and value >= 0.05:
            lines.append(f"    {name:<42} {value:6.1f}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data")
    parser.add_argument("requests", type=int)
    parser.add_argument("--json")
    arguments = parser.parse_args()
    result = split(arguments.data, arguments.requests)
    print(format_split(result))
    if arguments.json:
        with open(arguments.json, "w") as out:
            json.dump(result, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
