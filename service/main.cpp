// brevano-relay: the window's quote cycle without a window, for a machine
// that is always on; see --help.

#include "base/box_text.h"
#include "base/utf8_locale.h"
#include "base/shown_text.h"
#include "instance/folder_lock.h"
#include "instance/holder_server.h"
#include "net/http/page_client.h"
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_client.h"
#include "relay/quote_cycle.h"
#include "relay/settings.h"
#include "service/headless_window.h"
#include "service/relay_log.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {

using namespace brevano;
namespace instance = brevano::instance;

const char Help[] = R"(Usage: brevano-relay
Runs brevano's quote cycle without a window, for a machine that is always on.
Start it in the folder that holds data.dat. One interval after the start, and
every interval from then on, it downloads the quotes page and mails the quote
to the phone's gateway, exactly as the window does. It needs no display.
Each event is one line on standard error: the start with the settings (the
password only as its length), each run's outcome, a page that could not be
downloaded. When standard error is the systemd journal, each line carries the
journal's priority.
  SIGUSR1          run a cycle now, as the window's "Start" button does
  SIGTERM, SIGINT  end at once, with status 0
  --version        the version and the quotes page and gateway domain built in
  --help           this text
One Brevano runs in a folder, window or relay. Exit status: 0 when ended by a
signal; 1 when data.dat does not load or another Brevano runs in the folder;
2 for an unknown option.
)";

// Signals reach the event loop through a pipe: a handler may only write().
int SignalPipe[2] = {-1, -1};

void onSignal(int number)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(SignalPipe[1], &byte, 1);
    errno = saved;
}

bool catchSignals()
{
    if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGUSR1, SIGTERM, SIGINT})
        if (::sigaction(number, &action, nullptr) != 0)
            return false;
    return true;
}

std::string currentFolder()
{
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

std::string messageOf(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const SettingsError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown failure";
    }
}

// A failure as the window's box would show it, on one line.
std::string failureText(const std::string& message) { return oneLine(boxText(message)); }

// The settings as brevano-check shows them; the password only as its length.
std::string settingsText(const service::HeadlessWindow& window, const MailSettings& mail,
                         const QuoteEndpoints& endpoints)
{
    using L = ValueLabel;
    return "phone number " + shownValue(window.labelCaption(L::Label6)) + " "
        + shownValue(window.labelCaption(L::Label4)) + " " + shownValue(window.labelCaption(L::Label5))
        + ", interval " + shownValue(window.labelCaption(L::Label3)) + " (the timer runs every "
        + std::to_string(window.timer1Interval()) + " ms), sender " + shownValue(mail.SenderAddress)
        + ", SMTP server " + shownValue(mail.SmtpServer) + ", SMTP user name "
        + shownValue(mail.SmtpUsername) + ", SMTP password "
        + (mail.SmtpPassword.empty() ? std::string("empty")
                                     : std::to_string(mail.SmtpPassword.size()) + " characters (not shown)")
        + ", recipient " + visible(recipientAddress(window, endpoints.gatewayDomain)) + ", quotes page "
        + endpoints.pageUrl;
}

std::string localTimeIn(std::chrono::milliseconds from)
{
    const std::time_t then = std::time(nullptr) + static_cast<std::time_t>(from.count() / 1000);
    std::tm local{};
    localtime_r(&then, &local);
    return formatTime(local, localeTimeFormat());
}

// --version, --help or a wrong option: the exit status; nothing to run the relay.
std::optional<int> answerOptions(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            const QuoteEndpoints built = QuoteEndpoints::builtIn();
            std::cout << "brevano-relay " BREVANO_VERSION "\nquotes page: " << built.pageUrl
                      << "\ngateway domain: " << built.gatewayDomain << "\n";
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << Help;
            return 0;
        }
        std::cerr << "brevano-relay: unknown option '" << argv[i] << "'\n" << Help;
        return 2;
    }
    return std::nullopt;
}

// One Brevano per folder: nothing when another one runs in `folder`.
std::optional<instance::Claim> claimFolder(const std::string& folder, service::RelayLog& log)
{
    instance::Claim claim = instance::claimFolder(".", instance::Request::Who);
    if (claim.holder) {
        log.error(instance::describe(*claim.holder) + " already runs in " + folder + "; one Brevano per folder");
        return std::nullopt;
    }
    if (claim.heldByOther) {
        log.error(instance::describeUnanswered(claim) + " (" + folder + "); one Brevano per folder");
        return std::nullopt;
    }
    if (!claim.error.empty()) {
        log.error(claim.error + "; without the lock a second start here could mail every quote twice");
        return std::nullopt;
    }
    if (!claim.runtimeError.empty())
        log.warning(claim.runtimeError + "; a second start here cannot tell who runs");
    return claim;
}

