#!/usr/bin/env python3
"""Appends VOLUME bytes to PATH in writes of WRITE_BYTES each, as one log writer would, and prints
the seconds it took, the file's last write included, then the CPU seconds the writer spent
(user and system time together).

Usage: log_append.py PATH VOLUME WRITE_BYTES
"""

import os
import sys
import time


def main():
    path, volume, write_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    block = (b"x" * (write_bytes - 1)) + b"\n"
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
    written = 0
    before = os.times()
    started = time.monotonic()
    while written < volume:
        view = memoryview(block)
        while view:
            view = view[os.write(descriptor, view):]
        written += write_bytes
    elapsed = time.monotonic() - started
    after = os.times()
    os.close(descriptor)
    cpu = (after.user - before.user) + (after.system - before.system)
    print(f"{elapsed:.6f} {cpu:.6f}")


if __name__ == "__main__":
    main()
