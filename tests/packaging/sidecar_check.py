#!/usr/bin/env python3
"""Checks the Kubernetes sidecar example for the properties it exists to show: the proxy runs as
the package installs it, readiness is judged through the proxy or its /readyz, both containers pause before
their stop signal, and callers reach the proxy's port only. Exits 0 when it holds, 1 with the
reasons when not, 77 when PyYAML is missing."""

import sys

try:
    import yaml
except ImportError:
    print("SKIP: PyYAML (python3-yaml) is not installed")
    sys.exit(77)


def main(path):
    documents = {d["kind"]: d for d in yaml.safe_load_all(open(path, encoding="utf-8"))}
    problems = []
    pod = documents["Deployment"]["spec"]["template"]["spec"]
    containers = {c["name"]: c for c in pod["containers"]}
    proxy = containers.pop("sigproxy")
    (service_container,) = containers.values()

    if proxy.get("command") != ["/usr/bin/sigproxy"]:
        problems.append(f"the proxy's command is {proxy.get('command')}, not the package's binary")
    args = proxy.get("args", [])
    options = dict(zip(args[::2], args[1::2]))
    proxy_ports = {p["name"]: p["containerPort"] for p in proxy.get("ports", []) if "name" in p}
    service_ports = [p["containerPort"] for p in service_container.get("ports", [])]
    if str(service_ports[0] if service_ports else None) != options.get("-upstreamPort"):
        problems.append(f"-upstreamPort {options.get('-upstreamPort')} is not the service's port "
                        f"{service_ports}")

    probe = proxy.get("readinessProbe", {}).get("httpGet")
    if not probe:
        problems.append("the proxy's readiness probe is not an HTTP request")
    else:
        port = proxy_ports.get(probe.get("port"), probe.get("port"))
        # Either the proxy's own readiness (the metrics listener's /readyz: signing works and the
        # service accepts connections) or a request through the proxy to the service.
        through_metrics = probe.get("port") == "metrics" and probe.get("path") == "/readyz"
        if not through_metrics and str(port) != options.get("-listenPort"):
            problems.append(f"the readiness probe goes to port {port}, not through the proxy")
        if not str(probe.get("path", "")).startswith("/") or "?" in str(probe.get("path")):
            problems.append(f"the readiness probe's path {probe.get('path')!r} is not a plain path")

    grace = pod.get("terminationGracePeriodSeconds", 30)
    pauses = {}
    for container in (proxy, service_container):
        pre_stop = container.get("lifecycle", {}).get("preStop", {})
        seconds = pre_stop.get("sleep", {}).get("seconds")
        if seconds is None and pre_stop.get("exec", {}).get("command", [None])[0] == "sleep":
            seconds = int(pre_stop["exec"]["command"][1])
        pauses[container["name"]] = seconds
        if not seconds or seconds >= grace:
            problems.append(f"{container['name']} has no preStop pause shorter than the grace "
                            f"period ({seconds!r} s, grace {grace} s)")
    if all(pauses.values()) and pauses[service_container["name"]] < pauses["sigproxy"]:
        problems.append("the service stops before the proxy stops relaying to it")

    target = documents["Service"]["spec"]["ports"][0]["targetPort"]
    if proxy_ports.get(target, target) != proxy_ports.get("signed", int(options.get("-listenPort", 0))):
        problems.append(f"the Service sends callers to {target}, not to the proxy")

    for problem in problems:
        print(f"FAIL: {path}: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
