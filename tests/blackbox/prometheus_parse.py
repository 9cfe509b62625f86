#!/usr/bin/env python3
"""Reads a metrics page with the Prometheus client library's own parser and prints what it
understood: one "family NAME TYPE" line per family and one "NAME{labels} VALUE" line per sample,
labels sorted. Also checks every histogram: buckets cumulative, +Inf equal to the count.
Exit status 1, with the reason, when the page does not parse."""

import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    # Debian installs the package for its own interpreter; another python3 first on PATH may not
    # see it.
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as page:
        text = page.read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser raises plain ValueErrors and others
        print(f"parse error: {error}")
        return 1
    for family in families:
        print(f"family {family.name} {family.type}")
        buckets = []
        count = None
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            value = sample.value
            shown = str(int(value)) if float(value).is_integer() else repr(value)
            print(f"{sample.name}{{{labels}}} {shown}")
            if sample.name.endswith("_bucket"):
                buckets.append((float(sample.labels["le"]), value))
            elif family.type == "histogram" and sample.name.endswith("_count"):
                count = value
        if family.type == "histogram":
            values = [v for _, v in buckets]
            if values != sorted(values) or not buckets or buckets[-1][0] != float("inf") \
                    or buckets[-1][1] != count:
                print(f"bad histogram {family.name}")
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
