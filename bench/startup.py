#!/usr/bin/python3
"""Start-up time, resident memory and idle CPU of the window, each beside an
empty Qt window measured in the same run.

Usage: startup.py BUILD_DIR [IDLE_SECONDS] [STARTS]   (defaults 60 and 15)

- start-up: wall time from spawning bench_startup to its report that the
  window has been exposed and painted (dynamic loading included), median of
  STARTS starts of each kind, taken in turns so that load on the machine hits
  both alike;
- memory: VmRSS at that moment, median;
- idle CPU: the program itself (BUILD_DIR/brevano) and an empty window, run
  side by side for IDLE_SECONDS after they are up, user + system time from
  /proc/PID/task/*/schedstat. The settings' interval is 15 minutes, so no tick falls in.

Start-up and memory are taken twice: under QT_QPA_PLATFORM=offscreen, and on
an X server (a private Xvfb, started and stopped here), which is what a user
sees; idle CPU offscreen only. All in a temporary directory holding the
example data.dat. Prints one JSON object.
"""
import contextlib, json, os, shutil, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DISPLAY = None  # ":N" while an Xvfb of ours runs


def env(x=False):
    e = dict(os.environ, QT_QPA_PLATFORM="xcb" if x else "offscreen")
    e.pop("DISPLAY", None)
    e.pop("WAYLAND_DISPLAY", None)
    if x:
        e["DISPLAY"] = DISPLAY
    return e


@contextlib.contextmanager
def xvfb():
    """A private X server on the first free display, for as long as the block runs."""
    global DISPLAY
    r, w = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                              pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    try:
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError(f"Xvfb did not start (exit {server.poll()})")
        DISPLAY = ":" + number
        yield DISPLAY
    finally:
        DISPLAY = None
        server.terminate()
        server.wait(timeout=10)


def one_start(exe, kind, cwd, x=False):
    t0 = time.perf_counter()
    p = subprocess.Popen([exe, kind], cwd=cwd, env=env(x), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    wall = time.perf_counter() - t0
    p.wait(timeout=30)
    fields = dict(f.split("=") for f in line.split())
    if "rss_kb" not in fields:
        raise RuntimeError(f"{exe} {kind}: no report (exit {p.returncode})")
    return wall * 1e3, int(fields["rss_kb"]) / 1024


def cpu_by_thread(pid):
    """Nanoseconds on the CPU per thread, where the kernel keeps them; else
    the process's clock ticks (10 ms) from its stat, as one entry."""
    try:
        got = {}
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                got[task] = int(f.read().split()[0]) / 1e9
        return got
    except OSError:
        pass
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; rest starts at field 3.
    return {"process": (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")}


def cpu_seconds_between(before, after):
    # A thread that ended meanwhile (a pool thread retires after 30 s idle)
    # takes its whole life's time with it: only threads seen at both ends
    # count, plus those that started meanwhile.
    return sum(t - before.get(task, 0.0) for task, t in after.items())


def idle(program, empty_exe, cwd, seconds):
    procs = [subprocess.Popen(cmd, cwd=cwd, env=env(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
             for cmd in ([program], [empty_exe, "empty", "idle"])]
    try:
        time.sleep(3)  # past start-up
        for p in procs:
            if p.poll() is not None:
                raise RuntimeError(f"{p.args[0]} ended early (exit {p.returncode})")
        before = [cpu_by_thread(p.pid) for p in procs]
        t0 = time.perf_counter()
        time.sleep(seconds)
        wall = time.perf_counter() - t0
        after = [cpu_by_thread(p.pid) for p in procs]
    finally:
        for p in procs:
            p.kill()
            p.wait()
    return wall, [cpu_seconds_between(b, a) * 1e3 for a, b in zip(after, before)]


def starts_of(exe, cwd, starts, x):
    """Window and empty window in turns; per platform the medians, and the
    per-pair ratios' median and range."""
    one_start(exe, "window", cwd, x)  # warm the page cache
    one_start(exe, "empty", cwd, x)
    pairs = []
    for i in range(starts):
        kinds = ("window", "empty") if i % 2 == 0 else ("empty", "window")
        got = {kind: one_start(exe, kind, cwd, x) for kind in kinds}
        pairs.append((got["window"], got["empty"]))
    med = lambda which, i: statistics.median(p[which][i] for p in pairs)
    ratio = [p[0][0] / p[1][0] for p in pairs]
    rss_ratio = [p[0][1] / p[1][1] for p in pairs]
    spread = lambda v: {"median": statistics.median(v), "min": min(v), "max": max(v)}
    return {
        "start_ms": med(0, 0), "start_empty_ms": med(1, 0), "start_ratio": spread(ratio),
        "rss_mb": med(0, 1), "rss_empty_mb": med(1, 1), "rss_ratio": spread(rss_ratio),
    }


def measure(build, seconds=60.0, starts=15):
    build = os.path.abspath(build)
    exe = os.path.join(build, "bench", "bench_startup")
    program = os.path.join(build, "brevano")
    with tempfile.TemporaryDirectory(prefix="brevano-bench-") as cwd:
        shutil.copy(os.path.join(ROOT, "examples", "data.dat"), cwd)
        result = {"starts": starts, "offscreen": starts_of(exe, cwd, starts, False)}
        with xvfb():
            result["x"] = starts_of(exe, cwd, starts, True)
        wall, (cpu_program, cpu_empty) = idle(program, exe, cwd, seconds)
    result.update(idle_s=wall, idle_cpu_ms=cpu_program, idle_cpu_empty_ms=cpu_empty)
    return result


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    starts = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    print(json.dumps(measure(build, seconds, starts), indent=1))
