#!/usr/bin/env python3
"""Opens many keep-alive connections to one loopback address, lets each serve one request, and
holds them all idle until its standard input closes or gives a line.

Usage: idle_clients.py HOST PORT PATH COUNT [WINDOW]

At most WINDOW requests are outstanding at once, so the proxy's own upstream side stays small.
Prints "ready N" once N connections each hold a complete reply, or "failed: ..." and exits 1.
"""

import os
import resource
import selectors
import socket
import sys
import time


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, needed), hard))


class Exchange:
    """One connection: the request sent, the reply read up to the end of its body."""

    def __init__(self, sock, request):
        self.sock = sock
        self.pending = request
        self.received = bytearray()
        self.expected_total = None

    def reply_complete(self):
        if self.expected_total is None:
            end = self.received.find(b"\r\n\r\n")
            if end < 0:
                return False
            head = bytes(self.received[:end]).decode("latin-1").lower().split("\r\n")
            if not head[0].startswith("http/1.1 200"):
                raise RuntimeError("reply status: " + head[0])
            length = None
            for line in head[1:]:
                name, _, value = line.partition(":")
                if name.strip() == "content-length":
                    length = int(value.strip())
            if length is None:
                raise RuntimeError("reply without Content-Length")
            self.expected_total = end + 4 + length
        return len(self.received) >= self.expected_total


def main():
    host, port, path, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    window = int(sys.argv[5]) if len(sys.argv) > 5 else 256
    raise_fd_limit(count + 64)
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()

    selector = selectors.DefaultSelector()
    idle = []
    started = 0
    outstanding = 0
    deadline = time.monotonic() + 120
    while len(idle) < count:
        while outstanding < window and started < count:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.connect_ex((host, port))
            selector.register(sock, selectors.EVENT_WRITE, Exchange(sock, request))
            started += 1
            outstanding += 1
        if time.monotonic() > deadline:
            raise RuntimeError(f"only {len(idle)} of {count} replies within the time limit")
        for key, events in selector.select(timeout=1.0):
            exchange = key.data
            if events & selectors.EVENT_WRITE:
                sent = exchange.sock.send(exchange.pending)
                exchange.pending = exchange.pending[sent:]
                if not exchange.pending:
                    selector.modify(exchange.sock, selectors.EVENT_READ, exchange)
                continue
            data = exchange.sock.recv(1 << 20)
            if not data:
                raise RuntimeError(f"connection closed after {len(idle)} replies")
            exchange.received += data
            if exchange.reply_complete():
                selector.unregister(exchange.sock)
                exchange.received = None
                idle.append(exchange.sock)
                outstanding -= 1

    print(f"ready {len(idle)}", flush=True)
    sys.stdin.readline()
    for sock in idle:
        sock.close()


if __name__ == "__main__":
    try:
        main()
    except (OSError, RuntimeError, ValueError) as failure:
        print(f"failed: {failure}", flush=True)
        os._exit(1)
