#pragma once
// The page client: one HTTP/1.0 GET of a full address, answered in memory.
//
// Order of use: set `limits` and `tls` if the defaults do not suit, co_await
// Get(url), then read Body (and Header if wanted). Get() never leaves a
// connection open: there is nothing to close afterwards.
//
// Get() fails, always with HttpError, its kind and a reason in what(), on:
//   - an address it cannot use: malformed, no host, a bad port, a scheme other
//     than http or https (also when a redirect leads there);
//   - a failed host lookup, a refused or broken connection, a TLS handshake
//     that fails (untrusted certificate, wrong host name...);
//   - a malformed answer head, a header line or a header block over the limits,
//     a body over the limit, a body cut short of its Content-Length, a
//     Transfer-Encoding it cannot undo;
//   - a time limit that runs out (connect, idle, whole download);
//   - more than `limits.maxRedirects` redirects, or a redirect back to an
//     address already visited;
//   - a Get() started while another one is still running on this client.
// The connection is closed before the failure reaches the caller. Body and
// Header keep the previous answer when a download fails.

#include "base/failure.h"
#include "net/http/response_head.h"
#include "net/page_source.h"

#include <QObject>
#include <QSslConfiguration>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace brevano::net {

class HttpError : public Failure {
public:
    HttpError(FailureKind kind, std::string text) : Failure(kind, std::move(text)) {}
};

struct HttpLimits {
    // The original component had no limits at all, so a server that stopped
    // talking stalled the relay for good. 30 s matches the usual OS connect
    // time-out and browsers' idle limits; a quotes page of a few hundred KiB
    // arrives well inside 60 s even on a slow line, redirects included.
    std::chrono::milliseconds connectTimeout{30000}, idleTimeout{30000}, totalTimeout{60000};
    // 8 KiB per header line is what nginx and Apache accept by default; 100
    // lines is Apache's LimitRequestFields. A quotes page is tens of KiB, so
    // 8 MiB leaves ample room while keeping a runaway answer from eating memory.
    std::size_t maxHeaderLine = 8 * 1024, maxHeaderLines = 100, maxBody = 8 * 1024 * 1024;
    // A moved page needs one or two hops (to https, to www); RFC 2068 spoke of
    // 5 as a loop guard, browsers allow about 20. 10 is ample and still short.
    int maxRedirects = 10;
};

// The window's instance is named NMHTTP1. A QObject only so that a download
// outliving its client can notice and not write into freed memory.
class PageClient : public QObject, public PageSource {
public:
    std::string Body;   // body bytes of the last answer, NUL bytes included
    std::string Header; // its header lines, each ended by CRLF, without the status line
    HttpLimits limits;
    // Trust anchors and TLS settings for https; peer verification is forced on.
    // Empty: the system's defaults. The TLS library is loaded only for an
    // https address.
    std::optional<QSslConfiguration> tls;
    // Optional: told the status of every answer as it arrives, with the
    // Location of one that is followed (empty for the last); for diagnostics.
    std::function<void(int status, const std::string& location)> onAnswer;

    // GET `url` (http or https), following 300, 301, 302, 303, 307 and 308 to
    // their Location with a GET; returns when the whole final answer is in.
    // Any status, 404 and 500 included, is an answer: its body is the page.
    // Throws HttpError (see above); `url` is taken by value on purpose.
    QCoro::Task<void> Get(std::string url) override;
    std::string_view body() const override { return Body; }

    bool busy() const { return m_busy; }

private:
    bool m_busy = false;
};

} // namespace brevano::net
