/*
 * Finds a process's windows on an X display and reads their titles, over one Xlib connection held
 * for the object's lifetime. windowsOf goes through the root's direct children, and the ids it
 * returns are what title takes. Both use the connection unchecked, so connected() must have
 * returned true first.
 */
#include "x_view.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// A window may go between listing and asking about it; that is no failure.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

Display* of(void* display) { return static_cast<Display*>(display); }

// Xlib hands back format-32 data as C longs, even where long has 64 bits, hence the cast. A
// missing or differently shaped property gives -1, which matches no real process id.
long cardinal(Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success
        && data && count == 1 && format == 32)
        value = *reinterpret_cast<long*>(data);
    if (data)
        XFree(data);
    return value;
}

} // namespace

XView::XView(const std::string& display) : m_display(XOpenDisplay(display.c_str()))
{
    // The handler holds for the whole process; Xlib's default one would end the program on an
    // error such as BadWindow.
    XSetErrorHandler(ignoreErrors);
}

XView::~XView()
{
    if (m_display)
        XCloseDisplay(of(m_display));
}

std::vector<unsigned long> XView::windowsOf(long pid)
{
    std::vector<unsigned long> found;
    Display* display = of(m_display);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return found;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    for (unsigned int i = 0; i < count; ++i) {
        // A window that has gone meanwhile makes this call return 0 and is skipped.
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable
            && cardinal(display, children[i], pidAtom) == pid)
            found.push_back(children[i]);
    }
    if (children)
        XFree(children);
    return found;
}

// The length 1024 counts 32-bit units, so at most 4096 bytes of the title are read.
std::string XView::title(unsigned long window)
{
    Display* display = of(m_display);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after, &data)
            == Success
        && data && format == 8)
        text.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    if (text.empty()) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            text = name;
            XFree(name);
        }
    }
    return text;
}
