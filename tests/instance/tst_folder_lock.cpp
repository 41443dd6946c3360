// One Brevano per folder: the lock, the runtime folder, the socket's lines,
// and a second start's claim against a holder that answers, one that does not
// and one that was killed.

#include "instance/folder_lock.h"
#include "instance/holder_server.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace brevano::instance;
using namespace std::chrono_literals;

// Qt Test keeps data-table cells in QVariant, so addColumn and QFETCH need these two types
// registered. The macro has to stand at global scope, ahead of the first use.
Q_DECLARE_METATYPE(FolderLock::State)
Q_DECLARE_METATYPE(std::optional<Holder>)

namespace {

// Gives the name in the bytes the file system uses, since the functions under test take
// std::string and not QString.
std::string path(const QString& p) { return QFile::encodeName(p).toStdString(); }

// A child that takes `folder`'s lock, says so on a pipe, then sleeps until killed.
pid_t childHolding(const std::string& folder)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    // A failed fork needs no branch of its own: pid is -1, the parent closes the last write end
    // below, read returns 0 at once, and the caller gets -1.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        // The lock lives in this frame, which the child never leaves, so it stays held until the
        // process dies.
        FolderLock lock = FolderLock::tryTake(folder);
        const char state = lock.state() == FolderLock::State::Taken ? 'T' : 'F';
        // A child that failed to take the lock still reports, with 'F', and leaves the killing to
        // the parent. _exit skips the exit handlers and stdio buffers copied from the test
        // program.
        if (::write(ready[1], &state, 1) != 1)
            ::_exit(2);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char state = 0;
    // Blocks until the child reports, so the lock is already held when the caller goes on. If the
    // child dies first, read sees end of file, but only because the parent closed its own write
    // end beforehand.
    const bool told = ::read(ready[0], &state, 1) == 1 && state == 'T';
    ::close(ready[0]);
    // The pid > 0 test matters: kill with -1, the result of a failed fork, would signal every
    // process this user may signal.
    if (!told && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    // The caller owns the child from here and has to kill it and wait for it.
    return pid;
}

} // namespace

// Qt Test runs the private slots in the order declared, initTestCase before the others, and each
// slot once per row of its _data partner. The socket tests rely on initTestCase having pointed
// XDG_RUNTIME_DIR at m_runtime. Locks are taken both within this process and in a forked child;
// the HolderServer objects run on this thread's event loop, so a client that blocks must run on
// another thread.
class TestFolderLock : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void oneHolderPerFolder_data();
    void oneHolderPerFolder();
    void killedHolderNeverBlocks();
    void runtimeFolder_data();
    void runtimeFolder();
    void answerLines_data();
    void answerLines();
    void holderAnswersOnItsSocket_data();
    void holderAnswersOnItsSocket();
    void claimWhenHolderIsSilent();
    void claimAfterHolderEnded();
    void claimWithUnusableRuntimeFolder();
    void foldersNamedFromTheRoot_data();
    void foldersNamedFromTheRoot();

private:
    QTemporaryDir m_runtime;
    // The folder runtimeDir() chose inside m_runtime. Tests build socket paths from it and expect
    // claimFolder to arrive at the same ones.
    std::string m_rt;
};

