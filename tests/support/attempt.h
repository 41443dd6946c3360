#pragma once
// Runs a client operation to its end from a plain test function.

#include "base/failure.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <utility>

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

// The failure's kind and whole text, or nothing when the operation succeeded.
inline QCoro::Task<std::optional<std::pair<FailureKind, QString>>> captureFailure(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (const Failure& e) {
        co_return std::pair(e.kind(), QString::fromStdString(e.text()));
    }
    co_return std::nullopt;
}

inline std::optional<std::pair<FailureKind, QString>> attemptFailure(QCoro::Task<void> task)
{
    return QCoro::waitFor(captureFailure(std::move(task)));
}

} // namespace brevano::test
