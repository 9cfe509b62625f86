#!/usr/bin/env python3
"""Checks every Prometheus file in a folder with promtool: scrape configurations with
`promtool check config` (which also checks the rule files they name), the rest with `promtool
check rules`. Debian's promtool is built without Kubernetes service discovery and refuses any
job that uses it, so such jobs are taken out of a copy first and named in the output.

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


def run(*args):
    done = subprocess.run(["promtool", *args], capture_output=True, text=True, check=False)
    return done.returncode, (done.stdout + done.stderr).strip()


def main(folder):
    if shutil.which("promtool") is None:
        print("SKIP: promtool (Debian package prometheus) is not installed")
        return 77
    files = sorted(pathlib.Path(folder).glob("*.yml")) + sorted(pathlib.Path(folder).glob("*.yaml"))
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        for path in files:
            document = yaml.safe_load(path.read_text(encoding="utf-8")) or {}
            copy = pathlib.Path(scratch) / path.name
            if "scrape_configs" in document:
                jobs = document["scrape_configs"]
                left_out = [j["job_name"] for j in jobs if "kubernetes_sd_configs" in j]
                document["scrape_configs"] = [j for j in jobs if "kubernetes_sd_configs" not in j]
                # Rule files are named relative to the configuration's own folder.
                document["rule_files"] = [str(path.resolve().parent / r) for r in document.get("rule_files", [])]
                copy.write_text(yaml.safe_dump(document), encoding="utf-8")
                status, output = run("check", "config", str(copy))
                what = f"config (without {', '.join(left_out)})" if left_out else "config"
            else:
                status, output = run("check", "rules", str(path))
                what = "rules"
            if status != 0:
                failures += 1
                print(f"FAIL: promtool check {what} {path.name}:\n{output}")
            else:
                print(f"ok: promtool check {what} {path.name}")
    if not files:
        print(f"FAIL: no Prometheus files in {folder}")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
