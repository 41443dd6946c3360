#pragma once
// Asks an X client to close one of its windows, as a window manager's close
// button does: a WM_DELETE_WINDOW message. Kept apart, as Xlib's macros clash
// with Qt's names.

#include <string>

bool sendWindowClose(const std::string& display, unsigned long window);
