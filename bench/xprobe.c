/* Watches and drives a program's window from outside, as a user and a window
 * manager would: first paint, clicks through XTest, _NET_WM_PING replies and
 * caption changes, every moment on CLOCK_MONOTONIC (nanoseconds), the clock
 * Python's time.monotonic_ns() reads, so that the servers' and the caller's
 * moments compare with these.
 *
 * Usage: xprobe   (on $DISPLAY; one command a line on standard input, one
 *                  answer line each on standard output)
 *   paint MS          the first top-level window mapped since the last "paint"
 *                     (or the start), once it has been drawn into:
 *                     "painted win=<id> map_ns=<> paint_ns=<> name=<its name,
 *                     blanks as '_'>" ("timeout" after MS milliseconds)
 *   click WIN X Y     press and release the left button at X, Y inside WIN:
 *                     "clicked ns=<moment the events were sent>"
 *   ping WIN          from now on, keep one _NET_WM_PING to WIN outstanding,
 *                     sending the next one as soon as the reply comes: "ok"
 *   stop              no more pings: "ok"
 *   worst FROM TO     the longest ping round trip that overlapped FROM..TO (ns),
 *                     waiting for the outstanding reply if it began before TO:
 *                     "worst us=<> pings=<> late=<pings still unanswered>
 *                     at=<when the worst one was sent, ns>"
 *   caption WIN       "caption ns=<last change of WIN's name, 0 if none seen>"
 *   quit
 * The window's name changes are watched from "click" on.
 */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* One finished ping: sent and answered. Kept for "worst". */
struct Ping {
    int64_t sent, answered;
};
#define MaxPings 200000
static struct Ping pings[MaxPings];
static int npings;

static Display* dpy;
static Window root;
static Atom wm_protocols, net_wm_ping, net_wm_name, wm_name;
static int damage_event, damage_error;

static Window ping_win;
static int64_t ping_sent; /* 0: none outstanding */
static uint32_t ping_serial;

static Window caption_win;
static int64_t caption_ns;

/* waiting for a first paint */
static int want_paint;
static Window mapped_win;
static int64_t map_ns;
static int64_t paint_ns;
static Damage damage;

static void send_ping(void)
{
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = ping_win;
    e.xclient.message_type = wm_protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)net_wm_ping;
    e.xclient.data.l[1] = (long)++ping_serial; /* the "timestamp": ours to match replies */
    e.xclient.data.l[2] = (long)ping_win;
    ping_sent = now_ns();
    XSendEvent(dpy, ping_win, False, NoEventMask, &e);
    XFlush(dpy);
}

static void handle(XEvent* e)
{
    if (e->type == ClientMessage && e->xclient.message_type == wm_protocols
        && (Atom)e->xclient.data.l[0] == net_wm_ping) {
        if (ping_sent && (uint32_t)e->xclient.data.l[1] == ping_serial) {
            if (npings < MaxPings)
                pings[npings++] = (struct Ping){ping_sent, now_ns()};
            ping_sent = 0;
            if (ping_win)
                send_ping();
        }
        return;
    }
    if (e->type == MapNotify && want_paint && !mapped_win && e->xmap.event == root
        && !e->xmap.override_redirect) {
        mapped_win = e->xmap.window;
        map_ns = now_ns();
        damage = XDamageCreate(dpy, mapped_win, XDamageReportNonEmpty);
        XFlush(dpy);
        return;
    }
    if (e->type == damage_event + XDamageNotify) {
        XDamageNotifyEvent* d = (XDamageNotifyEvent*)e;
        if (want_paint && d->drawable == mapped_win) {
            paint_ns = now_ns();
            XDamageDestroy(dpy, damage);
            XFlush(dpy);
            want_paint = 0;
        }
        return;
    }
    if (e->type == PropertyNotify && e->xproperty.window == caption_win
        && (e->xproperty.atom == net_wm_name || e->xproperty.atom == wm_name))
        caption_ns = now_ns();
}

static int x_errors(Display* d, XErrorEvent* e)
{
    (void)d;
    (void)e; /* a window that went away meanwhile: nothing to do */
    return 0;
}

/* Handles X events until `done` says so or `until` (ns, 0: no limit) passes. */
static void pump_until(int (*done)(void), int64_t until)
{
    while (!done()) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            handle(&e);
            if (done())
                return;
        }
        int64_t left = until ? until - now_ns() : 1000000000;
        if (left <= 0)
            return;
        struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, (int)(left / 1000000) + 1);
    }
}

static int painted(void) { return !want_paint; }
static int never(void) { return 0; }
static int64_t worst_to;
static int answered_past(void) { return ping_sent == 0 || ping_sent >= worst_to; }

