/* Preloaded into the program under the year's soak: its clocks run on from
 * where a control file says, so that the soak can skip the idle minutes
 * between two ticks, and step the wall clock as NTP does.
 *
 *   BREVANO_TIMEWARP=FILE   24 bytes, shared through a mapping on every call:
 *                           int64 skip   nanoseconds added to every clock
 *                           int64 step   nanoseconds added to the wall clock only
 *                           int64 wait   written here: the deadline, on the
 *                                        skipped monotonic clock, of the timed
 *                                        wait the main thread is in; 0 in none
 *
 * The monotonic clocks (MONOTONIC, its RAW and COARSE forms, BOOTTIME) read
 * the real clock plus skip; the wall clock (REALTIME, gettimeofday, time)
 * reads the real one plus skip plus step. Between skips time passes at its
 * real pace, so every limit that runs while the program works (a connect, a
 * reply) is as long as it would be; only the waits in which nothing happens
 * are jumped over. A waiting call given a timeout (poll, ppoll, select,
 * pselect, epoll_wait, nanosleep, clock_nanosleep) waits in short real slices
 * and returns once the timeout has passed on the skipped clock, counted from
 * the caller's last reading of it. The soak reads the main thread's
 * deadline to know what the program waits for before it skips. Process and
 * thread CPU clocks are left alone. Only calls through the program's and its
 * libraries' relocations are caught (Qt's and GLib's timers, libstdc++'s
 * clocks); the kernel's own timers (timerfd, a futex's deadline) are not,
 * and the programs under the soak use none on their schedule.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <cstdint>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* How long a waiting call sleeps for real before it looks at the clock again:
 * the soak's skip reaches a waiting program within this. */
#define SLICE_MS 5

namespace {

std::int64_t* control;

int (*real_clock_gettime)(clockid_t, struct timespec*);
int (*real_poll)(struct pollfd*, nfds_t, int);

// The next definition of a function of ours, further down the search order.
template <typename F>
void next(F& f, const char* name)
{
    if (!f)
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void timewarp_init()
{
    next(real_clock_gettime, "clock_gettime");
    next(real_poll, "poll");
    const char* path = getenv("BREVANO_TIMEWARP");
    if (!path)
        return;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    void* map = mmap(nullptr, 24, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map != MAP_FAILED)
        control = static_cast<std::int64_t*>(map);
}

// The main thread's timed wait, told to the soak for as long as it lasts.
struct Waiting {
    bool told;
    explicit Waiting(std::int64_t deadline) : told(control && gettid() == getpid())
    {
        if (told)
            __atomic_store_n(&control[2], deadline, __ATOMIC_RELEASE);
    }
    ~Waiting()
    {
        if (told)
            __atomic_store_n(&control[2], 0, __ATOMIC_RELEASE);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
};

// The last monotonic reading this thread was given, and the real clock then.
thread_local std::int64_t lastGiven = 0, lastGivenReal = 0;

std::int64_t skip_ns() { return control ? __atomic_load_n(&control[0], __ATOMIC_ACQUIRE) : 0; }
std::int64_t step_ns() { return control ? __atomic_load_n(&control[1], __ATOMIC_ACQUIRE) : 0; }

void add_ns(struct timespec* ts, std::int64_t ns)
{
    std::int64_t total = static_cast<std::int64_t>(ts->tv_nsec) + ns % 1000000000;
    ts->tv_sec += ns / 1000000000 + total / 1000000000;
    total %= 1000000000;
    if (total < 0) {
        total += 1000000000;
        ts->tv_sec -= 1;
    }
    ts->tv_nsec = total;
}

bool is_monotonic(clockid_t clock)
{
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_MONOTONIC_COARSE
        || clock == CLOCK_BOOTTIME;
}

bool is_wall(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

// select and pselect leave only the ready descriptors in their sets: each
// slice starts again from the caller's.
struct KeptSets {
    fd_set* sets[3];
    fd_set kept[3];
    KeptSets(fd_set* rd, fd_set* wr, fd_set* ex) : sets{rd, wr, ex}
    {
        for (int k = 0; k < 3; ++k)
            if (sets[k])
                kept[k] = *sets[k];
    }
    void restore()
    {
        for (int k = 0; k < 3; ++k)
            if (sets[k])
                *sets[k] = kept[k];
    }
};

} // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* ts)
{
    next(real_clock_gettime, "clock_gettime");
    const int r = real_clock_gettime(clock, ts);
    if (r == 0 && is_monotonic(clock)) {
        lastGivenReal = static_cast<std::int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec;
        add_ns(ts, skip_ns());
        lastGiven = static_cast<std::int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec;
    }
    else if (r == 0 && is_wall(clock))
        add_ns(ts, skip_ns() + step_ns());
    return r;
}

int gettimeofday(struct timeval* tv, void*)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec; // declared never null
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out)
        *out = now.tv_sec;
    return now.tv_sec;
}

static std::int64_t monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/* Milliseconds left to a deadline on the skipped clock, at most one slice. */
static int slice_to(std::int64_t deadline)
{
    const std::int64_t left = deadline - monotonic_ns();
    if (left <= 0)
        return 0;
    return left >= static_cast<std::int64_t>(SLICE_MS) * 1000000 ? SLICE_MS : static_cast<int>(((left + 999999) / 1000000));
}

/* A caller works its timeout out from the clock it read just before (Qt's
 * and GLib's loops do), and a skip may come in between: the wait ends at
 * that reading plus the timeout, not at now plus the timeout, which would
 * put a whole skip behind the deadline. A reading older than a moment of
 * real time is not taken for the one the timeout came from. */
static std::int64_t deadline_after(std::int64_t timeout)
{
    next(real_clock_gettime, "clock_gettime");
    struct timespec now;
    real_clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t real = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (lastGivenReal != 0 && real - lastGivenReal < 50000000)
        return lastGiven + timeout;
    return real + skip_ns() + timeout;
}

static std::int64_t deadline_in(const struct timespec* timeout)
{
    return deadline_after(static_cast<std::int64_t>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec);
}

int poll(struct pollfd* fds, nfds_t n, int timeout)
{
    next(real_poll, "poll");
    if (timeout <= 0)
        return real_poll(fds, n, timeout);
    const std::int64_t deadline = deadline_after(static_cast<std::int64_t>(timeout) * 1000000);
    const Waiting waiting(deadline);
    for (;;) {
        const int slice = slice_to(deadline);
        const int r = real_poll(fds, n, slice);
        if (r != 0 || slice == 0)
            return r;
    }
}

int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask)
{
    static int (*real)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
    next(real, "ppoll");
    if (!timeout || (timeout->tv_sec == 0 && timeout->tv_nsec == 0))
        return real(fds, n, timeout, mask);
    const std::int64_t deadline = deadline_in(timeout);
    const Waiting waiting(deadline);
    for (;;) {
        const int slice = slice_to(deadline);
        const struct timespec piece = {slice / 1000, static_cast<long>((slice % 1000)) * 1000000};
        const int r = real(fds, n, &piece, mask);
        if (r != 0 || slice == 0)
            return r;
    }
}