void TestFolderLock::initTestCase()
{
    QVERIFY(m_runtime.isValid());
    QVERIFY(QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Has to come before runtimeDir() and any claim, which would otherwise work in the real
    // session's runtime folder.
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    const RuntimeDir rt = runtimeDir();
    QVERIFY2(!rt.path.empty(), rt.error.c_str());
    m_rt = rt.path;
}

void TestFolderLock::oneHolderPerFolder_data()
{
    QTest::addColumn<QString>("second"); // relative to the first one's folder; "" for the same
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<FolderLock::State>("expected");
    QTest::newRow("same folder") << QString() << false << FolderLock::State::Held;
    // The lock belongs to the folder itself, not to the spelling of its name: "sub/.." must meet
    // the lock taken through the plain path.
    QTest::newRow("same folder by another name") << QStringLiteral("sub/..") << false << FolderLock::State::Held;
    QTest::newRow("read-only folder, held") << QString() << true << FolderLock::State::Held;
    QTest::newRow("other folder") << QStringLiteral("sub") << false << FolderLock::State::Taken;
    QTest::newRow("no such folder") << QStringLiteral("missing") << false << FolderLock::State::Failed;
}

void TestFolderLock::oneHolderPerFolder()
{
    QFETCH(QString, second);
    QFETCH(bool, readOnly);
    QFETCH(FolderLock::State, expected);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    // Comes after mkdir, which needs write permission, and before the first lock, so that taking a
    // lock is shown to need no more than reading the folder.
    if (readOnly)
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
    FolderLock first = FolderLock::tryTake(path(dir.path()));
    QCOMPARE(first.state(), FolderLock::State::Taken);
    const std::string other = path(second.isEmpty() ? dir.path() : dir.filePath(second));
    // Looking must not take the lock: in the "other folder" row, `seen` is still alive when
    // tryTake below has to get Taken.
    const Claim seen = lookAtFolder(other);
    // Being held is an ordinary outcome with no error text; only the missing folder gives one.
    QCOMPARE(seen.error.empty(), expected != FolderLock::State::Failed);
    QCOMPARE(seen.heldByOther, expected == FolderLock::State::Held);
    // Both locks are asked for by this one process, so a second attempt is turned away even when
    // the holder is the same program.
    FolderLock next = FolderLock::tryTake(other);
    QCOMPARE(next.state(), expected);
    QCOMPARE(next.error().empty(), expected != FolderLock::State::Failed);
    // The lock goes with its holder; a later start takes it.
    if (expected == FolderLock::State::Held) {
        // Moving a lock on "sub" into `first` drops the one it had. `next` was refused and holds
        // nothing, so the folder is then free.
        first = FolderLock::tryTake(path(dir.filePath(QStringLiteral("sub"))));
        QCOMPARE(FolderLock::tryTake(other).state(), FolderLock::State::Taken);
    }
    // Without write permission QTemporaryDir could not remove "sub" and the folder when it goes
    // out of scope.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestFolderLock::killedHolderNeverBlocks()
{
    QTemporaryDir dir;
    const std::string folder = path(dir.path());
    const pid_t holder = childHolding(folder);
    QVERIFY(holder > 0);
    QCOMPARE(FolderLock::tryTake(folder).state(), FolderLock::State::Held);
    QVERIFY(lookAtFolder(folder).heldByOther);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // SIGKILL lets no clean-up code run, so the release comes from the kernel closing the child's
    // descriptors. The waitpid before this makes sure that has happened.
    QVERIFY(!lookAtFolder(folder).heldByOther);
    QCOMPARE(FolderLock::tryTake(folder).state(), FolderLock::State::Taken);
}

void TestFolderLock::runtimeFolder_data()
{
    QTest::addColumn<QString>("xdg"); // "<tmp>" stands for a fresh private folder
    QTest::addColumn<int>("existingMode"); // 0: brevano/ does not exist yet
    QTest::addColumn<bool>("otherUser");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("fresh") << QStringLiteral("<tmp>") << 0 << false << true;
    QTest::newRow("already there, private") << QStringLiteral("<tmp>") << 0700 << false << true;
    QTest::newRow("open to the group") << QStringLiteral("<tmp>") << 0750 << false << false;
    QTest::newRow("open to all") << QStringLiteral("<tmp>") << 0777 << false << false;
    QTest::newRow("somebody else's") << QStringLiteral("<tmp>") << 0700 << true << false;
}

void TestFolderLock::runtimeFolder()
{
    QFETCH(QString, xdg);
    QFETCH(int, existingMode);
    QFETCH(bool, otherUser);
    QFETCH(bool, accepted);
    QTemporaryDir base;
    const QString xdgPath = xdg == QLatin1String("<tmp>") ? base.path() : xdg;
    const std::string expected = path(xdgPath) + "/brevano";
    if (existingMode) {
        QVERIFY(::mkdir(expected.c_str(), 0700) == 0);
        // mkdir's mode is cut by the umask: under 022, a wanted 0777 would become 0755. chmod sets
        // the exact bits.
        QVERIFY(::chmod(expected.c_str(), static_cast<mode_t>(existingMode)) == 0);
    }
    // A test cannot give a folder away without privileges, so it changes the expected owner
    // instead: with uid + 1, the folder this user made counts as somebody else's.
    const uid_t uid = otherUser ? ::getuid() + 1 : ::getuid();
    const RuntimeDir rt = runtimeDir(path(xdgPath).c_str(), uid);
    // A refusal gives an empty path together with an error text, never one without the other.
    QCOMPARE(rt.path, accepted ? expected : std::string());
    QCOMPARE(rt.error.empty(), accepted);
    if (accepted) {
        struct stat st {};
        QVERIFY(::stat(expected.c_str(), &st) == 0);
        // The mask drops the file type bits from st_mode. For the "fresh" row this checks the mode
        // runtimeDir() itself created the folder with.
        QCOMPARE(st.st_mode & 0777, 0700u);
    }
}

void TestFolderLock::answerLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<std::optional<Holder>>("expected");
    QTest::newRow("window") << QByteArray("brevano 1234\n") << std::optional<Holder>(Holder{"brevano", 1234});
    QTest::newRow("relay") << QByteArray("brevano-relay 7\n") << std::optional<Holder>(Holder{"brevano-relay", 7});
    QTest::newRow("largest pid") << QByteArray("brevano 4194304\n") << std::optional<Holder>(Holder{"brevano", 4194304});
    // A line without its end may have been cut short: "brevano 1234" could be the start of
    // "brevano 12345\n", which is another process.
    QTest::newRow("no line end") << QByteArray("brevano 1234") << std::optional<Holder>();
    QTest::newRow("CR LF") << QByteArray("brevano 1234\r\n") << std::optional<Holder>();
    // Begins with an accepted name, so the program has to be compared whole, up to the blank, and
    // not by prefix.
    QTest::newRow("other program") << QByteArray("brevano-check 1234\n") << std::optional<Holder>();
    QTest::newRow("no pid") << QByteArray("brevano \n") << std::optional<Holder>();
    QTest::newRow("pid 0") << QByteArray("brevano 0\n") << std::optional<Holder>();
    QTest::newRow("negative pid") << QByteArray("brevano -5\n") << std::optional<Holder>();
    QTest::newRow("leading zero") << QByteArray("brevano 01\n") << std::optional<Holder>();
    // Eleven digits, more than a 32-bit pid_t can hold; the parser must refuse it rather than wrap
    // to some other pid.
    QTest::newRow("pid too long") << QByteArray("brevano 12345678901\n") << std::optional<Holder>();
    QTest::newRow("two blanks") << QByteArray("brevano  12\n") << std::optional<Holder>();
    QTest::newRow("empty") << QByteArray() << std::optional<Holder>();
}

void TestFolderLock::answerLines()
{
    QFETCH(QByteArray, line);
    QFETCH(std::optional<Holder>, expected);
    const auto holder = parseAnswer(std::string_view(line.constData(), std::size_t(line.size())));
    // A mismatch ends the function here, so `holder` is known to have a value wherever it is
    // dereferenced below.
    QCOMPARE(holder.has_value(), expected.has_value());
    if (expected) {
        QCOMPARE(holder->program, expected->program);
        QCOMPARE(holder->pid, expected->pid);
        // The round trip: "brevano 1234\n" parses to the name and 1234, and answerLine must build
        // the same bytes from them.
        QCOMPARE(answerLine(holder->program, holder->pid), line.toStdString());
    }
}

void TestFolderLock::holderAnswersOnItsSocket_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("shows");
    QTest::newRow("who") << QByteArray("who\n") << true << 0;
    QTest::newRow("show") << QByteArray("show\n") << true << 1;
    QTest::newRow("unknown request") << QByteArray("quit\n") << false << 0;
    // No line end ever comes, so the server cannot wait for a complete request before giving up on
    // it.
    QTest::newRow("endless request") << QByteArray(4096, 'x') << false << 0;
}

