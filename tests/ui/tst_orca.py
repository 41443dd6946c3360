#!/usr/bin/env python3
"""build/brevano as a blind user hears it: Orca's speech, against a table.

Orca runs with its debug log, where every utterance stands as a "SPEECH
OUTPUT" line (no speech server and no sound device are needed), beside the
program under Xvfb and IceWM. The suite tabs through the window, reads the
settings in flat review, presses Start (the mail server takes the message:
the new caption must be heard without moving the focus), presses Start again
(the mail server has gone: the error box must say its message once) and
closes the box. Each step waits on the log for as many utterances as it
expects, then for a moment of silence, so that one said too many is caught.
BREVANO_KEEP=1 keeps the work folder, Orca's whole log in it.

Runs itself again in namespaces of its own (network: the quotes page is
served on the built-in port, nothing leaves the machine; processes: Orca
refuses to start beside another Orca of the same user, and everything ends
with the suite) under dbus-run-session; skips (77) where they may not be
made.
"""

import codecs
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import tty

from desktop_rig import check, run_suite, start_xvfb

SKIP = 77
START = r"Start (push )?button\."
INSIDE = "BREVANO_ORCA_INSIDE"
PAGE = b"<html><body><p>WIG20 opened portfolio: 2 345,67 pkt. (+0,42%)</p></body></html>"


def settings(smtp_port):
    return (b"Brevano settings\r\n\r\nPhone number:\r\n600123456789\r\n\r\nInterval in ms:\r\n"
            b"900000\r\n\r\nSender:\r\nme@example.org\r\n\r\nSMTP server:\r\n"
            b"127.0.0.1:%d\r\n\r\nUser name:\r\nme\r\n\r\nPassword:\r\nnot-shown\r\n" % smtp_port)


