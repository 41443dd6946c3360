/*
 * Turns raw bytes into printable ASCII, with visible deciding how each byte is shown. The quoting
 * and line-joining functions pass their input through it, so no raw control byte reaches their
 * results. The duration formatter stands apart, and no state is kept between calls.
 */
#include "base/shown_text.h"

namespace brevano {

std::string visible(std::string_view bytes)
{
    static const char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        // Unsigned, so that bytes from 128 up give valid Hex indexes: 0xE9 picks 14 and 9.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (u < 32 || u >= 127)
            out += std::string("\\x") + Hex[u >> 4] + Hex[u & 15];
        else
            out += c;
    }
    return out;
}

// Appended rather than written as "'" + text: GCC 12 warns wrongly
// (-Wrestrict) about the operator+ that prepends to a temporary.
std::string singleQuoted(std::string_view bytes)
{
    std::string out(1, '\'');
    out += visible(bytes);
    out += '\'';
    return out;
}

std::string shownValue(std::string_view value)
{
    const std::size_t lf = value.find('\n');
    if (lf == std::string_view::npos)
        return singleQuoted(value);
    std::string out = singleQuoted(value.substr(0, lf + 1));
    // Lands before the closing quote: ab, LF, cd gives 'ab\n...' and a count of 5 - 2 - 1 = 2.
    out.insert(out.size() - 1, "...");
    return out + " (" + std::to_string(value.size() - lf - 1) + " more bytes behind the LF not shown)";
}

std::string oneLine(std::string_view message)
{
    std::string joined;
    for (std::size_t from = 0; from <= message.size();) {
        std::size_t end = message.find('\n', from);
        if (end == std::string_view::npos)
            end = message.size();
        // Empty lines at the start add no separator, as joined is still empty.
        if (!joined.empty())
            joined += "; ";
        joined += visible(message.substr(from, end - from));
        from = end + 1;
    }
    return joined;
}

std::string seconds(std::chrono::steady_clock::duration d)
{
    // Cut, not rounded: 1059 ms becomes 105, shown as 1.05 s.
    const long long cs = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 10;
    const std::string frac = std::to_string(cs % 100);
    return std::to_string(cs / 100) + "." + (frac.size() < 2 ? "0" : "") + frac + " s";
}

} // namespace brevano
