#include "tests/soak/soak_rig.h"

#include "tests/support/built_in_page.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace brevano::test::soak {

namespace {

constexpr int RestartEvery = 50;

} // namespace

SoakRig::SoakRig(std::string name, QString timewarp) : m_name(std::move(name)), m_timewarp(std::move(timewarp))
{
    m_heartbeat.setInterval(1);
    m_heartbeat.start();
}

bool SoakRig::setUp(int year, int month, int day)
{
    if (!m_folder.isValid())
        return false;
    const QString control = m_folder.filePath(QStringLiteral("timewarp"));
    const int fd = ::open(QFile::encodeName(control).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 16) != 0)
        return false;
    void* map = ::mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return false;
    m_control = static_cast<std::int64_t*>(map);
    const std::time_t first = localMidnight(year, month, day);
    m_control[1] = (std::int64_t(first) * Second - Interval) - clockNs(CLOCK_REALTIME);

    const QString whyNot = serveBuiltInPage(m_page);
    if (!whyNot.isEmpty()) {
        std::fprintf(stderr, "%s: %s\n", m_name.c_str(), qPrintable(whyNot));
        return false;
    }
    m_pagePort = m_page.serverPort();
    m_smtp = std::make_unique<FakeSmtpServer>();
    if (!m_smtp->start())
        return false;
    m_smtpPort = m_smtp->port();

    QByteArray settings = settingsFor(m_smtpPort);
    settings.replace("900000", "600000");
    QFile file(m_folder.filePath(QStringLiteral("data.dat")));
    return file.open(QIODevice::WriteOnly) && file.write(settings) == settings.size();
}

QProcessEnvironment SoakRig::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Warsaw"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.path());
    env.insert(QStringLiteral("LD_PRELOAD"), m_timewarp);
    // Under AddressSanitizer the preload comes before its runtime, on purpose.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
    env.insert(QStringLiteral("BREVANO_TIMEWARP"), m_folder.filePath(QStringLiteral("timewarp")));
    return env;
}

bool SoakRig::launch(QProcess& program, const QProcessEnvironment& env, const QString& exe)
{
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(m_folder.path());
    program.setStandardOutputFile(QProcess::nullDevice());
    program.start(exe, {});
    return program.waitForStarted(10000);
}

bool SoakRig::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void SoakRig::pause(std::chrono::milliseconds how)
{
    QElapsedTimer clock;
    clock.start();
    waitUntil([&] { return clock.elapsed() >= how.count(); }, how + 1s);
}

void SoakRig::skipTo(std::int64_t monotonic)
{
    const std::int64_t now = fakeMonotonic();
    if (monotonic > now)
        __atomic_store_n(&m_control[0], m_control[0] + (monotonic - now), __ATOMIC_RELEASE);
}

void SoakRig::stepWall(std::int64_t by)
{
    __atomic_store_n(&m_control[1], m_control[1] + by, __ATOMIC_RELEASE);
}

void SoakRig::planTick(int tick, Page page, Mail mail, int stepDay)
{
    const int day = tick / TicksPerDay;
    if (tick > 0 && tick % RestartEvery == 0) {
        m_smtp.reset(); // drops every connection it holds
        m_smtp = std::make_unique<FakeSmtpServer>();
        m_messagesSeen = 0;
        ++m_restarts;
    }
    setPage(page);
    setMail(mail);
    m_page.setAnswer("/notowania/ind_warset.shtml",
                     FakePageServer::page(QByteArray("<html><body><p>WIG20 opened portfolio: ")
                                          + QByteArray::fromStdString(quoteOf(tick)) + "</p></body></html>"));
    // NTP steps the wall clock; the monotonic one goes on.
    if (day == stepDay && tick % TicksPerDay == 60) {
        stepWall(-3600 * Second);
        m_stepped = true;
    }
    if (day == stepDay && tick % TicksPerDay == 96) {
        stepWall(3600 * Second);
        m_stepped = false;
    }
}

void SoakRig::setPage(Page state)
{
    if (state == m_pageState)
        return;
    m_page.close();
    m_pageResetter.close();
    if ((state == Page::Serving && !m_page.listen(QHostAddress::LocalHost, m_pagePort))
        || (state == Page::Resetting && !m_pageResetter.listen(QHostAddress::LocalHost, m_pagePort)))
        odd(m_ticks, "cannot listen again on the page's port");
    m_pageState = state;
}

