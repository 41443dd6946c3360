"""What the desktop suites share: processes that stop on leaving, a private
Xvfb, the quotes page on loopback, and a check that counts failures."""
import os
import shutil
import subprocess
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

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


class QuotesPage(BaseHTTPRequestHandler):
    """The built-in quotes page's server, on this namespace's loopback."""

    body = b""
    requests = 0

    def do_GET(self):
        QuotesPage.requests += 1
        self.send_response(200)
        self.send_header("Content-Length", str(len(QuotesPage.body)))
        self.end_headers()
        self.wfile.write(QuotesPage.body)

    def log_message(self, *args):
        pass


def serve_quotes_page(body):
    host, _, port = os.environ.get("BREVANO_QUOTES_HOST", "localhost:80").rpartition(":")
    QuotesPage.body = body
    server = ThreadingHTTPServer(("127.0.0.1", int(port)), QuotesPage)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run_suite(prefix, page_body, body):
    """body(processes, work) against the quotes page, in a folder of its own
    that goes afterwards (BREVANO_KEEP keeps it); the suite's exit status."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    page = serve_quotes_page(page_body)
    processes = Processes()
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        body(processes, work)
    finally:
        processes.stop_all()
        page.shutdown()
        if os.environ.get("BREVANO_KEEP"):
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("Totals: %d failed" % len(failures))
    return 1 if failures else 0
