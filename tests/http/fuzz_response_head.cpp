// libFuzzer entry for the answer-head parser (clang only):
//   cmake -DCMAKE_CXX_COMPILER=clang++ ... && cmake --build . --target fuzz_response_head
//   ./fuzz_response_head -max_len=20000
// Besides not crashing, a complete head must parse the same when cut right
// behind it, and the limits must hold.
#include "net/http/response_head.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace brevano::net;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const HeadLimits limits{512, 16}; // small, so the fuzzer reaches them
    ResponseHead head;
    const HeadStatus st = parseResponseHead(bytes, limits, head);
    if (st != HeadStatus::Complete)
        return 0;
    if (head.size > size || head.fields.size() > limits.maxLines || head.status < 100 || head.status > 599)
        std::abort();
    for (const auto& f : head.fields)
        if (f.name.empty() || f.name.size() > limits.maxLine)
            std::abort();
    ResponseHead again;
    if (parseResponseHead(bytes.substr(0, head.size), limits, again) != HeadStatus::Complete || again.size != head.size)
        std::abort();
    return 0;
}
