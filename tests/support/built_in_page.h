#pragma once
// The quotes page where the program under test looks for it: on the quotes
// host it was built with, which must be this machine (localhost or 127.0.0.1
// with a port, as the default build has it). Used inside a private network
// namespace (in_netns.sh), where that fixed port is free.

#include "tests/http/fake_page_server.h"

#include <QHostAddress>
#include <QString>

namespace brevano::test {

inline constexpr char QuotePage[] = "<html><body><p>WIG20 opened portfolio: 2 345,67 pkt. (+0,42%)</p></body></html>";
inline constexpr char ShownQuote[] = "_2_345,67_pkt._(+0,42%)";

// Empty when the page is served; else why it cannot be.
inline QString serveBuiltInPage(FakePageServer& server)
{
    const QString host = QStringLiteral(BREVANO_QUOTES_HOST);
    const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
    const QString name = host.left(colon);
    bool number = false;
    const int port = colon > 0 ? host.mid(colon + 1).toInt(&number) : 0;
    if (!number || (name != QLatin1String("localhost") && name != QLatin1String("127.0.0.1")))
        return QStringLiteral("built with the quotes host '%1', which is not this machine").arg(host);
    server.close();
    if (!server.listen(QHostAddress::LocalHost, static_cast<quint16>(port)))
        return QStringLiteral("cannot listen on port %1: %2").arg(port).arg(server.errorString());
    server.setAnswer("/notowania/ind_warset.shtml", FakePageServer::page(QuotePage));
    return {};
}

// Serves the page, or skips the calling test function saying why not.
#define BREVANO_SERVE_BUILT_IN_PAGE(server)                                   \
    do {                                                                      \
        const QString whyNot_ = ::brevano::test::serveBuiltInPage(server);    \
        if (!whyNot_.isEmpty())                                               \
            QSKIP(qPrintable(whyNot_));                                       \
    } while (false)

// data.dat for the SMTP server on 127.0.0.1:port, CR LF line ends.
inline QByteArray settingsFor(quint16 smtpPort)
{
    return "Brevano settings\r\n\r\nPhone number:\r\n600123456\r\n\r\nInterval in ms:\r\n900000\r\n"
           "\r\nSender:\r\nquotes@example.org\r\n\r\nSMTP server:\r\n127.0.0.1:"
        + QByteArray::number(smtpPort) + "\r\n\r\nUser name:\r\nme\r\n\r\nPassword:\r\nnot-shown\r\n";
}

} // namespace brevano::test
