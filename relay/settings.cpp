/*
 * Reads the settings file front to back and hands each value on as soon as it is read.
 * LoadSettings drives one LineReader strictly forward, so the order of its calls is the file's
 * layout; the reader owns the descriptor from the moment it is built. System errors travel as
 * negative numbers until fail() turns them into a SettingsError. The interval is parsed midway but
 * held back until the file has closed without error.
 */
#include "relay/settings.h"

#include <cerrno>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

namespace brevano {

namespace {

constexpr char LF = '\n';
constexpr char CtrlZ = 26;
// The timer never runs faster than every ten minutes, whatever the file says.
constexpr std::int32_t MinInterval = 600000;

class PosixFileSystem final : public FileSystem {
public:
    int open(const char* path) override
    {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return -errno;
        // The flag was wanted for the open alone; if it cannot be cleared, the descriptor is given
        // up.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            const int err = errno;
            ::close(fd);
            return -err;
        }
        return fd;
    }
    int fstat(int fd, struct stat& st) override { return ::fstat(fd, &st) < 0 ? -errno : 0; }
    ssize_t read(int fd, char* buf, std::size_t n) override
    {
        // A signal may interrupt the call before any byte came, so it is repeated; a short count
        // is passed on as it is.
        ssize_t r;
        do
            r = ::read(fd, buf, n);
        while (r < 0 && errno == EINTR);
        return r < 0 ? -errno : r;
    }
    int close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }
};

[[noreturn]] void fail(int err) { throw SettingsError(fileErrorMessage(err), fileErrorFault(err)); }

// Lines of the open file, read lazily in chunks so that a read failure at a
// later line leaves the values before it in place.
class LineReader {
public:
    LineReader(FileSystem& fs, int fd) : m_fs(fs), m_fd(fd) {}
    ~LineReader()
    {
        if (m_fd >= 0)
            m_fs.close(m_fd); // early stop: release at once, the load's error wins
    }

    std::string read() { return take(true); }
    void passOver(int lines)
    {
        while (lines-- > 0)
            take(false);
    }
    void close()
    {
        int fd = m_fd;
        // Cleared first, so that the destructor does not close the same number again when fail()
        // throws.
        m_fd = -1;
        if (int r = m_fs.close(fd); r < 0)
            fail(-r);
    }

private:
    // Overwrites the chunk that m_buf looks into, so it is called only once m_pos has reached the
    // end of m_buf. After an empty read m_eof answers later calls without touching the file.
    bool fill()
    {
        if (m_eof)
            return false;
        ssize_t r = m_fs.read(m_fd, m_chunk.get(), ChunkSize);
        if (r < 0)
            fail(static_cast<int>(-r));
        m_buf = std::string_view(m_chunk.get(), static_cast<std::size_t>(r));
        m_pos = 0;
        if (r == 0)
            m_eof = true;
        return r > 0;
    }

    // Gathers one line across as many chunks as it spans. Without `keep` the same bytes are walked
    // but none copied, however long the line.
    std::string take(bool keep)
    {
        std::string value;
        for (;;) {
            if (m_pos == m_buf.size() && !fill())
                return value; // the file may end anywhere
            std::size_t stop = m_buf.find_first_of(std::string_view("\r\x1a", 2), m_pos);
            std::size_t to = stop == std::string::npos ? m_buf.size() : stop;
            if (keep)
                value.append(m_buf, m_pos, to - m_pos);
            m_pos = to;
            if (stop == std::string::npos)
                continue;
            if (m_buf[stop] == CtrlZ) {
                m_eof = true; // nothing behind it is ever read
                // Cutting the view here leaves m_pos at its end, so each later line goes to
                // fill(), finds m_eof set and reads as empty.
                m_buf = m_buf.substr(0, stop);
                return value;
            }
            ++m_pos; // the CR
            // The CR may be the chunk's last byte. Without this look into the next chunk, its LF
            // would become the first character of the next value.
            if (m_pos == m_buf.size() && !fill())
                return value;
            if (m_buf[m_pos] == LF)
                ++m_pos;
            return value;
        }
    }

    static constexpr std::size_t ChunkSize = 64 * 1024;
    FileSystem& m_fs;
    int m_fd;
    std::unique_ptr<char[]> m_chunk{new char[ChunkSize]};
    std::string_view m_buf; // what the last read brought
    std::size_t m_pos = 0;
    bool m_eof = false;
};

