/*
 * Searches, cuts, strips and rewrites byte strings. Pos and ReplaceAll share one search helper,
 * and StripTags is a single run of the piecewise scanner over the whole text. Nothing is
 * remembered between calls: a caller that feeds pieces holds the scanner's flag itself.
 */
#include "relay/text.h"

#include <algorithm>

namespace brevano {

namespace {

// The search costs at most the haystack's length times the needle's; the
// needles are the user's own marker and a blank, so no page alone can make it
// slow.
std::size_t findFrom(std::string_view needle, std::string_view haystack, std::size_t from)
{
    // string_view::find would report an empty needle at `from` itself, and ReplaceAll would then
    // never advance.
    return needle.empty() ? std::string_view::npos : haystack.find(needle, from);
}

} // namespace

std::size_t Pos(std::string_view needle, std::string_view haystack)
{
    const std::size_t hit = findFrom(needle, haystack, 0);
    return hit == std::string_view::npos ? 0 : hit + 1;
}

std::string Copy(std::string_view s, long long index, long long count)
{
    if (count <= 0)
        return {};
    if (index < 1)
        index = 1;
    const auto size = static_cast<long long>(s.size());
    if (index > size)
        return {};
    // index is 1 to size here, so the subtraction cannot overflow: Copy("abcdef", 5, 10) takes
    // min(10, 2) bytes from offset 4, "ef".
    return std::string(s.substr(index - 1, std::min(count, size - index + 1)));
}

void StripTagsPiece(std::string_view piece, std::string& out, bool& inside)
{
    for (const char c : piece) {
        if (inside)
            inside = c != '>';
        else if (c == '<')
            inside = true;
        else
            out += c;
    }
}

std::string StripTags(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    bool inside = false;
    StripTagsPiece(text, result, inside);
    return result;
}

std::string ReplaceAll(std::string_view search, std::string_view replacement, std::string_view text)
{
    std::size_t hit = findFrom(search, text, 0);
    if (hit == std::string_view::npos)
        return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t rest = 0;
    while (hit != std::string_view::npos) {
        result.append(text.substr(rest, hit - rest));
        result.append(replacement);
        // Going on behind the match keeps hits from overlapping: "aa" replaced by "b" in "aaa"
        // gives "ba".
        rest = hit + search.size();
        hit = findFrom(search, text, rest);
    }
    result.append(text.substr(rest));
    return result;
}

} // namespace brevano
