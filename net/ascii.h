#pragma once
// Case folding for protocol words (SMTP verbs and extensions, HTTP field names
// and codings). They are ASCII by definition, and the C library's tolower
// follows the process locale, which Qt sets at start: under tr_TR 'I' does not
// fold to 'i'. So letters are folded here by hand, and nothing else is touched.

#include <string>
#include <string_view>

namespace brevano::net {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

inline std::string lowerAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = asciiLower(c);
    return out;
}

inline std::string upperAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

} // namespace brevano::net
