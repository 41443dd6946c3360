// The answer-head parser on raw bytes, with the stock limits and with small
// ones. A complete head must read the same from its own bytes, with anything
// behind it, and every shorter piece of it must only ask for more.
#include "net/http/response_head.h"

#include <cstdlib>
#include <string_view>

using namespace brevano::net;

namespace {

void expect(bool ok)
{
    if (!ok)
        std::abort();
}

bool isTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool same(const ResponseHead& a, const ResponseHead& b)
{
    if (a.status != b.status || a.reason != b.reason
        || a.contentLength != b.contentLength || a.fields.size() != b.fields.size())
        return false;
    for (std::size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].name != b.fields[i].name || a.fields[i].value != b.fields[i].value)
            return false;
    return true;
}

void check(std::string_view bytes, const HeadLimits& limits)
{
    const HeadParse parsed = parseResponseHead(bytes, limits);
    expect((parsed.status == ParseStatus::Error) == !parsed.reason.empty());
    expect(parsed.status == ParseStatus::Complete ? parsed.value.has_value() && parsed.consumed > 0
                                                  : !parsed.value && parsed.consumed == 0);
    if (parsed.status != ParseStatus::Complete)
        return;
    const ResponseHead& head = *parsed.value;
    const std::size_t size = parsed.consumed;

    expect(size <= bytes.size() && bytes[size - 1] == '\n');
    expect(head.major == 1 && head.status >= 100 && head.status <= 599);
    expect(head.fields.size() <= limits.maxLines);
    for (const auto& f : head.fields) {
        expect(!f.name.empty());
        for (char c : f.name)
            expect(isTokenChar(c));
        expect(f.value.find_first_of("\r\n") == std::string::npos);
        expect(f.value.empty() || (f.value.front() != ' ' && f.value.front() != '\t'));
        expect(f.value.empty() || (f.value.back() != ' ' && f.value.back() != '\t'));
    }
    if (head.contentLength)
        expect(head.field("content-length").has_value());

    const std::string_view own = bytes.substr(0, size);
    const HeadParse again = parseResponseHead(own, limits);
    expect(again.status == ParseStatus::Complete && again.consumed == size && same(head, *again.value));

    // A socket may stop anywhere inside the head: that is never a verdict.
    for (std::size_t cut : {size - 1, size / 2, size / 3, std::size_t(1)})
        expect(parseResponseHead(own.substr(0, cut), limits).status == ParseStatus::NeedMore);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(bytes, HeadLimits{});
    check(bytes, HeadLimits{12 + size % 50, size % 6});
    return 0;
}
