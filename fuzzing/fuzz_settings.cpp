// The settings load on file bytes served from memory, in reads of a size the
// input picks, against a reading of the file written from the text rules; and
// StrToInt on line 7 against a spelled-out version of the integer rules.
#include "relay/settings.h"
#include "tests/support/fake_window.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using brevano::ValueLabel;

namespace {

class MemoryFile final : public brevano::FileSystem {
public:
    MemoryFile(std::string bytes, std::size_t step) : m_bytes(std::move(bytes)), m_step(step) {}
    int open(const char*) override
    {
        ++opens;
        return 7;
    }
    int fstat(int fd, struct stat& st) override
    {
        if (fd != 7)
            std::abort();
        st = {};
        st.st_mode = S_IFREG | 0644;
        return 0;
    }
    ssize_t read(int fd, char* buf, std::size_t n) override
    {
        if (fd != 7 || closes)
            std::abort(); // read from a file that is not open
        const std::size_t take = std::min({n, m_step, m_bytes.size() - m_pos});
        std::memcpy(buf, m_bytes.data() + m_pos, take);
        m_pos += take;
        return static_cast<ssize_t>(take);
    }
    int close(int fd) override
    {
        if (fd != 7)
            std::abort();
        ++closes;
        return 0;
    }
    int opens = 0;
    int closes = 0;

private:
    std::string m_bytes;
    std::size_t m_step;
    std::size_t m_pos = 0;
};

// Lines 1..19 of the file as the text rules read them.
std::vector<std::string> plainLines(std::string file)
{
    file = file.substr(0, file.find('\x1a'));
    std::vector<std::string> lines(20);
    std::size_t line = 1, i = 0;
    while (i < file.size() && line < lines.size()) {
        if (file[i] == '\r') {
            ++i;
            if (i < file.size() && file[i] == '\n')
                ++i;
            ++line;
        } else {
            lines[line] += file[i++];
        }
    }
    return lines;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hexOf(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

std::optional<std::int32_t> plainStrToInt(std::string t)
{
    std::size_t i = 0;
    while (i < t.size() && t[i] == ' ')
        ++i;
    t = t.substr(i);
    std::string digits;
    if (!t.empty() && (t[0] == '$' || t[0] == 'x' || t[0] == 'X'))
        digits = t.substr(1);
    else if (t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0)
        digits = t.substr(2);
    else {
        bool negative = false;
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
            negative = t[0] == '-';
            t = t.substr(1);
        }
        if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        t = t.substr(std::min(t.find_first_not_of('0'), t.size()));
        if (t.size() > 10)
            return std::nullopt;
        long long v = t.empty() ? 0 : std::stoll(t);
        v = negative ? -v : v;
        if (v < -2147483648LL || v > 2147483647LL)
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isHex))
        return std::nullopt;
    digits = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.size() > 8)
        return std::nullopt;
    std::uint32_t v = 0;
    for (char c : digits)
        v = v * 16 + hexOf(c);
    return static_cast<std::int32_t>(v);
}

#define expect(ok) ((ok) ? void() : fail(#ok, __LINE__))
[[noreturn]] void fail(const char* what, int line)
{
    std::fprintf(stderr, "fuzz_settings.cpp:%d: %s\n", line, what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    // Mostly whole reads; now and then short ones, so that a CR LF pair or a
    // Ctrl-Z falls across two reads. (Each read costs the reader a 64 KiB
    // buffer refill, so short reads are kept rare to keep the pace up.)
    const auto pick = in.ConsumeIntegral<std::uint8_t>();
    const std::size_t step = pick < 32 ? 1 + pick % 7 : 4096;
    const std::string file = in.ConsumeRemainingBytesAsString();

    const auto lines = plainLines(file);
    const auto interval = plainStrToInt(lines[7]);
    expect(brevano::StrToInt(lines[7]) == interval);

    brevano::test::FakeWindow window;
    const auto before = window.captions;
    brevano::MailSettings mail;
    MemoryFile fs(file, step);
    std::string error;
    try {
        brevano::LoadSettings(window, mail, "data.dat", fs);
    } catch (const brevano::SettingsError& e) {
        error = e.message();
    }
    expect(fs.opens == 1 && fs.closes == 1);

    const std::string& phone = lines[4];
    expect(window.captions[ValueLabel::Label6] == phone.substr(0, 3));
    expect(window.captions[ValueLabel::Label4] == (phone.size() > 3 ? phone.substr(3, 3) : ""));
    expect(window.captions[ValueLabel::Label5] == (phone.size() > 6 ? phone.substr(6, 6) : ""));
    if (!interval) {
        expect(error == "'" + lines[7] + "' is not a valid integer value");
        expect(window.captions[ValueLabel::Label3] == before.at(ValueLabel::Label3));
        expect(window.captions[ValueLabel::Label14] == before.at(ValueLabel::Label14));
        expect(window.intervalSets == 0 && mail.SenderAddress.empty() && mail.SmtpPassword.empty());
        return 0;
    }
    expect(error.empty());
    expect(window.captions[ValueLabel::Label3]
           == lines[7] + " ms (" + std::to_string(*interval / 60000) + " min)");
    expect(mail.SenderAddress == lines[10] && window.captions[ValueLabel::Label14] == lines[10]);
    expect(mail.SmtpServer == lines[13] && window.captions[ValueLabel::Label10] == lines[13]);
    expect(mail.SmtpUsername == lines[16] && window.captions[ValueLabel::Label11] == lines[16]);
    expect(mail.SmtpPassword == lines[19]);
    expect(window.intervalSets == 1 && window.interval == std::max(*interval, 600000));
    return 0;
}

// Every load allocates a fresh 64 KiB read buffer; ASan's default quarantine
// would keep hundreds of them mapped and slow each run down to a crawl.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
