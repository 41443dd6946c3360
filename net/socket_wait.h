#pragma once
// The one wait both network clients suspend on: until a socket shows any sign
// of life (data, connected, encrypted, an error, a change of state) or anything
// else the caller names, or until a time limit runs out.
//
// Beside QCoro's own socket awaitables because those wait for one kind of
// event each, QCoro 0.8 has none for TLS, and they resume the coroutine inside
// the socket's signal, where the code that runs next may not close or drop the
// socket. This one wakes on all of them and resumes from the event loop by a
// queued call; the caller then looks at the socket itself, so a wake that
// brought nothing new costs one more turn of its loop.
//
// The state sits on the heap and the queued resume holds it only weakly: the
// resume can outlive the coroutine frame (the task awaiting it may be dropped
// while the call is queued), and must then find nothing to resume.

#include <QAbstractSocket>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

namespace brevano::net {

class EventWait {
public:
    // A limit of zero or less ends the wait at the next turn of the event loop.
    explicit EventWait(std::chrono::milliseconds limit);

    // Any emission of `signal` by `sender` ends the wait; arguments are ignored.
    template <typename Sender, typename Signal>
    EventWait& wakeOn(const Sender* sender, Signal signal)
    {
        State* s = m_state.get();
        s->connections.push_back(QObject::connect(sender, signal, &s->context, [s] { s->wake(false); }));
        return *this;
    }

    // An object that lives exactly as long as the wait, for callbacks that
    // must not run after it (a receiver for Qt calls that deliver a result),
    // and a function that ends the wait, safe to call at any time.
    QObject* context() const { return &m_state->context; }
    std::function<void()> waker() const;

    bool await_ready() const noexcept { return m_state->woken; }
    void await_suspend(std::coroutine_handle<> handle);
    // True when something happened, false when the limit ran out.
    bool await_resume() const noexcept { return !m_state->timedOut; }

private:
    struct State : std::enable_shared_from_this<State> {
        QObject context;
        QTimer timer;
        std::vector<QMetaObject::Connection> connections;
        std::chrono::milliseconds limit{0};
        std::coroutine_handle<> handle;
        bool woken = false;
        bool timedOut = false;
        void wake(bool late);
    };
    std::shared_ptr<State> m_state;
};

// Until `deadline`, rounded up: a wait cut short by the rounding would end
// before its deadline.
inline std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// Wakes on every sign of life of `socket` (and of its TLS layer, if it has one).
EventWait socketActivity(QAbstractSocket* socket, std::chrono::milliseconds limit);

} // namespace brevano::net
