#!/usr/bin/env python3
"""Waits until 127.0.0.1:PORT accepts, sends one GET and writes the raw reply to standard output.

The reply comes out as `curl -si` shows it (status line, headers, empty line, body), which is
what `sigproxy-key verify` reads. With --wait-only it only waits for the port.
"""
import socket
import sys
import time


def connect(port: int, deadline: float) -> socket.socket:
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def main() -> int:
    args = sys.argv[1:]
    wait_only = "--wait-only" in args
    args = [a for a in args if a != "--wait-only"]
    port = int(args[0])
    path = args[1] if len(args) > 1 else "/"
    deadline = time.monotonic() + 15
    try:
        conn = connect(port, deadline)
    except OSError as error:
        print(f"nothing accepts on 127.0.0.1:{port}: {error}", file=sys.stderr)
        return 1
    with conn:
        if wait_only:
            return 0
        request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"
        conn.sendall(request.encode("ascii"))
        reply = bytearray()
        while chunk := conn.recv(65536):
            reply += chunk
    sys.stdout.buffer.write(reply)
    return 0


if __name__ == "__main__":
    sys.exit(main())
