#include "net/connect_first.h"

#include "net/socket_wait.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace brevano::net {

namespace {

using Clock = std::chrono::steady_clock;

struct Resolved {
    int code = 0; // the resolver's EAI_* code
    std::vector<SocketAddress> list;
};

Resolved resolve(const std::string& host, std::uint16_t port, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    Resolved out;
    out.code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (out.code != 0)
        return out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress address;
        std::memcpy(&address.address, a->ai_addr, a->ai_addrlen);
        address.size = a->ai_addrlen;
        out.list.push_back(address);
    }
    ::freeaddrinfo(found);
    return out;
}

// One connect under way: its own non-blocking socket, and a notifier that
// fires once the socket is writable, which is when the connect has ended.
class Attempt {
public:
    Attempt(std::size_t index, int fd) : index(index), m_fd(fd) {}
    ~Attempt()
    {
        m_writable.reset(); // before the descriptor it watches
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    void watch()
    {
        m_writable = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
        // It fires as long as the socket stays writable: once is enough.
        QObject::connect(m_writable.get(), &QSocketNotifier::activated, m_writable.get(),
                         [n = m_writable.get()] { n->setEnabled(false); });
    }
    QSocketNotifier* writable() const { return m_writable.get(); }

    // -1 while the connect is under way, 0 once connected, else its errno.
    int outcome()
    {
        pollfd p{m_fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) {
            m_writable->setEnabled(true);
            return -1;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        return error;
    }

    int release()
    {
        m_writable.reset();
        return std::exchange(m_fd, -1);
    }

    const std::size_t index; // of its address in the resolver's list

private:
    int m_fd;
    std::unique_ptr<QSocketNotifier> m_writable;
};

// Starts a connect to `address`: the attempt, and 0 when it connected at
// once, EINPROGRESS while it is under way, else the errno it failed with.
std::pair<std::unique_ptr<Attempt>, int> startAttempt(std::size_t index, const SocketAddress& address)
{
    const int fd = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {nullptr, errno};
    auto attempt = std::make_unique<Attempt>(index, fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.size) == 0)
        return {std::move(attempt), 0};
    const int error = errno;
    if (error != EINPROGRESS)
        return {nullptr, error};
    attempt->watch();
    return {std::move(attempt), EINPROGRESS};
}

// The attempts of one connectFirst: which address is next, which run, and
// what the first address came to.
struct Race {
    explicit Race(std::vector<SocketAddress> list) : addresses(std::move(list)) {}

    std::vector<SocketAddress> addresses;
    std::size_t next = 0;
    Clock::time_point nextStart = Clock::now();
    std::vector<std::unique_ptr<Attempt>> running;
    std::optional<int> firstError;

    void failed(std::size_t index, int error)
    {
        if (index == 0)
            firstError = error;
        // RFC 8305 section 5: no need to wait for the delay once an attempt failed.
        nextStart = Clock::now();
    }

    // Starts every attempt that is due; a descriptor when one connected at once.
    std::optional<int> startDue()
    {
        while (next < addresses.size() && (running.empty() || Clock::now() >= nextStart)) {
            const std::size_t index = next++;
            auto [attempt, error] = startAttempt(index, addresses[index]);
            if (error == 0)
                return attempt->release();
            if (!attempt) {
                failed(index, error);
                continue;
            }
            running.push_back(std::move(attempt));
            nextStart = Clock::now() + ConnectionAttemptDelay;
        }
        return std::nullopt;
    }

    // Looks at every running attempt, in the order they started; the
    // descriptor of the first that connected.
    std::optional<int> harvest()
    {
        for (auto it = running.begin(); it != running.end();) {
            const int error = (*it)->outcome();
            if (error == 0)
                return (*it)->release();
            if (error < 0) {
                ++it;
                continue;
            }
            failed((*it)->index, error);
            it = running.erase(it);
        }
        return std::nullopt;
    }
};

} // namespace

// On a worker thread, as Qt looks names up, so that the event loop goes on.
QCoro::Task<std::vector<SocketAddress>> lookUp(QString host, std::uint16_t port, Clock::time_point deadline)
{
    const std::string name = host.toStdString();
    if (Resolved numeric = resolve(name, port, AI_NUMERICHOST); numeric.code == 0)
        co_return std::move(numeric.list);
    struct Shared {
        std::mutex mutex;
        Resolved result;
    };
    auto shared = std::make_shared<Shared>();
    EventWait wait(timeLeft(deadline));
    QThreadPool::globalInstance()->start([shared, name, port, wake = wait.waker()] {
        // AI_ADDRCONFIG as Qt asks: no IPv6 addresses where the machine has none.
        Resolved found = resolve(name, port, AI_ADDRCONFIG);
        {
            const std::lock_guard lock(shared->mutex);
            shared->result = std::move(found);
        }
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, wake, Qt::QueuedConnection);
    });
    if (!co_await wait)
        throw deadlinePassed();
    const std::lock_guard lock(shared->mutex);
    int code = shared->result.code;
    if (code == 0)
        co_return std::move(shared->result.list);
    // Three ways of saying that the name has no address here; the program has
    // always named them by the first.
    if (code == EAI_FAIL || code == EAI_NODATA)
        code = EAI_NONAME;
    throw TransportError({FailureKind::NameLookup, code, gai_strerror(code), {}, false});
}

QCoro::Task<int> connectFirst(std::vector<SocketAddress> addresses, Clock::time_point deadline)
{
    // The attempts still running are closed with the race, also when the
    // task is dropped during its wait.
    Race race(std::move(addresses));
    for (;;) {
        if (const auto fd = race.startDue())
            co_return *fd;
        if (race.running.empty()) {
            // Every address failed; a name with no address of a family this
            // machine has is unreachable.
            const int error = race.firstError.value_or(EHOSTUNREACH);
            throw systemFailure(error == ETIMEDOUT ? FailureKind::Timeout : FailureKind::Connect, error);
        }
        const auto wakeBy = race.next < race.addresses.size() ? std::min(race.nextStart, deadline) : deadline;
        if (timeLeft(deadline) <= std::chrono::milliseconds{0})
            throw deadlinePassed();
        EventWait wait(timeLeft(wakeBy));
        for (const auto& attempt : race.running)
            wait.wakeOn(attempt->writable(), &QSocketNotifier::activated);
        co_await wait;
        if (const auto fd = race.harvest())
            co_return *fd;
    }
}

} // namespace brevano::net
