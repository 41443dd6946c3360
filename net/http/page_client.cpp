#include "net/http/page_client.h"
#include "net/http/request_head.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <coroutine>
#include <memory>
#include <set>

namespace brevano::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Wakes the awaiting coroutine on the first sign of life from the socket or
// when the time runs out. The caller looks at the socket's state afterwards,
// so a missed signal costs nothing. The resume is queued: resuming inside the
// socket's own signal would let the coroutine tear the socket down under it.
// The state sits on the heap because QCoro's promise may copy the awaitable.
class SocketActivity {
public:
    SocketActivity(QAbstractSocket* socket, milliseconds timeout)
        : m_state(std::make_shared<State>())
    {
        m_state->socket = socket;
        m_state->timeout = std::max(timeout, milliseconds{0});
    }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        State* s = m_state.get();
        s->handle = handle;
        auto wake = [s] { s->wakeUp(false); };
        s->connections[0] = QObject::connect(s->socket, &QAbstractSocket::readyRead, &s->guard, wake);
        s->connections[1] = QObject::connect(s->socket, &QAbstractSocket::connected, &s->guard, wake);
        s->connections[2] = QObject::connect(s->socket, &QAbstractSocket::disconnected, &s->guard, wake);
        s->connections[3] = QObject::connect(s->socket, &QAbstractSocket::errorOccurred, &s->guard, wake);
        s->connections[4] = QObject::connect(s->socket, &QAbstractSocket::stateChanged, &s->guard, wake);
        if (auto* ssl = qobject_cast<QSslSocket*>(s->socket))
            s->connections[5] = QObject::connect(ssl, &QSslSocket::encrypted, &s->guard, wake);
        s->timer.setSingleShot(true);
        QObject::connect(&s->timer, &QTimer::timeout, &s->guard, [s] { s->wakeUp(true); });
        s->timer.start(s->timeout);
    }

    // true when the time ran out
    bool await_resume() const noexcept { return m_state->timedOut; }

private:
    struct State : std::enable_shared_from_this<State> {
        QAbstractSocket* socket = nullptr;
        milliseconds timeout{0};
        QObject guard;
        QTimer timer;
        QMetaObject::Connection connections[6];
        std::coroutine_handle<> handle;
        bool timedOut = false;

        void wakeUp(bool late)
        {
            if (!handle)
                return;
            for (auto& c : connections)
                QObject::disconnect(c);
            timer.stop();
            timedOut = late;
            // No context object: the state must outlive its own queued call.
            QTimer::singleShot(0, [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    if (auto h = std::exchange(self->handle, {}))
                        h.resume();
            });
        }
    };
    std::shared_ptr<State> m_state;
};

// Closes at once and frees later: the socket may still be inside a signal.
struct SocketCloser {
    void operator()(QAbstractSocket* s) const
    {
        s->abort();
        s->deleteLater();
    }
};
using SocketPtr = std::unique_ptr<QAbstractSocket, SocketCloser>;

milliseconds until(Clock::time_point t)
{
    return std::chrono::duration_cast<milliseconds>(t - Clock::now());
}

std::string ms(milliseconds m) { return std::to_string(m.count()) + " ms"; }

int defaultPort(const QString& scheme) { return scheme == QLatin1String("https") ? 443 : 80; }

