#include "net/http/page_client.h"
#include "net/http/request_head.h"
#include "net/socket_wait.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <coroutine>
#include <memory>
#include <set>

namespace brevano::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// Where an answer sends the client on, if it is one that is followed.
std::optional<std::string_view> followedLocation(const ResponseHead& head)
{
    const int s = head.status;
    if (s != 300 && s != 301 && s != 302 && s != 303 && s != 307 && s != 308)
        return std::nullopt;
    return head.field("Location");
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
    ResponseHead head; // the body, if read, is in the caller's buffer
};

std::string tookLonger(const HttpLimits& lim) { return "download took longer than " + ms(lim.totalTimeout); }

SocketPtr makeSocket(bool secure, const std::optional<QSslConfiguration>& tlsConfig)
{
    SocketPtr sock;
    if (secure) {
        auto* ssl = new QSslSocket;
        QSslConfiguration config = tlsConfig.value_or(QSslConfiguration::defaultConfiguration());
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl->setSslConfiguration(config);
        sock.reset(ssl);
    } else {
        sock.reset(new QTcpSocket);
    }
    // Keeps Qt from buffering more than this ahead of us, so that no read below
    // takes more than this at once.
    sock->setReadBufferSize(64 * 1024);
    return sock;
}

// Connected (and, for https, encrypted with the peer verified) within the
// connect limit, which the whole download's deadline may cut short.
QCoro::Task<void> connectTo(QAbstractSocket* sock, QString host, quint16 port, HttpLimits lim,
                            Clock::time_point deadline)
{
    auto* ssl = qobject_cast<QSslSocket*>(sock);
    if (ssl)
        ssl->connectToHostEncrypted(host, port);
    else
        sock->connectToHost(host, port);
    const auto connectBy = std::min(Clock::now() + lim.connectTimeout, deadline);
    while (ssl ? !ssl->isEncrypted() : sock->state() != QAbstractSocket::ConnectedState) {
        if (sock->state() == QAbstractSocket::UnconnectedState)
            throw HttpError("cannot connect to " + host.toStdString() + ": " + socketFailure(sock));
        if (Clock::now() >= connectBy) {
            if (connectBy == deadline)
                throw HttpError(tookLonger(lim));
            throw HttpError("no connection to " + host.toStdString() + " within " + ms(lim.connectTimeout));
        }
        co_await socketActivity(sock, until(connectBy));
    }
}

// True once bytes wait to be read, false when the server has closed, within the
// idle limit (from now: the caller has just taken the last bytes) and the
// whole download's deadline.
QCoro::Task<bool> moreBytes(QAbstractSocket* sock, HttpLimits lim, Clock::time_point deadline)
{
    const auto idleBy = Clock::now() + lim.idleTimeout;
    for (;;) {
        if (Clock::now() >= deadline)
            throw HttpError(tookLonger(lim));
        if (sock->bytesAvailable() > 0)
            co_return true;
        if (sock->state() != QAbstractSocket::ConnectedState) {
            const auto err = sock->error();
            if (err != QAbstractSocket::RemoteHostClosedError && err != QAbstractSocket::UnknownSocketError)
                throw HttpError("connection broken: " + socketFailure(sock));
            co_return false;
        }
        if (Clock::now() >= idleBy)
            throw HttpError("no data from " + sock->peerName().toStdString() + " for " + ms(lim.idleTimeout));
        co_await socketActivity(sock, std::min(until(idleBy), until(deadline)));
    }
}

// The final answer's head, interim 1xx answers passed over, within the header
// line and line-count limits, and the bytes that came behind it.
struct HeadAndRest {
    ResponseHead head;
    std::string rest;
};

QCoro::Task<HeadAndRest> readHead(QAbstractSocket* sock, HttpLimits lim, Clock::time_point deadline)
{
    const HeadLimits headLimits{lim.maxHeaderLine, lim.maxHeaderLines};
    ResponseHead head;
    std::string buf;
    while (co_await moreBytes(sock, lim, deadline)) {
        const std::size_t lineStart = buf.rfind('\n') == std::string::npos ? 0 : buf.rfind('\n') + 1;
        const QByteArray chunk = sock->readAll();
        buf.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        // Re-parse only when a line ended or the open line may be over the limit.
        if (!chunk.contains('\n') && buf.size() - lineStart <= lim.maxHeaderLine + 1)
            continue;
        for (;;) {
            const HeadStatus st = parseResponseHead(buf, headLimits, head);
            if (st == HeadStatus::Partial)
                break;
            if (st != HeadStatus::Complete)
                throw HttpError(describe(st));
            buf.erase(0, head.size);
            if (head.status >= 200)
                co_return HeadAndRest{std::move(head), std::move(buf)};
        }
    }
    throw HttpError(buf.empty() ? "connection closed without an answer"
                                : "connection closed inside the answer header");
}

