#pragma once
// A pseudo-terminal for a started program's standard error, as a shell in a
// terminal window gives it one: isatty(2) says yes, and the test reads what
// the program wrote there.

#include <QByteArray>
#include <QProcess>

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace brevano::test {

class Terminal {
public:
    Terminal()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0)
            if (const char* name = ::ptsname(m_master))
                m_slave = name;
        if (m_master >= 0)
            ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~Terminal()
    {
        if (m_master >= 0)
            ::close(m_master);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool isValid() const { return !m_slave.empty(); }

    // Before program.start(): its standard error is this terminal.
    void attachStandardError(QProcess& program) const
    {
        program.setChildProcessModifier([slave = m_slave.c_str()] {
            const int fd = ::open(slave, O_WRONLY | O_NOCTTY);
            if (fd >= 0) {
                ::dup2(fd, STDERR_FILENO);
                ::close(fd);
            }
        });
    }

    // What has been written so far, with the terminal's CR LF line ends as LF.
    QByteArray text()
    {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n > 0)
                m_read.append(buf, n);
            else if (!(n < 0 && errno == EINTR))
                break; // EAGAIN: nothing more now; EIO: nobody has it open
        }
        QByteArray lines = m_read;
        return lines.replace("\r\n", "\n");
    }

private:
    int m_master = -1;
    std::string m_slave;
    QByteArray m_read;
};

} // namespace brevano::test
