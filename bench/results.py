#!/usr/bin/env python3
"""Turns a Google Benchmark JSON report into bench/RESULTS.md.

Benchmarks come in pairs named <target>/<case>/ours and
<target>/<case>/reference. For each pair the ratio of the medians (ours
divided by reference) is computed; a target's row shows its worst case.
Lower is better everywhere.
"""
import json
import os
import sys

# Targets, their limits and what they compare. A target without measured
# pairs is listed with the reason it is not measured.
TARGETS = [
    ("arrays", 1.15, "DataAlgo fromUSD/toUSD of 10M-element float, int and float3 arrays vs a plain byte copy"),
    ("meshRead", 1.3, "reading a 1M-face mesh through USDScene::readObject vs raw USD reads"),
    ("meshWrite", 1.3, "writing that mesh through USDScene vs raw USD authoring"),
    ("sceneCacheMeshRead", 1.5, "reading that mesh from a scene cache vs from .usdc"),
    ("sceneCacheStage", 3.0, "UsdStage over a 10,000-location scene cache vs the equivalent .usdc"),
    ("tags", 2.0, "readTags at every location vs walking the locations"),
    ("threads", 1.43, "n-thread time x n over one-thread time reading 1,000 meshes"),
    ("memory", 2.0, "peak memory reading the 1M-face mesh over its array bytes"),
]


def main(report_path, out_path, not_measured_reason):
    with open(report_path) as f:
        report = json.load(f)
    medians = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = (b["real_time"], b["time_unit"])
    cases = {}
    for name, (time, unit) in medians.items():
        parts = name.split("/")
        if len(parts) < 3 or parts[-1] not in ("ours", "reference"):
            continue
        key = "/".join(parts[:-1])
        cases.setdefault(key, {})[parts[-1]] = (time, unit)

    ctx = report.get("context", {})
    lines = [
        "# Benchmark results",
        "",
        "Written by `script/bench`: ours divided by the reference, medians of %s repetitions, "
        "each pair measured side by side in one run. Lower is better. The reference of the array "
        "conversions is a fresh allocation filled by one memcpy, which is what any conversion into "
        "new memory must at least cost."
        % os.environ.get("TAMRELUSD_BENCH_REPETITIONS", "several"),
        "",
        "Machine: %s cores (%s), %s." % (ctx.get("num_cpus", "?"), ctx.get("host_name", "?"), ctx.get("date", "?")),
        "",
        "| target | ours | reference | ratio | limit |",
        "|---|---|---|---|---|",
    ]
    detail = ["", "## Cases", "", "| case | ours | reference | ratio |", "|---|---|---|---|"]
    failed = []
    for target, limit, what in TARGETS:
        pairs = {k: v for k, v in cases.items() if k.split("/")[0] == target and len(v) == 2}
        if not pairs:
            lines.append("| %s: %s | not measured | not measured | - | %s |" % (target, what, limit))
            continue
        worst = None
        for key in sorted(pairs):
            (ours, unit), (ref, _) = pairs[key]["ours"], pairs[key]["reference"]
            ratio = ours / ref
            detail.append("| %s | %.2f %s | %.2f %s | %.3f |" % (key, ours, unit, ref, unit, ratio))
            if worst is None or ratio > worst[0]:
                worst = (ratio, ours, ref, unit, key)
        ratio, ours, ref, unit, key = worst
        lines.append("| %s: %s (worst case %s) | %.2f %s | %.2f %s | %.3f | %s |"
                     % (target, what, key, ours, unit, ref, unit, ratio, limit))
        if ratio > limit:
            failed.append(target)
    if not_measured_reason:
        lines += ["", "Targets not measured: " + not_measured_reason]
    with open(out_path, "w") as f:
        f.write("\n".join(lines + detail) + "\n")
    print("\n".join(lines))
    if failed:
        print("over the limit: " + ", ".join(failed))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "")
