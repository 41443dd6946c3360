// The message formatter: whatever the message holds, once checkMessage lets it
// through, its DATA bytes must not end early (no line is "." alone), every
// line must end in CR LF, and the body must read back as it went in.
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_wire.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace brevano::net;

namespace {

void expect(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "formatted message: %s\n", what);
        std::abort();
    }
}

int hexOf(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The body lines as a receiver reads them back: dots unstuffed, and for
// quoted-printable the soft breaks joined and the escapes decoded.
std::vector<std::string> readBack(const std::vector<std::string>& lines, bool qp)
{
    std::vector<std::string> body;
    std::string current;
    for (std::string line : lines) {
        if (!line.empty() && line[0] == '.')
            line.erase(0, 1);
        if (!qp) {
            body.push_back(line);
            continue;
        }
        const bool soft = !line.empty() && line.back() == '=';
        if (soft)
            line.pop_back();
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '=') {
                current += line[i];
                continue;
            }
            expect(i + 2 < line.size(), "cut quoted-printable escape");
            const int hi = hexOf(line[i + 1]), lo = hexOf(line[i + 2]);
            expect(hi >= 0 && lo >= 0, "bad quoted-printable escape");
            current += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (!soft) {
            body.push_back(current);
            current.clear();
        }
    }
    expect(current.empty(), "soft break on the last line");
    return body;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    MessageFormat format{"Wed, 16 Dec 2026 02:25:14 +0000", "<1.2@brevano.example>", in.ConsumeBool()};
    const bool lineByLine = in.ConsumeBool(); // Body filled directly instead of SetBodyText
    MailMessage msg;
    msg.From.Address = in.ConsumeRandomLengthString(64);
    msg.Sender.Address = in.ConsumeBool() ? msg.From.Address : in.ConsumeRandomLengthString(64);
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        msg.Recipients.push_back({in.ConsumeRandomLengthString(64)});
    msg.Subject = in.ConsumeRandomLengthString(128);
    if (lineByLine) {
        while (in.remaining_bytes() > 0)
            msg.Body.push_back(in.ConsumeRandomLengthString(1200));
    } else {
        msg.SetBodyText(in.ConsumeRemainingBytesAsString());
    }
    if (checkMessage(msg))
        return 0;

    const FormattedMessage out = formatMessage(msg, format);
    const std::string& d = out.data;
    expect(d.size() >= 2 && d.compare(d.size() - 2, 2, "\r\n") == 0, "does not end in CR LF");

    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < d.size();) {
        const std::size_t crlf = d.find("\r\n", pos);
        std::string line = d.substr(pos, crlf - pos);
        expect(line != ".", "a line is \".\" alone: DATA would end early");
        expect(line.find_first_of("\r\n") == std::string::npos, "bare CR or LF");
        lines.push_back(std::move(line));
        pos = crlf + 2;
    }
    if (!format.eightBitMime)
        expect(!out.eightBit, "8BITMIME asked for but not offered");

    std::size_t blank = 0;
    while (blank < lines.size() && !lines[blank].empty())
        ++blank;
    expect(blank < lines.size(), "no blank line after the header");
    bool qp = false;
    for (std::size_t i = 0; i < blank; ++i)
        qp = qp || lines[i] == "Content-Transfer-Encoding: quoted-printable";
    const std::vector<std::string> body(lines.begin() + blank + 1, lines.end());
    // Header values go out verbatim; the body is ours to keep 7-bit.
    for (const auto& line : body)
        for (unsigned char c : line)
            expect(c < 128 || out.eightBit, "8-bit body byte without BODY=8BITMIME");
    expect(readBack(body, qp) == msg.Body, "body does not read back");
    return 0;
}
