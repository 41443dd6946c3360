#pragma once
// The silent failure: thrown to end an event handler without a word to the
// user. The window's exception handler drops it instead of showing a box.

#include <exception>

namespace brevano {

class EAbort : public std::exception {
public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

} // namespace brevano
