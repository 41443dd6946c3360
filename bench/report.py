#!/usr/bin/python3
"""Runs every benchmark and prints one table (Markdown), each figure beside
the reference measured in the same run.

Usage: report.py BUILD_DIR [IDLE_SECONDS] [quick]   (default 60)
BUILD_DIR must hold brevano (built to fetch from 127.0.0.1:39080) and the
bench/ targets; bench/bench.sh builds them and calls this. "quick" takes fewer
pairs and samples of the program itself.
"""
import json, os, platform, re, subprocess, sys, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cycle, program, startup  # noqa: E402

PYTHON = "/usr/bin/python3"


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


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
            for m in re.finditer(r"^(\w+)\s+([\d.]+) MB/s\s+([\d.]+) flt\s+([\d.]+) MB/s\s+([\d.]+) flt"
                                 r"\s+([\d.]+) MB/s\s+([\d.]+) flt", out, re.M)}
    spread = float(re.search(r"fastest / slowest of page, tags, text \(8 MiB each\): ([\d.]+)", out)[1])
    return rows, spread


def rng(s, fmt="{:.2f}"):
    """median (min to max)"""
    return f"{fmt.format(s['median'])} ({fmt.format(s['min'])} to {fmt.format(s['max'])})"


def program_rows(p, add):
    """The rows of bench/program.py's figures."""
    ms = lambda v: f"{v:.2f} ms"
    rng2 = lambda s: rng(s)
    for kind, label in (("warm", "warm"), ("idle", "after 2-4 s idle")):
        c = p["cycles"][kind]
        n = c["trigger_ratio"]["n"]
        add(f"Cycle, 200 KB, {label}, trigger to the sink's final '.' ({n} pairs; Brevano: XTest click, "
            "Python: a line on its stdin)", ms(c["trigger_ms"]["brevano"]["median"]),
            "plain Python " + ms(c["trigger_ms"]["python"]["median"]), rng2(c["trigger_ratio"]),
            "")
        add(f"Cycle, 200 KB, {label}, the page server's receipt of the request to the final '.'",
            ms(c["request_ms"]["brevano"]["median"]), "plain Python " + ms(c["request_ms"]["python"]["median"]),
            rng2(c["request_ratio"]), "<= 0.8" if kind == "warm" else "")
        add(f"Trigger to the request's arrival, {label}", rng(c["to_request_ms"]["brevano"]) + " ms",
            "plain Python " + rng(c["to_request_ms"]["python"]) + " ms", "", "")
    b = p["blocks"]
    for tls in ("plain", "STARTTLS"):
        for length in ("length", "no length"):
            keys = [f"{size}, {length}, {tls}" for size in program.Sizes]
            first = " / ".join(f"{b[k]['first_ms']['max']:.1f}" for k in keys)
            warm = " / ".join(f"{b[k]['warm_ms']['max']:.1f}" for k in keys)
            add(f"Worst event-loop block (_NET_WM_PING), 200 KB / 2 MiB / 8 MiB, {length}, SMTP {tls}: "
                f"first cycle of {b[keys[0]]['first_ms']['n']} fresh processes; warm (after 4)",
                f"first {first} ms; warm {warm} ms",
                "idle window " + " / ".join(f"{b[k]['idle_ms']:.2f}" for k in keys) + " ms", "", "first <= 50 ms; warm <= 16 ms")
    s = p["startup"]
    n = s["start_vs_design"]["n"]
    add(f"Start-up to first paint, Xvfb ({n} triples in turns)", ms(s["ms"]["brevano"]["median"]),
        "design-widget window " + ms(s["ms"]["design"]["median"]), rng(s["start_vs_design"]), "<= 1.2")
    add("The same against a bare QWidget (Qt Widgets alone)", "", "bare window " + ms(s["ms"]["bare"]["median"]),
        rng(s["start_vs_bare"]), "")
    add("Resident memory at first paint", f"{s['rss_mb']['brevano']['median']:.1f} MiB",
        f"design-widget window {s['rss_mb']['design']['median']:.1f} MiB", rng(s["rss_vs_design"]), "")
    add("The same against a bare QWidget", "", f"bare window {s['rss_mb']['bare']['median']:.1f} MiB",
        rng(s["rss_vs_bare"]), "")
    if "settled_mb" in s:
        add("Resident memory half a second after first paint",
            f"{s['settled_mb']['brevano']['median']:.1f} MiB",
            f"design-widget window {s['settled_mb']['design']['median']:.1f} MiB", rng(s["settled_vs_design"]), "")
    t = p["tls_memory"]
    cost = t["tls_cost_mb"]["median"]
    allowed = s["rss_mb"]["design"]["median"] + cost
    after = t["brevano_after_mb"]["median"]
    add("One STARTTLS connection in a Qt program (the design-widget window linked with Qt Network, before and after)",
        "", f"+{cost:.1f} MiB ({t['tls_cost_mb']['min']:.1f} to {t['tls_cost_mb']['max']:.1f})", "", "")
    add("Resident memory after the first cycle against the STARTTLS sink (what the program holds all day)",
        f"{after:.1f} MiB", f"design-widget window + one TLS connection {allowed:.1f} MiB",
        f"{after / allowed:.2f}", "")
    # A Qt program makes a TLS connection only with Qt Network loaded, which
    # the cost above leaves out (that window links it from the start).
    whole = t["design_tls_after_mb"]["median"]
    add("The same against the design-widget window linked with Qt Network, after its TLS connection "
        f"(the connection's cost with Qt Network's load: +{whole - s['rss_mb']['design']['median']:.1f} MiB)",
        "", f"{whole:.1f} MiB", f"{after / whole:.2f}", "<= 1.1")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    quick = len(sys.argv) > 3 and sys.argv[3] == "quick"
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    cpus = os.cpu_count() or 1
    load_start = os.getloadavg()[0]
    clock = time.monotonic()
    prog = program.measure(build, quick)
    load_program = os.getloadavg()[0]
    text, spread = text_figures(build)
    strip = json.loads(run([PYTHON, os.path.join(HERE, "strip.py"), build]))
    cyc = cycle.measure(build)
    s = startup.measure(build, seconds)
    load_end = os.getloadavg()[0]
    minutes = (time.monotonic() - clock) / 60

    rows = []
    add = lambda *cells: rows.append(cells)
    ms = lambda v: f"{v:.2f} ms"
    program_rows(prog, add)
    own = len(rows)
    flt = lambda n: f", {n:.0f} faults" if n >= 1 else ""

    w = cyc["warm"]
    b, p, m = (w["/200k"]["ms"][k]["median"] for k in ("brevano", "plain", "message"))
    add("One cycle, 200 KB page, warm (plain Python: urllib + sendmail)", ms(b) + flt(w["/200k"]["minflt"]["brevano"]),
        f"{ms(p)}", rng(w["/200k"]["ratio"]["plain"]), "")
    add("One cycle, 200 KB page, warm (Python with EmailMessage)", ms(b), ms(m),
        rng(w["/200k"]["ratio"]["message"]), "")
    c = cyc["cold"]
    add(f"One cycle, 200 KB page, after 2-4 s idle ({c['ratio']['n']} pairs)",
        ms(c["ms"]["brevano"]["median"]) + flt(c["minflt"]["brevano"]), ms(c["ms"]["plain"]["median"]),
        rng(c["ratio"]), "")
    for path, label in (("/20k", "20 KB"), ("/2m", "2 MiB"), ("/8m", "8 MiB")):
        x = w[path]
        add(f"One cycle, {label} page, warm", ms(x["ms"]["brevano"]["median"]) + flt(x["minflt"]["brevano"]),
            ms(x["ms"]["plain"]["median"]) + flt(x["minflt"]["plain"]), rng(x["ratio"]["plain"]), "")
    for path, label in (("/200k", "200 KB"), ("/2m", "2 MiB"), ("/8m", "8 MiB")):
        f = cyc["first_run"][path]
        add(f"Longest event-loop gap, first cycle of a process, {label} page (cycle {ms(f['ms']['median'])})",
            rng(f["gap_ms"]) + " ms", "", "", "")
    add("Longest event-loop gap, warm cycles, 20 KB / 200 KB / 2 MiB / 8 MiB",
        " / ".join(f"{w[k]['gap_ms']:.2f}" for k in ("/20k", "/200k", "/2m", "/8m")) + " ms", "", "", "")
    add("Longest event-loop gap, cycle after 2-4 s idle, 200 KB", rng(c["gap_ms"]) + " ms", "", "", "")

    g = strip["growth"]
    add("StripTags against re.sub, 200 KB page, one process, alternating", f"{g['200k']['ours_mbs']:,.0f} MB/s",
        f"re.sub {g['200k']['python_mbs']:,.0f} MB/s", rng(strip["ratio"], "{:.1f}") + "x", "")
    for k, label in (("2m", "2 MiB"), ("8m", "8 MiB")):
        add(f"StripTags against re.sub, {label} page (same generator)",
            f"{g[k]['ours_mbs']:,.0f} MB/s" + flt(g[k]["ours_minflt"]),
            f"re.sub {g[k]['python_mbs']:,.0f} MB/s" + flt(g[k]["python_minflt"]),
            f"{g[k]['ours_mbs'] / g[k]['python_mbs']:.1f}x", "")
    first = strip["first"]
    add("First StripTags of a process, 200 KB / 2 MiB / 8 MiB",
        " / ".join(f"{first[k]['ours'][0] / 1e6:.2f} ms ({first[k]['ours'][1]:.0f} faults)"
                   for k in ("200k", "2m", "8m")),
        "re.sub " + " / ".join(f"{first[k]['python'][0] / 1e6:.1f} ms" for k in ("200k", "2m", "8m")), "", "")

    mbs = lambda v: f"{v:,.0f} MB/s"
    for label, (mem, _, strip_r, strip_f, repl, repl_f) in text.items():
        add(f"StripTags, {label} (Google Benchmark)", mbs(strip_r) + flt(strip_f), f"memcpy {mbs(mem)}",
            f"{strip_r / mem:.3f}", "")
        add(f"ReplaceAll (blanks), {label}", mbs(repl) + flt(repl_f), f"memcpy {mbs(mem)}", f"{repl / mem:.3f}", "")
    add("StripTags spread (page, tags, text; 8 MiB each)", "", "", f"{spread:.2f} fastest/slowest", "")

    for key, label, aim in (("x", "Xvfb", ""), ("offscreen", "offscreen", "")):
        x = s[key]
        add(f"Start-up to window shown, {label}, {s['starts']} pairs", f"{x['start_ms']:.0f} ms",
            f"empty Qt window {x['start_empty_ms']:.0f} ms", rng(x["start_ratio"]), aim)
        add(f"Resident memory, window open, {label}", f"{x['rss_mb']:.1f} MiB",
            f"empty Qt window {x['rss_empty_mb']:.1f} MiB", rng(x["rss_ratio"]), aim)
    idle_ratio = (f"{s['idle_cpu_ms'] / s['idle_cpu_empty_ms']:.2f}" if s["idle_cpu_empty_ms"] > 0 else "")
    add(f"CPU time idling {s['idle_s']:.0f} s between ticks (offscreen)", f"{s['idle_cpu_ms']:.2f} ms",
        f"empty Qt window {s['idle_cpu_empty_ms']:.2f} ms", idle_ratio, "")

    print(f"Machine: {machine()}; {started}; load average {load_start:.2f} at start, {load_program:.2f} after "
          f"the program's own figures, {load_end:.2f} at end; {minutes:.1f} minutes"
          + (" (quick)" if quick else ""))
    if max(load_start, load_end) > cpus / 2:
        print()
        print(f"**BUSY MACHINE**: a load average over {cpus / 2:g} on {cpus} CPUs means other work shared the "
              "processors with these runs; the ratios hold better than the times, but both move.")
    print()
    head = ("Figure", "Brevano", "Reference (same run)", "Ratio: median of pairs (range)", "Aim")
    for title, part in (("The program itself: the brevano binary on a private Xvfb, clicked through XTest, its "
                         "servers in their own processes", rows[:own]),
                        ("In-process and text benchmarks: bench_cycle (the real cycle in a QCoreApplication with a "
                         "fake window: no click, repaint or caption), StripTags, bench_startup", rows[own:])):
        print(f"**{title}**")
        print()
        print("| " + " | ".join(head) + " |")
        print("|" + "|".join(["---", "--:", "--:", "--:", "--:"]) + "|")
        for r in part:
            print("| " + " | ".join(r) + " |")
        print()


if __name__ == "__main__":
    main()
