#pragma once
// One Brevano per folder. Whoever runs in the folder that holds data.dat, the
// window or the relay, holds an advisory lock on that folder, which the kernel
// drops when the process ends however it ends: a crash never leaves a stale
// lock. Beside the lock, a local socket named after the folder's device and
// inode lets a second start ask who runs there, and have a window brought to
// the front.
//
// The lock is a flock on the folder itself: it needs no write access, so a
// read-only folder works, and it is the same lock for every user and every
// mount of the folder. Where the file system has no flock on folders (some
// network file systems), taking it fails, and the programs refuse to run there.
//
// Free of Qt: the asking side runs before the application object exists.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/un.h>

namespace brevano::instance {

// The two programs that take the lock, as they name themselves on the socket.
inline constexpr std::string_view WindowProgram = "brevano";
inline constexpr std::string_view RelayProgram = "brevano-relay";

struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// The folder's device and inode; nullopt (errno kept) when it cannot be looked at.
std::optional<FolderId> folderId(const std::string& folder);
// The folder's name from the root, for messages: "." names nothing to a user
// who started the program from a menu. The name as given when the current
// folder cannot be told.
std::string absoluteName(const std::string& folder);
// "<device>-<inode>" in hexadecimal: the name of the folder's socket and lock file.
std::string folderKey(const FolderId& id);

// Where the sockets live: $XDG_RUNTIME_DIR/brevano,
// else /tmp/brevano-<uid>. Created with mode 0700; refused unless it is a real
// folder of this user that nobody else may enter, since a socket in it is
// trusted to answer for this user's Brevano.
struct RuntimeDir {
    std::string path; // empty on failure
    std::string error;
};
RuntimeDir runtimeDir(const char* xdgRuntimeDir, uid_t uid);
RuntimeDir runtimeDir(); // from the environment and the real user id

// The socket of a folder inside `runtime`.
std::string socketPath(const std::string& runtime, const FolderId& id);

class FolderLock {
public:
    enum class State { Taken, Held, Failed };

    // One try, never waits. Taken: this process now holds the folder until
    // the object goes. Held: somebody else does. Failed: see error().
    static FolderLock tryTake(const std::string& folder);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    State state() const { return m_state; }
    const std::string& error() const { return m_error; }
    const FolderId& id() const { return m_id; }

private:
    FolderLock() = default;
    State m_state = State::Failed;
    std::string m_error;
    FolderId m_id;
    int m_fd = -1;
};

// What the holder of a folder says about itself.
struct Holder {
    std::string program; // WindowProgram or RelayProgram
    long pid = 0;
};

// The one request line and the one answer line on the socket.
enum class Request { Who, Show };
std::string_view requestLine(Request request); // "who\n", "show\n"
std::optional<Request> parseRequest(std::string_view line);
std::string answerLine(std::string_view program, long pid); // "brevano 1234\n"
std::optional<Holder> parseAnswer(std::string_view line);

// The address of the socket at `path`; nothing when the path is empty or too
// long for one.
std::optional<sockaddr_un> socketAddress(const std::string& path);
// Asks whoever listens on `socket`; nullopt when nobody answers in time.
// Plain system calls under a time limit rather than Qt's local socket: the
// window asks before it opens the display, when no event loop exists yet.
std::optional<Holder> askHolder(const std::string& socket, Request request, std::chrono::milliseconds timeout);

// A start's claim on its folder.
struct Claim {
    std::string folder;             // the folder's absoluteName
    std::optional<FolderLock> lock; // held by this process when state() is Taken
    std::optional<Holder> holder;   // who runs there, when somebody does and answered
    bool heldByOther = false;       // somebody runs there (holder may still be unknown)
    std::string socket;             // this folder's socket, empty when there is none
    std::string runtimeError;       // why there is no socket
    std::string error;              // why there is neither lock nor holder: the folder cannot be locked
};

// Takes the folder, or, when somebody holds it, sends them `request`. Gives a
// starting holder up to `patience` to answer, and tries the lock again
// meanwhile, in case the holder has just ended; without a socket there is
// nobody to wait for.
Claim claimFolder(const std::string& folder, Request request,
                  std::chrono::milliseconds patience = std::chrono::seconds(3));

// Who runs in `folder`, without keeping it: a Claim that never holds the lock.
// The holder, if any, is asked who it is.
Claim lookAtFolder(const std::string& folder);

// Why a folder that somebody holds has no holder to name, for a line of its own.
std::string describeUnanswered(const Claim& claim);
// "brevano (the window, pid 1234)" / "brevano-relay (pid 1234)".
std::string describe(const Holder& holder);

} // namespace brevano::instance
