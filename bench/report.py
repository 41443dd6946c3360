#!/usr/bin/python3
"""Runs every benchmark and prints one table (Markdown), each figure beside
the reference measured in the same run.

Usage: report.py BUILD_DIR [IDLE_SECONDS]   (default 60)
BUILD_DIR must hold brevano, bench/bench_text, bench/bench_cycle and
bench/bench_startup; ./bench builds them and calls this.
"""
import os, platform, re, subprocess, sys, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import startup  # noqa: E402

PYTHON = "/usr/bin/python3"


def run(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return out


def machine():
    info = {}
    for line in run(["lscpu"]).splitlines():
        key, _, value = line.partition(":")
        info[key.strip()] = value.strip()
    with open("/proc/meminfo") as f:
        mem_kb = int(f.readline().split()[1])
    return (f"{info.get('Model name', platform.processor())}, {os.cpu_count()} CPUs, "
            f"{mem_kb / 1024 / 1024:.1f} GiB, {platform.system()} {platform.release()}")


def text_figures(build):
    out = run([PYTHON, os.path.join(HERE, "text_ratios.py"), build])
    rows = {m[1]: tuple(float(x) for x in m.groups()[1:])
            for m in re.finditer(r"^(\w+)\s+([\d.]+) MB/s\s+([\d.]+) MB/s\s+([\d.]+) MB/s", out, re.M)}
    py_strip = float(re.search(r"re\.sub on the page:\s+([\d.]+) MB/s", out)[1])
    py_replace = float(re.search(r"bytes\.replace on page:\s+([\d.]+) MB/s", out)[1])
    spread = float(re.search(r"fastest / slowest of page, tags, text: ([\d.]+)", out)[1])
    return rows, py_strip, py_replace, spread


def cycle_figures(build, runs=200):
    out = run([os.path.join(build, "bench", "bench_cycle"), str(runs)])
    m = re.search(r"Brevano\s+([\d.]+) us\s+Python\s+([\d.]+) us", out)
    gap = float(re.search(r"gap during a run: ([\d.]+) ms", out)[1])
    return float(m[1]), float(m[2]), gap, runs


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load = os.getloadavg()[0]
    text, py_strip, py_replace, spread = text_figures(build)
    ours, python, gap, runs = cycle_figures(build)
    s = startup.measure(build, seconds)

    rows = []
    add = lambda *cells: rows.append(cells)
    mbs = lambda v: f"{v:,.0f} MB/s"
    for label, (mem, strip, replace) in text.items():
        add(f"StripTags, {label}", mbs(strip), f"memcpy {mbs(mem)}", f"{strip / mem:.3f}", "")
        add(f"ReplaceAll (blanks), {label}", mbs(replace), f"memcpy {mbs(mem)}", f"{replace / mem:.3f}", "")
    page = text["page_200KB"]
    add("StripTags, 200 KB page", mbs(page[1]), f"Python re.sub {mbs(py_strip)}",
        f"{page[1] / py_strip:.1f}x", ">= 50x")
    add("ReplaceAll, 200 KB page", mbs(page[2]), f"Python bytes.replace {mbs(py_replace)}",
        f"{page[2] / py_replace:.1f}x", "")
    add("StripTags spread (page, tags, text)", "", "", f"{spread:.2f} fastest/slowest", "<= 1.5")
    add(f"One run, median of {runs} (loopback, 200 KB page)", f"{ours / 1000:.2f} ms",
        f"same steps in Python {python / 1000:.2f} ms", f"{ours / python:.2f}", "<= 0.33")
    add("Longest event-loop gap during a run", f"{gap:.2f} ms", "", "", "<= 5 ms")
    add(f"Start-up to window shown, median of {s['starts']} (offscreen)", f"{s['start_ms']:.0f} ms",
        f"empty Qt window {s['start_empty_ms']:.0f} ms", f"{s['start_ms'] / s['start_empty_ms']:.2f}", "")
    add("Resident memory, window open", f"{s['rss_mb']:.1f} MiB",
        f"empty Qt window {s['rss_empty_mb']:.1f} MiB", f"{s['rss_mb'] / s['rss_empty_mb']:.2f}", "")
    idle_ratio = (f"{s['idle_cpu_ms'] / s['idle_cpu_empty_ms']:.2f}" if s["idle_cpu_empty_ms"] > 0 else "")
    add(f"CPU time idling {s['idle_s']:.0f} s between ticks", f"{s['idle_cpu_ms']:.2f} ms",
        f"empty Qt window {s['idle_cpu_empty_ms']:.2f} ms", idle_ratio, "")

    print(f"Machine: {machine()}; load average {load:.1f} at start; {started}")
    print()
    head = ("Figure", "Brevano", "Reference (same run)", "Ratio", "Aim")
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join(["---", "--:", "--:", "--:", "--:"]) + "|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