void TestFolderLock::holderAnswersOnItsSocket()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, answered);
    QFETCH(int, shows);
    const std::string socket = m_rt + "/holder-test.sock";
    // A socket file left by a holder that was killed is taken over.
    {
        QFile stale(QString::fromStdString(socket));
        // An ordinary empty file stands in for the old socket. Any existing entry makes a plain
        // bind fail, so listen() has to clear the name first.
        QVERIFY(stale.open(QIODevice::WriteOnly));
    }
    int shown = 0;
    // The callback keeps a reference to `shown`, which is declared first and so outlives the
    // server.
    HolderServer server("brevano", [&shown] { ++shown; });
    QVERIFY2(server.listen(socket), qPrintable(server.errorString()));

    // The asking side blocks; it runs beside the event loop that serves it.
    auto answer = std::async(std::launch::async, [&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // No terminator is copied: the address was zeroed above, so the path ends correctly as
        // long as it is shorter than sun_path.
        std::memcpy(address.sun_path, socket.data(), socket.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::string got;
        // The server may hang up while a long request is still being sent; MSG_NOSIGNAL turns the
        // resulting SIGPIPE, which would end the test program, into a plain error.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            (void)::send(fd, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL);
            // Shorter than the 10 seconds allowed below, so a client that gets no answer returns
            // an empty string instead of failing the wait.
            timeval limit{3, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buf[64];
            // Reads until the server closes the connection (0) or the time limit strikes (-1), so
            // an answer arriving in pieces is still collected whole.
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                got.append(buf, std::size_t(n));
        }
        ::close(fd);
        return got;
    });
    // Polls with a zero wait because QTRY runs the event loop between tries. Calling get()
    // straight away would block the thread that has to serve the client.
    QTRY_VERIFY_WITH_TIMEOUT(answer.wait_for(0s) == std::future_status::ready, 10000);
    const std::string got = answer.get();
    QCOMPARE(got, answered ? answerLine("brevano", ::getpid()) : std::string());
    QCOMPARE(shown, shows);
}

