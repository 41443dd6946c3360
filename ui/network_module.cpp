/*
 * Brings in a shared library on a worker thread and hands out the clients its table can make.
 * load() starts the thread, which works on its own copy of the paths and posts the outcome back as
 * a queued call to finish(). That stores the table or the error and emits settled(), which resumes
 * whoever waits in parts(). The two lazy clients wait there on their first use, then pass calls on
 * to the real client they made.
 */
#include "ui/network_module.h"

#include "net/smtp/tls_servers.h"
#include "ui/exception_handler.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>
#include <qcoro/qcorosignal.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>

namespace brevano {
namespace {

// Where the module sits as installed, seen from the program's folder.
constexpr const char* InstalledFromProgram = BREVANO_NETWORK_MODULE_FROM_PROGRAM;

// The outcome of one load: either parts is set or error says why not.
struct Loaded {
    const net::NetworkParts* parts = nullptr;
    std::string error;
};

Loaded open(const std::vector<std::string>& candidates)
{
    std::string tried;
    // Only a path that does not exist moves the search on. The first file found decides: if it
    // cannot be loaded or does not match, the load fails and later candidates are not tried.
    for (const std::string& path : candidates) {
        if (::access(path.c_str(), F_OK) != 0) {
            tried += (tried.empty() ? "" : ", ") + path;
            continue;
        }
        // Never closed: Qt's libraries are not made to be unloaded.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return {nullptr, "cannot load " + path + ": " + ::dlerror()};
        using Entry = const net::NetworkParts* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, net::NetworkPartsSymbol));
        const net::NetworkParts* parts = entry ? entry() : nullptr;
        // The version is compared before any other member of the table is used, since a module
        // from a different build may lay it out differently.
        if (!parts || parts->version != net::NetworkParts::Version)
            return {nullptr, path + " is not this build's network module"};
        return {parts, {}};
    }
    return {nullptr, std::string("the network module is missing (looked for ") + tried + ")"};
}

// The window's first drawing is done within its first exposure; what is posted
// from there runs once it is on its way to the screen.
class AfterFirstPaint final : public QObject {
public:
    // Owned by the window, so a window destroyed before its first exposure takes the waiting
    // callback with it.
    AfterFirstPaint(QWindow& window, std::function<void()> then) : QObject(&window), m_then(std::move(then))
    {
        if (window.isExposed())
            post();
        else
            window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            // Removed before posting: deleteLater() acts only later, and a second exposure until
            // then would post the already moved-from callback.
            watched->removeEventFilter(this);
            post();
        }
        // The event goes on to the window, which still has to draw itself.
        return false;
    }

private:
    void post()
    {
        // Bound to the application, not to this object, which is about to be deleted.
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(m_then), Qt::QueuedConnection);
        deleteLater();
    }

    std::function<void()> m_then;
};

class LazyPageSource final : public net::PageSource {
public:
    explicit LazyPageSource(NetworkModule& module) : m_module(module) {}

    QCoro::Task<void> Get(std::string url) override
    {
        if (!m_real) {
            const net::NetworkParts* parts = co_await m_module.parts();
            // Two calls may have waited for the same load; the second to resume must keep the
            // client the first one made.
            if (!m_real)
                m_real = parts->makePageSource();
        }
        co_await m_real->Get(std::move(url));
    }
    std::string_view body() const override { return m_real ? m_real->body() : std::string_view(); }
    void Disconnect() override
    {
        if (m_real)
            m_real->Disconnect();
    }

private:
    NetworkModule& m_module;
    std::unique_ptr<net::PageSource> m_real;
};

class LazyMailSink final : public net::MailSink {
public:
    explicit LazyMailSink(NetworkModule& module) : m_module(module) {}

    void setAccount(const std::string& host, const std::string& username, const std::string& password) override
    {
        if (m_real) {
            m_real->setAccount(host, username, password);
            return;
        }
        // Kept until the client exists, so that setting an account neither waits nor needs the
        // module. A later call replaces an earlier one.
        m_account = {host, username, password};
    }
    bool Connected() const override { return m_real && m_real->Connected(); }
    QCoro::Task<void> Connect() override
    {
        co_await made();
        co_await m_real->Connect();
    }
    // `message` is held by reference across the wait for the module, so the caller must keep it
    // alive until the task is done.
    QCoro::Task<void> Send(const net::MailMessage& message) override
    {
        co_await made();
        co_await m_real->Send(message);
    }
    void Disconnect() override
    {
        if (m_real)
            m_real->Disconnect();
    }

private:
    QCoro::Task<void> made()
    {
        if (m_real)
            co_return;
        const net::NetworkParts* parts = co_await m_module.parts();
        if (m_real) // made by a call that waited beside this one
            co_return;
        m_real = parts->makeMailSink();
        // Handed over before made() returns, so the account is in place when Connect() or Send()
        // reaches the real client.
        if (m_account) {
            m_real->setAccount(m_account->host, m_account->username, m_account->password);
            m_account.reset();
        }
    }

