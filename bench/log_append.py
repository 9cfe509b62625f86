#!/usr/bin/env python3
"""Appends VOLUME bytes to PATH in writes of LINE_BYTES each, as one log writer would, and prints
the seconds it took, the file's last write included.

Usage: log_append.py PATH VOLUME LINE_BYTES
"""

import os
import sys
import time


def main():
    path, volume, line_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    line = (b"x" * (line_bytes - 1)) + b"\n"
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
    written = 0
    started = time.monotonic()
    while written < volume:
        view = memoryview(line)
        while view:
            view = view[os.write(descriptor, view):]
        written += line_bytes
    elapsed = time.monotonic() - started
    os.close(descriptor)
    print(f"{elapsed:.6f}")


if __name__ == "__main__":
    main()