// Answers a second start here with who runs.
std::unique_ptr<instance::HolderServer> holdFolder(const instance::Claim& claim, service::RelayLog& log)
{
    auto holder = std::make_unique<instance::HolderServer>(std::string(instance::RelayProgram), nullptr);
    if (claim.lock && !claim.socket.empty() && !holder->listen(claim.socket))
        log.warning("cannot listen on " + claim.socket + ": " + holder->errorString().toStdString()
                    + "; a second start here cannot tell who runs");
    return holder;
}

// Every event of the cycle as a line of the log.
void logCycle(QuoteCycle& cycle, service::HeadlessWindow& window, service::RelayLog& log)
{
    cycle.onDownloadFailed = [&log](const std::exception& e) {
        log.warning("the quotes page could not be downloaded (" + oneLine(e.what()) + "); nothing was sent");
    };
    window.onCaption = [&log, &window](const std::string& caption) {
        log.info(caption + ": " + singleQuoted(window.richEdit1Text()));
    };
}

// SIGUSR1 runs a cycle; SIGTERM and SIGINT end the process at once.
void answerSignals(QSocketNotifier& signalNotifier, QuoteCycle& cycle, service::RelayLog& log,
                   std::unique_ptr<instance::HolderServer>& holder)
{
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &signalNotifier, [&] {
        unsigned char number = 0;
        while (::read(SignalPipe[0], &number, 1) == 1) {
            if (number == SIGUSR1) {
                cycle.start(); // held back while a run goes on, as a press of "Start"
                continue;
            }
            log.info(std::string("stopped by ") + (number == SIGINT ? "SIGINT" : "SIGTERM"));
            // At once, even with a run waiting on the network: unwinding the
            // clients under a suspended run would resume it into freed objects.
            holder.reset(); // takes its socket file along
            std::cerr.flush();
            std::_Exit(0);
        }
    });
}

} // namespace

int main(int argc, char* argv[])
{
    brevano::useUtf8WhereNoLocaleIsSet();
    if (const auto status = answerOptions(argc, argv))
        return *status;

    service::RelayLog log(std::cerr, service::isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO));
    // Before anything that takes time: a SIGTERM or SIGUSR1 that comes early
    // must not end the process by the default action.
    if (!catchSignals()) {
        log.error(std::string("cannot catch signals: ") + std::strerror(errno));
        return 1;
    }
    const std::string folder = currentFolder();
    const std::optional<instance::Claim> claim = claimFolder(folder, log);
    if (!claim)
        return 1;

    QCoreApplication application(argc, argv);
    std::unique_ptr<instance::HolderServer> holder = holdFolder(*claim, log);

    service::HeadlessWindow window;
    MailSettings mail;
    try {
        LoadSettings(window, mail);
    } catch (...) {
        log.error("cannot load data.dat in " + folder + ": " + failureText(messageOf(std::current_exception())));
        return 1;
    }

    const QuoteEndpoints endpoints = QuoteEndpoints::builtIn();
    net::PageClient NMHTTP1;
    net::SmtpClient IdSMTP1;
    net::MailMessage IdMessage1;
    QuoteCycle cycle(window, mail, NMHTTP1, IdSMTP1, IdMessage1, [&log](std::exception_ptr failure) {
        log.error(failureText(messageOf(failure)));
    });
    logCycle(cycle, window, log);

    const std::chrono::milliseconds interval(window.timer1Interval());
    log.info("started in " + folder + ": " + settingsText(window, mail, endpoints) + "; first run at "
             + localTimeIn(interval));
    QTimer timer;
    // A coarse timer may drift by 5 % of ten minutes; the schedule is minutes.
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(interval);
    QObject::connect(&timer, &QTimer::timeout, &timer, [&cycle] { cycle.start(); });
    timer.start();

    QSocketNotifier signalNotifier(SignalPipe[0], QSocketNotifier::Read);
    answerSignals(signalNotifier, cycle, log, holder);
    return QCoreApplication::exec();
}
