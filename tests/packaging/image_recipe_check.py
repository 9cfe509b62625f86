#!/usr/bin/env python3
"""Checks the container recipe against the package and the sidecar example without building it:
the runtime stage installs the package built in the build stage and no package by name (apt
brings what its Depends field names), runs as the sidecar's non-root user, declares the
sidecar's ports, sets the listener address its probes and Prometheus annotations use, and the
sidecar names the image by the package's version.

    image_recipe_check.py CONTAINERFILE SIDECAR_YAML PACKAGE_VERSION

Exits 0 when it holds, 1 with the reasons when not, 77 when PyYAML is missing."""

import re
import shlex
import sys

try:
    import yaml
except ImportError:
    print("SKIP: PyYAML (python3-yaml) is not installed")
    sys.exit(77)


def stages(path):
    """The recipe's instructions, continuation lines joined, split into stages."""
    text = re.sub(r"\\\n", " ", open(path, encoding="utf-8").read())
    result = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        instruction, _, rest = line.partition(" ")
        instruction = instruction.upper()
        if instruction == "FROM":
            result.append([])
        if result:
            result[-1].append((instruction, rest.strip()))
    return result


def installed_by_apt(command):
    """Every argument of each `apt-get install` in a RUN command that is not an option."""
    names = []
    for part in re.split(r"&&|;", command):
        words = shlex.split(part)
        words = [w for w in words if "=" not in w or w.startswith("-")]  # VAR=value prefixes
        if "apt-get" in words and "install" in words:
            names += [w for w in words[words.index("install") + 1:] if not w.startswith("-")]
    return names


def main(recipe, sidecar_path, version):
    problems = []
    build, runtime = stages(recipe)[0], stages(recipe)[-1]
    runs = " && ".join(rest for instruction, rest in build if instruction == "RUN")
    if "install-deps.sh --package" not in runs or "make deb" not in runs:
        problems.append("the build stage does not run install-deps.sh --package and make deb")

    copied = [rest for instruction, rest in runtime if instruction == "COPY"]
    package_files = {shlex.split(c)[-1] for c in copied if c.startswith("--from=") and c.endswith(".deb")}
    installed = [n for instruction, rest in runtime if instruction == "RUN" for n in installed_by_apt(rest)]
    if not package_files or set(installed) != package_files:
        problems.append(f"the runtime stage installs {installed}, not only the package built "
                        f"in the build stage ({sorted(package_files)})")

    settings = {}
    for instruction, rest in runtime:
        if instruction in ("USER", "EXPOSE", "ENTRYPOINT"):
            settings[instruction] = rest
        elif instruction == "ENV":
            name, _, value = rest.partition("=")
            settings[name.strip()] = value.strip().strip('"')

    documents = {d["kind"]: d for d in yaml.safe_load_all(open(sidecar_path, encoding="utf-8"))}
    template = documents["Deployment"]["spec"]["template"]
    proxy = next(c for c in template["spec"]["containers"] if c["name"] == "sigproxy")
    ports = {p["name"]: p["containerPort"] for p in proxy["ports"]}
    annotation = template["metadata"].get("annotations", {}).get("prometheus.io/port")

    user = settings.get("USER", "").split(":")[0]
    run_as = proxy.get("securityContext", {}).get("runAsUser")
    if not user.isdigit() or int(user) == 0 or int(user) != run_as:
        problems.append(f"the image's user {user!r} is not the sidecar's non-root runAsUser {run_as}")
    exposed = set(settings.get("EXPOSE", "").split())
    for name, port in ports.items():
        if str(port) not in exposed:
            problems.append(f"the image does not declare the sidecar's {name} port {port}")
    address = settings.get("SIGPROXY_METRICS_ADDRESS", "")
    if address != f"0.0.0.0:{ports.get('metrics')}" or str(ports.get("metrics")) != str(annotation):
        problems.append(f"the image's SIGPROXY_METRICS_ADDRESS {address!r} is not every address "
                        f"at the sidecar's metrics port {ports.get('metrics')} (annotation {annotation})")
    if f'["{proxy["command"][0]}"]' != settings.get("ENTRYPOINT"):
        problems.append(f"the image's entry point {settings.get('ENTRYPOINT')} is not the "
                        f"sidecar's command {proxy['command']}")
    if not proxy["image"].endswith(f"sigproxy:{version}"):
        problems.append(f"the sidecar runs {proxy['image']}, not the image make image tags "
                        f"(sigproxy:{version})")

    for problem in problems:
        print(f"FAIL: {recipe}: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
