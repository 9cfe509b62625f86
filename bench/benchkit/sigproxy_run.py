"""sigproxy under test, with its log going to a file or to a draining pipe."""

import fcntl
import os
import subprocess
import threading

from .common import KEY_ENVIRONMENT
from .peers import Proxy, fetch, free_port, wait_ready

F_SETPIPE_SZ = 1031
LOG_SAFETY_LIMIT_BYTES = 16 << 30


class LogSink:
    """Where sigproxy's standard output goes: a file on disk, or a pipe drained by a reader that
    discards. The file is emptied between points, never during one: cutting back a large file
    holds its inode lock for tens of milliseconds, which would stall the proxy's log writes.
    Only a file that outgrows the safety limit is cut during a point."""

    def __init__(self, processes, prefix, cores, to_pipe):
        self.processes = processes
        self.reader = None
        self.path = None
        self.stopping = threading.Event()
        self.watcher = None
        if to_pipe:
            read_end, write_end = os.pipe()
            try:
                fcntl.fcntl(write_end, F_SETPIPE_SZ, 1 << 20)
            except OSError:
                pass
            self.reader = processes.start("log reader", ["cat"], cores, stdin=read_end,
                                          stdout=subprocess.DEVNULL)
            os.close(read_end)
            self.descriptor = write_end
        else:
            self.path = os.path.join(prefix, "sigproxy-stdout.log")
            # Opened for appending, so the proxy's writes go on at the end after a cut.
            self.descriptor = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC |
                                      os.O_APPEND, 0o644)
            self.watcher = threading.Thread(target=self.guard_disk, daemon=True)
            self.watcher.start()

    def size(self):
        try:
            return os.stat(self.path).st_size
        except OSError:
            return None

    def cut(self):
        if self.path:
            try:
                os.truncate(self.path, 0)
            except OSError:
                pass

    def guard_disk(self):
        while not self.stopping.wait(0.5):
            try:
                if os.stat(self.path).st_size > LOG_SAFETY_LIMIT_BYTES:
                    self.cut()
            except OSError:
                pass

    def close(self):
        self.stopping.set()
        if self.watcher:
            self.watcher.join()
        if self.reader:
            self.reader.wait(timeout=10)
            self.processes.stop(self.reader)
        if self.path:
            try:
                os.remove(self.path)
            except OSError:
                pass


class SigproxyRun:
    def __init__(self, processes, binary, prefix, cores, reader_cores, upstream_port, to_pipe,
                 metrics=False, extra_environment=None):
        self.sink = LogSink(processes, prefix, reader_cores, to_pipe)
        self.stderr_path = os.path.join(prefix, "sigproxy-stderr.log")
        port = free_port()
        environment = dict(os.environ, **KEY_ENVIRONMENT, **(extra_environment or {}))
        self.scraping = None
        # A row that sets its own metrics address reads the page itself.
        metrics = metrics and "SIGPROXY_METRICS_ADDRESS" not in (extra_environment or {})
        if metrics:
            metrics_port = free_port()
            environment["SIGPROXY_METRICS_ADDRESS"] = f"127.0.0.1:{metrics_port}"
        with open(self.stderr_path, "ab") as stderr:
            process = processes.start(
                "sigproxy", [binary, "-listenPort", str(port), "-upstreamPort", str(upstream_port)],
                cores, stdin=subprocess.DEVNULL, stdout=self.sink.descriptor, stderr=stderr,
                env=environment)
        os.close(self.sink.descriptor)
        self.proxy = Proxy("sigproxy", process, port, processes)
        self.proxy.between_points = self.sink.cut
        if not to_pipe:
            self.proxy.logged_bytes = self.sink.size
        wait_ready(self.proxy, "/1k")
        if metrics:
            # Scraped once a second all through the run, more often than Prometheus would.
            self.scraping = threading.Event()
            threading.Thread(target=self.scrape, args=(metrics_port,), daemon=True).start()

    def scrape(self, metrics_port):
        while not self.scraping.wait(1.0):
            try:
                fetch(metrics_port, "/metrics")
            except OSError:
                pass

    def stderr_tail(self):
        try:
            with open(self.stderr_path, "rb") as stderr:
                return stderr.read()[-2000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        if self.scraping:
            self.scraping.set()
        self.proxy.stop()
        self.sink.close()
