#include "net/socket_wait.h"

#include <QCoreApplication>
#include <QSslSocket>

#include <algorithm>

namespace brevano::net {

EventWait::EventWait(std::chrono::milliseconds limit) : m_state(std::make_shared<State>())
{
    m_state->limit = std::max(limit, std::chrono::milliseconds{0});
}

std::function<void()> EventWait::waker() const
{
    return [weak = std::weak_ptr<State>(m_state)] {
        if (auto s = weak.lock())
            s->wake(false);
    };
}

void EventWait::await_suspend(std::coroutine_handle<> handle)
{
    State* s = m_state.get();
    s->handle = handle;
    s->timer.setSingleShot(true);
    QObject::connect(&s->timer, &QTimer::timeout, &s->context, [s] { s->wake(true); });
    s->timer.start(s->limit);
}

void EventWait::State::wake(bool late)
{
    if (woken)
        return;
    woken = true;
    timedOut = late;
    for (auto& c : connections)
        QObject::disconnect(c);
    timer.stop();
    if (!handle)
        return; // not suspended yet: await_ready sees it
    // Not this state's context object: that would be destroyed with this
    // state, inside the very call that resumes the coroutine. The application
    // (which every socket needs) outlives every wait; QTimer::singleShot(0)
    // without a context would make and then delete an object of its own for
    // every wake.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak = weak_from_this()] {
            if (auto self = weak.lock())
                if (auto h = std::exchange(self->handle, {}))
                    h.resume();
        },
        Qt::QueuedConnection);
}

EventWait socketActivity(QAbstractSocket* socket, std::chrono::milliseconds limit)
{
    EventWait wait(limit);
    wait.wakeOn(socket, &QIODevice::readyRead)
        .wakeOn(socket, &QAbstractSocket::connected)
        .wakeOn(socket, &QAbstractSocket::disconnected)
        .wakeOn(socket, &QAbstractSocket::errorOccurred)
        .wakeOn(socket, &QAbstractSocket::stateChanged);
    if (auto* ssl = qobject_cast<QSslSocket*>(socket))
        wait.wakeOn(ssl, &QSslSocket::encrypted);
    return wait;
}

} // namespace brevano::net
