#pragma once
// What the quote cycle asks of a page download. Free of Qt Network, so that
// the relay can drive the page client without linking it; the page client
// implements it, tests may stand in for it.

#include <qcoro/qcorotask.h>

#include <string>
#include <string_view>

namespace brevano::net {

class PageSource {
public:
    virtual ~PageSource() = default;

    // Downloads `url`; returns once the whole final answer is in, whatever its
    // status. Any failure is an exception, and leaves no connection open.
    virtual QCoro::Task<void> Get(std::string url) = 0;
    // The body of the last answer; stays valid until the next Get().
    virtual std::string_view body() const = 0;
};

} // namespace brevano::net
