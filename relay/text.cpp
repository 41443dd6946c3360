#include "relay/text.h"

#include <algorithm>
#include <cstring>

namespace brevano {

namespace {

// glibc's memmem is a two-way search: linear in the haystack for any needle,
// so no crafted page can make a search quadratic.
const char* findIn(std::string_view needle, const char* from, const char* end)
{
    if (needle.empty() || static_cast<std::size_t>(end - from) < needle.size())
        return nullptr;
    if (needle.size() == 1)
        return static_cast<const char*>(std::memchr(from, needle[0], end - from));
    return static_cast<const char*>(memmem(from, end - from, needle.data(), needle.size()));
}

} // namespace

std::size_t Pos(std::string_view needle, std::string_view haystack)
{
    const char* hit = findIn(needle, haystack.data(), haystack.data() + haystack.size());
    return hit ? static_cast<std::size_t>(hit - haystack.data()) + 1 : 0;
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
    return std::string(s.substr(index - 1, std::min(count, size - index + 1)));
}

std::string StripTags(std::string_view text)
{
    std::string result;
    result.resize(text.size()); // never longer than the text
    char* out = result.data();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    bool inside = false;
    while (p < end) {
        // Long plain runs and long tags go by at memchr speed...
        if (!inside) {
            const void* open = std::memchr(p, '<', end - p);
            const unsigned char* stop = open ? static_cast<const unsigned char*>(open) : end;
            if (stop - p >= 32) {
                std::memcpy(out, p, stop - p);
                out += stop - p;
                p = stop;
                continue;
            }
        }
        // ...short ones, the bulk of a table page, branch-free a byte at a time.
        const unsigned char* const chunkEnd = std::min(end, p + 64);
        for (; p < chunkEnd; ++p) {
            const unsigned char c = *p;
            *out = static_cast<char>(c);
            out += !inside & (c != '<');
            inside = inside ? c != '>' : c == '<';
        }
    }
    result.resize(out - result.data());
    return result;
}

std::string ReplaceAll(std::string_view search, std::string_view replacement, std::string_view text)
{
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* hit = findIn(search, p, end);
    if (!hit)
        return std::string(text);

    if (search.size() == 1 && replacement.size() == 1) {
        // One byte for another (the blank-to-underscore case): a plain map.
        std::string result(text);
        const char from = search[0], to = replacement[0];
        for (char& c : result)
            c = c == from ? to : c;
        return result;
    }

    std::string result;
    if (replacement.size() <= search.size())
        result.reserve(text.size());
    while (hit) {
        result.append(p, hit);
        result.append(replacement);
        p = hit + search.size();
        hit = findIn(search, p, end);
    }
    result.append(p, end);
    return result;
}

} // namespace brevano
