#pragma once
// The window's top-level windows as the X server has them, through Xlib;
// kept apart, as Xlib's macros clash with Qt's names.

#include <string>
#include <vector>

class XView {
public:
    explicit XView(const std::string& display);
    ~XView();
    XView(const XView&) = delete;
    XView& operator=(const XView&) = delete;

    bool connected() const { return m_display != nullptr; }
    // The viewable top-level windows of process `pid`, bottom first.
    std::vector<unsigned long> windowsOf(long pid);
    // Its _NET_WM_NAME (UTF-8), else its WM_NAME.
    std::string title(unsigned long window);

private:
    void* m_display = nullptr;
};
