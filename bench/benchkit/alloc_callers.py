"""Where a process's heap allocations come from: the call stacks bench/alloc_counter.cpp sampled
(every Kth allocation of a thread), turned into function names with addr2line and counted by
the innermost function of the program's own code."""

import collections
import os
import subprocess

# Frames in these objects are the allocator's and the standard library's, not a caller.
ALLOCATOR_OBJECTS = ("liballoc_counter", "libc.so", "libstdc++", "libgcc_s")


def read_maps(path):
    """(start, end, file offset, object path) of each mapped file."""
    mappings = []
    with open(path) as maps:
        for line in maps:
            fields = line.split()
            if len(fields) < 6 or not fields[5].startswith("/"):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            mappings.append((start, end, int(fields[2], 16), fields[5]))
    return mappings


def locate(mappings, address):
    for start, end, offset, path in mappings:
        if start <= address < end:
            # A return address: the call is the byte before it.
            return path, address - 1 - start + offset
    return None, address


def function_names(path, offsets):
    """addr2line's function names for offsets into one object file."""
    if not offsets:
        return {}
    listed = sorted(offsets)
    answer = subprocess.run(["addr2line", "-f", "-C", "-e", path] + [hex(o) for o in listed],
                            capture_output=True, text=True)
    lines = answer.stdout.splitlines()
    return {offset: lines[2 * i] if 2 * i < len(lines) else "??"
            for i, offset in enumerate(listed)}


def short_name(function):
    """A demangled name without its parameter list and template arguments, which C++ coroutines
    and Asio make hundreds of characters long; a clone suffix stays."""
    out, depth, i = [], 0, 0
    while i < len(function):
        char = function[i]
        if function.startswith("(anonymous namespace)", i):
            out.append("(anonymous namespace)")
            i += len("(anonymous namespace)")
            continue
        if char == "<":
            depth += 1
        elif char == ">":
            depth -= 1
        elif char == "(" and depth == 0 and not function.startswith("({lambda", i):
            closing, level = i, 0
            for j in range(i, len(function)):
                level += {"(": 1, ")": -1}.get(function[j], 0)
                if level == 0:
                    closing = j
                    break
            out.append("()")
            i = closing + 1
            continue
        elif depth == 0:
            out.append(char)
        if char in "<>" and depth == (1 if char == "<" else 0):
            out.append("<>" if char == "<" else "")
        i += 1
    return "".join(out).strip()


def callers(directory, pid, program, top=15):
    """The sampled stacks of process `pid` counted by the innermost frame in `program`'s own
    code, with the share of all samples; and the total number of samples."""
    with open(os.path.join(directory, f"callers.{pid}")) as sampled:
        stacks = []
        for line in sampled:
            fields = line.split()
            if fields:
                stacks.append((int(fields[0]), [int(f, 16) for f in fields[1:]]))
    mappings = read_maps(os.path.join(directory, f"maps.{pid}"))
    located = {}
    wanted = collections.defaultdict(set)
    for _, frames in stacks:
        for frame in frames:
            if frame not in located:
                located[frame] = locate(mappings, frame)
                if located[frame][0]:
                    wanted[located[frame][0]].add(located[frame][1])
    names = {path: function_names(path, offsets) for path, offsets in wanted.items()}

    def name_of(frame):
        path, offset = located[frame]
        return names.get(path, {}).get(offset, "??"), path or "?"

    program = os.path.realpath(program)
    counts = collections.Counter()
    total = 0
    for count, frames in stacks:
        total += count
        caller = None
        for frame in frames:
            function, path = name_of(frame)
            if os.path.realpath(path) == program:
                caller = function
                break
        if caller is None:
            # No frame of the program's own: name the first one outside the allocator.
            for frame in frames:
                function, path = name_of(frame)
                if not any(part in os.path.basename(path) for part in ALLOCATOR_OBJECTS):
                    caller = f"{function} ({os.path.basename(path)})"
                    break
        counts[caller or "?"] += count
    # Instances of one template differ only in what the short name leaves out: counted as one.
    by_short = collections.Counter()
    full_names = collections.defaultdict(list)
    for caller, count in counts.items():
        by_short[short_name(caller)] += count
        full_names[short_name(caller)].append(caller)
    return [{"caller": caller, "full_names": full_names[caller], "samples": count,
             "share": count / max(1, total)}
            for caller, count in by_short.most_common(top)], total
