/*
 * Carries out the steps that need no remote server: reading the settings file and checking the
 * values built in. The settings are loaded with LoadSettings into the window and mail objects, and
 * the raw bytes are then read a second time just to explain what may have gone wrong. The window
 * records which captions were written, so a file that fails halfway still shows what was read up
 * to there. readSettings runs these parts in order and gives its verdict last, after the values
 * and hints.
 */
#include "check/offline_steps.h"

#include "instance/folder_lock.h"

#include <climits>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brevano::check {
namespace {

// An empty text has no blank and returns early, since front() and back() need at least one
// character. A stray CR or LF does not count as a blank.
bool blankAt(std::string_view s, bool front)
{
    if (s.empty())
        return false;
    const char c = front ? s.front() : s.back();
    return c == ' ' || c == '\t';
}

// Gives the folder for messages and the lock. From /home/u, "data.dat" gives /home/u and
// "sub/data.dat" gives /home/u/sub.
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    // A slash at position 0 is kept, so "/data.dat" gives "/" and not an empty text, which would
    // be taken for the current folder.
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
    if (!dir.empty() && dir.front() == '/')
        return dir;
    char cwd[PATH_MAX];
    std::string base = getcwd(cwd, sizeof cwd) ? cwd : ".";
    return dir.empty() ? base : base + "/" + dir;
}

// The file's bytes up to a Ctrl-Z, for the hints only; the values come from
// LoadSettings. A line ends at a CR (with the LF behind it); a lone LF is part
// of its line.
struct LineEnds {
    bool readable = false;
    // Each CR ends one line, so cr + 1 is the number of the line being read.
    std::size_t cr = 0, loneLf = 0;
    bool loneLfInInterval = false; // line 7, the interval, runs on behind a lone LF
};

LineEnds lineEndsOf(const std::string& path)
{
    constexpr std::size_t IntervalLine = 7;
    LineEnds ends;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ends;
    ends.readable = true;
    char buf[64 * 1024];
    // Kept across reads, so a CR at the end of one buffer and its LF at the start of the next
    // still count as one line end.
    char previous = 0;
    bool stop = false;
    // The flag is tested before read() is called, so nothing more is read after a Ctrl-Z. A read
    // error ends the loop like the end of the file and keeps the counts so far.
    for (ssize_t n; !stop && (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == 26) {
                stop = true;
                break;
            }
            if (c == '\r') {
                ++ends.cr;
            } else if (c == '\n' && previous != '\r') {
                ++ends.loneLf;
                // With six CRs seen, 6 + 1 is 7, so this LF lies inside the interval's line.
                if (ends.cr + 1 == IntervalLine)
                    ends.loneLfInInterval = true;
            }
            previous = c;
        }
    }
    ::close(fd);
    return ends;
}

// What LoadSettings made of the file.
struct Load {
    bool loaded = false;
    std::string failure; // the program's message, whole
    // Stays empty when the load succeeded or failed with some other Failure; hintFault then has
    // nothing to say.
    std::optional<SettingsFault> fault;
    std::string badInterval;
};

// Turns the loader's exceptions into a value, so the caller can go on to show values and hints.
// What was stored in the window and mail before the throw stays there.
Load load(const std::string& settingsPath, RecordingWindow& window, MailSettings& mail)
{
    Load result;
    try {
        LoadSettings(window, mail, settingsPath);
        result.loaded = true;
    } catch (const SettingsError& e) {
        result.failure = e.text();
        result.fault = e.fault();
        result.badInterval = e.value();
    } catch (const Failure& e) {
        result.failure = e.text();
    }
    return result;
}