std::optional<std::int32_t> hexValue(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    int significant = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        // Leading zeros do not count, so "$0000000001" is 1. Eight digits fill the 32 bits:
        // "$FFFFFFFF" gives -1, and a ninth is refused before the shift could lose bits.
        if (significant > 0 || d != 0)
            ++significant;
        if (significant > 8)
            return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> decimalValue(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // The negative side reaches one further: "-2147483648" passes, "2147483648" does not. Testing
    // after each digit also keeps the 64-bit value from overflowing on long text.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::string minutesText(std::int32_t ms) { return std::to_string(ms / 60000); } // truncates toward zero

} // namespace

std::optional<std::int32_t> StrToInt(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    if (!text.empty() && (text[0] == '$' || text[0] == 'x' || text[0] == 'X'))
        return hexValue(text.substr(1));
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return hexValue(text.substr(2));
    // Only this form knows a sign, so "-$10" ends here and is refused at the "$".
    return decimalValue(text);
}

std::string fileErrorMessage(int err)
{
    switch (err) {
    case ENOENT:
        return "File not found";
    case ENOTDIR:
        return "Invalid filename";
    case EMFILE:
    case ENFILE:
        return "Too many open files";
    case EACCES:
    case EPERM:
    case EISDIR:
        return "File access denied";
    default:
        return "I/O error " + std::to_string(err);
    }
}

// Coarser than the message: ENOTDIR and EMFILE have words of their own there but count as
// FileError here.
SettingsFault fileErrorFault(int err)
{
    switch (err) {
    case ENOENT:
        return SettingsFault::FileNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
        return SettingsFault::AccessDenied;
    default:
        return SettingsFault::FileError;
    }
}

FileSystem& posixFileSystem()
{
    static PosixFileSystem fs;
    return fs;
}

void LoadSettings(WindowState& window, MailSettings& mail, const std::string& path, FileSystem& fs)
{
    int fd = fs.open(path.c_str());
    if (fd < 0)
        fail(-fd);
    LineReader file(fs, fd);
    struct stat st {};
    if (int r = fs.fstat(fd, st); r < 0)
        fail(-r);
    // Asked of the open descriptor, not of the path, so the file checked is the file read.
    if (!S_ISREG(st.st_mode))
        fail(S_ISDIR(st.st_mode) ? EISDIR : EACCES);

    file.passOver(3);
    const std::string phone = file.read();
    // "123456789" becomes 123, 456 and 789; the last part takes up to six characters. substr
    // throws when it starts behind the end, hence the min: "12" gives "12" and two empty captions.
    window.setLabelCaption(ValueLabel::Label6, phone.substr(0, 3));
    window.setLabelCaption(ValueLabel::Label4, phone.substr(std::min<std::size_t>(3, phone.size()), 3));
    window.setLabelCaption(ValueLabel::Label5, phone.substr(std::min<std::size_t>(6, phone.size()), 6));

    file.passOver(2);
    const std::string intervalText = file.read();
    const std::optional<std::int32_t> interval = StrToInt(intervalText);
    // A missing or empty line ends up here too; the phone captions are already set by then.
    if (!interval)
        throw SettingsError("'" + intervalText + "' is not a valid integer value", SettingsFault::BadInterval,
                            intervalText);
    window.setLabelCaption(ValueLabel::Label3, intervalText + " ms (" + minutesText(*interval) + " min)");

    file.passOver(2);
    mail.SenderAddress = file.read();
    window.setLabelCaption(ValueLabel::Label14, mail.SenderAddress);

    file.passOver(2);
    mail.SmtpServer = file.read();
    window.setLabelCaption(ValueLabel::Label10, mail.SmtpServer);

    file.passOver(2);
    mail.SmtpUsername = file.read();
    window.setLabelCaption(ValueLabel::Label11, mail.SmtpUsername);

    file.passOver(2);
    mail.SmtpPassword = file.read();

    // Closed explicitly because a failure must stop the load before the timer is set; the
    // destructor would ignore it.
    file.close();
    window.setTimer1Interval(*interval < MinInterval ? MinInterval : *interval);
}

} // namespace brevano
