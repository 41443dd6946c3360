#pragma once
// The one answer every pure parser gives: complete, need more bytes, or an
// error with its reason, and how many bytes a complete answer took.
// Free of Qt; the parsed value itself travels beside it (ParseResult<T>).

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace brevano::net {

enum class ParseStatus { Complete, NeedMore, Error };

// For parsers whose callers need not tell one error from another.
enum class NoDetail {};

template <typename T, typename Detail = NoDetail>
struct ParseResult {
    ParseStatus status = ParseStatus::NeedMore;
    std::size_t consumed = 0;   // bytes of the parsed item; only when Complete
    std::string_view reason;    // a short English reason; only when Error (static text)
    std::optional<T> value;     // only when Complete
    Detail detail{};            // which error, for callers that tell them apart; only when Error

    static ParseResult complete(std::size_t consumed, T value) {
        return {ParseStatus::Complete, consumed, {}, std::move(value), {}};
    }
    static ParseResult needMore() { return {}; }
    static ParseResult error(std::string_view reason, Detail detail = {}) {
        return {ParseStatus::Error, 0, reason, std::nullopt, detail};
    }
};

} // namespace brevano::net
