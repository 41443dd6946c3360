#!/usr/bin/env python3
"""build/brevano as assistive technology meets it.

Under Xvfb, on a session bus and an AT-SPI bus of its own, the program's
accessible tree is walked with pyatspi: role, name, relation and order of
every control against one table. Start and the link are then driven through
their AT-SPI actions and from the keyboard (xdotool); a stand-in xdg-open on
PATH catches the link's opening, and Start shows its run's failure in a box
(the run has no network here), whose OK must hold the focus.

Runs itself again in a network namespace (nothing leaves the machine, and
a run fails at once) under dbus-run-session; skips (77) where no namespace
may be made. Every process it starts ends with it.
"""

import os
import signal
import subprocess
import sys
import time

from desktop_rig import QuotesPage, check, run_suite, start_xvfb

SKIP = 77
INSIDE = "BREVANO_A11Y_INSIDE"
CAPTION = "Brevano by Orvik"

SETTINGS = (b"Brevano settings\r\n\r\nPhone number:\r\n600123456\r\n\r\nInterval in ms:\r\n"
            b"900000\r\n\r\nSender:\r\nquotes@example.org\r\n\r\nSMTP server:\r\n"
            b"127.0.0.1:25\r\n\r\nUser name:\r\nme\r\n\r\nPassword:\r\nnot-shown\r\n")


def within(seconds, test, step=0.1):
    end = time.monotonic() + seconds
    while True:
        result = test()
        if result or time.monotonic() > end:
            return result
        time.sleep(step)


def expected_controls(home_page):
    # (role, name, labelled by), in reading order: top left to bottom right.
    # A value is named by its own text: a reader says the caption before it.
    return [
        ("push button", "Start", None),
        ("text", "Last quote", None),
        ("check box", "Dane ze strony serwisu Rodan (WIG20 RT)", None),
        ("label", "Numer telefonu:", None),
        ("label", "600", "Numer telefonu:"),
        ("label", "123", "Numer telefonu:"),
        ("label", "456", "Numer telefonu:"),
        ("label", "Interval:", None),
        ("label", "900000 ms (15 min)", "Interval:"),
        ("label", "Adres e-mail:", None),
        ("label", "quotes@example.org", "Adres e-mail:"),
        ("label", "Serwer:", None),
        ("label", "127.0.0.1:25", "Serwer:"),
        ("label", "Username:", None),
        ("label", "me", "Username:"),
        ("link", home_page, None),
    ]


def stand_in_browser(directory, opened):
    """xdg-open as the desktop's launcher is called: one URL, appended to a file."""
    path = os.path.join(directory, "xdg-open")
    with open(path, "w") as script:
        script.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % opened)
    os.chmod(path, 0o755)


def lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def find_app(pyatspi):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == CAPTION:
            return app
    return None


def role_of(acc):
    """The role in the words of the table: AT-SPI's own names for some
    roles changed between releases ("push button", then "button")."""
    import pyatspi
    words = {pyatspi.ROLE_PUSH_BUTTON: "push button", pyatspi.ROLE_TEXT: "text",
             pyatspi.ROLE_CHECK_BOX: "check box", pyatspi.ROLE_LABEL: "label",
             pyatspi.ROLE_LINK: "link", pyatspi.ROLE_FRAME: "frame",
             pyatspi.ROLE_DIALOG: "dialog", pyatspi.ROLE_ALERT: "alert"}
    return words.get(acc.getRole(), acc.getRoleName())


def controls_of(frame, roles):
    found = []

    def walk(node):
        for child in node:
            if child is None:
                continue
            if role_of(child) in roles:
                found.append(child)
            else:
                walk(child)

    walk(frame)
    return found


def labelled_by(pyatspi, acc, relation):
    names = []
    for rel in acc.getRelationSet():
        if rel.getRelationType() == relation:
            names += [rel.getTarget(i).name for i in range(rel.getNTargets())]
    return names


def action_names(acc):
    try:
        action = acc.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def do_action(acc, name):
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == name:
            return action.doAction(i)
    return False


def has_state(pyatspi, acc, state):
    return acc.getState().contains(state)


def boxes(pyatspi, app):
    return [w for w in app if w is not None and role_of(w) in ("dialog", "alert")
            and has_state(pyatspi, w, pyatspi.STATE_SHOWING)]


def xdotool(display, *args):
    subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)


