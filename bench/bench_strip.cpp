// StripTags behind a C interface, for bench/strip.py to load with ctypes and
// time beside re.sub in the same process, on the same bytes.

#include "bench/page.h"
#include "relay/text.h"

#include <chrono>
#include <cstring>
#include <string>

extern "C" {

// The generated quotes page of about `approx` bytes: its size, and its bytes
// when `out` has room.
std::size_t bench_page(std::size_t approx, char* out, std::size_t room)
{
    const std::string page = brevano::bench::quotesPage(approx);
    if (out && room >= page.size())
        std::memcpy(out, page.data(), page.size());
    return page.size();
}

// StripTags of the input: its length, and its bytes when `out` has room.
std::size_t bench_strip(const char* in, std::size_t n, char* out, std::size_t room)
{
    const std::string text = brevano::StripTags(std::string_view(in, n));
    if (out && room >= text.size())
        std::memcpy(out, text.data(), text.size());
    return text.size();
}

// Nanoseconds for `reps` calls of StripTags on the input, each result freed
// before the next call as the quote cycle frees it.
double bench_strip_ns(const char* in, std::size_t n, int reps)
{
    std::size_t sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i)
        sink += brevano::StripTags(std::string_view(in, n)).size();
    const auto t1 = std::chrono::steady_clock::now();
    asm volatile("" : : "r"(sink));
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
}

}
