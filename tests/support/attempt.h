#pragma once
// Runs a client operation to its end from a plain test function.

#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>

namespace brevano::test {

// QCoro 0.8's waitFor never returns when the awaited task throws: catch inside.
inline QCoro::Task<QString> capture(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        co_return QString::fromUtf8(e.what());
    }
    co_return QString();
}

// The failure's message, or an empty string when the operation succeeded.
inline QString attempt(QCoro::Task<void> task) { return QCoro::waitFor(capture(std::move(task))); }

} // namespace brevano::test
