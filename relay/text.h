#pragma once
// Text primitives and the page text helpers. Strings are 8-bit: one byte is
// one character, any byte (NUL included) may occur, positions count from 1.

#include <cstddef>
#include <string>
#include <string_view>

namespace brevano {

// Leftmost position (from 1) of `needle` in `haystack`, byte for byte; 0 when
// absent. An empty needle is never found.
std::size_t Pos(std::string_view needle, std::string_view haystack);

// Substring from 1-based `index`, at most `count` bytes. A start below 1 counts
// as 1 without shortening the count; a start past the end or a negative count
// gives an empty string.
std::string Copy(std::string_view s, long long index, long long count);

// The text with every <...> tag removed: tags do not nest, a '>' outside a tag
// is text, an unclosed '<' drops the rest. Nothing else is touched.
std::string StripTags(std::string_view text);

// StripTags for a text taken in pieces: appends the piece's kept bytes to
// `out`. `inside` carries the scanner's state from piece to piece (false
// before the first).
void StripTagsPiece(std::string_view piece, std::string& out, bool& inside);

// Every non-overlapping occurrence of `search` in `text`, left to right,
// replaced by `replacement`; inserted text is never searched again.
std::string ReplaceAll(std::string_view search, std::string_view replacement, std::string_view text);

} // namespace brevano
