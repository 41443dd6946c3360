// StripTags, ReplaceAll, Pos and Copy against byte-at-a-time versions written
// straight from their rules, apart from the library searches the real ones
// use. StripTagsPiece, fed the text in pieces, against the whole; the quote
// scanner, fed the stripped text in pieces, against the quote's definition on
// the whole text.
#include "relay/quote.h"
#include "relay/text.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// A '>' outside a tag is kept, a '<' inside one is ignored, and a tag left open drops the rest of
// the text. "a<b<c>d>e" gives "ad>e": the tag opens at the first '<', closes at the first '>', and
// the second '>' is plain text.
std::string plainStripTags(const std::string& text)
{
    std::string out;
    bool inside = false;
    for (char c : text) {
        if (!inside) {
            if (c == '<')
                inside = true;
            else
                out += c;
        } else if (c == '>') {
            inside = false;
        }
    }
    return out;
}

// Lowest 0-based index where every byte of needle matches, or npos.
std::size_t plainFind(const std::string& needle, const std::string& hay, std::size_t from)
{
    // An empty needle matches nowhere. Without this it would match at every index, and
    // plainReplaceAll, moving on by zero bytes, would never end.
    if (needle.empty())
        return std::string::npos;
    // Adding to i instead of subtracting from hay.size() keeps the unsigned sum from wrapping when
    // the needle is longer than the text.
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && hay[i + k] == needle[k])
            ++k;
        if (k == needle.size())
            return i;
    }
    return std::string::npos;
}

std::string plainReplaceAll(const std::string& search, const std::string& repl, const std::string& text)
{
    std::string out;
    std::size_t rest = 0;
    for (std::size_t p; (p = plainFind(search, text, rest)) != std::string::npos;) {
        out.append(text, rest, p - rest);
        out += repl;
        // The search goes on in the source text behind the match, so what was put in is never
        // searched again and matches do not overlap: "aa" to "b" in "aaa" gives "ba".
        rest = p + search.size();
    }
    out.append(text, rest, std::string::npos);
    return out;
}

// Positions count from 1. An index below 1 moves up to 1 without shortening count, so ("hello",
// -2, 3) gives "hel"; a count of zero or less, or an index past the end, gives an empty text.
std::string plainCopy(const std::string& s, long long index, long long count)
{
    std::string out;
    if (index < 1)
        index = 1;
    for (long long i = index; count > 0 && i <= static_cast<long long>(s.size()); ++i, --count)
        out += s[static_cast<std::size_t>(i - 1)];
    return out;
}

[[noreturn]] void mismatch(const char* what, const std::string& got, const std::string& want)
{
    std::fprintf(stderr, "%s differs: got %zu bytes, want %zu bytes\n", what, got.size(), want.size());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const long long index = in.ConsumeIntegralInRange<long long>(-3, 300);
    const long long count = in.ConsumeIntegralInRange<long long>(-3, 300);
    const std::string search = in.ConsumeRandomLengthString(32);
    const std::string repl = in.ConsumeRandomLengthString(32);
    const std::string text = in.ConsumeRemainingBytesAsString();

    const std::string stripped = brevano::StripTags(text);
    if (stripped != plainStripTags(text))
        mismatch("StripTags", stripped, plainStripTags(text));
    if (stripped.size() > text.size())
        std::abort();
    std::string pieces;
    // Carries over from one piece to the next whether a tag is open, since a cut may fall inside
    // one.
    bool inside = false;
    // At least 1, or the loop below would stand still.
    const std::size_t cut = static_cast<std::size_t>(index < 1 ? 1 : index);
    for (std::size_t at = 0; at < text.size(); at += cut)
        brevano::StripTagsPiece(std::string_view(text).substr(at, cut), pieces, inside);
    if (pieces != stripped)
        mismatch("StripTagsPiece", pieces, stripped);

    const std::string replaced = brevano::ReplaceAll(search, repl, text);
    const std::string want = plainReplaceAll(search, repl, text);
    if (replaced != want)
        mismatch("ReplaceAll", replaced, want);
    // The shape the cycle uses, on whatever the page gave.
    if (brevano::ReplaceAll(" ", "_", stripped) != plainReplaceAll(" ", "_", stripped))
        std::abort();

    const std::size_t hit = plainFind(search, text, 0);
    if (brevano::Pos(search, text) != (hit == std::string::npos ? 0 : hit + 1))
        std::abort();

    if (brevano::Copy(text, index, count) != plainCopy(text, index, count))
        mismatch("Copy", brevano::Copy(text, index, count), plainCopy(text, index, count));

    // Negative values become 0 before the cast, which would otherwise turn them into huge sizes.
    const brevano::QuoteRule rule{search, static_cast<std::size_t>(std::max(index, 0LL)),
                                  static_cast<std::size_t>(std::max(count, 0LL))};
    brevano::QuoteScanner scanner(rule);
    // Pieces of 1 to 7 bytes. A negative count needs its own case because % keeps the sign: -3 % 7
    // + 1 would be -2.
    const std::size_t step = static_cast<std::size_t>(count < 0 ? 1 : count % 7 + 1);
    for (std::size_t at = 0; at < stripped.size() && !scanner.done(); at += step)
        scanner.feed(std::string_view(stripped).substr(at, step));
    const std::size_t marker = plainFind(search, stripped, 0);
    // Without a marker the position is 0 and the offset then counts from the start of the text:
    // offset 5 begins at character 5, while a marker at 10 would make it 15.
    const long long markerPos = marker == std::string::npos ? 0 : static_cast<long long>(marker) + 1;
    const std::string quote = plainCopy(stripped, markerPos + static_cast<long long>(rule.offset),
                                        static_cast<long long>(rule.length));
    if (scanner.quote() != quote)
        mismatch("QuoteScanner", scanner.quote(), quote);
    // Compared on its own because the quote does not tell: a missing marker can still give a text
    // that is not empty.
    if (scanner.markerFound() != (marker != std::string::npos))
        std::abort();
    return 0;
}
