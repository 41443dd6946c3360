#!/usr/bin/env python3
"""Prints the page text helpers' throughput, as ratios to memcpy and to Python.

Runs bench_text once (JSON out) and times Python's re.sub(rb'<[^>]*>', b'', page)
and page.replace(b' ', b'_') on the same generated page in this process.
Usage: text_ratios.py BUILD_DIR
"""
import json, subprocess, sys, tempfile, timeit, re, os

build = sys.argv[1] if len(sys.argv) > 1 else "build"
exe = os.path.join(build, "bench", "bench_text")
with tempfile.TemporaryDirectory() as tmp:
    page_file = os.path.join(tmp, "page.html")
    subprocess.run([exe, "--write-page", page_file], check=True)
    page = open(page_file, "rb").read()
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True).stdout
results = {(b["name"].split("/")[0], b["label"]): b["bytes_per_second"]
           for b in json.loads(out)["benchmarks"]}

def py_rate(fn):
    n, t = timeit.Timer(fn).autorange()
    best = min(timeit.repeat(fn, number=n, repeat=5)) / n
    return len(page) / best

tag = re.compile(rb"<[^>]*>")
py_strip = py_rate(lambda: tag.sub(b"", page))
py_replace = py_rate(lambda: page.replace(b" ", b"_"))

mb = lambda r: f"{r / 1e6:10.0f} MB/s"
print(f"{'input':14} {'memcpy':>14} {'StripTags':>14} {'ReplaceAll':>14} {'Strip/memcpy':>13}")
for label in ["page_200KB", "tags_64MiB", "text_64MiB", "blanks_64MiB"]:
    m, s, r = (results[(k, label)] for k in ("BM_Memcpy", "BM_StripTags", "BM_ReplaceAllBlanks"))
    print(f"{label:14} {mb(m):>14} {mb(s):>14} {mb(r):>14} {s / m:13.2f}")
page_rate = results[("BM_StripTags", "page_200KB")]
rates = [results[("BM_StripTags", l)] for l in ("page_200KB", "tags_64MiB", "text_64MiB")]
print(f"Python re.sub on the page:    {mb(py_strip)}   StripTags / Python = {page_rate / py_strip:.1f}x (aim >= 50)")
print(f"Python bytes.replace on page: {mb(py_replace)}   ReplaceAll / Python = "
      f"{results[('BM_ReplaceAllBlanks', 'page_200KB')] / py_replace:.1f}x")
print(f"StripTags spread, fastest / slowest of page, tags, text: {max(rates) / min(rates):.2f} (aim <= 1.5)")