// A usable absolute address, or the reason it is not one.
QUrl checkedUrl(const QUrl& url, const std::string& text)
{
    if (!url.isValid())
        throw HttpError("malformed address: " + text);
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw HttpError("unsupported scheme in address: " + text);
    if (url.host().isEmpty())
        throw HttpError("no host in address: " + text);
    if (url.port() == 0)
        throw HttpError("bad port in address: " + text);
    QUrl u = url.adjusted(QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    if (u.port() == defaultPort(scheme))
        u.setPort(-1);
    if (u.path().isEmpty())
        u.setPath(QStringLiteral("/"));
    return u;
}

std::string requestBytes(const QUrl& url)
{
    std::string target = url.path(QUrl::FullyEncoded).toStdString();
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toStdString();
    return requestHead(target, url.host(QUrl::FullyEncoded).toStdString(), url.port(defaultPort(url.scheme())),
                       url.scheme() == QLatin1String("https"));
}

bool isFollowed(int status)
{
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307
        || status == 308;
}

std::string socketFailure(QAbstractSocket* s)
{
    std::string reason = s->errorString().toStdString();
    if (auto* ssl = qobject_cast<QSslSocket*>(s)) {
        for (const auto& e : ssl->sslHandshakeErrors()) {
            const std::string more = e.errorString().toStdString();
            if (reason.find(more) == std::string::npos)
                reason += "; " + more;
        }
    }
    return reason;
}

struct Answer {
    ResponseHead head;
    std::string body;
};

// One request on one connection. Returns early, without the body, for an
// answer that will be followed elsewhere.
QCoro::Task<Answer> fetch(QUrl url, HttpLimits lim, std::optional<QSslConfiguration> tlsConfig, Clock::time_point deadline)
{
    const bool secure = url.scheme() == QLatin1String("https");
    const QString host = url.host();
    const auto port = static_cast<quint16>(url.port(defaultPort(url.scheme())));

    SocketPtr sock;
    QSslSocket* ssl = nullptr;
    if (secure) {
        ssl = new QSslSocket;
        QSslConfiguration tls = tlsConfig.value_or(QSslConfiguration::defaultConfiguration());
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl->setSslConfiguration(tls);
        sock.reset(ssl);
    } else {
        sock.reset(new QTcpSocket);
    }
    // Keeps Qt from buffering more than this ahead of us.
    sock->setReadBufferSize(64 * 1024);
    if (ssl)
        ssl->connectToHostEncrypted(host, port);
    else
        sock->connectToHost(host, port);

    const auto connectBy = std::min(Clock::now() + lim.connectTimeout, deadline);
    auto ready = [&] { return ssl ? ssl->isEncrypted() : sock->state() == QAbstractSocket::ConnectedState; };
    while (!ready()) {
        if (sock->state() == QAbstractSocket::UnconnectedState)
            throw HttpError("cannot connect to " + host.toStdString() + ": " + socketFailure(sock.get()));
        if (Clock::now() >= connectBy) {
            if (connectBy == deadline)
                throw HttpError("download took longer than " + ms(lim.totalTimeout));
            throw HttpError("no connection to " + host.toStdString() + " within " + ms(lim.connectTimeout));
        }
        co_await SocketActivity(sock.get(), until(connectBy));
    }

    sock->write(requestBytes(url).c_str());

    const HeadLimits headLimits{lim.maxHeaderLine, lim.maxHeaderLines};
    Answer answer;
    std::string buf;         // the head while it is incomplete
    bool haveHead = false;
    auto lastByte = Clock::now();
    for (;;) {
        if (Clock::now() >= deadline)
            throw HttpError("download took longer than " + ms(lim.totalTimeout));
        if (sock->bytesAvailable() > 0) {
            const QByteArray chunk = sock->readAll();
            lastByte = Clock::now();
            if (haveHead) {
                answer.body.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
            } else {
                const std::size_t lineStart = buf.rfind('\n') == std::string::npos ? 0 : buf.rfind('\n') + 1;
                buf.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
                // Re-parse only when a line ended or the open line may be over the limit.
                if (!chunk.contains('\n') && buf.size() - lineStart <= lim.maxHeaderLine + 1)
                    continue;
                for (;;) {
                    const HeadStatus st = parseResponseHead(buf, headLimits, answer.head);
                    if (st == HeadStatus::Partial)
                        break;
                    if (st != HeadStatus::Complete)
                        throw HttpError(describe(st));
                    buf.erase(0, answer.head.size);
                    // An interim 1xx answer precedes the real one.
                    if (answer.head.status >= 200) {
                        haveHead = true;
                        break;
                    }
                }
                if (!haveHead)
                    continue;
                const auto& h = answer.head;
                if (auto te = h.field("Transfer-Encoding"); te && !equalsIgnoreCase(*te, "identity"))
                    throw HttpError("unsupported Transfer-Encoding: " + std::string(*te));
                if (h.contentLength && *h.contentLength > lim.maxBody)
                    throw HttpError("body larger than " + std::to_string(lim.maxBody) + " bytes");
                if (isFollowed(h.status) && h.field("Location"))
                    co_return answer;
                answer.body = std::move(buf);
                buf.clear();
            }
            if (answer.body.size() > lim.maxBody)
                throw HttpError("body larger than " + std::to_string(lim.maxBody) + " bytes");
            // The length the server gave is the whole body; whatever follows it is not ours.
            if (answer.head.contentLength && answer.body.size() >= *answer.head.contentLength) {
                answer.body.resize(static_cast<std::size_t>(*answer.head.contentLength));
                co_return answer;
            }
            continue;
        }
        if (sock->state() != QAbstractSocket::ConnectedState) {
            const auto err = sock->error();
            if (err != QAbstractSocket::RemoteHostClosedError && err != QAbstractSocket::UnknownSocketError)
                throw HttpError("connection broken: " + socketFailure(sock.get()));
            break;
        }
        const auto idleBy = lastByte + lim.idleTimeout;
        if (Clock::now() >= idleBy)
            throw HttpError("no data from " + host.toStdString() + " for " + ms(lim.idleTimeout));
        co_await SocketActivity(sock.get(), std::min(until(idleBy), until(deadline)));
    }

    if (!haveHead)
        throw HttpError(buf.empty() ? "connection closed without an answer"
                                    : "connection closed inside the answer header");
    if (answer.head.contentLength && answer.body.size() < *answer.head.contentLength)
        throw HttpError("connection closed after " + std::to_string(answer.body.size()) + " of "
                        + std::to_string(*answer.head.contentLength) + " body bytes");
    co_return answer;
}

std::string headerText(const ResponseHead& head)
{
    std::string text;
    for (const auto& f : head.fields)
        text += f.name + ": " + f.value + "\r\n";
    return text;
}

} // namespace