    struct Account {
        std::string host, username, password;
    };
    NetworkModule& m_module;
    std::unique_ptr<net::MailSink> m_real;
    std::optional<Account> m_account;
};

} // namespace

NetworkModule::NetworkModule(std::vector<std::string> candidates, QObject* parent)
    : QObject(parent), m_candidates(std::move(candidates))
{
}

// The worker uses this object to post its result, and destroying a std::thread that is still
// joinable ends the program.
NetworkModule::~NetworkModule()
{
    // A load cannot be stopped halfway; it is short, and waited for.
    if (m_worker.joinable())
        m_worker.join();
}

std::vector<std::string> NetworkModule::besideProgram(const QString& programDir)
{
    const std::string dir = programDir.toStdString();
    return {dir + "/" + InstalledFromProgram + "/" + net::NetworkModuleName,
            dir + "/" + net::NetworkModuleName};
}

void NetworkModule::load()
{
    // Never reset, so a failed load is not retried: each later parts() throws the same error.
    if (m_started)
        return;
    m_started = true;
    m_worker = std::thread([this, candidates = m_candidates] {
        Loaded loaded = open(candidates);
        QMetaObject::invokeMethod(
            this, [this, loaded = std::move(loaded)]() mutable { finish(loaded.parts, std::move(loaded.error)); },
            Qt::QueuedConnection);
    });
}

void NetworkModule::finish(const net::NetworkParts* parts, std::string error)
{
    m_parts = parts;
    m_error = std::move(error);
    // All three fields are set before the signal, because the waiting coroutines read them once it
    // fires.
    m_settled = true;
    emit settled();
}

QCoro::Task<const net::NetworkParts*> NetworkModule::parts()
{
    load();
    // settled() is emitted once, so a caller arriving after it must not wait: nothing would wake
    // it.
    if (!m_settled)
        co_await qCoro(this, &NetworkModule::settled);
    if (!m_parts)
        throw std::runtime_error(m_error);
    co_return m_parts;
}

// The first call needs an existing application, which supplies both the folder and the parent. The
// pointer is not cleared when the application deletes the module, so no call may follow that.
NetworkModule& networkModule()
{
    // The application's child: gone, its load waited for, before Qt is.
    static NetworkModule* module = new NetworkModule(
        NetworkModule::besideProgram(QCoreApplication::applicationDirPath()), QCoreApplication::instance());
    return *module;
}

void loadAfterFirstPaint(QWidget& window, std::string smtpServer)
{
    QWindow* handle = window.windowHandle();
    Q_ASSERT(handle); // shown
    new AfterFirstPaint(*handle, [smtpServer = std::move(smtpServer)] {
        NetworkModule& module = networkModule();
        // Connected ahead of load(), because a connection made after the only settled() would
        // never run.
        QObject::connect(
            &module, &NetworkModule::settled, &module,
            [&module, smtpServer] {
                if (const net::NetworkParts* parts = module.loadedParts()) {
                    parts->rememberTlsServersIn(net::tlsServersPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")));
                    parts->preloadTlsFor(smtpServer);
                    return;
                }
                // No run could reach a server: said now, not at the first tick.
                std::fprintf(stderr, "brevano: %s\n", module.error().c_str());
                handleException(std::make_exception_ptr(std::runtime_error(module.error())));
            },
            Qt::SingleShotConnection);
        module.load();
    });
}

// The client keeps a reference to `module`, which must outlive it; the same holds for the mail
// client below.
std::unique_ptr<net::PageSource> lazyPageSource(NetworkModule& module)
{
    return std::make_unique<LazyPageSource>(module);
}

std::unique_ptr<net::MailSink> lazyMailSink(NetworkModule& module)
{
    return std::make_unique<LazyMailSink>(module);
}

} // namespace brevano
