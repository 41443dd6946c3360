#pragma once

#include <optional>
#include <string>

// The text on the X display's clipboard (CLIPBOARD, as UTF-8), asked of its
// owner as any program pasting would; nothing when there is none or the owner
// does not answer within a few seconds.
std::optional<std::string> clipboardText(const std::string& display);
