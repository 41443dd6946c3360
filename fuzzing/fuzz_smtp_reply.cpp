// The SMTP reply reader on raw bytes. A complete reply must read the same from
// its own bytes, its lines must be the texts a plain line split finds, and any
// shorter piece of it must only ask for more.
#include "net/smtp/smtp_reply.h"

#include <cstdlib>
#include <string>
#include <string_view>

using namespace brevano::net;

namespace {

void expect(bool ok)
{
    if (!ok)
        std::abort();
}

void check(std::string_view buf, std::size_t maxLine, std::size_t maxReply)
{
    const auto r = parseReply(buf, maxLine, maxReply);
    if (r.status != ParseStatus::Complete)
        return;
    expect(r.consumed > 0 && r.consumed <= buf.size() && r.consumed <= maxReply);
    expect(buf[r.consumed - 1] == '\n');
    expect(r.value->code >= 200 && r.value->code <= 599 && !r.value->lines.empty());

    // Split the reply's bytes at LF, drop one CR before it, and compare.
    const std::string_view own = buf.substr(0, r.consumed);
    std::size_t pos = 0, n = 0;
    std::string joined;
    while (pos < own.size()) {
        std::size_t lf = own.find('\n', pos);
        std::string_view line = own.substr(pos, lf - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        expect(line.size() <= maxLine && line.size() >= 3);
        expect(std::to_string(r.value->code) == line.substr(0, 3));
        const bool last = lf + 1 == own.size();
        expect(last ? (line.size() == 3 || line[3] == ' ') : line[3] == '-');
        expect(n < r.value->lines.size() && r.value->lines[n] == (line.size() > 4 ? line.substr(4) : ""));
        joined += (n ? "\n" : "") + r.value->lines[n];
        ++n;
        pos = lf + 1;
    }
    expect(n == r.value->lines.size() && joined == r.value->text());
    expect(r.value->isPositive() == (r.value->code < 400));

    const auto again = parseReply(own, maxLine, maxReply);
    expect(again.status == ParseStatus::Complete && again.consumed == r.consumed
           && again.value->lines == r.value->lines);
    for (std::size_t cut : {r.consumed - 1, r.consumed / 2, std::size_t(0)})
        expect(parseReply(own.substr(0, cut), maxLine, maxReply).status == ParseStatus::NeedMore);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view buf(reinterpret_cast<const char*>(data), size);
    check(buf, MaxReplyLineLength, MaxReplyLength);
    check(buf, 4 + size % 40, 8 + size % 200);
    return 0;
}
