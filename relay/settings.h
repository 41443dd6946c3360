#pragma once
// The settings file "data.dat": one value on every third line from line 4 on.
//
// Text layer: CR or CR LF ends a line, a lone LF is data, Ctrl-Z (26) ends the
// file wherever it stands, the file may end anywhere (missing lines read as
// empty values), lines have no length limit and values are taken verbatim.

#include "base/failure.h"
#include "relay/window_state.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace brevano {

// The four mail settings; the rest of the settings live in the window.
struct MailSettings {
    std::string SenderAddress;
    std::string SmtpServer;
    std::string SmtpUsername;
    std::string SmtpPassword; // shown and logged nowhere
};

// What stopped a load, for callers that say more about it than its message.
enum class SettingsFault {
    FileNotFound, // ENOENT
    AccessDenied, // EACCES, EPERM, a folder, anything but a regular file
    FileError,    // any other failure of the file
    BadInterval,  // line 7 is not integer text; value() holds it
};

// A failed load. message() is the text the user sees, whole: the interval text
// it quotes may hold a NUL byte, where what() would stop.
class SettingsError : public Failure {
public:
    explicit SettingsError(std::string message, SettingsFault fault = SettingsFault::FileError,
                           std::string value = {})
        : Failure(FailureKind::Settings, std::move(message)), m_fault(fault), m_value(std::move(value))
    {
    }
    const std::string& message() const { return text(); }
    SettingsFault fault() const { return m_fault; }
    const std::string& value() const { return m_value; }

private:
    SettingsFault m_fault;
    std::string m_value;
};

// Integer text: leading spaces, then decimal with an optional sign in the
// signed 32-bit range, or hexadecimal after "$", "x", "X", "0x" or "0X" with at
// most eight significant digits read as signed 32 bits; nothing after the last
// digit. nullopt for anything else.
std::optional<std::int32_t> StrToInt(std::string_view text);

// The message for an operating-system error number met on the settings file.
std::string fileErrorMessage(int err);
SettingsFault fileErrorFault(int err);

// The system calls the load makes, so that tests can make them fail. Each
// returns what the POSIX call returns, with -errno in place of -1.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    // Read-only, and never waits: a FIFO with no writer must not hold up
    // start-up. The descriptor it gives reads blocking.
    virtual int open(const char* path) = 0;
    virtual int fstat(int fd, struct stat& st) = 0;
    virtual ssize_t read(int fd, char* buf, std::size_t n) = 0;
    virtual int close(int fd) = 0;
};
FileSystem& posixFileSystem();

// Reads `path` into the window's value labels, the mail settings and Timer1's
// period, in that order, and stops with SettingsError at the first failure:
// every step before it has taken effect, none after it. Anything but a regular
// file (a FIFO, a device, a directory) is refused as access denied before a
// byte is read: a FIFO or /dev/zero would never end. The file is released
// before the error leaves; the timer is touched only after a clean close.
void LoadSettings(WindowState& window, MailSettings& mail,
                  const std::string& path = "data.dat",
                  FileSystem& fs = posixFileSystem());

} // namespace brevano