int select(int n, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout)
{
    static int (*real)(int, fd_set*, fd_set*, fd_set*, struct timeval*);
    next(real, "select");
    if (!timeout || (timeout->tv_sec == 0 && timeout->tv_usec == 0))
        return real(n, rd, wr, ex, timeout);
    const struct timespec whole = {timeout->tv_sec, timeout->tv_usec * 1000};
    const std::int64_t deadline = deadline_in(&whole);
    const Waiting waiting(deadline);
    KeptSets kept(rd, wr, ex);
    for (;;) {
        const int slice = slice_to(deadline);
        struct timeval piece = {slice / 1000, (slice % 1000) * 1000};
        const int r = real(n, rd, wr, ex, &piece);
        if (r != 0 || slice == 0) {
            timeout->tv_sec = 0;
            timeout->tv_usec = 0;
            return r;
        }
        kept.restore();
    }
}

int pselect(int n, fd_set* rd, fd_set* wr, fd_set* ex, const struct timespec* timeout, const sigset_t* mask)
{
    static int (*real)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*);
    next(real, "pselect");
    if (!timeout || (timeout->tv_sec == 0 && timeout->tv_nsec == 0))
        return real(n, rd, wr, ex, timeout, mask);
    const std::int64_t deadline = deadline_in(timeout);
    const Waiting waiting(deadline);
    KeptSets kept(rd, wr, ex);
    for (;;) {
        const int slice = slice_to(deadline);
        const struct timespec piece = {slice / 1000, static_cast<long>((slice % 1000)) * 1000000};
        const int r = real(n, rd, wr, ex, &piece, mask);
        if (r != 0 || slice == 0)
            return r;
        kept.restore();
    }
}

int epoll_wait(int epfd, struct epoll_event* events, int max, int timeout)
{
    static int (*real)(int, struct epoll_event*, int, int);
    next(real, "epoll_wait");
    if (timeout <= 0)
        return real(epfd, events, max, timeout);
    const std::int64_t deadline = deadline_after(static_cast<std::int64_t>(timeout) * 1000000);
    const Waiting waiting(deadline);
    for (;;) {
        const int slice = slice_to(deadline);
        const int r = real(epfd, events, max, slice);
        if (r != 0 || slice == 0)
            return r;
    }
}

static int sleep_until(std::int64_t deadline)
{
    for (;;) {
        const int slice = slice_to(deadline);
        if (slice == 0)
            return 0;
        const struct timespec piece = {0, static_cast<long>(slice) * 1000000};
        static int (*real)(const struct timespec*, struct timespec*);
        next(real, "nanosleep");
        if (real(&piece, nullptr) != 0)
            return -1; /* a signal: errno is EINTR, as the caller expects */
    }
}

int nanosleep(const struct timespec* wanted, struct timespec* left)
{
    if (left) {
        left->tv_sec = 0;
        left->tv_nsec = 0;
    }
    return sleep_until(deadline_in(wanted));
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* wanted, struct timespec* left)
{
    if (!is_monotonic(clock) && !is_wall(clock)) {
        static int (*real)(clockid_t, int, const struct timespec*, struct timespec*);
        next(real, "clock_nanosleep");
        return real(clock, flags, wanted, left);
    }
    std::int64_t deadline = deadline_in(wanted);
    if (flags & TIMER_ABSTIME) {
        struct timespec now;
        clock_gettime(clock, &now);
        deadline = monotonic_ns() + (static_cast<std::int64_t>(wanted->tv_sec - now.tv_sec)) * 1000000000
            + (wanted->tv_nsec - now.tv_nsec);
    }
    if (left) {
        left->tv_sec = 0;
        left->tv_nsec = 0;
    }
    return sleep_until(deadline) == 0 ? 0 : errno;
}

} // extern "C"
