/*
 * Parses an answer head afresh on every call: parseResponseHead walks the buffer line by line,
 * gives the first line to parseStatusLine, collects the others as fields and lets finish settle
 * Content-Length at the empty line. No state survives between calls, so after NeedMore the caller
 * passes the same bytes again with more behind them. Refusals go through refuse, which pairs each
 * error with its fixed text.
 */
#include "net/http/response_head.h"

namespace brevano::net {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isTokenChar(char c)
{
    // RFC 9110 5.6.2: tchar
    if (isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// "HTTP/" DIGIT "." DIGIT SP 3DIGIT [ SP reason ]
bool parseStatusLine(std::string_view line, ResponseHead& out)
{
    // The length test comes first so that the fixed indexes up to 11 are in range; "HTTP/1.1 200"
    // is exactly 12 bytes.
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !isDigit(line[5]) || line[6] != '.'
        || !isDigit(line[7]) || line[8] != ' ')
        return false;
    out.major = line[5] - '0';
    out.minor = line[7] - '0';
    if (out.major != 1)
        return false;
    if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]))
        return false;
    out.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (out.status < 100 || out.status > 599)
        return false;
    // The line may end right after the code; otherwise a blank must follow, so "HTTP/1.1 2000" is
    // refused, while "HTTP/1.1 200 " gives an empty reason.
    if (line.size() == 12) {
        out.reason.clear();
        return true;
    }
    if (line[12] != ' ')
        return false;
    out.reason.assign(line.substr(13));
    return true;
}

// 1*DIGIT, no sign, no blanks inside; small enough for 64 bits.
std::optional<std::uint64_t> parseLength(std::string_view v)
{
    // Eighteen digits stay below 10^18, so the sum below cannot overflow; leading zeros count
    // toward the eighteen.
    if (v.empty() || v.size() > 18)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (!isDigit(c))
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

HeadParse refuse(HeadError error)
{
    switch (error) {
    case HeadError::Malformed: return HeadParse::error("malformed answer header", error);
    case HeadError::LineTooLong: return HeadParse::error("header line too long", error);
    case HeadError::TooManyLines: return HeadParse::error("too many header lines", error);
    case HeadError::BadLength: return HeadParse::error("invalid Content-Length", error);
    }
    return HeadParse::error("malformed answer header", HeadError::Malformed);
}

HeadParse finish(ResponseHead& out, std::size_t size)
{
    out.contentLength.reset();
    for (const auto& f : out.fields) {
        if (!equalsIgnoreCase(f.name, "Content-Length"))
            continue;
        auto n = parseLength(f.value);
        // Repeated fields pass when their numbers agree: 42 and 042 are accepted, 42 and 43
        // refused.
        if (!n || (out.contentLength && *out.contentLength != *n))
            return refuse(HeadError::BadLength);
        out.contentLength = n;
    }
    return HeadParse::complete(size, std::move(out));
}

} // namespace

std::optional<std::string_view> ResponseHead::field(std::string_view name) const
{
    // The view points into the stored value, so it holds only while this head and its fields stay
    // unchanged.
    for (const auto& f : fields)
        if (equalsIgnoreCase(f.name, name))
            return std::string_view(f.value);
    return std::nullopt;
}

HeadParse parseResponseHead(std::string_view bytes, const HeadLimits& limits)
{
    ResponseHead out;
    std::size_t pos = 0;
    std::size_t lines = 0;
    bool first = true;
    for (;;) {
        const std::size_t nl = bytes.find('\n', pos);
        if (nl == std::string_view::npos) {
            std::string_view rest = bytes.substr(pos);
            if (!rest.empty() && rest.back() == '\r')
                rest.remove_suffix(1); // may be the start of a CRLF
            // An unfinished line of exactly maxLine bytes still asks for more; one byte longer is
            // refused without waiting for its LF.
            return rest.size() > limits.maxLine ? refuse(HeadError::LineTooLong) : HeadParse::needMore();
        }
        std::string_view line = bytes.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > limits.maxLine)
            return refuse(HeadError::LineTooLong);
        // A lone CR could make us and an intermediary see different lines.
        if (line.find('\r') != std::string_view::npos)
            return refuse(HeadError::Malformed);

        // Handled before the empty-line test, so a blank line ahead of the status line is refused
        // instead of ending the head.
        if (first) {
            first = false;
            if (!parseStatusLine(line, out))
                return refuse(HeadError::Malformed);
            continue;
        }
        // pos is already past this line's LF, so it equals the size of the head.
        if (line.empty())
            return finish(out, pos);
        // A folded line counts too, so memory stays bounded.
        if (++lines > limits.maxLines)
            return refuse(HeadError::TooManyLines);
        if (line.front() == ' ' || line.front() == '\t') {
            // Obsolete line folding: the line continues the previous value
            // (RFC 9112 5.2 asks a user agent to read the fold as a blank).
            if (out.fields.empty())
                return refuse(HeadError::Malformed);
            // A value "a" followed by the line "  b" becomes "a b"; a fold of blanks alone adds
            // nothing.
            auto& value = out.fields.back().value;
            const auto more = trim(line);
            if (!more.empty()) {
                if (!value.empty())
                    value += ' ';
                value += more;
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return refuse(HeadError::Malformed);
        const std::string_view name = line.substr(0, colon);
        // A blank is not a token character, so "Host : x" is refused rather than trimmed.
        for (char c : name)
            if (!isTokenChar(c))
                return refuse(HeadError::Malformed);
        out.fields.push_back({std::string(name), std::string(trim(line.substr(colon + 1)))});
    }
}

} // namespace brevano::net