void TestFolderLock::claimWhenHolderIsSilent()
{
    // Held, and nobody on the socket: the claim waits its patience, then says
    // somebody runs there without knowing who.
    QTemporaryDir dir;
    const std::string folder = path(dir.path());
    FolderLock held = FolderLock::tryTake(folder);
    QCOMPARE(held.state(), FolderLock::State::Taken);
    QElapsedTimer clock;
    clock.start();
    const Claim claim = claimFolder(folder, Request::Show, 400ms);
    QVERIFY(clock.elapsed() >= 400);
    QVERIFY(!claim.lock);
    QVERIFY(claim.heldByOther);
    QVERIFY(!claim.holder);
    // The claim still reports where it asked, a path made from the runtime folder and the folder's
    // id.
    QCOMPARE(claim.socket, socketPath(m_rt, held.id()));
}

void TestFolderLock::claimAfterHolderEnded()
{
    // A holder that answers, then one that was killed with its socket file
    // left behind: the second claim takes the folder.
    QTemporaryDir dir;
    const std::string folder = path(dir.path());
    const pid_t holder = childHolding(folder);
    QVERIFY(holder > 0);
    // The child has the lock, so the id is worked out from the folder's name alone; a claim must
    // arrive at the same one to find the socket.
    const auto id = folderId(folder);
    QVERIFY(id);
    // The lock sits in the child but the answers come from this process, which is why the pid
    // expected below is getpid() and not `holder`.
    HolderServer server("brevano-relay", {});
    QVERIFY(server.listen(socketPath(m_rt, *id)));
    auto first = std::async(std::launch::async, [&] { return claimFolder(folder, Request::Who); });
    QTRY_VERIFY_WITH_TIMEOUT(first.wait_for(0s) == std::future_status::ready, 10000);
    const Claim turnedAway = first.get();
    QVERIFY(!turnedAway.lock);
    QVERIFY(turnedAway.holder);
    QCOMPARE(turnedAway.holder->program, std::string("brevano-relay"));
    QCOMPARE(describe(*turnedAway.holder), "brevano-relay (pid " + std::to_string(::getpid()) + ")");

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The server still listens here, so the free lock alone must decide, at the first try and with
    // no patience to spend.
    const Claim taken = claimFolder(folder, Request::Show, 0ms);
    QVERIFY(taken.lock);
    QCOMPARE(taken.lock->state(), FolderLock::State::Taken);
    QVERIFY(!taken.heldByOther);
}

