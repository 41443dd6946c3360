#!/usr/bin/python3
"""Whole quote cycles, Brevano against the same steps in Python, both against
loopback servers in a third process (bench_servers).

Usage: cycle.py BUILD_DIR [COLD_SAMPLES]   (default 6); prints one JSON object.

- warm: the clients stay up and take turns in small blocks (Brevano, plain
  Python, EmailMessage Python, a few runs each); each block gives a ratio of
  medians, Brevano / Python, and the figure is the median of those ratios with
  their range, for pages of 20 KB, 200 KB, 2 MiB and 8 MiB;
- cold: one run after the client has idled 2 to 4 s, as the program's runs
  come ten minutes apart, in turns with the plain Python one;
- event-loop gap: the longest time between two turns of Brevano's event loop
  during the first run of a fresh process (200 KB, 2 MiB and 8 MiB pages), and during
  warm and cold runs; taken in runs of their own, since the probe keeps the
  loop spinning.
Minor page faults of each run are counted beside its time.
"""
import json, os, random, statistics, subprocess, sys, time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
SIZES = {"/20k": (10, 5), "/200k": (12, 5), "/2m": (6, 3), "/8m": (5, 2)}  # blocks, runs per block


class Client:
    def __init__(self, cmd):
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def runs(self, path, count, probe=False):
        self.p.stdin.write(f"run {path} {count}{' probe' if probe else ''}\n")
        self.p.stdin.flush()
        out = []
        for line in self.p.stdout:
            fields = line.split()
            if fields and fields[0] == "done":
                failures = int(fields[1].split("=")[1])
                if failures:
                    raise RuntimeError(f"{self.p.args[0]}: {failures} of {count} runs sent nothing")
                return out
            out.append({k: float(v) for k, v in (f.split("=") for f in fields[1:])})
        raise RuntimeError(f"{self.p.args[0]} ended (exit {self.p.wait()})")

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def spread(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def measure(build, cold_samples=6):
    servers = subprocess.Popen([os.path.join(build, "bench", "bench_servers")], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        _, page_port, _, smtp_port = servers.stdout.readline().split()
        base = f"http://127.0.0.1:{page_port}"
        ours = lambda: Client([os.path.join(build, "bench", "bench_cycle"), base, smtp_port])
        ref = lambda mode: Client([PYTHON, os.path.join(HERE, "cycle_reference.py"), base, smtp_port, mode])
        result = {"first_run": {}}

        # The first run of a fresh process, probed.
        for path in ("/200k", "/2m", "/8m"):
            gaps, times = [], []
            for _ in range(3):
                c = ours()
                r = c.runs(path, 1, probe=True)[0]
                c.close()
                gaps.append(r["gap_us"] / 1e3)
                times.append(r["us"] / 1e3)
            result["first_run"][path] = {"gap_ms": spread(gaps), "ms": spread(times)}

        clients = {"brevano": ours(), "plain": ref("plain"), "message": ref("message")}
        try:
            for c in clients.values():
                c.runs("/200k", 3)  # past their first runs
            warm = {}
            for path, (blocks, per) in SIZES.items():
                runs = {k: [] for k in clients}
                ratios = {"plain": [], "message": []}
                for b in range(blocks):
                    order = list(clients) if b % 2 == 0 else list(reversed(clients))
                    block = {k: clients[k].runs(path, per) for k in order}
                    med = {k: statistics.median(r["us"] for r in v) for k, v in block.items()}
                    for k in ratios:
                        ratios[k].append(med["brevano"] / med[k])
                    for k, v in block.items():
                        runs[k] += v
                probed = clients["brevano"].runs(path, 3, probe=True)
                warm[path] = {
                    "ms": {k: spread([r["us"] / 1e3 for r in v]) for k, v in runs.items()},
                    "minflt": {k: statistics.median(r["minflt"] for r in v) for k, v in runs.items()},
                    "ratio": {k: spread(v) for k, v in ratios.items()},
                    "gap_ms": max(r["gap_us"] for r in probed) / 1e3,
                }
            result["warm"] = warm

            # Cold: idle, then one run; the order flips from sample to sample.
            cold = {"brevano": [], "plain": []}
            for i in range(cold_samples):
                for k in (("brevano", "plain") if i % 2 == 0 else ("plain", "brevano")):
                    time.sleep(random.uniform(2.0, 4.0))
                    cold[k].append(clients[k].runs("/200k", 1)[0])
            pairs = [b["us"] / p["us"] for b, p in zip(cold["brevano"], cold["plain"])]
            cold_gaps = []
            for _ in range(3):
                time.sleep(random.uniform(2.0, 4.0))
                cold_gaps.append(clients["brevano"].runs("/200k", 1, probe=True)[0]["gap_us"] / 1e3)
            result["cold"] = {
                "ms": {k: spread([r["us"] / 1e3 for r in v]) for k, v in cold.items()},
                "minflt": {k: statistics.median(r["minflt"] for r in v) for k, v in cold.items()},
                "ratio": spread(pairs),
                "gap_ms": spread(cold_gaps),
            }
        finally:
            for c in clients.values():
                c.close()
    finally:
        servers.stdin.close()
        servers.wait(timeout=30)
    return result


if __name__ == "__main__":
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
    print(json.dumps(measure(build, int(sys.argv[2]) if len(sys.argv) > 2 else 6), indent=1))