class OneMailServer:
    """Takes one message over SMTP, then stops listening: the next run's
    connect is refused."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.messages = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        connection, _ = self.listener.accept()
        self.listener.close()
        with connection, connection.makefile("rb") as peer:
            def reply(line):
                connection.sendall(line.encode() + b"\r\n")
            reply("220 localhost ESMTP")
            for line in peer:
                command = line.strip().upper()
                if command.startswith((b"EHLO", b"HELO")):
                    reply("250 localhost")
                elif command == b"DATA":
                    reply("354 go on")
                    for body in peer:
                        if body == b".\r\n":
                            break
                    self.messages += 1
                    reply("250 taken")
                elif command == b"QUIT":
                    reply("221 bye")
                    return
                else:
                    reply("250 ok")


class SpeechLog:
    """Orca's utterances, in order, as its debug log records them. The log
    is written to a terminal, where Python flushes every line: to a plain
    file it comes in blocks, long after it was said."""

    # The utterance, which may run over several lines, then perhaps its
    # voice, then its speech settings.
    UTTERANCE = re.compile(r"SPEECH OUTPUT: '(.*?)'(?: voice=\S+)? ?[\[{][^\n]*\n", re.S)
    # A continued line of the log is indented to stand under the text.
    CONTINUED = re.compile(r"\n +")

    def __init__(self, copy_path):
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        self.slave = slave
        self.copy_path = copy_path
        self.utterances = []
        self.mark = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = ""
        text = codecs.getincrementaldecoder("utf-8")("replace")
        with open(self.copy_path, "wb") as copy:
            while True:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                copy.write(chunk)
                pending += text.decode(chunk)
                end = 0
                for found in self.UTTERANCE.finditer(pending):
                    with self.lock:
                        self.utterances.append(self.CONTINUED.sub("\n", found.group(1)))
                    end = found.end()
                # Keep what may be the start of an utterance not yet whole.
                keep = pending.rfind("SPEECH OUTPUT: '", end)
                pending = pending[keep:] if keep >= 0 else ""

    def spoken(self):
        with self.lock:
            return list(self.utterances)

    def since_mark(self):
        return self.spoken()[self.mark:]

    def set_mark(self):
        self.mark = len(self.spoken())

    def wait_for(self, test, seconds=20):
        """Waits until test(utterances since the mark) holds; returns them."""
        end = time.monotonic() + seconds
        while True:
            heard = self.since_mark()
            if test(heard) or time.monotonic() > end:
                return heard
            time.sleep(0.1)

    def wait_quiet(self, seconds=0.7, limit=10):
        """Waits until nothing new has been said for a moment."""
        end = time.monotonic() + limit
        count, since = len(self.spoken()), time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.1)
            now = len(self.spoken())
            if now != count:
                count, since = now, time.monotonic()
            elif time.monotonic() - since >= seconds:
                break
        return self.since_mark()


def is_key_echo(utterance):
    # Orca names each key pressed that is not its own command: "tab ", then
    # a blank, up to Orca 43; "tab" after.
    return ((utterance.endswith(" ") and " " not in utterance[:-1])
            or utterance in ("tab", "space", "escape"))


def expected_steps(home_page, smtp_port):
    """(what is done, keys, what Orca says), in order. A pattern matches one
    utterance whole; key echo is left out. Where Orca's releases word it
    differently, a pattern takes each: up to Orca 43 a button is a "push
    button", and a window named again says its role; after, a "button", and
    the name, with or without its role."""
    caption = r"Last SMS at \d\d:\d\d:\d\d"
    flat_review = [(what, re.escape(line)) for what, line in [
        ("the check box", "checked Dane ze strony serwisu Rodan (WIG20 RT)"),
        ("the phone number", "Numer telefonu: 600 123 456789"),
        ("the interval", "Interval: 900000 ms (15 min)"),
        ("the sender", "Adres e-mail: me@example.org"),
        ("the server", "Serwer: 127.0.0.1:%d" % smtp_port),
        ("the link", home_page),
        ("the user name", "Username: me"),
    ]]
    return ([
        ("Tab to the quote", ["Tab"], [r"Last quote read only text\."]),
        ("Tab to the check box", ["Tab"],
         [r"Dane ze strony serwisu Rodan \(WIG20 RT\) check box checked\."]),
        ("Tab to the link", ["Tab"], [re.escape(home_page) + r" link\."]),
        ("Tab back to Start", ["Tab"], [START]),
        # The mail server takes the message: the new caption is heard, and
        # the focus stays on Start. Orca 43 hears it from a notification,
        # later Orcas from the window's new name.
        ("Start, sent", ["space"], ["(notification )?" + caption + r"\.?"]),
        ("flat review", ["KP_Subtract"], [r"Entering flat review\.", "Start"]),
        ("flat review, this line: Start and the quote", ["KP_Up"],
         [re.escape("Start _2_345,67_pkt._(+0,42%)")]),
    ] + [("flat review, next line: " + what, ["KP_Page_Up"], [line])
         for what, line in flat_review] + [
        ("flat review ends", ["KP_Subtract"], [r"Leaving flat review\."]),
        # The mail server has gone: the box says its message once, then OK.
        ("Start, refused", ["space"],
         [r"alert Brevano by Orvik\.", r"Socket Error # 111\nConnection refused\.",
          r"OK (push )?button\."]),
        ("Escape closes the box", ["Escape"], [caption + r"( frame\.?)?", START]),
    ])


def heard_as_expected(what, heard, patterns):
    ok = len(heard) == len(patterns) and all(
        re.fullmatch(pattern, said) for pattern, said in zip(patterns, heard))
    return check(ok, "%s: heard %r" % (what, heard) + ("" if ok else ", expected %r" % patterns))


def run(processes, exe, home_page, work):
    display = start_xvfb(processes)
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    base = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=home + "/.config",
                XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache",
                XDG_RUNTIME_DIR=runtime, GSETTINGS_BACKEND="memory")
    for name in ("QT_QPA_PLATFORMTHEME", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
                 "DESKTOP_SESSION", "SPEECHD_ADDRESS", "QT_ACCESSIBILITY"):
        base.pop(name, None)
    processes.start(["icewm"], env=base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # No speech server: the utterances reach the debug log all the same.
    log = SpeechLog(os.path.join(work, "orca.log"))
    orca_env = dict(base, SPEECHD_CMD="/bin/false",
                    SPEECHD_ADDRESS="unix_socket:" + os.path.join(work, "no-speech-server"))
    processes.start(["orca", "--debug-file=" + log.path], env=orca_env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started = log.wait_for(lambda heard: heard, 60)
    if not check(bool(started), "Orca starts and speaks: %r" % started):
        return

    mail = OneMailServer()
    with open(os.path.join(home, "data.dat"), "wb") as f:
        f.write(settings(mail.port))
    log.set_mark()
    program_env = dict(base, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    errors = os.path.join(work, "brevano.err")
    with open(errors, "w") as err:
        program = processes.start([exe], cwd=home, env=program_env, stderr=err)

    def speech():
        return [u for u in log.since_mark() if not is_key_echo(u)]

    def wait_for(count, seconds=20):
        log.wait_for(lambda _: len(speech()) >= count, seconds)
        log.wait_quiet()
        return speech()

    heard_as_expected("the window opens", wait_for(2, 30),
                      [r"Brevano by Orvik frame\.?", START])
    for what, keys, patterns in expected_steps(home_page, mail.port):
        log.set_mark()
        subprocess.run(["xdotool", "key", *keys], env=base, check=False, timeout=20)
        if not heard_as_expected(what, wait_for(len(patterns)), patterns):
            break
    check(mail.messages == 1, "the mail server took %d messages" % mail.messages)
    check(program.poll() is None, "the program still runs")
    with open(errors) as err:
        warnings = [line for line in err.read().splitlines() if "QTextCursor" in line]
    check(not warnings, "no warnings from the quote's box: %r" % warnings[:3])


def main():
    exe = os.path.abspath(os.environ.get("BREVANO_EXE", ""))
    home_page = os.environ.get("BREVANO_HOME_PAGE", "")
    if not os.path.exists(exe) or not home_page:
        print("BREVANO_EXE and BREVANO_HOME_PAGE must name the program and its home page")
        return 1
    if os.environ.get(INSIDE) != "1":
        own = ["unshare", "--net", "--pid", "--fork", "--mount-proc"]
        if subprocess.call(own + ["true"], stderr=subprocess.DEVNULL) != 0:
            print("SKIP   : no network and process namespaces here (unshare needs root)")
            return SKIP
        env = dict(os.environ, **{INSIDE: "1"})
        return subprocess.call(own + ["dbus-run-session", "--", sys.executable,
                                      os.path.abspath(__file__)], env=env)

    return run_suite("brevano-orca-", PAGE, lambda processes, work: run(processes, exe, home_page, work))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
