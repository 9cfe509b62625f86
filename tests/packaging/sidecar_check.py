#!/usr/bin/env python3
"""Checks the Kubernetes sidecar example offline: first its shape, against a schema of the fields
that matter (kinds and API versions, every container field by name and type, strings where the
API wants strings, labels that select the pods, probe ports that name a container port), as a
cluster's strict validation would; then the properties it exists to show: the proxy runs as the
package installs it, readiness is judged through the proxy or its /readyz, both containers pause
before their stop signal, and callers reach the proxy's port only.

    sidecar_check.py MANIFEST

Exits 0 when it holds, 1 with the reasons when not, 77 when PyYAML is missing."""

import re
import sys

try:
    import yaml
except ImportError:
    print("SKIP: PyYAML (python3-yaml) is not installed")
    sys.exit(77)


# The schema: a dict names the keys allowed (any other is refused, as strict validation refuses
# it), a one-element list is a list of that, a callable checks a value and returns what is wrong.
def kind_of(wanted, name):
    def check(value):
        # bool is an int to Python, not to Kubernetes.
        ok = isinstance(value, wanted) and not (wanted is int and isinstance(value, bool))
        return None if ok else f"{value!r} is not {name}"
    return check


STRING, INTEGER, BOOLEAN = kind_of(str, "a string"), kind_of(int, "an integer"), kind_of(bool, "true or false")


def matching(pattern, what):
    def check(value):
        return None if isinstance(value, str) and re.fullmatch(pattern, value) else f"{value!r} is not {what}"
    return check


def port_number(value):
    return INTEGER(value) or (None if 1 <= value <= 65535 else f"{value} is not a port from 1 to 65535")


def string_map(value):
    if not isinstance(value, dict):
        return f"{value!r} is not a map"
    wrong = [f"{k}: {v!r}" for k, v in value.items() if not isinstance(k, str) or not isinstance(v, str)]
    return f"values that are not strings (quote them): {', '.join(wrong)}" if wrong else None


def port_reference(value):
    return None if isinstance(value, str) and not isinstance(value, bool) else port_number(value)


DNS_LABEL = matching(r"[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?", "a DNS label")
PORT_NAME = matching(r"[a-z0-9]([-a-z0-9]{0,13}[a-z0-9])?", "a port name (15 characters at most)")
QUANTITY = matching(r"[0-9]+(\.[0-9]+)?(m|k|M|G|T|Ki|Mi|Gi|Ti)?", "a quantity")
METADATA = {"name": DNS_LABEL, "labels": string_map, "annotations": string_map}
HTTP_GET = {"path": matching(r"/[^?]*", "a plain path"), "port": port_reference,
            "scheme": matching("HTTPS?", "HTTP or HTTPS")}
PROBE = {"httpGet": HTTP_GET, "periodSeconds": INTEGER, "failureThreshold": INTEGER,
         "successThreshold": INTEGER, "initialDelaySeconds": INTEGER, "timeoutSeconds": INTEGER}
