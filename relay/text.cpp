#include "relay/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

// BREVANO_PORTABLE_TEXT builds the plain paths even where faster ones exist, so
// that the tests can hold both to the same rules on one machine.
#if defined(__SSE2__) && !defined(BREVANO_PORTABLE_TEXT)
#define BREVANO_TEXT_SSE2 1
#include <emmintrin.h>
#endif
// The AVX-512 loop is taken only where the processor has it (checked at run
// time); BREVANO_TEXT_NO_AVX512 keeps to the SSE2 loop, so that the tests can
// hold that one to the rules on a processor that would take the wider one.
#if defined(BREVANO_TEXT_SSE2) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) \
    && !defined(BREVANO_TEXT_NO_AVX512)
#define BREVANO_TEXT_AVX512 1
#include <immintrin.h>
#endif
#if defined(__GLIBC__) && defined(_GNU_SOURCE) && !defined(BREVANO_PORTABLE_TEXT)
#define BREVANO_TEXT_MEMMEM 1
#endif

namespace brevano {

namespace {

// Both searches stay linear in the haystack for any needle (glibc's memmem is
// a two-way search; Boyer-Moore with its good-suffix rule is linear up to the
// first match), so no crafted page can make a search quadratic.
const char* findIn(std::string_view needle, const char* from, const char* end)
{
    if (needle.empty() || static_cast<std::size_t>(end - from) < needle.size())
        return nullptr;
    if (needle.size() == 1)
        return static_cast<const char*>(std::memchr(from, needle[0], end - from));
#if defined(BREVANO_TEXT_MEMMEM)
    return static_cast<const char*>(memmem(from, end - from, needle.data(), needle.size()));
#else
    const char* hit = std::search(from, end, std::boyer_moore_searcher(needle.begin(), needle.end()));
    return hit == end ? nullptr : hit;
#endif
}

} // namespace

std::size_t Pos(std::string_view needle, std::string_view haystack)
{
    const char* hit = findIn(needle, haystack.data(), haystack.data() + haystack.size());
    return hit ? static_cast<std::size_t>(hit - haystack.data()) + 1 : 0;
}

std::string Copy(std::string_view s, long long index, long long count)
{
    if (count <= 0)
        return {};
    if (index < 1)
        index = 1;
    const auto size = static_cast<long long>(s.size());
    if (index > size)
        return {};
    return std::string(s.substr(index - 1, std::min(count, size - index + 1)));
}

namespace {

// The scanner, a byte at a time: the rules in their plainest form, and the
// tail behind the last whole block.
char* stripBytes(const unsigned char* p, const unsigned char* end, char* out, bool& inside)
{
    for (; p < end; ++p) {
        const unsigned char c = *p;
        *out = static_cast<char>(c);
        out += !inside & (c != '<');
        inside = inside ? c != '>' : c == '<';
    }
    return out;
}

#if defined(BREVANO_TEXT_SSE2)

// Bit k set where byte k of the 64 at `p` is '<' (open) or '>' (close).
void delimiterMasks(const char* p, std::uint64_t& open, std::uint64_t& close)
{
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
    open = close = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        open |= std::uint64_t(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lt)))) << (16 * k);
        close |= std::uint64_t(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, gt)))) << (16 * k);
    }
}

// Copies in 16-byte pieces: may read and write up to 15 bytes past `n`.
void copyWide(char* out, const char* from, std::size_t n)
{
    for (std::size_t k = 0; k < n; k += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k)));
}

// Bit k set where byte k of a 64-byte block is kept, from the block's '<'
// and '>' bits; carries `inside` on. The scanner is inside a tag exactly when
// the last delimiter it has seen is a '<', so one addition finds every tag:
// each '<' carries through the non-'>' bytes above it and stops at the next '>'.
inline std::uint64_t keptBits(std::uint64_t open, std::uint64_t close, bool& inside)
{
    const std::uint64_t notClose = ~close;
    std::uint64_t sum;
    const bool carry = __builtin_add_overflow(notClose, open, &sum)
                       | __builtin_add_overflow(sum, std::uint64_t(inside), &sum);
    const std::uint64_t insideAfter = ((sum ^ notClose) | open) & notClose;
    const std::uint64_t keep = ~((insideAfter << 1) | std::uint64_t(inside) | open);
    inside = carry;
    return keep;
}

