#!/usr/bin/env python3
"""Checks every Prometheus file in a folder with promtool, as shipped: scrape configurations
with `promtool check config` (which also checks the rule files they name), the rest with
`promtool check rules`.

Debian's promtool is built without Kubernetes service discovery and refuses any job that uses
it ("field kubernetes_sd_configs not found"). Only for that refusal the file is checked again
with each such job's discovery section checked here (a list of entries with a known role) and
replaced by an empty static one, so promtool still checks the rest of the job (its relabelling
above all); the output says so.

    promtool_check.py FOLDER

Exits 0 when promtool accepts everything, 1 with its messages when not, 77 when promtool or
PyYAML is missing."""

import pathlib
import shutil
import subprocess
import sys
import tempfile

try:
    import yaml
except ImportError:
    print("SKIP: PyYAML (python3-yaml) is not installed")
    sys.exit(77)

KUBERNETES_ROLES = {"node", "service", "pod", "endpoints", "endpointslice", "ingress"}
NO_KUBERNETES = "field kubernetes_sd_configs not found"


def run(*args):
    done = subprocess.run(["promtool", *args], capture_output=True, text=True, check=False)
    return done.returncode, (done.stdout + done.stderr).strip()


def without_kubernetes_discovery(path, scratch):
    """A copy of the configuration at `path` with each job's kubernetes_sd_configs checked and
    replaced by an empty static_configs; the problems found, and the copy."""
    document = yaml.safe_load(path.read_text(encoding="utf-8"))
    problems = []
    for job in document.get("scrape_configs", []):
        discovery = job.pop("kubernetes_sd_configs", None)
        if discovery is None:
            continue
        if not isinstance(discovery, list) or not discovery:
            problems.append(f"{job.get('job_name')}: kubernetes_sd_configs is not a list of entries")
            continue
        for entry in discovery:
            if not isinstance(entry, dict) or entry.get("role") not in KUBERNETES_ROLES:
                problems.append(f"{job.get('job_name')}: a Kubernetes discovery entry without a known role: {entry!r}")
        job["static_configs"] = []
    # Rule files are named relative to the configuration's own folder.
    document["rule_files"] = [str(path.resolve().parent / r) for r in document.get("rule_files", [])]
    copy = pathlib.Path(scratch) / path.name
    copy.write_text(yaml.safe_dump(document), encoding="utf-8")
    return problems, copy


def main(folder):
    if shutil.which("promtool") is None:
        print("SKIP: promtool (Debian package prometheus) is not installed")
        return 77
    files = sorted(pathlib.Path(folder).glob("*.yml")) + sorted(pathlib.Path(folder).glob("*.yaml"))
    if not files:
        print(f"FAIL: no Prometheus files in {folder}")
        return 1
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        for path in files:
            document = yaml.safe_load(path.read_text(encoding="utf-8")) or {}
            what = "config" if "scrape_configs" in document else "rules"
            status, output = run("check", what, str(path))
            if status != 0 and what == "config" and NO_KUBERNETES in output:
                problems, copy = without_kubernetes_discovery(path, scratch)
                status, output = run("check", "config", str(copy))
                if problems:
                    status, output = 1, "\n".join(problems)
                what = "config (this promtool has no Kubernetes discovery: its sections checked by role)"
            if status != 0:
                failures += 1
                print(f"FAIL: promtool check {what} {path.name}:\n{output}")
            else:
                print(f"ok: promtool check {what} {path.name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
