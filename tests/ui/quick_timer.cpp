// Preloaded into build/brevano by the tests that need its timer's ticks:
// a period of ten minutes or more (the shortest the settings allow) runs a
// hundred times faster, so that ticks come within seconds. Only calls that
// go through the program's relocations are caught; nothing else changes.

#include <dlfcn.h>

namespace {

constexpr int TenMinutes = 600000;
constexpr int Faster = 100;

int quicker(int msec) { return msec >= TenMinutes ? msec / Faster : msec; }

using SetPeriod = void (*)(void* timer, int msec);

SetPeriod next(const char* name) { return reinterpret_cast<SetPeriod>(dlsym(RTLD_NEXT, name)); }

} // namespace

// QTimer::setInterval(int) and QTimer::start(int), under their linkage names.
extern "C" void quickSetInterval(void* timer, int msec) __asm__("_ZN6QTimer11setIntervalEi");
extern "C" void quickStart(void* timer, int msec) __asm__("_ZN6QTimer5startEi");

extern "C" void quickSetInterval(void* timer, int msec)
{
    static const SetPeriod real = next("_ZN6QTimer11setIntervalEi");
    real(timer, quicker(msec));
}

extern "C" void quickStart(void* timer, int msec)
{
    static const SetPeriod real = next("_ZN6QTimer5startEi");
    real(timer, quicker(msec));
}