def window_on_x(processes, exe, home_page, work):
    import pyatspi

    display = start_xvfb(processes)
    home = os.path.join(work, "home")
    bin_dir = os.path.join(work, "bin")
    os.makedirs(home)
    os.makedirs(bin_dir)
    with open(os.path.join(home, "data.dat"), "wb") as f:
        f.write(SETTINGS)
    opened = os.path.join(work, "opened")
    stand_in_browser(bin_dir, opened)
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=home,
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
    for name in ("XDG_CONFIG_HOME", "QT_QPA_PLATFORMTHEME", "WAYLAND_DISPLAY",
                 "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "BROWSER", "DEFAULT_BROWSER"):
        env.pop(name, None)
    program = processes.start([exe], cwd=home, env=env)

    app = within(30, lambda: find_app(pyatspi), 0.3)
    if not check(app is not None, "the program is on the AT-SPI bus"):
        return
    frame = within(10, lambda: next((w for w in app if w is not None
                                     and role_of(w) == "frame"), None))
    if not check(frame is not None, "the top level is a frame"):
        return
    check(frame.name == CAPTION, "the frame is named by its caption: %r" % frame.name)

    roles = {"push button", "text", "check box", "label", "link"}
    want = expected_controls(home_page)
    found = within(10, lambda: (lambda c: c if len(c) == len(want) else None)(
        controls_of(frame, roles)))
    found = found or controls_of(frame, roles)
    check(len(found) == len(want), "%d controls, %d expected" % (len(found), len(want)))
    for i, (role, name, caption) in enumerate(want):
        if i >= len(found):
            break
        acc = found[i]
        row = "control %d (%s %r)" % (i, role, name)
        check(role_of(acc) == role, row + ": role " + role_of(acc))
        check(acc.name == name, row + ": name %r" % acc.name)
        tied = labelled_by(pyatspi, acc, pyatspi.RELATION_LABELLED_BY)
        check(tied == ([caption] if caption else []), row + ": labelled by %r" % tied)
        if role == "label" and caption is None:
            labels = labelled_by(pyatspi, acc, pyatspi.RELATION_LABEL_FOR)
            check(labels == [w[1] for w in want if w[2] == name], row + ": label for %r" % labels)
    by_name = {acc.name: acc for acc in found}
    start = by_name.get("Start")
    link = by_name.get(home_page)
    check_box = next((acc for acc in found if role_of(acc) == "check box"), None)
    if not check(start and link and check_box, "Start, the check box and the link are there"):
        return
    check("Press" in action_names(start), "Start's actions: %r" % action_names(start))
    check(bool(action_names(check_box)), "the check box's actions: %r" % action_names(check_box))
    check("Press" in action_names(link), "the link's actions: %r" % action_names(link))
    check(has_state(pyatspi, link, pyatspi.STATE_FOCUSABLE), "the link takes the focus")

    # The link's action opens the home page, through the desktop's launcher.
    do_action(link, "Press")
    check(within(10, lambda: lines(opened) == [home_page]),
          "the link's action opened %r" % lines(opened))

    # Start's action runs a cycle: the page is fetched, and the mail server,
    # which is not there, brings up a box, OK holding the focus. Its message
    # stands in a label, read as the box opens, and not again as the box's
    # description. Enter takes OK.
    def box_comes_and_goes(how, press):
        before = QuotesPage.requests
        press()
        check(within(20, lambda: QuotesPage.requests == before + 1), how + ": the page was fetched")
        shown = within(20, lambda: boxes(pyatspi, app))
        if not check(bool(shown), how + ": a box came up"):
            return
        box = shown[0]
        messages = [label.name for label in controls_of(box, {"label"})
                    if has_state(pyatspi, label, pyatspi.STATE_SHOWING) and label.name]
        check(messages == ["Socket Error # 111\nConnection refused."],
              how + ": the box's message stands in one label: %r" % messages)
        check(box.description == "", how + ": and not in its description: %r" % box.description)
        ok = within(5, lambda: next((b for b in controls_of(box, {"push button"})
                                     if has_state(pyatspi, b, pyatspi.STATE_FOCUSED)), None))
        check(ok is not None and ok.name == "OK", how + ": OK holds the focus")
        xdotool(display, "key", "Return")
        check(within(10, lambda: not boxes(pyatspi, app)), how + ": Enter closed the box")
        # No window manager here gives the window the keyboard back.
        xdotool(display, "search", "--sync", "--name", CAPTION, "windowfocus", "--sync")

    box_comes_and_goes("Start's action", lambda: do_action(start, "Press"))

    # The keyboard: the window takes it, Start has the focus; Tab walks the
    # controls in design order.
    xdotool(display, "search", "--sync", "--name", CAPTION, "windowfocus", "--sync")
    focused = lambda acc: within(5, lambda: has_state(pyatspi, acc, pyatspi.STATE_FOCUSED))
    if not check(focused(start), "Start holds the focus: %r" % [
            acc.name for acc in found if has_state(pyatspi, acc, pyatspi.STATE_FOCUSED)]):
        return
    for key in ("Return", "KP_Enter", "space"):
        box_comes_and_goes("Start, " + key, lambda: xdotool(display, "key", key))
        check(focused(start), "Start holds the focus after the box, " + key)
    text = by_name.get("Last quote")
    for acc, what in ((text, "the text box"), (check_box, "the check box"), (link, "the link")):
        xdotool(display, "key", "Tab")
        check(focused(acc), "Tab reaches " + what)
    for count, key in enumerate(("Return", "KP_Enter", "space"), start=2):
        xdotool(display, "key", key)
        check(within(10, lambda: len(lines(opened)) == count), "the link, " + key)
    xdotool(display, "key", "Tab")
    check(focused(start), "Tab comes round to Start")
    xdotool(display, "key", "Tab", "Tab")
    check(focused(check_box), "Tab reaches the check box again")
    checked = True
    for key in ("Return", "KP_Enter", "space"):
        xdotool(display, "key", key)
        checked = not checked
        check(within(5, lambda: has_state(pyatspi, check_box, pyatspi.STATE_CHECKED) == checked),
              "the check box, " + key)
    check(program.poll() is None, "the program still runs")


def main():
    exe = os.environ.get("BREVANO_EXE", "")
    home_page = os.environ.get("BREVANO_HOME_PAGE", "")
    if not os.path.exists(exe) or not home_page:
        print("BREVANO_EXE and BREVANO_HOME_PAGE must name the program and its home page")
        return 1
    if os.environ.get(INSIDE) != "1":
        if subprocess.call(["unshare", "-n", "true"], stderr=subprocess.DEVNULL) != 0:
            print("SKIP   : no network namespace here (unshare -n needs root)")
            return SKIP
        env = dict(os.environ, **{INSIDE: "1"})
        return subprocess.call(["unshare", "-n", "dbus-run-session", "--", sys.executable,
                                os.path.abspath(__file__)], env=env)

    return run_suite("brevano-a11y-", b"<html><body>WIG20 2345,67</body></html>",
                     lambda processes, work: window_on_x(processes, exe, home_page, work))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