QCoro::Task<void> PageClient::Get(std::string url)
{
    if (m_busy)
        throw HttpError("a download is already running");
    QPointer<PageClient> self(this);
    m_busy = true;
    struct Release {
        QPointer<PageClient> client;
        ~Release()
        {
            if (client)
                client->m_busy = false;
        }
    } release{self};

    const HttpLimits lim = limits;
    const std::optional<QSslConfiguration> tlsConfig = tls;
    const auto deadline = Clock::now() + lim.totalTimeout;

    QUrl current = checkedUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode), url);
    std::set<QString> visited{current.toString(QUrl::FullyEncoded)};
    for (int redirects = 0;;) {
        Answer answer = co_await fetch(current, lim, tlsConfig, deadline);
        const auto location = answer.head.field("Location");
        if (isFollowed(answer.head.status) && location) {
            if (redirects >= lim.maxRedirects)
                throw HttpError("more than " + std::to_string(lim.maxRedirects) + " redirects");
            ++redirects;
            const std::string target(*location);
            const QUrl next = checkedUrl(current.resolved(QUrl(QString::fromLatin1(target.data(),
                                                                    static_cast<qsizetype>(target.size())))),
                                         target);
            if (!visited.insert(next.toString(QUrl::FullyEncoded)).second)
                throw HttpError("redirect loop at " + next.toString().toStdString());
            current = next;
            continue;
        }
        if (!self)
            throw HttpError("page client gone during the download");
        self->Body = std::move(answer.body);
        self->Header = headerText(answer.head);
        co_return;
    }
}

void PageClient::Disconnect() {}

} // namespace brevano::net
