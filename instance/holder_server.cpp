#include "instance/holder_server.h"

#include "instance/folder_lock.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QVariant>

#include <unistd.h>

namespace brevano::instance {
namespace {

// "show\n" is the longest request; a peer that sends more, or nothing for a
// while, is dropped.
constexpr qint64 MaxRequest = 8;
constexpr int IdlePeerMs = 5000;

} // namespace

HolderServer::HolderServer(std::string program, std::function<void()> onShow, QObject* parent)
    : QObject(parent), m_program(std::move(program)), m_onShow(std::move(onShow)), m_server(new QLocalServer(this))
{
    // The runtime folder is closed to others already; the socket is too.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = m_server->nextPendingConnection())
            serve(peer);
    });
}

bool HolderServer::listen(const std::string& socket)
{
    const QString name = QString::fromLocal8Bit(socket.data(), static_cast<qsizetype>(socket.size()));
    QLocalServer::removeServer(name);
    return m_server->listen(name);
}

QString HolderServer::errorString() const { return m_server->errorString(); }

void HolderServer::serve(QLocalSocket* peer)
{
    peer->setReadBufferSize(MaxRequest);
    QTimer::singleShot(IdlePeerMs, peer, &QLocalSocket::abort);
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
        if (peer->property("answered").toBool())
            return;
        if (!peer->canReadLine() && peer->bytesAvailable() < MaxRequest)
            return;
        const QByteArray line = peer->readLine(MaxRequest + 1);
        const auto request = parseRequest(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
        if (!request) {
            peer->abort();
            return;
        }
        peer->setProperty("answered", true);
        const std::string answer = answerLine(m_program, static_cast<long>(::getpid()));
        peer->write(answer.data(), static_cast<qint64>(answer.size()));
        peer->disconnectFromServer();
        if (*request == Request::Show && m_onShow)
            m_onShow();
    });
}

} // namespace brevano::instance
