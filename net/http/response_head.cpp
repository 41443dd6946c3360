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

HeadStatus finish(ResponseHead& out)
{
    out.contentLength.reset();
    for (const auto& f : out.fields) {
        if (!equalsIgnoreCase(f.name, "Content-Length"))
            continue;
        auto n = parseLength(f.value);
        if (!n || (out.contentLength && *out.contentLength != *n))
            return HeadStatus::BadLength;
        out.contentLength = n;
    }
    return HeadStatus::Complete;
}

} // namespace

std::optional<std::string_view> ResponseHead::field(std::string_view name) const
{
    for (const auto& f : fields)
        if (equalsIgnoreCase(f.name, name))
            return std::string_view(f.value);
    return std::nullopt;
}

HeadStatus parseResponseHead(std::string_view bytes, const HeadLimits& limits, ResponseHead& out)
{
    out.fields.clear();
    std::size_t pos = 0;
    std::size_t lines = 0;
    bool first = true;
    for (;;) {
        const std::size_t nl = bytes.find('\n', pos);
        if (nl == std::string_view::npos) {
            std::string_view rest = bytes.substr(pos);
            if (!rest.empty() && rest.back() == '\r')
                rest.remove_suffix(1); // may be the start of a CRLF
            return rest.size() > limits.maxLine ? HeadStatus::LineTooLong : HeadStatus::Partial;
        }
        std::string_view line = bytes.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > limits.maxLine)
            return HeadStatus::LineTooLong;
        // A lone CR could make us and an intermediary see different lines.
        if (line.find('\r') != std::string_view::npos)
            return HeadStatus::Malformed;

        if (first) {
            first = false;
            if (!parseStatusLine(line, out))
                return HeadStatus::Malformed;
            continue;
        }
        if (line.empty()) {
            out.size = pos;
            return finish(out);
        }
        // A folded line counts too, so memory stays bounded.
        if (++lines > limits.maxLines)
            return HeadStatus::TooManyLines;
        if (line.front() == ' ' || line.front() == '\t') {
            // Obsolete line folding: the line continues the previous value
            // (RFC 9112 5.2 asks a user agent to read the fold as a blank).
            if (out.fields.empty())
                return HeadStatus::Malformed;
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
            return HeadStatus::Malformed;
        const std::string_view name = line.substr(0, colon);
        for (char c : name)
            if (!isTokenChar(c))
                return HeadStatus::Malformed;
        out.fields.push_back({std::string(name), std::string(trim(line.substr(colon + 1)))});
    }
}

const char* describe(HeadStatus status)
{
    switch (status) {
    case HeadStatus::Complete: return "complete";
    case HeadStatus::Partial: return "answer ended inside its header";
    case HeadStatus::Malformed: return "malformed answer header";
    case HeadStatus::LineTooLong: return "header line too long";
    case HeadStatus::TooManyLines: return "too many header lines";
    case HeadStatus::BadLength: return "invalid Content-Length";
    }
    return "unknown";
}

} // namespace brevano::net
