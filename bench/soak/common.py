"""Shared pieces of the soak and slow-client runs: a loopback upstream, the proxy process and
its resource figures. Loopback only; every process started here is ended by its id."""

import asyncio
import os
import re
import resource
import subprocess
import threading
import time

# The test key of the black-box suite; never printed.
KEY_SETTINGS = {
    "CipherPrivateKey": "4c8cb9161e836806581b0ab03176704435da3328a476cd9aeb392c1a1b5c47a3"
                        "ff42903023326e69de1cb0b929a861636795753b648dbf3df9a0f43984ceb16b",
    "key": "0123456789abcdef0123456789abcdef",
}

OK_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"


class Upstream:
    """Answers every request with 200 "ok" and keeps count of its open connections."""

    def __init__(self):
        self.open = 0
        self.most_open = 0
        self.requests = 0
        self.server = None
        self.port = 0

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=1024)
        self.port = self.server.sockets[0].getsockname()[1]

    async def _serve(self, reader, writer):
        self.open += 1
        self.most_open = max(self.most_open, self.open)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                match = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
                if match:
                    await reader.readexactly(int(match.group(1)))
                self.requests += 1
                writer.write(OK_ANSWER)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError,
                asyncio.CancelledError):
            pass
        finally:
            self.open -= 1
            writer.close()


def raise_descriptor_limit():
    """The soft descriptor limit up to the hard one: the checks hold thousands of sockets."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start_proxy(binary, upstream_port, prefix=()):
    env = dict(os.environ, **KEY_SETTINGS)
    proxy = subprocess.Popen([*prefix, binary, "-listenPort", "0", "-upstreamPort", str(upstream_port)],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = b""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        line += os.read(proxy.stdout.fileno(), 4096)
        match = re.search(rb"http://127\.0\.0\.1:(\d+)", line)
        if match:
            # Keep reading the log so the proxy never blocks on a full pipe.
            threading.Thread(target=lambda: proxy.stdout.read(), daemon=True).start()
            return proxy, int(match.group(1))
    proxy.kill()
    raise RuntimeError("the proxy did not start")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def sockets(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def request(reader, writer, path=b"/soak"):
    """One GET on an open connection; True when it was answered 200."""
    writer.write(b"GET " + path + b" HTTP/1.1\r\nHost: soak\r\n\r\n")
    await writer.drain()
    return await read_reply(reader)


async def read_reply(reader, statuses=None):
    """Reads one whole reply; True when its status is 200. Counts statuses when given a dict."""
    head = await reader.readuntil(b"\r\n\r\n")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
    await reader.readexactly(length)
    if statuses is not None:
        status = head[9:12].decode()
        statuses[status] = statuses.get(status, 0) + 1
    return head.startswith(b"HTTP/1.1 200 ")


def stop(process):
    if process.poll() is None:
        process.kill()
        process.wait()
