#pragma once
// SMTP reply reader (RFC 5321 section 4.2): a pure parser over the bytes received
// so far. It answers complete, need more, or error, and judges a reply only when
// its last line ("NNN " or a bare "NNN") has arrived whole.

#include "net/parse_result.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brevano::net {

// The longest reply line accepted, without its line end. Longer lines fail
// instead of being cut, so that a hostile server cannot make us buffer forever.
inline constexpr std::size_t MaxReplyLineLength = 16384;
// A cap on a whole multi-line reply; real EHLO replies are well under 1 KiB, and
// the cap also bounds the work of reading a reply again as its bytes trickle in.
inline constexpr std::size_t MaxReplyLength = 64 * 1024;

struct SmtpReply {
    int code = 0;
    // Each reply line from its fifth character on (the text after "NNN-" / "NNN ").
    std::vector<std::string> lines;

    // The lines joined with "\n": what a refused step reports.
    std::string text() const;
    bool isPositive() const { return code >= 200 && code < 400; }
};

// The reasons parseReply gives, each the text the user reads.
inline constexpr std::string_view ReplyLineTooLong = "Max line length exceeded.";
inline constexpr std::string_view ReplyTooLong = "The SMTP server's reply is too long.";
inline constexpr std::string_view ReplyMalformed = "The SMTP server sent a reply that is not SMTP.";

// Reads one reply from the front of buf. Lines end in CR LF or a bare LF.
// Complete: `consumed` counts the reply's bytes, line ends included.
ParseResult<SmtpReply> parseReply(std::string_view buf,
                      std::size_t maxLineLength = MaxReplyLineLength,
                      std::size_t maxReplyLength = MaxReplyLength);

} // namespace brevano::net
