#pragma once
// The window's clients come from the network module, loaded on a worker
// thread once the window is on screen: Qt Network and the libraries it brings
// are then no part of the window's start. A run that comes before the load
// has finished waits for it; one that finds the module missing fails with the
// loader's reason.

#include "net/network_parts.h"

#include <QObject>
#include <QString>

class QWidget;
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brevano {

class NetworkModule : public QObject {
    Q_OBJECT
public:
    // Loads the first of `candidates` that exists (all of them named when
    // none does).
    explicit NetworkModule(std::vector<std::string> candidates, QObject* parent = nullptr);
    ~NetworkModule() override;

    // Where the program looks: beside it as installed, then in its own folder
    // (a build tree).
    static std::vector<std::string> besideProgram(const QString& programDir);

    // Starts the load on a worker thread; later calls do nothing.
    void load();
    // The module's parts once loaded; throws a Failure with the loader's
    // reason when it could not be.
    QCoro::Task<const net::NetworkParts*> parts();
    // The parts once loaded, else null.
    const net::NetworkParts* loadedParts() const { return m_parts; }
    // Why the load failed; empty until it has.
    const std::string& error() const { return m_error; }

signals:
    void settled();

private:
    void finish(const net::NetworkParts* parts, std::string error);

    std::vector<std::string> m_candidates;
    std::thread m_worker;
    bool m_started = false;
    bool m_settled = false;
    const net::NetworkParts* m_parts = nullptr;
    std::string m_error;
};

// The one the window takes its clients from.
NetworkModule& networkModule();

// Loads the window's module once `window`, shown, has been drawn for the first time,
// then the TLS library when the mail part will need it (`smtpServer`, line 13
// of data.dat: by its port, or because it took TLS in an earlier run, which
// the user's state folder remembers). A module that cannot be loaded is
// reported at once.
void loadAfterFirstPaint(QWidget& window, std::string smtpServer);

// Stand-ins the quote cycle drives from the start; each makes its client from
// the module on its first use and hands every call on to it.
std::unique_ptr<net::PageSource> lazyPageSource(NetworkModule& module);
std::unique_ptr<net::MailSink> lazyMailSink(NetworkModule& module);

} // namespace brevano
