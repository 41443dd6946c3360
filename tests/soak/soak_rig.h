#pragma once
// The half of a calendar soak that does not care which program it drives:
// the folder with data.dat and the clocks' control file, the clocks as the
// preload keeps them, the page and SMTP servers with their spells of
// failure (silence and closing idle connections among them), each tick's
// moment against the schedule, the messages that arrived and what they
// carry, the program's memory and descriptors, and the table. The relay's
// year reads the rest from its log, the window's month from its caption and
// its boxes.

#include "tests/http/fake_page_server.h"
#include "tests/smtp/fake_smtp_server.h"
#include "tests/soak/soak_common.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brevano::test::soak {

enum class Page { Serving, Down, Resetting, Silent };
enum class Mail { Accepting, Temporary, Permanent, Resetting, Silent };

// The limits the program keeps for a server that accepts and never answers:
// the page client's idle limit, and the SMTP client's for the greeting
// (RFC 5321, 4.5.3.2).
constexpr std::int64_t PageSilenceLimit = 30 * Second, MailSilenceLimit = 300 * Second;

struct Sample {
    int day;
    long rssKiB, fds, threads;
};

class SoakRig {
public:
    // `name` leads the rig's own messages ("relay_year"); `timewarp` is the
    // preload, as an absolute path: the program starts in a folder of its own.
    SoakRig(std::string name, QString timewarp);
    SoakRig(const SoakRig&) = delete;
    SoakRig& operator=(const SoakRig&) = delete;

protected:
    // The folder, the control file with the wall clock one interval before
    // midnight of the first day, both servers and data.dat at the shortest
    // interval; false when any of it fails.
    bool setUp(int year, int month, int day);
    // What the program runs with: the zone, a locale, the folder as its
    // runtime folder and the preload reading our control file.
    QProcessEnvironment environment() const;
    // Starts the program in the folder; its standard output goes nowhere.
    bool launch(QProcess& program, const QProcessEnvironment& env, const QString& exe);

    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    void pause(std::chrono::milliseconds how);

    std::int64_t fakeMonotonic() const { return clockNs(CLOCK_MONOTONIC) + m_control[0]; }
    std::int64_t fakeWall() const { return clockNs(CLOCK_REALTIME) + m_control[0] + m_control[1]; }
    // The wall clock's reading at a moment of the monotonic one, unless a step came between.
    std::int64_t wallAt(std::int64_t monotonic) const { return fakeWall() - (fakeMonotonic() - monotonic); }
    // The deadline of the timed wait the program's main thread is in, on its
    // monotonic clock; 0 when in none.
    std::int64_t programWaitsUntil() const { return __atomic_load_n(&m_control[2], __ATOMIC_ACQUIRE); }
    void skipTo(std::int64_t monotonic);
    void stepWall(std::int64_t by);

    // The servers as tick `tick` meets them: the SMTP server restarted every
    // 50 ticks, the page and mail in the given states, the page with the
    // tick's quote; on `stepDay` the wall clock goes back an hour at the 61st
    // tick and forward at the 97th.
    void planTick(int tick, Page page, Mail mail, int stepDay);
    // Whether the tick's run should end with a message.
    bool sends() const { return m_pageState == Page::Serving && m_mailState == Mail::Accepting; }

    // Brings the clocks to `due`, the tick's moment by the program's
    // schedule, and waits for its run to show: a connection to the page's
    // port, or `shown`. When the program's wait ends more than a second
    // before `due`, the clocks go first to a little over a second before it,
    // where a timer that runs early starts its run within a glance of real
    // time. A run that shows more than a second off `due` is odd. False when
    // none shows within 20 s of real time after `due`.
    bool reachTick(int tick, std::int64_t due, const std::function<bool()>& shown);
    // When the page or the SMTP server is silent this tick: once the program's
    // connection is in, skips to a second before the limit the program keeps
    // for that silence, checks that the run (`ended`) is still waiting, and
    // lets the last second pass in real time; the run must end within a
    // second of the limit.
    void sitOutSilence(int tick, const std::function<bool()>& ended);
    // As real SMTP servers do with a connection idle for five minutes: five
    // minutes on, every connection still open hears a 421 and is closed, and
    // the program must close its side. Only when that comes before `nextDue`.
    void closeIdle(int tick, std::int64_t nextDue);

    // The messages that arrived in the tick's run, whose moment lies from
    // `from` to `to`: one when it sends, none otherwise, each with its quote
    // and headers right.
    void checkMessages(int tick, std::time_t from, std::time_t to);
    void sample(qint64 pid, int day);
    void odd(int tick, const std::string& what);

    // The table's rows up to the caption's, then (after the driver's own)
    // the restarts, the samples, `notes` and what went odd.
    void printCounts() const;
    void printTail(const std::vector<std::string>& notes) const;
    // The checks held here, for `ticks` ticks run through.
    bool held(int ticks) const;
    // Keeps the folder when not `ok`; the last line; the exit status.
    int finish(bool ok, const std::string& title);

    QTemporaryDir m_folder;
    std::int64_t* m_control = nullptr;
    std::int64_t m_started = 0; // the program's monotonic time when its timer was armed
    std::int64_t m_runAt = 0;   // when the last tick's run showed, by reachTick()

    FakePageServer m_page;
    Resetter m_pageResetter;
    std::unique_ptr<FakeSmtpServer> m_smtp;
    Resetter m_smtpResetter;
    Silent m_pageSilent, m_smtpSilent;
    Page m_pageState = Page::Serving;
    Mail m_mailState = Mail::Accepting;
    bool m_stepped = false;
    std::size_t m_messagesSeen = 0;

    int m_ticks = 0, m_expected = 0, m_received = 0, m_doubled = 0, m_lost = 0, m_stray = 0;
    int m_badCaption = 0, m_restarts = 0, m_oddCount = 0;
    int m_offSchedule = 0, m_idleClosed = 0;
    std::int64_t m_earliest = 0, m_latest = 0; // the ticks' moments against the schedule
    struct Silence {
        int runs = 0;
        std::int64_t shortest = 0, longest = 0; // from the connection to the run's end
    } m_pageSilence, m_mailSilence;
    Ledger m_ledger;
    std::vector<Sample> m_samples;
    std::vector<std::string> m_oddities;
    QElapsedTimer m_wall;

private:
    void setPage(Page state);
    void setMail(Mail state);
    int m_silentBefore = 0; // connections the silent server of this tick had before it
    int m_timedTicks = 0;
    int pageConnections() const { return m_page.connections() + m_pageResetter.connections + m_pageSilent.connections; }

    std::string m_name;
    QString m_timewarp;
    QTimer m_heartbeat; // wakes the waits at least every millisecond
    quint16 m_pagePort = 0, m_smtpPort = 0;
};

} // namespace brevano::test::soak
