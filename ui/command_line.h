#pragma once
// What the program answers before it opens its window: --version and --help,
// which need no display, and one plain line instead of Qt's abort when there
// is no display to open the window on.

#include <cstdio>
#include <optional>

namespace brevano {

// The exit code when the program ends here, before Qt starts; nothing when the
// window should open. Arguments other than these two are left to Qt, as before.
// Written with stdio: the C++ streams would cost the window's start their set-up.
std::optional<int> answerBeforeWindow(int argc, char* argv[], std::FILE* out, std::FILE* err);

// Between these two, Qt's fatal error for a display it cannot open (a DISPLAY
// naming no X server, say) ends the program with that line alone and exit
// code 1; Qt's other messages meanwhile are held, and said once it opened.
void watchDisplayOpening();
void displayOpened();

} // namespace brevano