HANDLER = {"sleep": {"seconds": INTEGER}, "exec": {"command": [STRING]}, "httpGet": HTTP_GET}
CONTAINER = {
    "name": DNS_LABEL, "image": STRING, "command": [STRING], "args": [STRING],
    "ports": [{"name": PORT_NAME, "containerPort": port_number,
               "protocol": matching("TCP|UDP|SCTP", "TCP, UDP or SCTP")}],
    "env": [{"name": matching(r"[A-Za-z_][A-Za-z0-9_]*", "a variable name"), "value": STRING,
             "valueFrom": {"secretKeyRef": {"name": DNS_LABEL, "key": STRING},
                           "configMapKeyRef": {"name": DNS_LABEL, "key": STRING}}}],
    "lifecycle": {"preStop": HANDLER, "postStart": HANDLER},
    "livenessProbe": PROBE, "readinessProbe": PROBE, "startupProbe": PROBE,
    "securityContext": {"runAsNonRoot": BOOLEAN, "runAsUser": INTEGER, "runAsGroup": INTEGER,
                        "allowPrivilegeEscalation": BOOLEAN, "readOnlyRootFilesystem": BOOLEAN,
                        "capabilities": {"drop": [STRING], "add": [STRING]}},
    "resources": {"requests": {"cpu": QUANTITY, "memory": QUANTITY},
                  "limits": {"cpu": QUANTITY, "memory": QUANTITY}},
}
DEPLOYMENT = {
    "apiVersion": matching("apps/v1", "apps/v1"), "kind": STRING, "metadata": METADATA,
    "spec": {"replicas": INTEGER, "selector": {"matchLabels": string_map},
             "template": {"metadata": METADATA,
                          "spec": {"containers": [CONTAINER], "terminationGracePeriodSeconds": INTEGER}}},
}
SERVICE = {
    "apiVersion": matching("v1", "v1"), "kind": STRING, "metadata": METADATA,
    "spec": {"selector": string_map, "type": STRING,
             "ports": [{"name": PORT_NAME, "port": port_number, "targetPort": port_reference,
                        "protocol": matching("TCP|UDP|SCTP", "TCP, UDP or SCTP")}]},
}


def shape_problems(value, schema, where):
    if callable(schema):
        wrong = schema(value)
        return [f"{where}: {wrong}"] if wrong else []
    if isinstance(schema, list):
        if not isinstance(value, list):
            return [f"{where}: {value!r} is not a list"]
        return [p for i, item in enumerate(value) for p in shape_problems(item, schema[0], f"{where}[{i}]")]
    if not isinstance(value, dict):
        return [f"{where}: {value!r} is not a map"]
    problems = [f"{where}.{key}: not a field here" for key in value if key not in schema]
    for key, item in value.items():
        if key in schema:
            problems += shape_problems(item, schema[key], f"{where}.{key}")
    return problems


def schema_problems(documents):
    problems = []
    for index, document in enumerate(documents):
        kind = document.get("kind") if isinstance(document, dict) else None
        schemas = {"Deployment": DEPLOYMENT, "Service": SERVICE}
        if kind not in schemas:
            problems.append(f"document {index}: kind {kind!r} is not one this example has")
            continue
        problems += shape_problems(document, schemas[kind], kind)
    if problems:
        return problems
    deployment = next(d for d in documents if d["kind"] == "Deployment")
    labels = deployment["spec"]["template"]["metadata"].get("labels", {})
    for owner, selector in (("Deployment selector", deployment["spec"]["selector"]["matchLabels"]),
                            *(("Service selector", d["spec"].get("selector", {}))
                              for d in documents if d["kind"] == "Service")):
        if not selector or any(labels.get(k) != v for k, v in selector.items()):
            problems.append(f"the {owner} {selector} does not select the pods (labels {labels})")
    containers = deployment["spec"]["template"]["spec"]["containers"]
    names = [c["name"] for c in containers]
    if len(set(names)) != len(names):
        problems.append(f"containers share a name: {names}")
    for container in containers:
        port_names = {p["name"] for p in container.get("ports", []) if "name" in p}
        for probe in ("livenessProbe", "readinessProbe", "startupProbe"):
            port = container.get(probe, {}).get("httpGet", {}).get("port")
            if isinstance(port, str) and port not in port_names:
                problems.append(f"{container['name']}: the {probe} port {port!r} names no port of the container")
        for variable in container.get("env", []):
            if ("value" in variable) == ("valueFrom" in variable):
                problems.append(f"{container['name']}: {variable['name']} needs value or valueFrom, not both or neither")
    return problems


def main(path):
    all_documents = [d for d in yaml.safe_load_all(open(path, encoding="utf-8")) if d is not None]
    problems = schema_problems(all_documents)
    if problems:
        for problem in problems:
            print(f"FAIL: {path}: {problem}")
        return 1
    documents = {d["kind"]: d for d in all_documents}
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
