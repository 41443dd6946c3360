#include "instance/holder_server.h"

#include "instance/folder_lock.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brevano::instance {
namespace {

// "show\n" is the longest request; a peer that sends more, or nothing for a
// while, is dropped.
constexpr std::size_t MaxRequest = 8;
constexpr int IdlePeerMs = 5000;
// Nobody asks often; a few waiting starts at once is plenty.
constexpr int Backlog = 8;

} // namespace

struct HolderServer::Peer {
    std::string line;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QTimer> idle;
};

HolderServer::HolderServer(std::string program, std::function<void()> onShow, QObject* parent)
    : QObject(parent), m_program(std::move(program)), m_onShow(std::move(onShow))
{
}

HolderServer::~HolderServer()
{
    while (!m_peers.empty())
        drop(m_peers.begin()->first);
    delete m_accepting;
    if (m_listener >= 0) {
        ::close(m_listener);
        // Gone with us, as a stale one would be taken over anyway.
        ::unlink(m_path.c_str());
    }
}

bool HolderServer::listen(const std::string& socket)
{
    auto failed = [this](const char* what) {
        m_error = QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
        return false;
    };
    const auto address = socketAddress(socket);
    if (!address || m_listener >= 0) {
        errno = address || socket.empty() ? EINVAL : ENAMETOOLONG;
        return failed("listen");
    }
    ::unlink(socket.c_str());
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listener < 0)
        return failed("socket");
    if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return failed("bind");
    // The runtime folder is closed to others already; the socket is too.
    if (::chmod(socket.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(m_listener, Backlog) != 0) {
        const int saved = errno;
        ::unlink(socket.c_str());
        errno = saved;
        return failed("listen");
    }
    m_path = socket;
    m_accepting = new QSocketNotifier(m_listener, QSocketNotifier::Read, this);
    connect(m_accepting, &QSocketNotifier::activated, this, &HolderServer::acceptPeers);
    return true;
}

QString HolderServer::errorString() const { return m_error; }

void HolderServer::acceptPeers()
{
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return; // drained, or a peer that left before it was taken
        auto peer = std::make_unique<Peer>();
        peer->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(peer->readable.get(), &QSocketNotifier::activated, this, [this, fd] { readPeer(fd); });
        peer->idle = std::make_unique<QTimer>();
        peer->idle->setSingleShot(true);
        connect(peer->idle.get(), &QTimer::timeout, this, [this, fd] { drop(fd); });
        peer->idle->start(IdlePeerMs);
        m_peers[fd] = std::move(peer);
    }
}

void HolderServer::readPeer(int fd)
{
    const auto found = m_peers.find(fd);
    if (found == m_peers.end())
        return;
    Peer& peer = *found->second;
    char buffer[MaxRequest];
    const ssize_t got = ::recv(fd, buffer, MaxRequest - peer.line.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        drop(fd);
        return;
    }
    peer.line.append(buffer, static_cast<std::size_t>(got));
    const std::size_t end = peer.line.find('\n');
    if (end == std::string::npos && peer.line.size() < MaxRequest)
        return;
    const auto request = parseRequest(std::string_view(peer.line).substr(0, end == std::string::npos ? end : end + 1));
    if (request) {
        // A few bytes into an empty local socket: they fit at once.
        const std::string answer = answerLine(m_program, static_cast<long>(::getpid()));
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    drop(fd);
    if (request == Request::Show && m_onShow)
        m_onShow();
}

void HolderServer::drop(int fd)
{
    const auto found = m_peers.find(fd);
    if (found == m_peers.end())
        return;
    // Both may be on the stack that brought us here: quiet now, deleted later,
    // and the notifier off before its descriptor closes.
    std::unique_ptr<Peer> peer = std::move(found->second);
    m_peers.erase(found);
    peer->readable->setEnabled(false);
    peer->readable.release()->deleteLater();
    peer->idle->stop();
    peer->idle.release()->deleteLater();
    ::close(fd);
}

} // namespace brevano::instance