// The values as the window would show them; the password only as its length.
void showValues(RecordingWindow& window, const MailSettings& mail, bool loaded, Report& r)
{
    // A caption that was not written still holds its design text, so it is marked as not read
    // instead of being passed off as the file's value.
    auto caption = [&](ValueLabel l) {
        return window.written.count(l) ? shownValue(window.captions[l])
                                       : "not read (the window shows " + singleQuoted(window.captions[l]) + ")";
    };
    using L = ValueLabel;
    if (window.written.count(L::Label6))
        r.line("phone number", shownValue(window.captions[L::Label6]) + " " + shownValue(window.captions[L::Label4])
                                   + " " + shownValue(window.captions[L::Label5]) + " (line 4)");
    else
        r.line("phone number", caption(L::Label6));
    std::string interval = caption(L::Label3);
    // The interval's caption may have been written although the load failed, so the wording
    // depends on both: a loaded value runs the timer, otherwise the timer keeps what it had.
    if (window.written.count(L::Label3))
        interval += loaded ? ", the timer runs every " + std::to_string(window.interval) + " ms"
                           : ", the timer keeps " + std::to_string(window.interval) + " ms";
    r.line("interval", interval);
    r.line("sender", caption(L::Label14));
    r.line("SMTP server", caption(L::Label10));
    r.line("SMTP user name", caption(L::Label11));
    // Depends on the load and not on the field alone, so a password that was never reached is not
    // reported as empty.
    r.line("SMTP password", loaded ? (mail.SmtpPassword.empty() ? std::string("empty")
                                                                : std::to_string(mail.SmtpPassword.size())
                                                                      + " characters (not shown)")
                                   : std::string("not read"));
}

void hintLineEnds(const LineEnds& ends, Report& r)
{
    if (ends.loneLf == 0)
        return;
    // Without a single CR the whole file is one line. With some CRs, just the values behind a lone
    // LF are displaced, so the count is given instead.
    if (ends.cr == 0)
        r.hint("the file's lines end in a lone LF, as Linux editors write them. A lone LF is part of "
               "its line, so the whole file reads as line 1. The file needs CR LF (or CR) line ends: "
               "sed -i 's/\\r*$/\\r/' data.dat converts it.");
    else
        r.hint(std::to_string(ends.loneLf) + " line(s) end in a lone LF, which is part of its line, not a "
               "line end, so the values behind it stand on the wrong lines. Every line needs CR LF (or CR): "
               "sed -i 's/\\r*$/\\r/' data.dat converts it.");
}

void hintFault(const Load& load, const LineEnds& ends, const std::string& folder, const std::string& examplePath,
               Report& r)
{
    // Comparing an empty fault with a value gives false, so a successful load passes through all
    // three branches without a hint.
    if (load.fault == SettingsFault::FileNotFound) {
        std::string hint = "there is no data.dat in " + folder
            + ". The program reads it from the folder it is started in. Copy the annotated example there and "
              "edit it";
        if (!examplePath.empty())
            hint += ": cp " + examplePath + " '" + folder + "/'";
        else
            hint += " (examples/data.dat in the source tree)";
        r.hint(hint + ", then chmod 600 data.dat.");
    } else if (load.fault == SettingsFault::AccessDenied) {
        r.hint("data.dat cannot be opened for reading (or is a folder); see ls -l data.dat.");
    } else if (load.fault == SettingsFault::BadInterval) {
        const std::string& value = load.badInterval;
        // A leading space alone does not lead here, while a leading tab or any trailing blank
        // does.
        if (blankAt(value, false) || (!value.empty() && value.front() == '\t'))
            r.hint("the interval on line 7 has a blank or tab that the number does not allow; values are taken "
                   "exactly as written, so remove it.");
        else if (ends.loneLf == 0)
            r.hint("line 7 must hold the interval in milliseconds as a whole number, such as 900000 (15 "
                   "minutes), or in hexadecimal as $DBBA0.");
    }
}

void hintBlanks(RecordingWindow& window, const MailSettings& mail, Report& r)
{
    const std::pair<const char*, const std::string*> values[] = {
        {"the sender (line 10)", &mail.SenderAddress},
        {"the SMTP server (line 13)", &mail.SmtpServer},
        {"the SMTP user name (line 16)", &mail.SmtpUsername},
        {"the SMTP password (line 19)", &mail.SmtpPassword},
    };
    std::vector<std::string> blanks;
    // The phone number is held in the window's captions and not in the mail settings. The test for
    // a written caption keeps the design text from being judged as if it came from the file.
    if (window.written.count(ValueLabel::Label6) && blankAt(window.captions[ValueLabel::Label6], true))
        blanks.push_back("the phone number (line 4)");
    for (const auto& [name, value] : values) {
        if (blankAt(*value, true) || blankAt(*value, false))
            blanks.push_back(name);
    }
    for (const auto& name : blanks)
        r.hint(name + std::string(" begins or ends with a blank or tab, which stays part of it; remove it "
                                  "unless it belongs there."));
}

