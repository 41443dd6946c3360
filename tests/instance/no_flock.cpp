// Preloaded into a program to stand for a file system that cannot lock a
// folder (some network file systems answer flock so).
#include <cerrno>
#include <sys/file.h>

extern "C" int flock(int, int)
{
    errno = ENOLCK;
    return -1;
}
