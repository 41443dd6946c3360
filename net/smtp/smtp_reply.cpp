/*
 * Reads one SMTP reply from the front of a byte buffer and joins reply lines into one text.
 * parseReply() keeps nothing between calls: after needMore the caller appends bytes and passes the
 * whole buffer again, after complete it removes the consumed ones.
 */
#include "net/smtp/smtp_reply.h"

namespace brevano::net {

std::string SmtpReply::text() const
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i)
            out += '\n';
        out += lines[i];
    }
    return out;
}

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}

ParseResult<SmtpReply> parseReply(std::string_view buf, std::size_t maxLineLength, std::size_t maxReplyLength)
{
    using Result = ParseResult<SmtpReply>;
    SmtpReply reply;
    std::size_t pos = 0;
    for (;;) {
        if (pos > maxReplyLength)
            return Result::error(ReplyTooLong);
        const std::size_t lf = buf.find('\n', pos);
        if (lf == std::string_view::npos) {
            // An unfinished line already past the limit will never become valid.
            std::size_t pending = buf.size() - pos;
            if (pending > 0 && buf.back() == '\r')
                --pending; // its LF may be next
            // With the default limit, 16384 characters plus a CR still wait for the LF; one more
            // character fails.
            if (pending > maxLineLength)
                return Result::error(ReplyLineTooLong);
            return Result::needMore();
        }
        std::size_t end = lf;
        if (end > pos && buf[end - 1] == '\r')
            --end;
        const std::string_view line = buf.substr(pos, end - pos);
        if (line.size() > maxLineLength)
            return Result::error(ReplyLineTooLong);
        pos = lf + 1;

        if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]))
            return Result::error(ReplyMalformed);
        const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (line[0] < '2' || line[0] > '5')
            return Result::error(ReplyMalformed);
        // Zero means no line read yet, which no accepted code (200 to 599) can equal.
        if (reply.code != 0 && code != reply.code)
            return Result::error(ReplyMalformed);
        reply.code = code;

        // "250-SIZE" continues the reply, "250 OK" and a bare "250" end it, and "2500" is
        // malformed.
        const bool last = line.size() == 3 || line[3] == ' ';
        if (!last && line[3] != '-')
            return Result::error(ReplyMalformed);
        // A bare code adds an empty string, so a complete reply has at least one line; the
        // session's EHLO handling skips the first and relies on that.
        reply.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view{});
        if (last) {
            // The check at the loop's top ran before this line was counted.
            if (pos > maxReplyLength)
                return Result::error(ReplyTooLong);
            return Result::complete(pos, std::move(reply));
        }
    }
}

} // namespace brevano::net
