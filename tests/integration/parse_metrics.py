#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prometheus' own parser of the text format on a file of metrics.
  parse_metrics.py FILE
Prints "family NAME TYPE" for each family and "NAME{label=value,...} VALUE"
for each sample (labels sorted); a text the parser refuses ends with its
complaint and exit code 1."""
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
try:
    for family in text_string_to_metric_families(text):
        print(f"family {family.name} {family.type}")
        for sample in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
            print(f"{sample.name}{{{labels}}} {float(sample.value)}")
except Exception as error:  # the parser's own complaint, whatever its kind
    print(f"refused: {error}")
    sys.exit(1)
