"""The nginx upstream and nginx as a plain reverse proxy: their configurations (each has its own
prefix and never reads the system's), the running proxies and the check that a reply is the
upstream's."""

import http.client
import os
import re
import resource
import socket
import subprocess
import time

from .common import BODIES, FIXED_BODY, KEY_ENVIRONMENT, PATHS, SIZES
from .processes import descendant_pids


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def nginx_common(prefix, name, workers):
    """The main-context part of a configuration and the settings shared inside `http`."""
    hard_limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    descriptors = 65536 if hard_limit == resource.RLIM_INFINITY else min(hard_limit, 65536)
    user = "user root root;\n" if os.geteuid() == 0 else ""
    temp = os.path.join(prefix, f"{name}-temp")
    os.makedirs(temp, exist_ok=True)
    return f"""daemon off;
master_process on;
{user}worker_processes {workers};
worker_rlimit_nofile {descriptors};
pid {prefix}/{name}.pid;
error_log {prefix}/{name}-error.log warn;
events {{ worker_connections {descriptors - 100}; }}
""", f"""
    access_log off;
    keepalive_timeout 300s;
    keepalive_requests 1000000000;
    client_body_temp_path {temp}/client;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
"""


# The padding after the request id. nginx reads a configuration token into a buffer of a few KiB,
# so the padding of the larger bodies is made of variables: 1 KiB of text, 16 KiB of 16 of those
# and 256 KiB of 16 of those, then a literal rest below 1 KiB.
PAD_TEXT = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
REQUEST_ID_LENGTH = 32
PAD_UNITS = [("pad256k", 256 << 10), ("pad16k", 16 << 10), ("pad1k", 1 << 10)]


