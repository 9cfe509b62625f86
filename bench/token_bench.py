#!/usr/bin/env python3
"""1 KiB replies signed by the in-process key and by a key in a SoftHSM2 token, side by side.

Starts nginx as the upstream (a fixed 1 KiB body), a fresh SoftHSM2 token in a scratch folder
with a key made by sigproxy-key, and sigproxy twice on the same cores: with the key settings and
with the token settings. wrk loads each in turn; the two alternate, each point is run the given
number of times, and the medians are printed with the token's cost as a ratio of the key's.
Loopback only. Every process started here is stopped by its id.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

KEY_ENVIRONMENT = {
    "key": "0123456789abcdef0123456789abcdef",
    "CipherPrivateKey": "4c8cb9161e836806581b0ab03176704435da3328a476cd9aeb392c1a1b5c47a3"
                        "ff42903023326e69de1cb0b929a861636795753b648dbf3df9a0f43984ceb16b",
}
SOFTHSM_MODULES = ["/usr/lib/softhsm/libsofthsm2.so",
                   "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"]
TOKEN_LABEL = "sigproxy-bench"
PIN = "bench-pin-1"


def fail(text):
    print(f"token bench: {text}", file=sys.stderr)
    sys.exit(1)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_signed(port):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/1k", timeout=2) as reply:
                if reply.headers.get("X-Proxybodyhash-Signaturecode") == "200":
                    return
                fail(f"the proxy did not sign: {reply.headers}")
        except urllib.error.HTTPError as error:
            fail(f"the upstream answered {error.code}")
        except OSError:
            time.sleep(0.05)
    fail("the proxy did not answer")


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def measure(port, pid, cores, seconds, connections):
    before = cpu_seconds(pid)
    argv = ["taskset", "-c", cores, "wrk", "-t4", f"-c{connections}", f"-d{seconds}s",
            f"http://127.0.0.1:{port}/1k"]
    output = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    used = cpu_seconds(pid) - before
    requests = int(output.split(" requests in ")[0].split()[-1])
    rps = float(output.split("Requests/sec:")[1].split()[0])
    errors = "Non-2xx" in output or "Socket errors" in output
    return {"rps": rps, "cpu_us": used * 1e6 / max(1, requests), "errors": errors}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build-bench")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--sessions", type=int, default=4, help="token sessions (threads)")
    arguments = parser.parse_args()

    binary = os.path.abspath(os.path.join(arguments.build_dir, "sigproxy"))
    key_tool = os.path.abspath(os.path.join(arguments.build_dir, "sigproxy-key"))
    module = next((m for m in SOFTHSM_MODULES if os.path.exists(m)), None)
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    for needed in (binary, key_tool):
        if not os.access(needed, os.X_OK):
            fail(f"{needed} is missing (make bench-token builds it)")
    for tool in ("nginx", "wrk", "taskset", "softhsm2-util"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (scripts/install-deps.sh --bench)")
    if module is None:
        fail("the SoftHSM2 module is not installed (softhsm2)")

    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 6:
        fail(f"needs at least 6 usable cores, found {len(usable)}")
    proxy_count = 4 if len(usable) >= 12 else len(usable) // 3
    proxy_cores = ",".join(map(str, usable[:proxy_count]))
    upstream_cores = ",".join(map(str, usable[proxy_count:proxy_count + 2]))
    load_cores = ",".join(map(str, usable[proxy_count + 2:]))

    scratch = tempfile.mkdtemp(prefix="sigproxy-token-bench-")
    os.chmod(scratch, 0o755)  # nginx's workers may run as another user
    processes = []
    try:
        with open(os.path.join(scratch, "1k"), "wb") as body:
            body.write(bytes(i % 251 for i in range(1024)))
        os.chmod(os.path.join(scratch, "1k"), 0o644)
        upstream_port = free_port()
        with open(os.path.join(scratch, "nginx.conf"), "w") as config:
            config.write(f"worker_processes 2;\ndaemon off;\npid {scratch}/nginx.pid;\n"
                         f"error_log {scratch}/nginx-error.log;\n"
                         "events { worker_connections 4096; }\n"
                         "http { access_log off; server { listen 127.0.0.1:%d; "
                         "keepalive_requests 1000000; location / { root %s; } } }\n"
                         % (upstream_port, scratch))
        processes.append(subprocess.Popen(
            ["taskset", "-c", upstream_cores, "nginx", "-p", scratch, "-c",
             os.path.join(scratch, "nginx.conf")], stdin=subprocess.DEVNULL))

        tokens = os.path.join(scratch, "tokens")
        os.mkdir(tokens)
        conf = os.path.join(scratch, "softhsm2.conf")
        with open(conf, "w") as out:
            out.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\n"
                      "log.level = ERROR\n")
        pin_file = os.path.join(scratch, "pin")
        with open(pin_file, "w") as out:
            out.write(PIN + "\n")
        token_environment = {
            "SOFTHSM2_CONF": conf, "SIGPROXY_PKCS11_MODULE": module,
            "SIGPROXY_PKCS11_TOKEN": TOKEN_LABEL, "SIGPROXY_PKCS11_KEY_LABEL": "bench",
            "SIGPROXY_PKCS11_PIN_FILE": pin_file,
            "SIGPROXY_PKCS11_SESSIONS": str(arguments.sessions)}
        base = {k: v for k, v in os.environ.items() if k not in KEY_ENVIRONMENT}
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", TOKEN_LABEL,
                        "--pin", PIN, "--so-pin", PIN + "-so"], env=dict(base, SOFTHSM2_CONF=conf),
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([key_tool, "token-new"], env=dict(base, **token_environment), check=True,
                       stdout=subprocess.DEVNULL)

        signers = {"in-process key": dict(base, **KEY_ENVIRONMENT),
                   f"SoftHSM2 ({arguments.sessions} sessions)": dict(base, **token_environment)}
        proxies = {}
        for name, environment in signers.items():
            port = free_port()
            log = open(os.path.join(scratch, f"log-{port}"), "wb")
            process = subprocess.Popen(
                ["taskset", "-c", proxy_cores, binary, "-listenPort", str(port), "-upstreamPort",
                 str(upstream_port)], env=environment, stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT)
            processes.append(process)
            wait_signed(port)
            proxies[name] = (port, process.pid)

        points = {name: [] for name in proxies}
        for name, (port, pid) in proxies.items():
            measure(port, pid, load_cores, 2, arguments.connections)
        for _ in range(arguments.repetitions):
            for name, (port, pid) in proxies.items():
                point = measure(port, pid, load_cores, arguments.seconds, arguments.connections)
                points[name].append(point)
                print(f"  {name:<24} {point['rps']:>9.0f} req/s {point['cpu_us']:>7.1f} us/req"
                      + ("  (errors)" if point["errors"] else ""), flush=True)

        key_name, token_name = list(points)
        medians = {name: (statistics.median(p["rps"] for p in runs),
                          statistics.median(p["cpu_us"] for p in runs))
                   for name, runs in points.items()}
        print(f"\n1 KiB, proxy on cores {proxy_cores}, {arguments.connections} connections, "
              f"median of {arguments.repetitions} x {arguments.seconds} s")
        print(f"| signer | req/s | CPU µs/request |\n|---|---:|---:|")
        for name, (rps, cpu) in medians.items():
            print(f"| {name} | {rps:,.0f} | {cpu:.1f} |")
        print(f"token / key: throughput {medians[token_name][0] / medians[key_name][0]:.2f}, "
              f"CPU a request {medians[token_name][1] / medians[key_name][1]:.1f}")
    finally:
        for process in reversed(processes):
            stop(process)
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
