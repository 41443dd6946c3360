#!/usr/bin/python3
"""The same run as Brevano's, written plainly in Python: the reference for the
cycle benchmark. Speaks bench_cycle's protocol, so that bench/cycle.py can drive
both alike.

Usage: cycle_reference.py PAGE_BASE_URL SMTP_PORT plain|message
  plain    urllib, then smtplib's sendmail() with the header lines Brevano sends
           (Date, From, Sender, To, Subject, Message-ID, MIME-Version,
           Content-Type, Content-Transfer-Encoding) written out by hand
  message  the same with an email.message.EmailMessage and send_message()
Reads "run PATH COUNT [probe]" lines; answers each run with
"run us=<wall> minflt=<minor faults> majflt=<major faults> gap_us=0", then
"done failures=0". (There is no event loop to probe.)
"""
import random, re, resource, smtplib, sys, time, urllib.request
from email.message import EmailMessage
from email.utils import formatdate

base, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
tag = re.compile(rb"<[^>]*>")
SENDER = "me@example.org"
RECIPIENT = "600123456789@sms.test"


def page_quote(url):
    page = urllib.request.urlopen(url, timeout=30).read()
    text = tag.sub(b"", page)
    p = text.find(b"opened portfolio") + 1
    start = max(p + 18, 1) - 1
    quote = text[start:start + 23]
    return (b" " + quote).replace(b" ", b"_")


def message_id():
    return f"<{random.getrandbits(64):x}.{time.time_ns() // 1000000}@example.org>"


def send_plain(shown):
    body = shown.replace(b"\r\n", b"\n").replace(b"\r", b"\n").replace(b"\n", b"\r\n")
    msg = (f"Date: {formatdate(localtime=True)}\r\nFrom: {SENDER}\r\nSender: {SENDER}\r\n"
           f"To: {RECIPIENT}\r\nSubject: WIG20RT\r\nMessage-ID: {message_id()}\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n"
           "Content-Transfer-Encoding: 7bit\r\n\r\n").encode("ascii") + body + b"\r\n"
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.test") as s:
        s.sendmail(SENDER, [RECIPIENT], msg)


def send_message(shown):
    msg = EmailMessage()
    msg["From"] = msg["Sender"] = SENDER
    msg["To"] = RECIPIENT
    msg["Subject"] = "WIG20RT"
    msg["Date"] = formatdate(localtime=True)
    msg["Message-ID"] = message_id()
    msg.set_content(shown.decode("latin-1"))
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.test") as s:
        s.send_message(msg)


send = send_plain if mode == "plain" else send_message


def one_run(url):
    shown = page_quote(url)
    send(shown)
    time.strftime("Last SMS at %X")


for line in sys.stdin:
    word, path, count, *_ = line.split()
    for _ in range(int(count)):
        before = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter_ns()
        one_run(base + path)
        t = time.perf_counter_ns() - t0
        after = resource.getrusage(resource.RUSAGE_SELF)
        print(f"run us={t / 1e3:.1f} minflt={after.ru_minflt - before.ru_minflt} "
              f"majflt={after.ru_majflt - before.ru_majflt} gap_us=0", flush=True)
    print("done failures=0", flush=True)