void TestFolderLock::claimWithUnusableRuntimeFolder()
{
    // A runtime folder others may enter holds no socket: the first start
    // learns why, and a second one says so at once instead of waiting for an
    // answer that cannot come.
    QTemporaryDir base, dir;
    const std::string open = path(base.path()) + "/brevano";
    // The chmod makes the mode exactly 0755 even under a umask such as 077, which would leave the
    // folder private and acceptable.
    QVERIFY(::mkdir(open.c_str(), 0755) == 0 && ::chmod(open.c_str(), 0755) == 0);
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", base.path().toLocal8Bit());
    const std::string folder = path(dir.path());

    // The lock does not depend on the runtime folder, so this claim succeeds without a socket.
    // `first` has to stay alive to keep the folder held for the second claim.
    Claim first = claimFolder(folder, Request::Show);
    QVERIFY(first.lock);
    QVERIFY(first.socket.empty());
    QVERIFY2(first.runtimeError.find(open) != std::string::npos, first.runtimeError.c_str());

    QElapsedTimer clock;
    clock.start();
    const Claim second = claimFolder(folder, Request::Show);
    QVERIFY(clock.elapsed() < 1000);
    QVERIFY(!second.lock);
    QVERIFY(second.heldByOther);
    const std::string said = describeUnanswered(second);
    QVERIFY2(said.find("cannot be asked which: " + open + " is not a folder of this user closed to everybody else")
                 != std::string::npos,
             said.c_str());
    // Later tests in this process need the shared runtime folder back.
    qputenv("XDG_RUNTIME_DIR", saved);
}

void TestFolderLock::foldersNamedFromTheRoot_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected"); // %1: the current folder
    QTest::newRow("the current folder") << QStringLiteral(".") << QStringLiteral("%1");
    QTest::newRow("below it") << QStringLiteral("sub") << QStringLiteral("%1/sub");
    QTest::newRow("dots inside") << QStringLiteral("sub/../sub/.") << QStringLiteral("%1/sub");
    // Neither this folder nor "sub" is created by the test: the name is worked out from its text,
    // whether or not the folder exists.
    QTest::newRow("from the root, trailing slash") << QStringLiteral("/srv//quotes/") << QStringLiteral("/srv/quotes");
    QTest::newRow("the root") << QStringLiteral("/") << QStringLiteral("/");
}

// A refusal names the folder so that a user who started from a menu knows
// which one: never ".".
void TestFolderLock::foldersNamedFromTheRoot()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    // Runs even when a check returns early, and before `dir` is destroyed, so the process has left
    // the folder by the time it is removed.
    auto back = qScopeGuard([&] { QDir::setCurrent(before); });
    // The temporary path may lead through a symbolic link, while the expected name is the resolved
    // one.
    const QString here = QDir::current().canonicalPath();
    QCOMPARE(QString::fromStdString(absoluteName(path(name))), expected.arg(here));
    if (name == QLatin1String(".")) {
        // Held by another process, the claim names it so too.
        const pid_t holder = childHolding(".");
        // The child inherits the current folder through fork, so its "." is the same folder as
        // this process's.
        QVERIFY(holder > 0);
        const Claim claim = claimFolder(".", Request::Who, 0ms);
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        // The checks wait until the child is gone, so a failing one leaves no process behind.
        QCOMPARE(QString::fromStdString(claim.folder), here);
        QCOMPARE(QString::fromStdString(describeUnanswered(claim)),
                 QStringLiteral("another Brevano already runs in the folder %1, but does not answer").arg(here));
    }
}

// HolderServer needs an event loop but no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestFolderLock)
#include "tst_folder_lock.moc"