#if defined(BREVANO_TEXT_AVX512)

// The block loop on processors that pack bytes by a 64-bit mask in one
// instruction (AVX-512 VBMI2): no branch on where tags start and end.
// Returns the bytes consumed (whole blocks only).
__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt"))) std::size_t
stripBlocksPacked(const char* src, std::size_t n, char*& out, bool& inside, std::size_t block, std::size_t slack)
{
    const __m512i lt = _mm512_set1_epi8('<'), gt = _mm512_set1_epi8('>');
    std::size_t i = 0;
    for (; i + block + slack <= n; i += block) {
        const __m512i v = _mm512_loadu_si512(src + i);
        const std::uint64_t keep = keptBits(_mm512_cmpeq_epi8_mask(v, lt), _mm512_cmpeq_epi8_mask(v, gt), inside);
        _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, v));
        out += __builtin_popcountll(keep);
    }
    return i;
}
#endif

#endif

} // namespace

#if defined(BREVANO_TEXT_SSE2)

char* StripTagsPiece(std::string_view text, char* out, bool& inside)
{
    constexpr std::size_t Block = 64, Slack = StripSlack;
    const char* const src = text.data();
    std::size_t i = 0;
#if defined(BREVANO_TEXT_AVX512)
    if (__builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx512bw"))
        i = stripBlocksPacked(src, text.size(), out, inside, Block, Slack);
#endif
    // 64 bytes at a time, stopping short of the end so that wide reads stay
    // within the text.
    for (; i + Block + Slack <= text.size(); i += Block) {
        std::uint64_t open, close;
        delimiterMasks(src + i, open, close);
        std::uint64_t keep = keptBits(open, close, inside);
        // Copy each run of kept bytes whole.
        while (keep) {
            const unsigned start = unsigned(__builtin_ctzll(keep));
            const std::uint64_t gaps = ~(keep >> start);
            const unsigned length = gaps ? unsigned(__builtin_ctzll(gaps)) : unsigned(Block) - start;
            copyWide(out, src + i + start, length);
            out += length;
            if (start + length >= Block)
                break;
            keep &= ~std::uint64_t(0) << (start + length);
        }
    }
    const auto* tail = reinterpret_cast<const unsigned char*>(src + i);
    return stripBytes(tail, reinterpret_cast<const unsigned char*>(src + text.size()), out, inside);
}

#else

char* StripTagsPiece(std::string_view text, char* out, bool& inside)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return stripBytes(p, p + text.size(), out, inside);
}

#endif

std::string StripTags(std::string_view text)
{
    std::string result;
    result.resize(text.size() + StripSlack); // never longer than the text, plus room for wide stores
    bool inside = false;
    result.resize(StripTagsPiece(text, result.data(), inside) - result.data());
    return result;
}

std::string ReplaceAll(std::string_view search, std::string_view replacement, std::string_view text)
{
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* hit = findIn(search, p, end);
    if (!hit)
        return std::string(text);

    if (search.size() == 1 && replacement.size() == 1) {
        // One byte for another (the blank-to-underscore case): a plain map.
        std::string result(text);
        const char from = search[0], to = replacement[0];
        for (char& c : result)
            c = c == from ? to : c;
        return result;
    }

    std::string result;
    if (replacement.size() <= search.size())
        result.reserve(text.size());
    while (hit) {
        result.append(p, hit);
        result.append(replacement);
        p = hit + search.size();
        hit = findIn(search, p, end);
    }
    result.append(p, end);
    return result;
}

} // namespace brevano
