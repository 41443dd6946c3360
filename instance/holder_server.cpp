#include "instance/holder_server.h"

#include "instance/folder_lock.h"

#include <QLocalSocket>
#include <QTimer>

#include <unistd.h>

namespace brevano::instance {
namespace {

// "show\n" is the longest request; a peer that sends more, or nothing for a
// while, is dropped.
constexpr qint64 MaxRequest = 8;
constexpr int IdlePeerMs = 5000;

} // namespace

HolderServer::HolderServer(std::string program, std::function<void()> onShow, QObject* parent)
    : QObject(parent), m_program(std::move(program)), m_onShow(std::move(onShow)), m_server(this)
{
    // The runtime folder is closed to others already; the socket is too.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &HolderServer::takePeers);
}

bool HolderServer::listen(const std::string& socket)
{
    const QString path = QString::fromLocal8Bit(socket.data(), qsizetype(socket.size()));
    // A socket file left by a holder that was killed.
    QLocalServer::removeServer(path);
    return m_server.listen(path);
}

void HolderServer::takePeers()
{
    while (QLocalSocket* peer = m_server.nextPendingConnection()) {
        QTimer::singleShot(IdlePeerMs, peer, &QLocalSocket::abort);
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            if (!peer->canReadLine() && peer->bytesAvailable() < MaxRequest)
                return;
            QObject::disconnect(peer, &QLocalSocket::readyRead, this, nullptr); // one request a peer
            const QByteArray line = peer->readLine(MaxRequest + 1);
            const auto request = parseRequest(std::string_view(line.constData(), std::size_t(line.size())));
            if (request) {
                const std::string answer = answerLine(m_program, static_cast<long>(::getpid()));
                peer->write(answer.data(), qint64(answer.size()));
            }
            peer->disconnectFromServer(); // once the answer is out
            if (request == Request::Show && m_onShow)
                m_onShow();
        });
    }
}

} // namespace brevano::instance
