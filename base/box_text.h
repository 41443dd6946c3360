#pragma once
// A failure's message as the user is shown it, in the window's error box and
// on the relay's standard error alike.

#include <string>
#include <string_view>

namespace brevano {

// A full stop is added when the message is not empty and its last byte, read
// unsigned, comes after '.' (46).
inline std::string boxText(std::string_view message)
{
    std::string text(message);
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.')
        text += '.';
    return text;
}

} // namespace brevano
