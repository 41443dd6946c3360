#pragma once
// The status line and header block of an HTTP/1.x answer, parsed from raw bytes.
// No I/O and no Qt: the caller hands in whatever has arrived so far (the whole
// buffer from the first byte of the answer on) and learns whether the head is
// complete, needs more bytes, or is refused. Lines may end in CRLF or in a bare
// LF; a socket may have split the bytes anywhere.

#include "net/ascii.h"
#include "net/parse_result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevano::net {

struct HeadLimits {
    std::size_t maxLine = 8 * 1024; // bytes of one line, its line end not counted
    std::size_t maxLines = 100;     // header lines, not counting the status line
};

// Why a head is refused.
enum class HeadError {
    Malformed,    // not an HTTP/1.x status line, or a header line without a name
    LineTooLong,  // a line (finished or not) is longer than HeadLimits::maxLine
    TooManyLines, // more header lines than HeadLimits::maxLines
    BadLength,    // Content-Length not a number, or given twice with two values
};

struct HeaderField {
    std::string name; // as sent; compare with equalsIgnoreCase
    std::string value; // without the whitespace around it
};

struct ResponseHead {
    int major = 0;
    int minor = 0;
    int status = 0;
    std::string reason;
    std::vector<HeaderField> fields;
    std::optional<std::uint64_t> contentLength;

    // The value of the first field of that name (case-insensitive), if any.
    std::optional<std::string_view> field(std::string_view name) const;
};

using HeadParse = ParseResult<ResponseHead, HeadError>;

// Parses `bytes`, which start at the first byte of the answer. Complete: the
// head, and in `consumed` its bytes up to and with its empty line, where the
// body begins. NeedMore: no empty line yet and no limit passed. Error: the
// reason, and which error in `detail`. Limits are checked on partial input
// too, so a peer that never ends a line is refused once it passes the limit.
HeadParse parseResponseHead(std::string_view bytes, const HeadLimits& limits);

} // namespace brevano::net
