#pragma once
// One quote cycle wired like the window wires it, against loopback servers:
// a fake window, a scripted page server, a scripted SMTP server, the real
// clients. Both servers can be replaced by fresh ones on the same ports, so a
// long run of cycles can shed what the servers remember without touching the
// cycle under test.

#include "net/http/page_client.h"
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_client.h"
#include "relay/quote_cycle.h"
#include "tests/http/fake_page_server.h"
#include "tests/smtp/fake_smtp_server.h"
#include "tests/support/fake_window.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace brevano::test {

inline const QByteArray CyclePagePath = "/notowania/ind_warset.shtml";

// Counts what the user would see change.
class CountingWindow : public FakeWindow {
public:
    int captionSets = 0;
    void setCaption(const std::string& text) override
    {
        ++captionSets;
        FakeWindow::setCaption(text);
    }
};

struct CycleRig {
    std::unique_ptr<FakePageServer> page = std::make_unique<FakePageServer>();
    std::unique_ptr<FakeSmtpServer> smtp = std::make_unique<FakeSmtpServer>();
    quint16 pagePort = 0, smtpPort = 0;
    CountingWindow window;
    MailSettings mail;
    net::PageClient NMHTTP1;
    net::SmtpClient IdSMTP1;
    net::MailMessage IdMessage1;
    std::vector<std::string> failures; // what() of every failure handed on, in order
    int runsEnded = 0;
    std::unique_ptr<QuoteCycle> cycle;

    // `limit` bounds every wait of both clients, so a stalled server ends a run quickly.
    explicit CycleRig(std::chrono::milliseconds limit)
    {
        if (!smtp->start())
            qFatal("cannot listen for SMTP on 127.0.0.1");
        pagePort = page->port();
        smtpPort = smtp->port();
        window.captions[ValueLabel::Label6] = "600";
        window.captions[ValueLabel::Label4] = "123";
        window.captions[ValueLabel::Label5] = "456789";
        mail = {"me@example.org", "127.0.0.1:" + std::to_string(smtpPort), "user", "secret"};
        NMHTTP1.limits.connectTimeout = NMHTTP1.limits.idleTimeout = limit;
        NMHTTP1.limits.totalTimeout = 2 * limit;
        IdSMTP1.timeouts = {limit, limit, limit, limit};
        IdSMTP1.setEhloName("client.test");
        cycle = std::make_unique<QuoteCycle>(
            window, mail, NMHTTP1, IdSMTP1, IdMessage1,
            [this](std::exception_ptr e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    failures.push_back(x.what());
                } catch (...) {
                    failures.push_back("(not a std::exception)");
                }
            },
            QuoteEndpoints{page->url(QString::fromLatin1(CyclePagePath)).toStdString(), "sms.test"});
        cycle->onRunEnded = [this] { ++runsEnded; };
    }

    void setPage(const QByteArray& body) { page->setAnswer(CyclePagePath, FakePageServer::page(body)); }

    // Fresh servers on the same ports: what the old ones recorded is gone.
    bool renewServers()
    {
        page.reset();
        smtp.reset();
        page = std::make_unique<FakePageServer>();
        smtp = std::make_unique<FakeSmtpServer>();
        page->close();
        return page->listen(QHostAddress::LocalHost, pagePort) && smtp->listen(QHostAddress::LocalHost, smtpPort);
    }
};

// Measures the longest pause of the event loop with a 10 ms timer.
class GapWatch {
public:
    GapWatch()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_clock.restart());
        });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_timer.start(std::chrono::milliseconds(10));
    }
    // Milliseconds, the time since the last tick included.
    qint64 stop()
    {
        m_timer.stop();
        return std::max(m_longest, m_clock.elapsed());
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

} // namespace brevano::test
