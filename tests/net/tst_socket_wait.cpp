// The clients' one wait: how it wakes, when it resumes, and that a resume
// still queued when the coroutine's frame goes away touches nothing.
#include "net/socket_wait.h"

#include <QtTest>

#include <coroutine>
#include <exception>

using brevano::net::EventWait;
using namespace std::chrono_literals;

namespace {

// A bare coroutine whose frame the test destroys when it likes.
struct Probe {
    struct promise_type {
        Probe get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

enum Outcome { Waiting = -1, TimedOut = 0, Woken = 1 };

// `source` wakes the wait by renaming itself; with `early` it does so before the co_await.
Probe await(QObject* source, std::chrono::milliseconds limit, Outcome& outcome, bool early = false)
{
    EventWait wait(limit);
    wait.wakeOn(source, &QObject::objectNameChanged);
    if (early)
        source->setObjectName(QStringLiteral("early"));
    outcome = co_await wait ? Woken : TimedOut;
}

} // namespace

class TestSocketWait : public QObject {
    Q_OBJECT
private slots:
    void resumesFromTheEventLoopNotInsideTheSignal();
    void wakesOnceThenIgnoresItsSource();
    void timesOut();
    void wokenBeforeTheAwaitDoesNotSuspend();
    void frameGoneBeforeTheQueuedResume();
};

void TestSocketWait::resumesFromTheEventLoopNotInsideTheSignal()
{
    QObject source;
    Outcome outcome = Waiting;
    Probe p = await(&source, 10s, outcome);
    QCOMPARE(outcome, Waiting);
    source.setObjectName(QStringLiteral("go"));
    QCOMPARE(outcome, Waiting); // the signal's sender is still on the stack
    QTRY_COMPARE(outcome, Woken);
    QVERIFY(p.handle.done());
    p.handle.destroy();
}

void TestSocketWait::wakesOnceThenIgnoresItsSource()
{
    QObject source;
    Outcome outcome = Waiting;
    Probe p = await(&source, 10s, outcome);
    source.setObjectName(QStringLiteral("one"));
    source.setObjectName(QStringLiteral("two"));
    QTRY_COMPARE(outcome, Woken);
    source.setObjectName(QStringLiteral("three")); // after the wait: nothing to resume
    QCoreApplication::processEvents();
    QVERIFY(p.handle.done());
    p.handle.destroy();
}

void TestSocketWait::timesOut()
{
    QObject source;
    Outcome outcome = Waiting;
    QElapsedTimer clock;
    clock.start();
    Probe p = await(&source, 50ms, outcome);
    QTRY_COMPARE(outcome, TimedOut);
    QVERIFY(clock.elapsed() >= 45);
    p.handle.destroy();
}

void TestSocketWait::wokenBeforeTheAwaitDoesNotSuspend()
{
    QObject source;
    Outcome outcome = Waiting;
    Probe p = await(&source, 10s, outcome, true);
    QCOMPARE(outcome, Woken); // no turn of the event loop was needed
    p.handle.destroy();
}

void TestSocketWait::frameGoneBeforeTheQueuedResume()
{
    QObject source;
    Outcome outcome = Waiting;
    Probe p = await(&source, 10s, outcome);
    source.setObjectName(QStringLiteral("go")); // the resume is queued now
    p.handle.destroy();                          // and the frame, with the wait in it, is gone
    QTest::qWait(20);
    QCOMPARE(outcome, Waiting);
}

QTEST_GUILESS_MAIN(TestSocketWait)
#include "tst_socket_wait.moc"
