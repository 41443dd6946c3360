#include "net/http/page_client.h"
#include "net/http/request_head.h"
#include "net/transport.h"

#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <coroutine>
#include <memory>
#include <set>

namespace brevano::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Keeps Qt from buffering more than this ahead of us, so that no read below
// takes more than this at once.
constexpr qint64 ReadAhead = 64 * 1024;

std::string ms(milliseconds m) { return std::to_string(m.count()) + " ms"; }

int defaultPort(const QString& scheme) { return scheme == QLatin1String("https") ? 443 : 80; }

// A usable absolute address, or the reason it is not one.
QUrl checkedUrl(const QUrl& url, const std::string& text)
{
    if (!url.isValid())
        throw HttpError(FailureKind::BadRequest, "malformed address: " + text);
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw HttpError(FailureKind::BadRequest, "unsupported scheme in address: " + text);
    if (url.host().isEmpty())
        throw HttpError(FailureKind::BadRequest, "no host in address: " + text);
    if (url.port() == 0)
        throw HttpError(FailureKind::BadRequest, "bad port in address: " + text);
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

// A failure below HTTP in the mail's words ("Socket Error # 104" and the
// system's description for a reset); for TLS, Qt's words and the reasons a
// certificate was refused that they leave out.
std::string socketFailure(const SocketFailure& f)
{
    if (f.kind != FailureKind::TlsCertificate && f.kind != FailureKind::TlsHandshake)
        return numberedText(f);
    std::string reason = f.detail;
    for (const auto& more : f.tlsReasons)
        if (reason.find(more) == std::string::npos)
            reason += "; " + more;
    return reason;
}

struct Answer {
    ResponseHead head;
    std::string body;
};

std::string tookLonger(const HttpLimits& lim) { return "download took longer than " + ms(lim.totalTimeout); }

// Connected (and, for https, encrypted with the peer verified) within the
// connect limit, which the whole download's deadline may cut short.
QCoro::Task<void> connectTo(Transport* sock, QString host, quint16 port, bool secure, HttpLimits lim,
                            Clock::time_point deadline)
{
    const auto connectBy = std::min(Clock::now() + lim.connectTimeout, deadline);
    try {
        co_await sock->connect(host, port, secure, connectBy);
    } catch (const TransportError& e) {
        if (e.failure().deadlinePassed) {
            if (connectBy == deadline)
                throw HttpError(FailureKind::Timeout, tookLonger(lim));
            throw HttpError(FailureKind::Timeout,
                            "no connection to " + host.toStdString() + " within " + ms(lim.connectTimeout));
        }
        throw HttpError(e.kind(), "cannot connect to " + host.toStdString() + ": " + socketFailure(e.failure()));
    }
}

// True once bytes wait to be read, false when the server has closed, within the
// idle limit (from now: the caller has just taken the last bytes) and the
// whole download's deadline.
QCoro::Task<bool> moreBytes(Transport* sock, HttpLimits lim, Clock::time_point deadline)
{
    const auto idleBy = Clock::now() + lim.idleTimeout;
    switch (co_await sock->waitForBytes(std::min(idleBy, deadline))) {
    case Transport::Wait::Bytes:
        co_return true;
    case Transport::Wait::Closed: {
        const SocketFailure f = sock->failure();
        if (f.kind != FailureKind::ConnectionClosed)
            throw HttpError(f.kind, "connection broken: " + socketFailure(f));
        co_return false;
    }
    case Transport::Wait::TimedOut:
        break;
    }
    if (Clock::now() >= deadline)
        throw HttpError(FailureKind::Timeout, tookLonger(lim));
    throw HttpError(FailureKind::Timeout,
                    "no data from " + sock->host().toStdString() + " for " + ms(lim.idleTimeout));
}

// The final answer's head, interim 1xx answers passed over, within the header
// line and line-count limits, and the bytes that came behind it.
struct HeadAndRest {
    ResponseHead head;
    std::string rest;
};

QCoro::Task<HeadAndRest> readHead(Transport* sock, HttpLimits lim, Clock::time_point deadline)
{
    const HeadLimits headLimits{lim.maxHeaderLine, lim.maxHeaderLines};
    std::string buf;
    while (co_await moreBytes(sock, lim, deadline)) {
        const std::size_t lineStart = buf.rfind('\n') == std::string::npos ? 0 : buf.rfind('\n') + 1;
        const QByteArray chunk = sock->read(ReadAhead);
        buf.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        // Re-parse only when a line ended or the open line may be over the limit.
        if (!chunk.contains('\n') && buf.size() - lineStart <= lim.maxHeaderLine + 1)
            continue;
        for (;;) {
            HeadParse parsed = parseResponseHead(buf, headLimits);
            if (parsed.status == ParseStatus::NeedMore)
                break;
            if (parsed.status == ParseStatus::Error)
                throw HttpError(FailureKind::Protocol, std::string(parsed.reason));
            buf.erase(0, parsed.consumed);
            if (parsed.value->status >= 200)
                co_return HeadAndRest{std::move(*parsed.value), std::move(buf)};
        }
    }
    throw HttpError(FailureKind::ConnectionClosed, buf.empty() ? "connection closed without an answer"
                                : "connection closed inside the answer header");
}

HttpError bodyTooLarge(const HttpLimits& lim)
{
    return HttpError(FailureKind::Protocol, "body larger than " + std::to_string(lim.maxBody) + " bytes");
}

// A coding we cannot undo would leave bytes that are not the page (gzip bytes
// mailed as the SMS). Only the body's own coding matters for a redirect.
void checkCoding(const ResponseHead& head, const char* field, bool allowEmpty)
{
    if (auto v = head.field(field); v && !(allowEmpty && v->empty()) && !equalsIgnoreCase(*v, "identity"))
        throw HttpError(FailureKind::Protocol, "unsupported " + std::string(field) + ": " + std::string(*v));
}

// The body up to its Content-Length, or to the close, within the body limit.
QCoro::Task<std::string> readBody(Transport* sock, std::optional<std::uint64_t> length, std::string rest,
                                  HttpLimits lim, Clock::time_point deadline)
{
    // Whatever follows the length the server gave is not ours; one byte over
    // the limit tells a body that is too large.
    const std::size_t room = length ? static_cast<std::size_t>(*length) : lim.maxBody + 1;
    std::string body = std::move(rest);
    if (body.size() > room)
        body.resize(room);
    for (;;) {
        if (body.size() > lim.maxBody)
            throw bodyTooLarge(lim);
        if (length && body.size() >= *length)
            co_return body;
        if (!co_await moreBytes(sock, lim, deadline))
            break;
        const QByteArray chunk = sock->read(static_cast<qint64>(std::min<std::size_t>(room - body.size(), ReadAhead)));
        body.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    }
    if (length && body.size() < *length)
        throw HttpError(FailureKind::ConnectionClosed, "connection closed after " + std::to_string(body.size())
                                                           + " of " + std::to_string(*length) + " body bytes");
    co_return body;
}

// One request on one connection. An answer that will be followed elsewhere
// comes back without its body.
QCoro::Task<Answer> fetch(QUrl url, HttpLimits lim, std::optional<QSslConfiguration> tlsConfig,
                          Clock::time_point deadline)
{
    auto sock = std::make_unique<Transport>(ReadAhead);
    sock->tls = tlsConfig;
    co_await connectTo(sock.get(), url.host(), static_cast<quint16>(url.port(defaultPort(url.scheme()))),
                       url.scheme() == QLatin1String("https"), lim, deadline);
    const std::string request = requestBytes(url);
    sock->write(request.data(), request.size());
    // Out now, not in a later turn of the event loop behind whatever else is due.
    sock->flush();

    auto [head, rest] = co_await readHead(sock.get(), lim, deadline);
    Answer answer{std::move(head), {}};
    checkCoding(answer.head, "Transfer-Encoding", false);
    if (answer.head.contentLength && *answer.head.contentLength > lim.maxBody)
        throw bodyTooLarge(lim);
    if (followedLocation(answer.head))
        co_return answer;
    checkCoding(answer.head, "Content-Encoding", true);
    answer.body = co_await readBody(sock.get(), answer.head.contentLength, std::move(rest), lim, deadline);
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
        throw HttpError(FailureKind::Busy, "a download is already running");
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
        const auto location = followedLocation(answer.head);
        if (self && self->onAnswer)
            self->onAnswer(answer.head.status, location ? std::string(*location) : std::string());
        if (location) {
            if (redirects >= lim.maxRedirects)
                throw HttpError(FailureKind::PageDownload, "more than " + std::to_string(lim.maxRedirects) + " redirects");
            ++redirects;
            const std::string target(*location);
            const QUrl next = checkedUrl(current.resolved(QUrl(QString::fromLatin1(target.data(),
                                                                    static_cast<qsizetype>(target.size())))),
                                         target);
            if (!visited.insert(next.toString(QUrl::FullyEncoded)).second)
                throw HttpError(FailureKind::PageDownload, "redirect loop at " + next.toString().toStdString());
            current = next;
            continue;
        }
        if (!self)
            throw HttpError(FailureKind::PageDownload, "page client gone during the download");
        self->Body = std::move(answer.body);
        self->Header = headerText(answer.head);
        co_return;
    }
}


} // namespace brevano::net