def pad_text(size):
    return (PAD_TEXT * (size // len(PAD_TEXT) + 1))[:size]


def padding_plan(size):
    """The padding of a body of `size` bytes as (variable, count) pairs and a literal rest."""
    rest = size - REQUEST_ID_LENGTH
    plan = []
    for name, unit in PAD_UNITS:
        count, rest = divmod(rest, unit)
        plan.append((name, count))
    return plan, pad_text(rest)


def expected_padding(size):
    unit_text = {"pad1k": pad_text(1 << 10)}
    unit_text["pad16k"] = unit_text["pad1k"] * 16
    unit_text["pad256k"] = unit_text["pad16k"] * 16
    plan, literal = padding_plan(size)
    return b"".join(unit_text[name] * count for name, count in plan) + literal


def fixed_body(size):
    return b"f" * REQUEST_ID_LENGTH + expected_padding(size)


def varying_location(path, size):
    plan, literal = padding_plan(size)
    needed = min((i for i, (_, count) in enumerate(plan) if count), default=None)
    sets = []
    if needed is not None:
        # Each unit is built from the one below it, so all below the largest used are set.
        sets.append(f'set $pad1k "{pad_text(1 << 10).decode()}";')
        if needed <= 1:
            sets.append('set $pad16k "' + "${pad1k}" * 16 + '";')
        if needed == 0:
            sets.append('set $pad256k "' + "${pad16k}" * 16 + '";')
    # Braces end each name: the padding after it begins with letters and digits.
    text = "${request_id}" + "".join(f"${{{name}}}" * count for name, count in plan) + \
        literal.decode()
    body = "\n            ".join(sets + [f'return 200 "{text}";'])
    return f"""
        location = {path} {{
            {body}
        }}"""


def write_upstream_config(prefix, port, workers):
    www = os.path.join(prefix, "www")
    os.makedirs(os.path.join(www, "fixed"), exist_ok=True)
    name, size = FIXED_BODY
    with open(os.path.join(www, PATHS[name].lstrip("/")), "wb") as body:
        body.write(fixed_body(size))
    locations = "".join(varying_location(PATHS[name], size) for name, size in BODIES)
    main, http_common = nginx_common(prefix, "upstream", workers)
    config = main + f"""http {{{http_common}
    sendfile on;
    tcp_nopush on;
    default_type text/plain;
    server {{
        listen 127.0.0.1:{port} backlog=4096 reuseport;
        root {www};{locations}
    }}
}}
"""
    path = os.path.join(prefix, "upstream.conf")
    with open(path, "w") as out:
        out.write(config)
    return path


def write_peer_config(prefix, port, upstream_port, workers):
    main, http_common = nginx_common(prefix, "peer", workers)
    config = main + f"""http {{{http_common}
    upstream origin {{
        server 127.0.0.1:{upstream_port};
        keepalive 512;
        keepalive_requests 1000000000;
        keepalive_timeout 300s;
    }}
    server {{
        listen 127.0.0.1:{port} backlog=4096 reuseport;
        location / {{
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            # A whole 1 MiB reply fits in memory: no temporary files.
            proxy_buffer_size 64k;
            proxy_buffers 16 64k;
            proxy_max_temp_file_size 0;
        }}
    }}
}}
"""
    path = os.path.join(prefix, "peer.conf")
    with open(path, "w") as out:
        out.write(config)
    return path


# The processes under test

class Proxy:
    """A running proxy: its port, the pids whose CPU and memory count, and a liveness check."""

    def __init__(self, name, process, port, processes):
        self.name = name
        self.process = process
        self.port = port
        self.processes = processes
        self.between_points = None  # run before each point, outside the measured window
        self.logged_bytes = None  # the size of its log so far, when the log is a file

    def pids(self):
        return [self.process.pid] + descendant_pids(self.process.pid)

    def check_alive(self):
        status = self.process.poll()
        if status is not None:
            raise ProxyFailure(f"{self.name} exited with status {status}")

    def stop(self):
        self.processes.stop(self.process)


class ProxyFailure(Exception):
    pass


def start_nginx(processes, name, config, prefix, cores, port, extra_environment=None):
    process = processes.start(name, ["nginx", "-p", prefix, "-e", f"{prefix}/{name}-error.log",
                                     "-c", config], cores, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, **(extra_environment or {})))
    proxy = Proxy(name, process, port, processes)
    wait_ready(proxy, "/1k")
    return proxy


def fetch(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path)
        reply = connection.getresponse()
        return reply.status, dict((k.lower(), v) for k, v in reply.getheaders()), reply.read()
    finally:
        connection.close()


def wait_ready(proxy, path):
    deadline = time.monotonic() + 15
    while True:
        proxy.check_alive()
        try:
            status, _, _ = fetch(proxy.port, path)
            if status == 200:
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise ProxyFailure(f"{proxy.name} did not answer on port {proxy.port}")
        time.sleep(0.1)


def check_body(name, body, previous):
    """Whether a relayed body is the upstream's: its size, its padding, and for the varying
    bodies a request id of its own."""
    size = SIZES[name]
    if name == FIXED_BODY[0]:
        return body == fixed_body(size)
    request_id = body[:REQUEST_ID_LENGTH]
    return (len(body) == size and re.fullmatch(rb"[0-9a-f]{32}", request_id) is not None and
            body[REQUEST_ID_LENGTH:] == expected_padding(size) and body != previous)


class SignatureCheck:
    """Checks a reply's signature with the repository's own key tool (`sigproxy-key verify`): the
    hash of the body, the signature, and that it recovers to the benchmark key's address. Its
    Keccak-256 and its recovery are not the signer's, so a signer that hashes or signs wrongly
    fails here."""

    def __init__(self, keytool):
        self.keytool = keytool
        found = subprocess.run([keytool, "address"], env=dict(os.environ, **KEY_ENVIRONMENT),
                               capture_output=True, text=True)
        if found.returncode != 0:
            raise ProxyFailure(f"sigproxy-key address failed: {found.stderr.strip()}")
        self.address = found.stdout.strip()

    def check(self, proxy_name, path, status, headers, body):
        head = f"HTTP/1.1 {status} OK\r\n" + "".join(f"{name}: {value}\r\n"
                                                   for name, value in headers.items())
        verdict = subprocess.run([self.keytool, "verify", "--address", self.address],
                                 input=head.encode() + b"\r\n" + body, capture_output=True)
        if verdict.returncode != 0:
            text = (verdict.stdout + verdict.stderr).decode("utf-8", "replace").strip()
            raise ProxyFailure(f"{proxy_name}'s signature of {path} does not verify: {text}")


def check_context_headers(proxy_name, path, headers):
    """Whether the reply carries a context signature; when it does, it must be well formed (the
    key tool checks what it signs)."""
    signature = headers.get("x-proxycontext-signature")
    if signature is None:
        return False
    if (not re.fullmatch(r"[0-9a-f]{130}", signature) or
            not re.fullmatch(r"[0-9]+", headers.get("x-proxycontext-signedat", ""))):
        raise ProxyFailure(f"{proxy_name} sent a malformed context signature for {path}: "
                           f"{ {k: v for k, v in headers.items() if k.startswith('x-')} }")
    return True


def verify_replies(proxy, signature_check, rows):
    """Two replies of each row: the upstream's body, and when `signature_check` is given, a
    signature that verifies. Returns the rows whose replies carried a context signature."""
    context_signed = set()
    for name in rows:
        previous = None
        for _ in range(2):
            status, headers, body = fetch(proxy.port, PATHS[name])
            if status != 200 or not check_body(name, body, previous):
                raise ProxyFailure(f"{proxy.name} relayed {PATHS[name]} wrongly: status {status}, "
                                   f"{len(body)} body bytes")
            if signature_check:
                if headers.get("x-proxybodyhash-signaturecode") != "200":
                    own = {k: v for k, v in headers.items() if k.startswith("x-")}
                    raise ProxyFailure(f"{proxy.name} did not sign {PATHS[name]}: {own}")
                signature_check.check(proxy.name, PATHS[name], status, headers, body)
                if check_context_headers(proxy.name, PATHS[name], headers):
                    context_signed.add(name)
            previous = body
    return context_signed