static void command(char* line)
{
    char word[32];
    unsigned long win;
    long long a, b;
    int x, y;
    if (sscanf(line, "%31s", word) != 1)
        return;
    if (!strcmp(word, "paint") && sscanf(line, "%*s %lld", &a) == 1) {
        /* the MapNotify may already be queued: the caller started the program first */
        pump_until(painted, now_ns() + a * 1000000);
        if (want_paint)
            printf("timeout\n");
        else {
            char* name = NULL;
            XFetchName(dpy, mapped_win, &name);
            for (char* c = name; c && *c; ++c)
                if (*c == ' ' || *c == '\n')
                    *c = '_';
            printf("painted win=%lu map_ns=%lld paint_ns=%lld name=%s\n", (unsigned long)mapped_win,
                   (long long)map_ns, (long long)paint_ns, name ? name : "");
            if (name)
                XFree(name);
        }
        want_paint = 1;
        mapped_win = 0;
    } else if (!strcmp(word, "click") && sscanf(line, "%*s %lu %d %d", &win, &x, &y) == 3) {
        if (caption_win != win) {
            caption_win = win;
            caption_ns = 0;
            XSelectInput(dpy, win, PropertyChangeMask);
        }
        XWindowAttributes wa;
        Window child;
        int rx = x, ry = y;
        if (XGetWindowAttributes(dpy, win, &wa))
            XTranslateCoordinates(dpy, win, root, x, y, &rx, &ry, &child);
        /* As a hand does: onto the button (its hover look drawn), then a click. */
        XTestFakeMotionEvent(dpy, -1, rx, ry, CurrentTime);
        XSync(dpy, False);
        /* Answers to the ping keep being read meanwhile: a sleep here would
           count these 30 ms as a block of the program's event loop. */
        pump_until(never, now_ns() + 30000000);
        const int64_t t = now_ns();
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        XFlush(dpy);
        printf("clicked ns=%lld\n", (long long)t);
    } else if (!strcmp(word, "ping") && sscanf(line, "%*s %lu", &win) == 1) {
        /* a ping to a window that has gone since is never answered */
        ping_win = win;
        npings = 0;
        send_ping();
        printf("ok\n");
    } else if (!strcmp(word, "stop")) {
        ping_win = 0;
        printf("ok\n");
    } else if (!strcmp(word, "worst") && sscanf(line, "%*s %lld %lld", &a, &b) == 2) {
        worst_to = b;
        pump_until(answered_past, now_ns() + 5000000000LL);
        int64_t worst = 0, at = 0;
        int n = 0;
        for (int i = 0; i < npings; ++i) {
            if (pings[i].answered < a || pings[i].sent > b)
                continue;
            ++n;
            if (pings[i].answered - pings[i].sent > worst) {
                worst = pings[i].answered - pings[i].sent;
                at = pings[i].sent;
            }
        }
        /* a ping still unanswered counts with what it has waited so far */
        const int late = ping_sent && ping_sent < b;
        if (late && now_ns() - ping_sent > worst) {
            worst = now_ns() - ping_sent;
            at = ping_sent;
        }
        printf("worst us=%.1f pings=%d late=%d at=%lld\n", worst / 1e3, n, late, (long long)at);
        if (!ping_win)
            npings = 0;
    } else if (!strcmp(word, "caption") && sscanf(line, "%*s %lu", &win) == 1) {
        pump_until(painted, now_ns()); /* take in what is queued */
        printf("caption ns=%lld\n", (long long)caption_ns);
    } else if (!strcmp(word, "quit")) {
        exit(0);
    } else {
        printf("error unknown command\n");
    }
    fflush(stdout);
}

int main(void)
{
    dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "xprobe: cannot open the display\n");
        return 1;
    }
    int ev, err, major, minor;
    if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)
        || !XDamageQueryExtension(dpy, &damage_event, &damage_error)) {
        fprintf(stderr, "xprobe: the X server lacks XTEST or DAMAGE\n");
        return 1;
    }
    XSetErrorHandler(x_errors);
    root = DefaultRootWindow(dpy);
    wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    net_wm_ping = XInternAtom(dpy, "_NET_WM_PING", False);
    net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    wm_name = XA_WM_NAME;
    /* Ping replies go to the root window for its structure's watchers (Qt's
     * do); map notices come from its substructure. */
    XSelectInput(dpy, root, SubstructureNotifyMask | StructureNotifyMask);
    XFlush(dpy);
    want_paint = 1;
    printf("ready\n");
    fflush(stdout);

    char line[256];
    size_t have = 0;
    for (;;) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            handle(&e);
        }
        struct pollfd p[2] = {{0, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        if (p[0].revents) {
            ssize_t n = read(0, line + have, sizeof line - 1 - have);
            if (n <= 0)
                return 0;
            have += (size_t)n;
            line[have] = 0;
            char* eol;
            while ((eol = strchr(line, '\n'))) {
                *eol = 0;
                command(line);
                memmove(line, eol + 1, have - (size_t)(eol + 1 - line) + 1);
                have -= (size_t)(eol + 1 - line);
            }
            if (have == sizeof line - 1)
                have = 0;
        }
    }
}
