#!/usr/bin/python3
"""StripTags against Python's re.sub(rb'<[^>]*>', b'', page), in one process on
the same bytes, taking turns: StripTags is loaded from bench_strip (a shared
library) through ctypes and called with the page's own buffer.

Usage: strip.py BUILD_DIR   prints one JSON object.

- ratio: pairs of timings on the 200 KB page (StripTags for about 10 ms, then
  re.sub for about 10 ms); each pair gives re.sub's time per page over
  StripTags'; the figure is the median of the pairs with their range;
- growth: the same on the same generator's pages of 200 KB, 2 MiB and 8 MiB,
  as MB/s, with minor page faults per call;
- first: the very first call on each size in this process (the program strips
  one page per run, minutes apart), time and page faults.
The allocator keeps its defaults (no mallopt), as in the program.
"""
import ctypes, json, os, re, resource, statistics, subprocess, sys, tempfile, time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
lib = ctypes.CDLL(os.path.join(build, "bench", "libbench_strip.so"))
lib.bench_page.restype = ctypes.c_size_t
lib.bench_page.argtypes = [ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
lib.bench_strip.restype = ctypes.c_size_t
lib.bench_strip.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
lib.bench_strip_ns.restype = ctypes.c_double
lib.bench_strip_ns.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]

tag = re.compile(rb"<[^>]*>")
SIZES = {"200k": 200 * 1024, "2m": 2 << 20, "8m": (8 << 20) - 1024}


def write_pages(folder):
    for k, approx in SIZES.items():
        n = lib.bench_page(approx, None, 0)
        buf = ctypes.create_string_buffer(n)
        lib.bench_page(approx, buf, n)
        with open(os.path.join(folder, k), "wb") as f:
            f.write(buf.raw[:n])


if len(sys.argv) > 2 and sys.argv[2] == "--write-pages":
    write_pages(sys.argv[3])
    sys.exit()


def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def ours(p, reps):
    f = faults()
    ns = lib.bench_strip_ns(p, len(p), reps)
    return ns / reps, (faults() - f) / reps


def python(p, reps):
    f = faults()
    t0 = time.perf_counter_ns()
    for _ in range(reps):
        tag.sub(b"", p)
    return (time.perf_counter_ns() - t0) / reps, (faults() - f) / reps


# Made in another process, so that this one's heap has seen no large block yet.
with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([sys.executable, __file__, build, "--write-pages", tmp], check=True)
    pages = {}
    for k in SIZES:
        with open(os.path.join(tmp, k), "rb") as f:
            pages[k] = f.read()
result = {"first": {}, "growth": {}}

# First calls, smallest page first, before anything else has warmed the heap.
for k, p in pages.items():
    result["first"][k] = {"ours": ours(p, 1), "python": python(p, 1)}

for k, p in pages.items():
    out = ctypes.create_string_buffer(len(p))
    n = lib.bench_strip(p, len(p), out, len(p))
    if out.raw[:n] != tag.sub(b"", p):
        sys.exit(f"StripTags and re.sub disagree on the {k} page")

ratios = []
for k, p in pages.items():
    # about 10 ms of each per turn
    t_ours, _ = ours(p, 3)
    t_py, _ = python(p, 1)
    reps_ours = max(1, int(10e6 / t_ours))
    reps_py = max(1, int(10e6 / t_py))
    rows = []
    for _ in range(15 if k == "200k" else 5):
        a, fa = ours(p, reps_ours)
        b, fb = python(p, reps_py)
        rows.append((a, fa, b, fb))
        if k == "200k":
            ratios.append(b / a)
    mbs = lambda ns: len(p) / ns * 1e3
    result["growth"][k] = {
        "bytes": len(p),
        "ours_mbs": statistics.median(mbs(r[0]) for r in rows),
        "python_mbs": statistics.median(mbs(r[2]) for r in rows),
        "ours_minflt": statistics.median(r[1] for r in rows),
        "python_minflt": statistics.median(r[3] for r in rows),
    }
spread = lambda v: {"median": statistics.median(v), "min": min(v), "max": max(v), "n": len(v)}
result["ratio"] = spread(ratios)
print(json.dumps(result, indent=1))