void SoakRig::setMail(Mail state)
{
    m_mailState = state;
    if (state == Mail::Resetting) {
        m_smtp->close();
        if (!m_smtpResetter.isListening() && !m_smtpResetter.listen(QHostAddress::LocalHost, m_smtpPort))
            odd(m_ticks, "cannot reset on the SMTP port");
        return;
    }
    m_smtpResetter.close();
    if (!m_smtp->isListening() && !m_smtp->listen(QHostAddress::LocalHost, m_smtpPort))
        odd(m_ticks, "cannot listen again on the SMTP port");
    m_smtp->script("MAIL", {state == Mail::Temporary   ? FakeReply{"451 4.3.0 Try again later\r\n"}
                            : state == Mail::Permanent ? FakeReply{"554 5.7.1 Relaying denied\r\n"}
                                                       : FakeReply{"250 2.1.0 OK\r\n"}});
}

void SoakRig::checkMessages(int tick, std::time_t from, std::time_t to)
{
    const bool accepted = sends();
    m_expected += accepted;
    const auto& messages = m_smtp->messages();
    const std::size_t arrived = messages.size() - m_messagesSeen;
    m_received += int(arrived);
    if (accepted && arrived == 0) {
        ++m_lost;
        odd(tick, "no message");
    }
    if (arrived > (accepted ? 1u : 0u)) {
        if (accepted)
            m_doubled += int(arrived) - 1;
        else
            m_stray += int(arrived);
        odd(tick, std::to_string(arrived) + " messages");
    }
    for (; m_messagesSeen < messages.size(); ++m_messagesSeen)
        if (const std::string wrong = m_ledger.check(messages[m_messagesSeen].raw, tick, from, to, m_stepped);
            !wrong.empty())
            odd(tick, wrong);
}

void SoakRig::sample(qint64 pid, int day)
{
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    QFile status(proc + QStringLiteral("status"));
    Sample s{day, 0, 0, 0};
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                s.rssKiB = line.mid(6).trimmed().split(' ').value(0).toLong();
            if (line.startsWith("Threads:"))
                s.threads = line.mid(8).trimmed().toLong();
        }
    s.fds = long(QDir(proc + QStringLiteral("fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    m_samples.push_back(s);
}

void SoakRig::odd(int tick, const std::string& what)
{
    if (++m_oddCount <= 20)
        m_oddities.push_back("tick " + std::to_string(tick) + ": " + what);
}

void SoakRig::printCounts() const
{
    std::printf("| what | count |\n|---|---|\n");
    std::printf("| ticks | %d |\n| messages expected | %d |\n| messages received | %d |\n", m_ticks, m_expected,
                m_received);
    std::printf("| doubled (more than one on a tick) | %d |\n| lost | %d |\n"
                "| messages on a tick that should send none | %d |\n",
                m_doubled, m_lost, m_stray);
    m_ledger.print();
    std::printf("| caption time wrong | %d |\n", m_badCaption);
}

void SoakRig::printTail(const std::vector<std::string>& notes) const
{
    const double seconds = m_wall.elapsed() / 1000.0;
    std::printf("| SMTP server restarts | %d |\n", m_restarts);
    std::printf("\n| day | RSS | descriptors | threads |\n|---|---|---|---|\n");
    for (const Sample& s : m_samples)
        std::printf("| %d | %.2f MiB | %ld | %ld |\n", s.day, s.rssKiB / 1024.0, s.fds, s.threads);
    if (!MeasureMemory)
        std::printf("(resident memory not checked under AddressSanitizer)\n");
    std::printf("\nwall time %.0f s (%.1f ms a tick)\n", seconds, m_ticks ? seconds * 1000 / m_ticks : 0.0);
    for (const std::string& note : notes)
        std::printf("%s\n", note.c_str());
    for (const auto& [kind, example] : m_ledger.examples)
        std::printf("example, %s: %s\n", kind.c_str(), example.c_str());
    for (const std::string& o : m_oddities)
        std::printf("ODD %s\n", o.c_str());
}

bool SoakRig::held(int ticks) const
{
    bool flat = !m_samples.empty();
    for (const Sample& s : m_samples)
        flat = flat && (!MeasureMemory || s.rssKiB <= m_samples[0].rssKiB + 1024) && s.fds <= m_samples[0].fds + 2;
    return m_ticks == ticks && m_received == m_expected && m_doubled == 0 && m_lost == 0 && m_stray == 0
        && m_ledger.clean() && m_badCaption == 0 && m_oddCount == 0 && flat;
}

int SoakRig::finish(bool ok, const std::string& title)
{
    if (!ok) {
        // Kept for a look: data.dat, the control file, a core if one was dumped.
        m_folder.setAutoRemove(false);
        std::printf("the folder is kept: %s\n", qPrintable(m_folder.path()));
    }
    std::printf("%s: %s\n", title.c_str(), ok ? "all checks hold" : "FAILED");
    return ok ? 0 : 1;
}

} // namespace brevano::test::soak
