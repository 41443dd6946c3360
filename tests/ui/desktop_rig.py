"""What the desktop suites share: processes that stop on leaving, a private
Xvfb, and a check that counts failures."""
import os
import subprocess

# What failed, in order; a suite ends with its count.
failures = []


def check(ok, what):
    print(("PASS   : " if ok else "FAIL!  : ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


class Processes:
    """Whatever is started here is stopped on leaving."""

    def __init__(self):
        self.started = []

    def start(self, *args, **kwargs):
        process = subprocess.Popen(*args, **kwargs)
        self.started.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def start_xvfb(processes):
    read, write = os.pipe()
    processes.start(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                     "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as pipe:
        return ":" + pipe.readline().strip()
