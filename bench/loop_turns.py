#!/usr/bin/python3
"""The event loop's longest turn in the program's own thread, beside the
worst _NET_WM_PING round trip of the same cycles.

Usage: loop_turns.py [BUILD_DIR] [FRESH] [WARM]   (default build-bench, 3, 4)

The ping, as `./run --bench` times it, crosses the X server, Qt's reader
thread and the scheduler; on two CPUs shared with the servers it read up
to 7.6 ms in cycles whose longest turn was 1.7 ms. This separates the two:
perf records the GUI thread's poll calls on the monotonic clock, and a turn
is the time from one poll's return to the next poll: the work of one pass.
In brackets, the longest turn counted without the time the thread spent
waiting for a CPU: what the program itself held the loop for. Same rows as the
table's worst-block rows: first cycles of fresh processes, then warm ones.

Needs perf (Debian: linux-perf) allowed to read syscall tracepoints: root,
or kernel.perf_event_paranoid = -1 with tracefs readable. A developer's
tool, not part of `./run --bench`.
"""
import os, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import program  # noqa: E402
from report import machine  # noqa: E402

RECORDING = []  # perf processes started; none outlives the run

EVENTS = ",".join(f"syscalls:sys_{edge}_{call}" for call in ("poll", "ppoll") for edge in ("enter", "exit"))


def perf_usable():
    if not shutil.which("perf"):
        return "perf is not installed (Debian: linux-perf)"
    r = subprocess.run(["perf", "record", "-q", "-a", "-e", EVENTS, "-e", "sched:sched_switch",
                        "-o", "/dev/null", "--", "true"],
                       capture_output=True, text=True)
    return None if r.returncode == 0 else "perf may not record syscall tracepoints here: " + r.stderr.strip()[:200]


class Turns:
    """perf on one thread; longest() gives, for each window, the longest turn
    and the longest time a turn spent on a CPU."""

    def __init__(self, tid, out):
        self.out = out
        self.tid = tid
        mine = f"common_pid == {tid}"
        cmd = ["perf", "record", "-q", "-a", "-k", "mono", "-o", out]
        for e in EVENTS.split(","):
            cmd += ["-e", e, "--filter", mine]
        cmd += ["-e", "sched:sched_switch", "--filter", f"prev_pid == {tid} || next_pid == {tid}"]
        self.p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        RECORDING.append(self.p)
        time.sleep(0.5)  # attached before anything is timed

    def longest(self, windows):
        self.p.send_signal(2)
        self.p.wait()
        text = subprocess.run(["perf", "script", "-i", self.out, "-F", "time,event,trace"],
                              capture_output=True, text=True, check=True).stdout
        polls, off = [], []  # (t, is_exit); (out, back) while not on a CPU
        gone = None
        for line in text.splitlines():
            parts = line.split()
            if len(parts) < 2:
                continue
            t = float(parts[0].rstrip(":")) * 1e9
            if "sched_switch" in parts[1]:
                if f"prev_pid={self.tid} " in line:
                    gone = t
                elif gone is not None:
                    off.append((gone, t))
                    gone = None
            else:
                polls.append((t, "exit" in parts[1]))
        result = []
        for since, until in windows:
            worst, left = (0.0, 0.0), None
            for t, is_exit in polls:
                if is_exit:
                    left = t
                elif left is not None:
                    if since <= t and left <= until:
                        away = sum(max(0.0, min(b, t) - max(a, left)) for a, b in off)
                        worst = (max(worst[0], (t - left) / 1e6), max(worst[1], (t - left - away) / 1e6))
                    left = None
            result.append(worst)
        return result


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(program.ROOT, "build-bench"))
    fresh = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    warm = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    why = perf_usable()
    if why:
        sys.exit(f"loop_turns.py: {why}")
    print(f"Machine: {machine()}; {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; "
          f"load average {os.getloadavg()[0]:.2f} at start; {fresh} fresh processes and {warm} warm cycles a row\n")
    print("| Page, length, SMTP | First cycles: worst ping; longest turn (on a CPU), ms | Warm: the same, ms |")
    print("|---|--:|--:|")
    tmp = tempfile.mkdtemp(prefix="brevano-turns-")
    try:
        with program.Rig(build) as rig:
            for key, tls in program.block_rows(rig):
                got = program.block_row(rig, tls, fresh, warm,
                                        lambda pid, name: Turns(pid, os.path.join(tmp, name + ".data")))
                ft, wt = got["first_seen"], got["warm_seen"]
                print(f"| {key} | {max(w for w, _ in got['first']):.2f}; {max(t[0] for t in ft):.2f} "
                      f"({max(t[1] for t in ft):.2f}) | {max(w for w, _ in got['warm']):.2f}; "
                      f"{max(t[0] for t in wt):.2f} ({max(t[1] for t in wt):.2f}) |", flush=True)
    finally:
        for p in RECORDING:
            if p.poll() is None:
                p.send_signal(2)
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
