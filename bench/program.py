#!/usr/bin/python3
"""The program itself, timed from outside: the real brevano binary on a
private Xvfb, clicked through XTest, against loopback servers in processes of
their own, beside references started and timed the same way.

Usage: program.py BUILD_DIR [quick]    prints one JSON object

BUILD_DIR holds brevano built to fetch from 127.0.0.1:PagePort (see
bench/bench.sh) and bench/{xprobe,bench_sink,bench_window,bench_window_tls}.

- cycle: from the trigger (the click's events sent; for Python, the line
  written to its standard input) to the sink's receipt of the message's final
  ".", and from the page server's receipt of the request to that ".";
  Brevano against cycle_reference.py plain, warm (back to back, after three
  cycles each) and after idling 2 to 4 s, in alternating pairs;
- worst block: the longest _NET_WM_PING round trip (one ping outstanding)
  between the click and the final ".", in the first cycle of fresh processes
  and in warm cycles (after four at that size), for 200 KB, 2 MiB and 8 MiB
  pages with and without Content-Length, against a sink with and without
  STARTTLS;
- start-up: from spawning the process to the first paint into its window
  (XDamage), and VmRSS then and half a second later (Brevano has loaded its
  clients by then), against a bare QWidget program linked with Qt
  Widgets alone and a plain Qt window with the design's widgets, in turns;
- memory after the first cycle against the STARTTLS sink, beside what one
  STARTTLS connection adds to the design-widget window (linked with Qt
  Network for it).
The program trusts the sink's test CA through a private mount namespace in
which /etc/ssl/certs holds that CA alone (unshare, which execs: the pid stays
the program's; root or user namespaces).
"""
import contextlib, json, os, random, select, shutil, smtplib, ssl, statistics, subprocess, sys, tempfile, time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"
PagePort = 39080  # the quotes host the benchmark build fetches from: 127.0.0.1:PagePort
PagePath = "/notowania/ind_warset.shtml"
Sizes = {"200 KB": 200 * 1024, "2 MiB": 2 << 20, "8 MiB": (8 << 20) - 1024}
Button = (32, 20)  # inside Button1, from the window's corner


