#include "x_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <chrono>

std::optional<std::string> clipboardText(const std::string& display)
{
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection)
        return std::nullopt;
    const Window requestor = XCreateSimpleWindow(connection, DefaultRootWindow(connection), 0, 0, 1,
                                                 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(connection, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(connection, "UTF8_STRING", False);
    const Atom target = XInternAtom(connection, "BREVANO_TEST_PASTE", False);
    XConvertSelection(connection, clipboard, utf8, target, requestor, CurrentTime);
    XFlush(connection);

    std::optional<std::string> text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        if (!XPending(connection)) {
            pollfd wait{ConnectionNumber(connection), POLLIN, 0};
            poll(&wait, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(connection, &event);
        if (event.type != SelectionNotify || event.xselection.requestor != requestor)
            continue;
        answered = true;
        if (event.xselection.property == None)
            break;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(connection, requestor, target, 0, 1 << 20, True, AnyPropertyType, &type,
                               &format, &items, &left, &data)
                == Success
            && type == utf8 && format == 8 && data)
            text = std::string(reinterpret_cast<const char*>(data), items);
        if (data)
            XFree(data);
    }
    XDestroyWindow(connection, requestor);
    XCloseDisplay(connection);
    return text;
}
