#!/usr/bin/env python3
"""Reads a metrics exposition on stdin and prints every sample as
name{label=value,...} value, labels sorted, through prometheus_client's own
text parser: a scrape this parser refuses fails the test that feeds it.
Exit status 3 when prometheus_client is not installed."""
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(3)

for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
        print(f"{s.name}{{{labels}}} {family.type} {s.value!r}")
