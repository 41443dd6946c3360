/*
 * Turns settings and mail messages into the text the SMTP dialogue sends, and reads the server's
 * EHLO extension lines back into flags. Everything here works on strings alone, with no shared
 * state and no I/O. checkMessage has to pass before formatMessage runs, because formatMessage
 * copies addresses and subject into the headers as they are and only protects the body. The body
 * goes line by line, through encodeQuotedPrintableLine when needed and through appendStuffed in
 * either case, so the result can follow DATA directly, but the closing "." is not part of it.
 */
#include "net/smtp/smtp_wire.h"

#include "net/ascii.h"

#include <algorithm>
#include <cstring>

namespace brevano::net {

namespace {

// Accepts 1 to 65535 in plain digits: a sign, a blank, an empty text or "0" gives nullopt, while
// "00025" gives 25. The limit of five characters keeps the sum at 99999 or less, so it cannot
// overflow before the range check.
std::optional<std::uint16_t> parsePort(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return std::uint16_t(value);
}

// Treats '=' as a separator like blank and tab, so "AUTH=LOGIN PLAIN" splits into AUTH, LOGIN,
// PLAIN just as "AUTH LOGIN PLAIN" does. The views point into the caller's line and must not
// outlive it.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '=' || line[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '=' && line[j] != '\t')
            ++j;
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

bool has8Bit(std::string_view s)
{
    // The cast matters where char is signed: bytes above 127 would be negative there and never
    // match.
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
}

// Doubles a leading dot, which the receiver strips again: a body line "." goes out as "..", and so
// cannot end DATA. It expects exactly one line without its CRLF, since a dot after an inner line
// break would go unnoticed.
void appendStuffed(std::string& out, std::string_view line)
{
    if (!line.empty() && line.front() == '.')
        out += '.';
    out += line;
    out += "\r\n";
}

// Folds a header field at blanks so that lines stay near 78 characters
// (RFC 5322 section 2.2.3); a run without blanks is left whole.
void appendHeader(std::string& out, std::string_view name, std::string_view value)
{
    constexpr std::size_t FoldAt = 78;
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(": ");
    std::size_t lineStart = 0;
    std::size_t contentStart = line.size();
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t next = value.find(' ', i + 1);
        if (next == std::string_view::npos)
            next = value.size();
        const std::string_view word = value.substr(i, next - i);
        // Each word after the first carries its leading blank, which becomes the blank that marks
        // a continuation line. With "Subject: " (9) and a 60-character word the line is at 69: a
        // further " " plus 8 letters makes 78 and stays, plus 10 letters makes 80 and folds. The
        // contentStart test prevents a fold directly behind the field name.
        if (word.front() == ' ' && line.size() - lineStart + word.size() > FoldAt
            && line.size() > contentStart) {
            line += "\r\n";
            lineStart = contentStart = line.size();
        }
        line += word;
        i = next;
    }
    out += line;
    out += "\r\n";
}

char hexDigit(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

} // namespace

// Gives nullopt for a bad port, a missing ']' or a port without a host; a missing port is no error
// and leaves `port` empty for the caller's default. An IPv6 address needs brackets to carry a
// port: "[::1]:587" yields ::1 and 587, but "::1" is taken whole as the host.
std::optional<HostPort> splitHostPort(std::string_view value)
{
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        HostPort hp{std::string(value.substr(1, close - 1)), std::nullopt};
        const std::string_view rest = value.substr(close + 1);
        if (rest.empty())
            return hp;
        if (hp.host.empty())
            return std::nullopt;
        if (rest.front() != ':')
            return std::nullopt;
        hp.port = parsePort(rest.substr(1));
        if (!hp.port)
            return std::nullopt;
        return hp;
    }
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos || value.find(':', colon + 1) != std::string_view::npos)
        return HostPort{std::string(value), std::nullopt}; // a name, or a bare IPv6 address
    HostPort hp{std::string(value.substr(0, colon)), parsePort(value.substr(colon + 1))};
    if (!hp.port || hp.host.empty())
        return std::nullopt;
    return hp;
}

SmtpSecurity securityForPort(std::uint16_t port)
{
    switch (port) {
    case 465: return SmtpSecurity::ImplicitTls;
    case 587: return SmtpSecurity::StartTlsRequired;
    default: return SmtpSecurity::StartTlsIfOffered;
    }
}

bool isSafeForCommand(std::string_view value)
{
    // The length is given because the set contains a NUL, at which a plain literal would end. CR
    // and LF would start a new command line, and '<' or '>' would upset the brackets around an
    // address. An empty value passes.
    return value.find_first_of(std::string_view("\r\n\0<>", 5)) == std::string_view::npos;
}