def spread(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


class Proc:
    """A process spoken to in lines; an answer that does not come within the
    time limit (a program that crashed or shows an error box) ends the run."""

    def __init__(self, cmd, **kw):
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kw)
        self.fd = self.p.stdout.fileno()
        self.pending = b""

    def say(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def line(self, limit=60.0):
        until = time.monotonic() + limit
        while b"\n" not in self.pending:
            left = until - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise RuntimeError(f"{self.p.args[0]}: no answer within {limit:.0f} s")
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise RuntimeError(f"{self.p.args[0]} ended (exit {self.p.poll()})")
            self.pending += chunk
        got, self.pending = self.pending.split(b"\n", 1)
        return got.decode().split()

    def ask(self, line):
        self.say(line)
        return self.line()

    def close(self):
        with contextlib.suppress(Exception):
            self.p.stdin.close()
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def field(words, name):
    for w in words:
        if w.startswith(name + "="):
            return float(w.split("=", 1)[1])
    raise RuntimeError(f"no {name} in {' '.join(words)}")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def settings(port):
    values = ["600123456789", "900000", "me@example.org", f"127.0.0.1:{port}", "user", "secret"]
    lines = []
    for v in values:
        lines += ["", "", v]
    return ("\r\n".join(["Brevano benchmark settings"] + lines) + "\r\n").encode()


class Rig:
    def __init__(self, build):
        self.build = build
        self.bench = os.path.join(build, "bench")

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="brevano-bench-")
        self.procs = []
        ca = os.path.join(self.tmp, "ca")
        subprocess.run(["bash", os.path.join(ROOT, "tests", "support", "make_test_ca.sh"), ca], check=True)
        self.certs = os.path.join(self.tmp, "certs")
        os.mkdir(self.certs)
        shutil.copy(os.path.join(ca, "ca.pem"), self.certs)
        subprocess.run(["openssl", "rehash", self.certs], check=True, capture_output=True)
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "SSL_CERT_FILE", "SSL_CERT_DIR")}
        self.env.update(DISPLAY=":" + number, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=self.tmp)
        self.page = self.spawn([os.path.join(self.bench, "bench_sink"), "page", str(PagePort)])
        self.page.line()
        self.smtp = {}
        self.dirs = {}
        for tls in (False, True):
            extra = [os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")] if tls else []
            s = self.spawn([os.path.join(self.bench, "bench_sink"), "smtp"] + extra)
            port = int(s.line()[1])
            self.smtp[tls] = (s, port)
            d = os.path.join(self.tmp, "tls" if tls else "plain")
            os.mkdir(d)
            with open(os.path.join(d, "data.dat"), "wb") as f:
                f.write(settings(port))
            self.dirs[tls] = d
        self.warm_sinks(os.path.join(ca, "ca.pem"))
        self.x = self.spawn([os.path.join(self.bench, "xprobe")], env=self.env)
        if self.x.line() != ["ready"]:
            raise RuntimeError("xprobe did not start")
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            p.close()
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def spawn(self, cmd, **kw):
        p = Proc(cmd, **kw)
        self.procs.append(p)
        return p

    def serve(self, size, length):
        assert self.page.ask(f"serve {size} {'length' if length else 'nolength'}") == ["ok"]
        # A server's first answer of a new page costs it a burst of CPU (fresh
        # socket memory for megabytes) that, on two CPUs, would be timed as the
        # program's first cycle; one fetch first, so that the program is timed.
        urllib.request.urlopen(f"http://127.0.0.1:{PagePort}{PagePath}", timeout=30).read()
        self.page.line()

    def warm_sinks(self, ca):
        """The sinks' first connection and first TLS handshake, before anything is timed."""
        for tls, (_, port) in self.smtp.items():
            with smtplib.SMTP("127.0.0.1", port, local_hostname="client.test", timeout=30) as s:
                if tls:
                    context = ssl.create_default_context(cafile=ca)
                    context.check_hostname = False
                    s.starttls(context=context)
                s.ehlo()

    def trusting(self, cmd):
        """cmd in a mount namespace whose /etc/ssl/certs holds the test CA alone."""
        ns = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
        return ns + ["sh", "-c", f'mount --bind "$0" /etc/ssl/certs && exec "$@"', self.certs] + cmd

    def start(self, cmd, cwd, tls=False):
        """Spawns a windowed program; returns (process, window, ms to first paint, MiB resident then)."""
        cmd = self.trusting(cmd) if tls else cmd
        t0 = time.monotonic_ns()
        p = subprocess.Popen(cmd, cwd=cwd, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.x.say("paint 30000")
        got = self.x.line(40)
        if got[0] != "painted" or got[-1] != "name=Brevano_by_Orvik":
            p.kill()
            raise RuntimeError(f"{cmd[-1]}: its window was not the first painted: {' '.join(got)}")
        rss = rss_mb(p.pid)
        return p, int(field(got, "win")), (field(got, "paint_ns") - t0) / 1e6, rss

    def stop(self, p):
        p.kill()
        p.wait()

    def brevano(self, tls=False):
        return self.start([os.path.join(self.build, "brevano")], self.dirs[tls], tls)

    def click_cycle(self, win, tls=False):
        """One cycle from a click: (click ns, request ns, final ns)."""
        clicked = field(self.x.ask(f"click {win} {Button[0]} {Button[1]}"), "ns")
        final = field(self.smtp[tls][0].line(), "ns")
        request = field(self.page.line(), "ns")
        return clicked, request, final

    def python_cycle(self, ref):
        t = time.monotonic_ns()
        ref.say(f"run {PagePath} 1")
        ref.line()
        if ref.line()[0] != "done":
            raise RuntimeError("cycle_reference.py: no end of run")
        final = field(self.smtp[False][0].line(), "ns")
        request = field(self.page.line(), "ns")
        return t, request, final

    def worst(self, win, since, until):
        got = self.x.ask(f"worst {int(since)} {int(until)}")
        return field(got, "us") / 1e3, int(field(got, "pings"))


def cycles(rig, pairs, idle_pairs):
    rig.serve(Sizes["200 KB"], False)
    p, win, _, _ = rig.brevano()
    ref = rig.spawn([PYTHON, os.path.join(HERE, "cycle_reference.py"), f"http://127.0.0.1:{PagePort}",
                     str(rig.smtp[False][1]), "plain"])
    try:
        for _ in range(3):
            rig.click_cycle(win)
            rig.python_cycle(ref)
        out = {}
        for kind, n in (("warm", pairs), ("idle", idle_pairs)):
            got = {"brevano": [], "python": []}
            for i in range(n):
                for who in (("brevano", "python") if i % 2 == 0 else ("python", "brevano")):
                    time.sleep(random.uniform(2.0, 4.0) if kind == "idle" else 0.02)
                    got[who].append(rig.click_cycle(win) if who == "brevano" else rig.python_cycle(ref))
            whole = lambda c: (c[2] - c[0]) / 1e6
            fromreq = lambda c: (c[2] - c[1]) / 1e6
            toreq = lambda c: (c[1] - c[0]) / 1e6
            out[kind] = {
                "trigger_ms": {k: spread([whole(c) for c in v]) for k, v in got.items()},
                "request_ms": {k: spread([fromreq(c) for c in v]) for k, v in got.items()},
                "to_request_ms": {k: spread([toreq(c) for c in v]) for k, v in got.items()},
                "trigger_ratio": spread([whole(b) / whole(q) for b, q in zip(got["brevano"], got["python"])]),
                "request_ratio": spread([fromreq(b) / fromreq(q) for b, q in zip(got["brevano"], got["python"])]),
            }
        return out
    finally:
        rig.stop(p)


def block_rows(rig):
    """Serves the page of each worst-block row in turn; yields (row, tls)."""
    for tls in (False, True):
        if tls:
            # As on every start but the very first: the program has met the
            # STARTTLS sink before, and loads the TLS library once drawn.
            rig.serve(Sizes["200 KB"], True)
            p, win, _, _ = rig.brevano(True)
            rig.click_cycle(win, True)
            rig.stop(p)
        for length in (True, False):
            for label, size in Sizes.items():
                rig.serve(size, length)
                yield f"{label}, {'length' if length else 'no length'}, {'STARTTLS' if tls else 'plain'}", tls


def block_row(rig, tls, fresh, warm, watch=None):
    """Worst ping round trips, (ms, pings) each: the first cycle of `fresh`
    fresh processes, `warm` warm cycles (after four), and the idle window.
    `watch(pid, name)`, if given, is started on each process before its
    timed cycles; its longest([(since, until)...]) gives one figure a cycle."""
    first, first_seen = [], []
    for k in range(fresh):
        p, win, _, _ = rig.brevano(tls)
        try:
            watcher = watch(p.pid, f"first{k}") if watch else None
            rig.x.ask(f"ping {win}")
            time.sleep(0.05)
            c, _, f = rig.click_cycle(win, tls)
            first.append(rig.worst(win, c, f))
            rig.x.ask("stop")
            if watcher:
                first_seen += watcher.longest([(c, f)])
        finally:
            rig.stop(p)
    p, win, _, _ = rig.brevano(tls)
    try:
        for _ in range(4):
            rig.click_cycle(win, tls)
        watcher = watch(p.pid, "warm") if watch else None
        rig.x.ask(f"ping {win}")
        time.sleep(0.05)
        idle = rig.worst(win, time.monotonic_ns() - 40e6, time.monotonic_ns())
        hot, windows = [], []
        for _ in range(warm):
            c, _, f = rig.click_cycle(win, tls)
            hot.append(rig.worst(win, c, f))
            windows.append((c, f))
            time.sleep(0.02)
        rig.x.ask("stop")
        warm_seen = watcher.longest(windows) if watcher else []
    finally:
        rig.stop(p)
    return {"first": first, "warm": hot, "idle": idle, "first_seen": first_seen, "warm_seen": warm_seen}


def blocks(rig, fresh, warm):
    """Worst ping round trip per page size, length and TLS: first cycles, warm cycles."""
    out = {}
    for key, tls in block_rows(rig):
        got = block_row(rig, tls, fresh, warm)
        out[key] = {"first_ms": spread([w for w, _ in got["first"]]), "warm_ms": spread([w for w, _ in got["warm"]]),
                    "idle_ms": got["idle"][0], "pings": min(n for _, n in got["first"] + got["warm"])}
    return out


def startup(rig, starts):
    window = os.path.join(rig.bench, "bench_window")
    kinds = {"brevano": lambda: rig.brevano(),
             "design": lambda: rig.start([window, "design"], rig.dirs[False]),
             "bare": lambda: rig.start([window, "bare"], rig.dirs[False])}
    for k in kinds.values():  # the page cache
        rig.stop(k()[0])
    got = {k: [] for k in kinds}
    for i in range(starts):
        order = list(kinds)
        order = order[i % 3:] + order[:i % 3]
        for k in order:
            p, _, ms, rss = kinds[k]()
            # Brevano loads its clients once drawn: what it holds when that is done.
            time.sleep(0.5)
            settled = rss_mb(p.pid)
            rig.stop(p)
            got[k].append((ms, rss, settled))
    ratio = lambda a, b, j: spread([x[j] / y[j] for x, y in zip(got[a], got[b])])
    return {
        "ms": {k: spread([x[0] for x in v]) for k, v in got.items()},
        "rss_mb": {k: spread([x[1] for x in v]) for k, v in got.items()},
        "settled_mb": {k: spread([x[2] for x in v]) for k, v in got.items()},
        "start_vs_design": ratio("brevano", "design", 0), "start_vs_bare": ratio("brevano", "bare", 0),
        "rss_vs_design": ratio("brevano", "design", 1), "rss_vs_bare": ratio("brevano", "bare", 1),
        "settled_vs_design": ratio("brevano", "design", 2),
    }


def tls_memory(rig, samples):
    rig.serve(Sizes["200 KB"], False)
    after, cost, design_tls_open = [], [], []
    for _ in range(samples):
        p, win, _, _ = rig.brevano(True)
        try:
            rig.click_cycle(win, True)
            time.sleep(0.3)
            after.append(rss_mb(p.pid))
        finally:
            rig.stop(p)
        p, _, _, before = rig.start([os.path.join(rig.bench, "bench_window_tls"), "design"], rig.dirs[True], True)
        try:
            p.stdin.write(f"tls {rig.smtp[True][1]}\n")
            p.stdin.flush()
            if not select.select([p.stdout], [], [], 60)[0]:
                raise RuntimeError("bench_window_tls: no answer within 60 s")
            answer = p.stdout.readline().split()
            if answer[:2] != ["tls", "ok"]:
                raise RuntimeError(f"bench_window_tls: {' '.join(answer)}")
            time.sleep(0.3)
            cost.append(rss_mb(p.pid) - before)
            design_tls_open.append(before)
        finally:
            rig.stop(p)
    return {"brevano_after_mb": spread(after), "tls_cost_mb": spread(cost),
            "design_tls_open_mb": spread(design_tls_open),
            "design_tls_after_mb": spread([o + c for o, c in zip(design_tls_open, cost)])}


def measure(build, quick=False):
    with Rig(os.path.abspath(build)) as rig:
        result = {"quick": quick}
        t = time.monotonic()
        result["startup"] = startup(rig, 6 if quick else 15)
        result["tls_memory"] = tls_memory(rig, 2 if quick else 3)
        result["cycles"] = cycles(rig, 10 if quick else 24, 4 if quick else 8)
        result["blocks"] = blocks(rig, 2 if quick else 3, 2 if quick else 4)
        result["seconds"] = time.monotonic() - t
        return result


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench")
    print(json.dumps(measure(build, len(sys.argv) > 2 and sys.argv[2] == "quick"), indent=1))
