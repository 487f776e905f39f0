#!/usr/bin/env python3
"""Runs a benchmark binary and prints each operation's figures for two subjects side by side.

Benchmarks are named "<operation>/<subject>[/...]", e.g. "GetHit/lapsekeep/real_time/threads:8".
Usage: bench/compare.py BINARY OURS PEER [extra benchmark arguments...]
e.g.   bench/compare.py build/bench/lapsekeep_bench lapsekeep shared_mutex_map --benchmark_repetitions=5
With repetitions, the medians are compared.
"""
import json
import subprocess
import sys


def main() -> int:
    if len(sys.argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    binary, ours, peer, extra = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    out = subprocess.run([binary, "--benchmark_format=json", *extra], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    report = json.loads(out)
    repeated = any(b.get("run_type") == "aggregate" for b in report["benchmarks"])

    rows = {}  # benchmark name without the subject -> {subject: (ns per op per thread, ops/s)}
    order = []
    for b in report["benchmarks"]:
        if repeated and b.get("aggregate_name") != "median":
            continue
        parts = b["run_name"].split("/")
        if len(parts) < 2 or parts[1] not in (ours, peer):
            continue
        key = "/".join([parts[0], *parts[2:]])
        if key not in rows:
            rows[key] = {}
            order.append(key)
        rows[key][parts[1]] = (b["real_time"], b.get("items_per_second", 0.0))

    ctx = report["context"]
    print(f"{binary}: {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz, "
          f"load {ctx.get('load_avg')}" + (", medians" if repeated else ""))
    print(f"{'benchmark':<32} {ours + ' ns/op':>18} {peer + ' ns/op':>24} {'ratio':>7}"
          f" {ours + ' Mops/s':>18} {peer + ' Mops/s':>24}")
    for key in order:
        row = rows[key]
        if ours not in row or peer not in row:
            continue
        (ns_a, ops_a), (ns_b, ops_b) = row[ours], row[peer]
        ratio = ops_b / ops_a if ops_a and ops_b else ns_a / ns_b
        print(f"{key:<32} {ns_a:>18.1f} {ns_b:>24.1f} {ratio:>6.2f}x"
              f" {ops_a / 1e6:>18.2f} {ops_b / 1e6:>24.2f}")
    print(f"ratio: how many times slower {ours} is than {peer} (throughput of all threads).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
