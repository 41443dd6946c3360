#pragma once
// One connection, for both network clients: the name lookup, the connect
// (the name's addresses raced, see connect_first.h), TLS from the first byte or brought
// up later on the same connection, deadlines on every wait, and reads bounded
// by how far Qt may read ahead. All waits are the one socket wait.
//
// A connection starts plain: the TLS library is loaded only when TLS is first
// asked for, so that a server that offers no TLS never costs the load.
//
// Every failure is a TransportError carrying a SocketFailure: the kind, the
// system's code and Qt's words. The code comes from the system: the
// resolver's own, the errno of our own connect, or of the connection's end as
// the system tells it; never from a text. The clients say it in their own
// words.

#include "net/socket_error.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTcpSocket;
class QSslError;

namespace brevano::net {

class Transport {
public:
    using Clock = std::chrono::steady_clock;

    // `readAhead`: the most Qt buffers ahead of the reader, and so the most
    // one read below takes.
    explicit Transport(qint64 readAhead);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Trust anchors and TLS settings; peer verification is forced on. Empty:
    // the system's defaults.
    std::optional<QSslConfiguration> tls;

    // Drops any connection, looks `host` up and connects to the first of its
    // addresses that answers, with TLS from the first byte when `encrypted`,
    // all by `deadline`. A deadline that passes is a Timeout failure with
    // ETIMEDOUT; when every address fails, the first one's failure.
    QCoro::Task<void> connect(QString host, std::uint16_t port, bool encrypted, Clock::time_point deadline);
    // TLS on the open connection, the certificate checked against the host
    // name given to connect(). The caller has made sure no bytes are waiting.
    QCoro::Task<void> startTls(Clock::time_point deadline);

    enum class Wait { Bytes, Closed, TimedOut };
    // Bytes to read, the connection closed (failure() says how), or the
    // deadline passed; at once when one of them already holds.
    QCoro::Task<Wait> waitForBytes(Clock::time_point deadline);
    // Until the socket is closed (after close()) or the deadline passes.
    QCoro::Task<void> waitClosed(Clock::time_point deadline);

    qint64 bytesAvailable() const;
    // At most `max` bytes into `into`; the count read, 0 when none.
    qint64 read(char* into, qint64 max);
    QByteArray read(qint64 max);
    void write(const char* data, std::size_t size);
    // Hands what write() queued to the system now, as far as it takes it
    // without waiting, instead of in a later turn of the event loop.
    void flush();

    bool connected() const;
    // The socket exists and is not yet closed (also while closing).
    bool open() const;
    bool encrypted() const;
    // The address connected to is a loopback address (127.0.0.0/8, ::1).
    bool peerIsLoopback() const;
    QSslCertificate peerCertificate() const;
    QString host() const { return m_host; }

    // Closes once what was written has gone.
    void close();
    // Closes at once; queued bytes are dropped.
    void abort();

    // The socket's present failure, through the one map.
    SocketFailure failure() const;

    // Called, from the socket's signal, whenever bytes arrive on whichever
    // socket carries the connection (it changes when TLS comes up).
    void setReadyReadHandler(std::function<void()> handler);

private:
    // A descriptor of our own, closed with its holder.
    class Descriptor {
    public:
        ~Descriptor() { reset(); }
        int get() const { return m_fd; }
        void reset(int fd = -1);

    private:
        int m_fd = -1;
    };

    void adopt(QTcpSocket* socket);
    void drop();
    QCoro::Task<void> encryptDescriptor(int fd, Clock::time_point deadline);
    QCoro::Task<void> until(std::function<bool()> done, Clock::time_point deadline);
    // Qt reported `error`: asks the system how the connection ended, through m_watch.
    void noteEnd(QAbstractSocket::SocketError error);

    struct SocketCloser {
        void operator()(QTcpSocket* s) const;
    };
    std::unique_ptr<QTcpSocket, SocketCloser> m_socket;
    qint64 m_readAhead;
    QString m_host;
    std::vector<std::string> m_tlsErrors; // certificate complaints of the last handshake
    CertificateCauses m_certificate;      // and what they come down to
    std::function<void()> m_onReadyRead;
    // A copy of the connection's descriptor, from the connect to the first
    // error Qt reports or to our own close: Qt keeps no errno, and its
    // closed descriptor could tell nothing more.
    Descriptor m_watch;
    int m_end = -1; // what m_watch told: 0 an orderly close, an errno, -1 nothing
};

} // namespace brevano::net
