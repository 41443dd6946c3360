#!/usr/bin/env python3
"""The same run as Brevano's, written plainly in Python: the reference for bench_cycle.

Usage: cycle_reference.py PAGE_URL SMTP_PORT RUNS
Prints the median of RUNS runs in microseconds, timed in this process.
"""
import re, smtplib, statistics, sys, time, urllib.request
from email.message import EmailMessage

url, port, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
tag = re.compile(rb"<[^>]*>")

def one_run():
    page = urllib.request.urlopen(url, timeout=30).read()
    text = tag.sub(b"", page)
    p = text.find(b"opened portfolio") + 1
    start = max(p + 18, 1) - 1
    quote = text[start:start + 23]
    shown = (b" " + quote).replace(b" ", b"_")
    msg = EmailMessage()
    msg["From"] = msg["Sender"] = "me@example.org"
    msg["To"] = "600123456789@sms.test"
    msg["Subject"] = "WIG20RT"
    msg.set_content(shown.decode("latin-1"))
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.test") as s:
        s.send_message(msg)
    time.strftime("%X")

times = []
for _ in range(runs):
    t0 = time.perf_counter()
    one_run()
    times.append(time.perf_counter() - t0)
print(f"{statistics.median(times) * 1e6:.0f}")