// Returns the text for the first problem found, or nullopt when there is none. Body lines are not
// checked, since formatMessage encodes the CR, LF and NUL they may hold.
std::optional<std::string> checkMessage(const MailMessage& message)
{
    if (!isSafeForCommand(message.From.Address) || !isSafeForCommand(message.Sender.Address))
        return "The sender address holds a character not allowed in an e-mail address.";
    if (message.Recipients.empty())
        return "The message has no recipient.";
    for (const auto& r : message.Recipients) {
        if (!isSafeForCommand(r.Address))
            return "A recipient address holds a character not allowed in an e-mail address.";
    }
    if (message.Subject.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return "The subject holds a line break.";
    return std::nullopt;
}

std::string toBase64(std::string_view bytes)
{
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16
            | unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += Alphabet[(v >> 6) & 63];
        out += Alphabet[v & 63];
    }
    if (i < bytes.size()) {
        // One or two bytes are left over; missing bits count as zero and '=' fills the group to
        // four characters. The single byte "M" (0x4D) becomes "TQ==".
        const bool two = i + 1 < bytes.size();
        const unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16
            | (two ? unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8 : 0u);
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += two ? Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string encodeQuotedPrintableLine(std::string_view line)
{
    std::string out;
    std::size_t lineLen = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        // A blank or tab at the very end is encoded, as trailing white space may be lost on the
        // way; elsewhere it can stay, even before a soft break, because the "=" then follows it.
        // '=' itself becomes "=3D".
        const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
        const std::size_t width = literal ? 1 : 3;
        // Keep room for the "=" of a soft break unless this is the line's end.
        const std::size_t room = last ? MaxQuotedPrintableLine : MaxQuotedPrintableLine - 1;
        // The width is tested before anything is written, so a three-character escape is never
        // split across two lines.
        if (lineLen + width > room) {
            out += "=\r\n";
            lineLen = 0;
        }
        if (literal) {
            out += char(c);
        } else {
            out += '=';
            out += hexDigit(c >> 4);
            out += hexDigit(c);
        }
        lineLen += width;
    }
    return out;
}

FormattedMessage formatMessage(const MailMessage& message, const MessageFormat& format)
{
    bool eightBit = false;
    // One long or unclean line switches the entire body to quoted-printable, since the single
    // Content-Transfer-Encoding header covers all lines.
    bool needsQp = false;
    for (const auto& line : message.Body) {
        // A CR or LF inside a line would reach the wire bare and could end
        // DATA early ("\r\n.\r\n"): such lines go out encoded as =0D / =0A.
        if (line.size() > MaxMessageLineLength
            || line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            needsQp = true;
        if (has8Bit(line))
            eightBit = true;
    }
    // 8-bit text may go out raw only if the caller says the server takes it; otherwise it is
    // encoded down to ASCII.
    if (eightBit && !format.eightBitMime)
        needsQp = true;

    FormattedMessage result;
    std::string& out = result.data;
    appendHeader(out, "Date", format.date);
    appendHeader(out, "From", message.From.Address);
    appendHeader(out, "Sender", message.Sender.Address);
    std::string to;
    for (const auto& r : message.Recipients) {
        if (!to.empty())
            to += ", ";
        to += r.Address;
    }
    appendHeader(out, "To", to);
    appendHeader(out, "Subject", message.Subject);
    appendHeader(out, "Message-ID", format.messageId);
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain\r\n";
    out += "Content-Transfer-Encoding: ";
    out += needsQp ? "quoted-printable" : eightBit ? "8bit" : "7bit";
    out += "\r\n\r\n";

    for (const auto& line : message.Body) {
        if (!needsQp) {
            appendStuffed(out, line);
            continue;
        }
        const std::string encoded = encodeQuotedPrintableLine(line);
        std::size_t start = 0;
        for (;;) {
            // Any CRLF found here is a soft break, because those of the input are already =0D and
            // =0A. Each piece is stuffed separately, since a soft break can leave a dot at the
            // start of the next line. An empty body line still passes once and yields its CRLF.
            const std::size_t crlf = encoded.find("\r\n", start);
            appendStuffed(out, std::string_view(encoded).substr(start, crlf == std::string::npos ? std::string::npos : crlf - start));
            if (crlf == std::string::npos)
                break;
            start = crlf + 2;
        }
    }
    // Tells the caller whether raw 8-bit body bytes are in the data; after quoted-printable none
    // are left, whatever the original text held.
    result.eightBit = eightBit && !needsQp;
    return result;
}

// Flags are only ever set, so the order of lines and repeated ones do not matter. Keywords match
// in any case, and unknown ones are ignored.
SmtpCapabilities parseCapabilities(const std::vector<std::string>& extensionLines)
{
    SmtpCapabilities caps;
    for (const auto& line : extensionLines) {
        const auto w = words(line);
        if (w.empty())
            continue;
        if (equalsIgnoreCase(w[0], "STARTTLS"))
            caps.startTls = true;
        else if (equalsIgnoreCase(w[0], "8BITMIME"))
            caps.eightBitMime = true;
        else if (equalsIgnoreCase(w[0], "SIZE"))
            caps.size = true;
        else if (equalsIgnoreCase(w[0], "PIPELINING"))
            caps.pipelining = true;
        else if (equalsIgnoreCase(w[0], "AUTH")) {
            // The flag is accumulated, so a second AUTH line without LOGIN does not undo an
            // earlier one that had it.
            for (std::size_t k = 1; k < w.size(); ++k)
                caps.authLogin = caps.authLogin || equalsIgnoreCase(w[k], "LOGIN");
        }
    }
    return caps;
}

} // namespace brevano::net