void hintPermissions(const std::string& settingsPath, Report& r)
{
    struct stat st {};
    // stat follows a symbolic link, so the mode of the file behind it counts. Mode 0640 or 0644
    // gives the hint, 0600 does not, and a file that cannot be examined is passed over.
    if (::stat(settingsPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)))
        r.hint("other users of this machine can read data.dat, which holds your SMTP password: chmod 600 data.dat");
}

} // namespace

std::string runningIn(const std::string& folder)
{
    using namespace std::chrono_literals;
    // Has three outcomes: empty when the lock cannot be tested, false when nobody holds it, true
    // when a program does. The holder is asked who it is just in the last case.
    const auto held = instance::FolderLock::isHeld(folder);
    if (!held)
        return "cannot tell (the folder cannot be locked)";
    if (!*held)
        return "nothing: neither brevano nor brevano-relay runs in this folder";
    const instance::RuntimeDir runtime = instance::runtimeDir();
    const auto id = instance::folderId(folder);
    std::optional<instance::Holder> holder;
    // Asking needs both the folder's id and a runtime folder for the socket. The one-second limit
    // keeps a silent holder from stalling the check.
    if (id && !runtime.path.empty())
        holder = instance::askHolder(instance::socketPath(runtime.path, *id), instance::Request::Who, 1s);
    const std::string who = holder ? instance::describe(*holder)
        : runtime.path.empty()     ? "a Brevano that cannot be asked which (" + runtime.error + ")"
                                   : std::string("a Brevano that does not answer");
    return who + ", which sends every quote on its own timer";
}

// Starts from the design values, so whatever the file does not supply shows as it would in the
// real window.
RecordingWindow::RecordingWindow() : captions(designCaptions()), interval(DesignInterval) {}

// ---- step 1: data.dat ----

bool readSettings(const std::string& settingsPath, const std::string& examplePath, RecordingWindow& window,
                  MailSettings& mail, Report& r)
{
    const std::string folder = folderOf(settingsPath);
    r.start("Reading the settings file", settingsPath + " in " + folder);
    const Load result = load(settingsPath, window, mail);
    showValues(window, mail, result.loaded, r);
    r.line("running here", runningIn(folder));

    // Hints, most telling first.
    const LineEnds ends = lineEndsOf(settingsPath);
    hintLineEnds(ends, r);
    hintFault(result, ends, folder, examplePath, r);
    hintBlanks(window, mail, r);
    hintPermissions(settingsPath, r);

    if (!result.loaded) {
        if (result.fault == SettingsFault::BadInterval && ends.loneLfInInterval)
            r.fail("the program cannot load its settings; its message quotes line 7 whole, which here runs on "
                   "behind a lone LF: " + shownValue(result.failure));
        else
            r.fail("the program cannot load its settings; it says: \"" + visible(result.failure) + "\"");
        return false;
    }
    r.ok();
    return true;
}

// ---- step 2: the values built into the program ----

void checkBuildValues(const BuildValues& build, const std::string& recipient, Report& r)
{
    r.start("Checking the values built into the program");
    r.line("quotes page", build.endpoints.pageUrl);
    r.line("gateway domain", build.endpoints.gatewayDomain);
    r.line("recipient", visible(recipient) + " (phone number, \"@\", gateway domain)");
    // Collected first because the last problem becomes the failure and those before it become
    // notes: with both placeholders, the host is a note and the gateway domain the failure.
    std::vector<std::string> problems;
    if (build.quotesHost == build.quotesHostPlaceholder)
        problems.push_back("the quotes host '" + build.quotesHost
                           + "' is a placeholder, so the program downloads no quote; build with "
                             "BREVANO_QUOTES_HOST=<host> ./run (or cmake -DBREVANO_QUOTES_HOST=<host>)");
    if (build.endpoints.gatewayDomain == build.gatewayPlaceholder)
        problems.push_back("the gateway domain '" + build.endpoints.gatewayDomain
                           + "' is a placeholder, so no text message can reach a phone; build with "
                             "BREVANO_SMS_GATEWAY=<your operator's e-mail-to-SMS domain> ./run (or cmake "
                             "-DBREVANO_SMS_GATEWAY=...)");
    if (problems.empty()) {
        r.ok();
        return;
    }
    // Writing i + 1 < size() stops before the last entry: one problem gives no note, two give one.
    // The early return above guarantees that back() has an element.
    for (std::size_t i = 0; i + 1 < problems.size(); ++i)
        r.note(problems[i]);
    r.fail(problems.back());
}

} // namespace brevano::check