HttpError bodyTooLarge(const HttpLimits& lim)
{
    return HttpError("body larger than " + std::to_string(lim.maxBody) + " bytes");
}

// A coding we cannot undo would leave bytes that are not the page (gzip bytes
// mailed as the SMS). Only the body's own coding matters for a redirect.
void checkCoding(const ResponseHead& head, const char* field, bool allowEmpty)
{
    if (auto v = head.field(field); v && !(allowEmpty && v->empty()) && !equalsIgnoreCase(*v, "identity"))
        throw HttpError("unsupported " + std::string(field) + ": " + std::string(*v));
}

// The body up to its Content-Length, or to the close, within the body limit,
// into `body`: room for the limit is reserved once and kept, and the bytes go
// from the socket straight into it. A std::string would zero-fill ahead of
// each read and copy itself into fresh memory as it doubles (for an 8 MiB
// page sent without a length, the last copy alone held the event loop for
// milliseconds).
QCoro::Task<void> readBody(QAbstractSocket* sock, std::optional<std::uint64_t> length, std::string rest,
                           BodyBuffer* body, HttpLimits lim, Clock::time_point deadline)
{
    // One byte over the limit tells a body that is too large.
    body->reserve(lim.maxBody + 1);
    // Whatever follows the length the server gave is not ours.
    const std::size_t room = length ? static_cast<std::size_t>(*length) : lim.maxBody + 1;
    const std::size_t first = std::min(rest.size(), room);
    std::copy_n(rest.data(), first, body->data());
    body->resize(first);
    for (;;) {
        if (body->size() > lim.maxBody)
            throw bodyTooLarge(lim);
        if (length && body->size() >= *length)
            co_return;
        if (!co_await moreBytes(sock, lim, deadline))
            break;
        const std::size_t had = body->size();
        const qint64 got = sock->read(body->data() + had, static_cast<qint64>(room - had));
        body->resize(had + static_cast<std::size_t>(std::max<qint64>(got, 0)));
    }
    if (length && body->size() < *length)
        throw HttpError("connection closed after " + std::to_string(body->size()) + " of " + std::to_string(*length)
                        + " body bytes");
}

// One request on one connection, the body read into `body`. An answer that
// will be followed elsewhere comes back without its body.
QCoro::Task<Answer> fetch(QUrl url, HttpLimits lim, std::optional<QSslConfiguration> tlsConfig,
                          Clock::time_point deadline, BodyBuffer* body, std::function<void()> sent)
{
    SocketPtr sock = makeSocket(url.scheme() == QLatin1String("https"), tlsConfig);
    co_await connectTo(sock.get(), url.host(), static_cast<quint16>(url.port(defaultPort(url.scheme()))), lim,
                       deadline);
    sock->write(requestBytes(url).c_str());
    // Out now, not in a later turn of the event loop behind whatever else is due.
    sock->flush();
    sent();

    auto [head, rest] = co_await readHead(sock.get(), lim, deadline);
    Answer answer{std::move(head)};
    checkCoding(answer.head, "Transfer-Encoding", false);
    if (answer.head.contentLength && *answer.head.contentLength > lim.maxBody)
        throw bodyTooLarge(lim);
    if (followedLocation(answer.head))
        co_return answer;
    checkCoding(answer.head, "Content-Encoding", true);
    co_await readBody(sock.get(), answer.head.contentLength, std::move(rest), body, lim, deadline);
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
    // The answer is read into a buffer of the client's own (the body's spare,
    // so that a failed download leaves Body alone); it goes back to the client
    // unless it became the Body.
    struct Release {
        QPointer<PageClient> client;
        std::unique_ptr<BodyBuffer> body;
        ~Release()
        {
            if (!client)
                return;
            client->m_busy = false;
            if (body)
                client->Body.giveBack(std::move(body));
        }
    } release{self, Body.takeSpare()};

    const HttpLimits lim = limits;
    const std::optional<QSslConfiguration> tlsConfig = tls;
    const auto deadline = Clock::now() + lim.totalTimeout;

    // Named, not a temporary in the co_await below: GCC 12 destroys such a
    // temporary twice.
    const std::function<void()> sent = [self] {
        if (self && self->onRequestSent)
            self->onRequestSent();
    };
    QUrl current = checkedUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode), url);
    std::set<QString> visited{current.toString(QUrl::FullyEncoded)};
    for (int redirects = 0;;) {
        Answer answer = co_await fetch(current, lim, tlsConfig, deadline, release.body.get(), sent);
        const auto location = followedLocation(answer.head);
        if (self && self->onAnswer)
            self->onAnswer(answer.head.status, location ? std::string(*location) : std::string());
        if (location) {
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
        self->Body.keep(std::move(release.body));
        self->Header = headerText(answer.head);
        co_return;
    }
}

void PageClient::Disconnect() {}

} // namespace brevano::net
