#pragma once
// What the relay's year and the window's month share: the clocks as the
// soak reads them, the calendar rule for Poland's offset, the reading of a
// message's headers, a listener that resets every connection and one that
// never says a word.

#include "tests/soak/measure_memory.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace brevano::test::soak {

constexpr std::int64_t Second = 1000000000;
constexpr std::int64_t Interval = 600 * Second; // the shortest the settings allow
constexpr int TicksPerDay = 144;

inline std::int64_t clockNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::int64_t(ts.tv_sec) * Second + ts.tv_nsec;
}

// Midnight of a date in the local zone (TZ is set), as seconds since the epoch.
inline std::time_t localMidnight(int year, int month, int day)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The offset in force in Poland at a moment, by the EU rule (summer time from
// 01:00 UTC on the last Sunday of March to 01:00 UTC on the last Sunday of
// October), worked out here rather than taken from the zone data the program
// reads too.
inline int warsawOffsetMinutes(std::time_t utc)
{
    std::tm t{};
    gmtime_r(&utc, &t);
    auto lastSunday = [&](int month) { // 0-based month of t's year, 31 days long
        std::tm d{};
        d.tm_year = t.tm_year;
        d.tm_mon = month;
        d.tm_mday = 31;
        d.tm_hour = 1;
        const std::time_t at = timegm(&d);
        std::tm w{};
        gmtime_r(&at, &w);
        return at - std::time_t(w.tm_wday) * 86400;
    };
    return utc >= lastSunday(2) && utc < lastSunday(9) ? 120 : 60;
}

inline std::string localClock(std::time_t at)
{
    std::tm tm{};
    localtime_r(&at, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

// Whether a clock shown as "HH:MM:SS" reads some moment from `from` to `to`.
inline bool clockShows(const std::string& shown, std::time_t from, std::time_t to)
{
    for (std::time_t at = from; at <= to; ++at)
        if (localClock(at) == shown)
            return true;
    return false;
}

// "Thu, 17 Dec 2026 18:14:29 +0100" or without the weekday: the moment it
// names and its offset in minutes; false when it does not read.
inline bool readDate(const std::string& text, std::time_t& utc, int& offsetMinutes)
{
    static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string s = text;
    if (const auto comma = s.find(", "); comma != std::string::npos)
        s = s.substr(comma + 2);
    int day = 0, year = 0, h = 0, m = 0, sec = 0;
    char month[4] = {}, sign = 0;
    int zone = 0;
    if (std::sscanf(s.c_str(), "%d %3s %d %d:%d:%d %c%4d", &day, month, &year, &h, &m, &sec, &sign, &zone) != 8
        || (sign != '+' && sign != '-'))
        return false;
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(month, Months[i]) == 0)
            mon = i;
    if (mon < 0)
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    offsetMinutes = (sign == '-' ? -1 : 1) * (zone / 100 * 60 + zone % 100);
    utc = timegm(&tm) - std::time_t(offsetMinutes) * 60;
    return true;
}

inline std::string header(const std::string& raw, const std::string& name)
{
    const std::string key = "\r\n" + name + ": ";
    const std::string head = "\r\n" + raw.substr(0, raw.find("\r\n\r\n"));
    const auto at = head.find(key);
    if (at == std::string::npos)
        return {};
    const auto from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

// Answers every connection with a reset: SO_LINGER of zero, then close.
class Resetter : public QTcpServer {
public:
    int connections = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        ++connections;
        const linger now{1, 0};
        ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(int(descriptor));
    }
};

// Accepts every connection and never answers, as a server that hangs does;
// what comes in is read and dropped, and each connection lasts until the
// client gives up.
class Silent : public QTcpServer {
public:
    int connections = 0;
    std::function<std::int64_t()> clock; // what `lastAccepted` is read from
    std::int64_t lastAccepted = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        ++connections;
        lastAccepted = clock ? clock() : 0;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
};

// Tick k's quote, unique to it, as the page serves it and as the message
// carries it (behind a blank, blanks as underscores).
inline std::string quoteOf(int tick)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%07d pkt. (+0,42%%)", tick);
    return buf;
}

inline std::string shownQuote(int tick)
{
    std::string s = " " + quoteOf(tick);
    for (char& c : s)
        if (c == ' ')
            c = '_';
    return s;
}

// What the messages that arrived showed, over the whole soak.
struct Ledger {
    int wrongQuote = 0, doubled = 0, duplicateIds = 0, badDate = 0;
    std::map<std::string, int> offsets;              // "+0100" -> messages
    std::map<std::string, std::string> examples;     // the first of each kind
    std::set<std::string> ids, quotes;

    // One message of `tick`, whose moment lies from `from` to `to`; what is
    // wrong with it, or nothing.
    std::string check(const std::string& raw, int tick, std::time_t from, std::time_t to, bool stepped)
    {
        std::string wrong;
        const auto blank = raw.find("\r\n\r\n");
        const std::string body = blank == std::string::npos ? std::string() : raw.substr(blank + 4);
        const std::string carried = body.substr(0, body.find("\r\n"));
        if (carried != shownQuote(tick)) {
            ++wrongQuote;
            wrong += "the message carries '" + carried + "'; ";
        }
        if (!quotes.insert(carried).second) {
            ++doubled;
            wrong += "a second message with '" + carried + "'; ";
        }
        const std::string id = header(raw, "Message-ID");
        if (id.empty() || !ids.insert(id).second) {
            ++duplicateIds;
            wrong += "Message-ID '" + id + "' seen before or missing; ";
        }
        const std::string date = header(raw, "Date");
        examples.emplace(stepped ? "Date, Message-ID (clock stepped back)" : "Date, Message-ID", date + "  " + id);
        std::time_t utc = 0;
        int offset = 0;
        if (!readDate(date, utc, offset) || utc < from || utc > to || offset != warsawOffsetMinutes(utc)) {
            ++badDate;
            wrong += "Date '" + date + "' for a moment from " + localClock(from) + " to " + localClock(to) + "; ";
        }
        char text[24];
        std::snprintf(text, sizeof text, "%c%02d%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                      std::abs(offset) % 60);
        ++offsets[text];
        return wrong;
    }

    bool clean() const { return wrongQuote == 0 && doubled == 0 && duplicateIds == 0 && badDate == 0; }

    void print() const
    {
        std::printf("| wrong quote | %d |\n| doubled (a quote twice) | %d |\n| Message-ID repeated | %d |\n"
                    "| Date wrong (moment or offset) | %d |\n",
                    wrongQuote, doubled, duplicateIds, badDate);
        for (const auto& [offset, count] : offsets)
            std::printf("| Date offset %s | %d |\n", offset.c_str(), count);
    }
};

} // namespace brevano::test::soak
