#!/usr/bin/python3
"""Prints the page text helpers' throughput beside memcpy of the same bytes,
with minor page faults per call (the allocator keeps its defaults).

Usage: text_ratios.py BUILD_DIR
StripTags against Python's re.sub is bench/strip.py's: both in one process.
"""
import json, os, subprocess, sys

build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
exe = os.path.join(build, "bench", "bench_text")
out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.5"],
                     check=True, capture_output=True).stdout
results = {(b["name"].split("/")[0], b["label"]): (b["bytes_per_second"], b.get("minflt", 0.0))
           for b in json.loads(out)["benchmarks"]}

mb = lambda r: f"{r[0] / 1e6:10.0f} MB/s {r[1]:7.0f} flt"
print(f"{'input':14} {'memcpy':>24} {'StripTags':>24} {'ReplaceAll':>24}")
for label in ["page_200KB", "page_8MiB", "tags_8MiB", "text_8MiB", "blanks_8MiB"]:
    m, s, r = (results[(k, label)] for k in ("BM_Memcpy", "BM_StripTags", "BM_ReplaceAllBlanks"))
    print(f"{label:14} {mb(m):>24} {mb(s):>24} {mb(r):>24}")
rates = [results[("BM_StripTags", l)][0] for l in ("page_8MiB", "tags_8MiB", "text_8MiB")]
print(f"StripTags spread, fastest / slowest of page, tags, text (8 MiB each): {max(rates) / min(rates):.2f} (aim <= 1.5)")
