/*
 * Lets one process at a time hold a folder, by an flock on the directory itself, and lets a later
 * start ask the holder over a Unix socket who it is or to show its window. The lock alone decides
 * who holds the folder; a missing or malformed answer only leaves the holder unknown. The socket's
 * name comes from the folder's device and inode numbers, so different spellings of one folder lead
 * to the same socket. claimFolder tries the lock and asks the holder in turn until one succeeds or
 * patience runs out, while lookAtFolder tests the lock without keeping it. A taken lock lasts as
 * long as the descriptor inside FolderLock, which moves along with the object.
 */
#include "instance/folder_lock.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace brevano::instance {
namespace {

// An answer is one short line; anything longer is not ours.
constexpr std::size_t MaxAnswer = 64;

std::string errorText(int err) { return std::strerror(err); }

// O_DIRECTORY refuses anything but a folder. O_CLOEXEC matters for the lock: a program started by
// exec would otherwise inherit the descriptor and keep the folder locked after this process ended.
int openFolder(const std::string& folder)
{
    int fd;
    do
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// flock with EINTR retried; 0 or the errno.
int lockFd(int fd, int operation)
{
    for (;;) {
        // LOCK_NB makes a lock held elsewhere come back as EWOULDBLOCK instead of waiting for it.
        if (::flock(fd, operation | LOCK_NB) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// Has three outcomes: locked (fd open, err 0), held by another (fd -1, EWOULDBLOCK, failure empty)
// or failed (failure set). Nothing here closes fd; whoever receives the attempt must do it or pass
// it on.
struct Attempt {
    int fd = -1;    // open, locked when err == 0
    int err = 0;    // 0, EWOULDBLOCK or the failure
    std::string failure; // set when neither taken nor held
    FolderId id;
};

// Locks the folder itself. Where the file system cannot (some network file
// systems), no stand-in would do: a lock file in the runtime folder keeps out
// only starts that share that runtime folder.
Attempt attempt(const std::string& folder, int operation)
{
    Attempt a;
    const int dir = openFolder(folder);
    if (dir < 0) {
        // Saved first, because the calls that build the message may change errno.
        a.err = errno;
        a.failure = "cannot open the folder " + absoluteName(folder) + ": " + errorText(a.err);
        return a;
    }
    struct stat st {};
    if (::fstat(dir, &st) != 0) {
        a.err = errno;
        a.failure = "cannot look at the folder " + absoluteName(folder) + ": " + errorText(a.err);
        ::close(dir);
        return a;
    }
    // Read from the open descriptor, so it names the very folder being locked even if the path is
    // pointed elsewhere meanwhile.
    a.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    a.err = lockFd(dir, operation);
    if (a.err == 0) {
        a.fd = dir;
        return a;
    }
    ::close(dir);
    if (a.err != EWOULDBLOCK)
        a.failure = "cannot lock the folder " + absoluteName(folder) + ": " + errorText(a.err);
    return a;
}

// Takes plain decimal digits only: "123" passes, while "0123", "12x" and "-5" do not. pid may have
// been written even when the result is false, so it counts only on true.
bool parsePid(std::string_view text, long& pid)
{
    if (text.empty() || text.size() > 10 || text.front() == '0')
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return ec == std::errc() && end == text.data() + text.size() && pid > 0;
}

// A claim on `folder` before anything is tried: its name and its socket.
Claim unclaimed(const std::string& folder)
{
    Claim claim;
    claim.folder = absoluteName(folder);
    const RuntimeDir runtime = runtimeDir();
    // No reason to give up: the lock works without a runtime folder, only the holder cannot be
    // asked.
    claim.runtimeError = runtime.error;
    if (const auto id = folderId(folder); id && !runtime.path.empty())
        claim.socket = socketPath(runtime.path, *id);
    return claim;
}

} // namespace

// Works on the name alone and does not resolve symbolic links, so two results can still mean one
// folder; folderId is what tells folders apart. If no absolute name can be made, the given one
// comes back unchanged.
std::string absoluteName(const std::string& folder)
{
    std::error_code failed;
    const std::string name = std::filesystem::absolute(folder, failed).lexically_normal().string();
    if (failed || name.empty())
        return folder;
    // "/home/x/." comes out as "/home/x/"
    return name.size() > 1 && name.back() == '/' ? name.substr(0, name.size() - 1) : name;
}

// stat follows symbolic links, so a link and its target give the same id.
std::optional<FolderId> folderId(const std::string& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string folderKey(const FolderId& id)
{
    // Two numbers of at most 16 hex digits and the dash need 33 bytes, so the conversions cannot
    // run out of room. Device 2049 and inode 255 give "801-ff".
    char buf[40];
    char* end = std::to_chars(buf, buf + 17, id.device, 16).ptr;
    *end++ = '-';
    end = std::to_chars(end, buf + sizeof buf, id.inode, 16).ptr;
    return std::string(buf, end);
}

// An unset or relative XDG_RUNTIME_DIR falls back to /tmp, for uid 1000 to "/tmp/brevano-1000". A
// folder that exists already is accepted here but must pass the checks below like a new one.
RuntimeDir runtimeDir(const char* xdgRuntimeDir, uid_t uid)
{
    RuntimeDir dir;
    const std::string path = xdgRuntimeDir && xdgRuntimeDir[0] == '/'
        ? std::string(xdgRuntimeDir) + "/brevano"
        : "/tmp/brevano-" + std::to_string(uid);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        dir.error = "cannot make " + path + ": " + errorText(errno);
        return dir;
    }
    struct stat st {};
    // lstat, not stat: a symbolic link at this path must show up as a link and be refused, not be
    // judged by its target.
    if (::lstat(path.c_str(), &st) != 0) {
        dir.error = "cannot look at " + path + ": " + errorText(errno);
        return dir;
    }
    // Someone else's folder, or one others may enter, could hold a socket
    // that answers for us.
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
        // Mode 0750, for one, leaves 050 under the mask and ends here. The path stays empty, so
        // unclaimed derives no socket from it.
        dir.error = path + " is not a folder of this user closed to everybody else";
        return dir;
    }
    dir.path = path;
    return dir;
}

RuntimeDir runtimeDir() { return runtimeDir(std::getenv("XDG_RUNTIME_DIR"), ::getuid()); }

std::string socketPath(const std::string& runtime, const FolderId& id)
{
    return runtime + "/" + folderKey(id) + ".sock";
}

FolderLock FolderLock::tryTake(const std::string& folder)
{
    FolderLock lock;
    Attempt a = attempt(folder, LOCK_EX);
    lock.m_id = a.id;
    if (!a.failure.empty()) {
        lock.m_error = a.failure;
        return lock;
    }
    // With no failure text, err can only be 0 or EWOULDBLOCK, so two states remain. When held,
    // a.fd is -1 and there is nothing to close.
    lock.m_state = a.err == 0 ? State::Taken : State::Held;
    lock.m_fd = a.fd;
    return lock;
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : m_state(other.m_state), m_error(std::move(other.m_error)), m_id(other.m_id),
      m_fd(other.m_fd)
{
    // Leaves one owner. Otherwise the moved-from object's destructor would close the descriptor
    // and drop the lock.
    other.m_fd = -1;
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept
{
    if (this != &other) {
        // A lock this object already holds is released before the other is taken over.
        if (m_fd >= 0)
            ::close(m_fd);
        m_state = other.m_state;
        m_error = std::move(other.m_error);
        m_id = other.m_id;
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FolderLock::~FolderLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string_view requestLine(Request request)
{
    return request == Request::Show ? "show\n" : "who\n";
}

// The newline is part of the match, so a request that has arrived only in part is not recognised.
std::optional<Request> parseRequest(std::string_view line)
{
    if (line == "show\n")
        return Request::Show;
    if (line == "who\n")
        return Request::Who;
    return std::nullopt;
}

std::string answerLine(std::string_view program, long pid)
{
    return std::string(program) + " " + std::to_string(pid) + "\n";
}

// Reads back what answerLine writes. The closing newline is required because a cut-off pid would
// still look valid: "12" out of "1234".
std::optional<Holder> parseAnswer(std::string_view line)
{
    if (line.empty() || line.back() != '\n')
        return std::nullopt;
    line.remove_suffix(1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    const std::string_view program = line.substr(0, blank);
    if (program != WindowProgram && program != RelayProgram)
        return std::nullopt;
    Holder holder{std::string(program), 0};
    if (!parsePid(line.substr(blank + 1), holder.pid))
        return std::nullopt;
    return holder;
}

std::optional<sockaddr_un> socketAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for the closing zero, which the zeroed struct supplies. A path that is
    // too long is refused, as a shortened one would name another socket.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// Every failure, from a bad path to a late or malformed answer, gives the same empty result.
std::optional<Holder> askHolder(const std::string& socket, Request request, std::chrono::milliseconds timeout)
{
    const auto address = socketAddress(socket);
    if (!address)
        return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A local connect is done at once or refused; no listener is no holder.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return std::nullopt;
    const std::string_view line = requestLine(request);
    // MSG_NOSIGNAL turns a holder that has hung up into an error return; a SIGPIPE would by
    // default end this process.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return std::nullopt;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    while (answer.size() < MaxAnswer && (answer.empty() || answer.back() != '\n')) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline
                                                                                - std::chrono::steady_clock::now());
        // The time left is measured against one fixed deadline, so an answer trickling in cannot
        // stretch the wait. Zero or less must stop here, since poll takes a negative timeout as no
        // limit.
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buf[MaxAnswer];
        // Asks only for the room left, which the loop condition keeps above zero, so a result of 0
        // means the holder closed the connection.
        const ssize_t n = ::recv(fd, buf, MaxAnswer - answer.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return parseAnswer(answer);
}

Claim claimFolder(const std::string& folder, Request request, std::chrono::milliseconds patience)
{
    using namespace std::chrono_literals;
    Claim claim = unclaimed(folder);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // Tried afresh each round, because the holder may have ended or may have been only
        // lookAtFolder's brief shared lock.
        FolderLock lock = FolderLock::tryTake(folder);
        if (lock.state() == FolderLock::State::Taken) {
            claim.lock.emplace(std::move(lock));
            // An earlier round may have set this.
            claim.heldByOther = false;
            return claim;
        }
        if (lock.state() == FolderLock::State::Failed) {
            claim.error = lock.error();
            return claim;
        }
        claim.heldByOther = true;
        if (claim.socket.empty())
            return claim; // nobody to ask
        // A holder that has only just started may not listen yet.
        if (auto holder = askHolder(claim.socket, request, 1s)) {
            claim.holder = std::move(holder);
            return claim;
        }
        // Checked only after a full round, so even zero patience gets one try and one question.
        // The last question can run about a second past the deadline.
        if (std::chrono::steady_clock::now() >= deadline)
            return claim;
        std::this_thread::sleep_for(100ms);
    }
}

Claim lookAtFolder(const std::string& folder)
{
    using namespace std::chrono_literals;
    Claim claim = unclaimed(folder);
    // A shared lock, let go at once: it keeps nobody out but for that moment,
    // and a start that meets it tries again (claimFolder).
    const Attempt a = attempt(folder, LOCK_SH);
    if (a.fd >= 0)
        ::close(a.fd);
    if (!a.failure.empty()) {
        claim.error = a.failure;
        return claim;
    }
    // Shared locks do not exclude each other, so two processes looking at once do not take each
    // other for a holder; only an exclusive lock counts.
    claim.heldByOther = a.err == EWOULDBLOCK;
    if (claim.heldByOther && !claim.socket.empty())
        claim.holder = askHolder(claim.socket, Request::Who, 1s);
    return claim;
}

std::string describeUnanswered(const Claim& claim)
{
    const std::string runs = "another Brevano already runs in the folder " + claim.folder;
    // Tells a holder that could not be asked, for want of a usable runtime folder, from one that
    // was asked and stayed silent.
    if (!claim.runtimeError.empty())
        return runs + ", and cannot be asked which: " + claim.runtimeError;
    return runs + ", but does not answer";
}

std::string describe(const Holder& holder)
{
    if (holder.program == WindowProgram)
        return "brevano (the window, pid " + std::to_string(holder.pid) + ")";
    return holder.program + " (pid " + std::to_string(holder.pid) + ")";
}

} // namespace brevano::instance
