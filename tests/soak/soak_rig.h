#pragma once
// The half of a calendar soak that does not care which program it drives:
// the folder with data.dat and the clocks' control file, the clocks as the
// preload keeps them, the page and SMTP servers with their spells of
// failure, the messages that arrived and what they carry, the program's
// memory and descriptors, and the table. The relay's year reads the rest
// from its log, the window's month from its caption and its boxes.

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

enum class Page { Serving, Down, Resetting };
enum class Mail { Accepting, Temporary, Permanent, Resetting };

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
    void skipTo(std::int64_t monotonic);
    void stepWall(std::int64_t by);

    // The servers as tick `tick` meets them: the SMTP server restarted every
    // 50 ticks, the page and mail in the given states, the page with the
    // tick's quote; on `stepDay` the wall clock goes back an hour at the 61st
    // tick and forward at the 97th.
    void planTick(int tick, Page page, Mail mail, int stepDay);
    // Whether the tick's run should end with a message.
    bool sends() const { return m_pageState == Page::Serving && m_mailState == Mail::Accepting; }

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

    FakePageServer m_page;
    Resetter m_pageResetter;
    std::unique_ptr<FakeSmtpServer> m_smtp;
    Resetter m_smtpResetter;
    Page m_pageState = Page::Serving;
    Mail m_mailState = Mail::Accepting;
    bool m_stepped = false;
    std::size_t m_messagesSeen = 0;

    int m_ticks = 0, m_expected = 0, m_received = 0, m_doubled = 0, m_lost = 0, m_stray = 0;
    int m_badCaption = 0, m_restarts = 0, m_oddCount = 0;
    Ledger m_ledger;
    std::vector<Sample> m_samples;
    std::vector<std::string> m_oddities;
    QElapsedTimer m_wall;

private:
    void setPage(Page state);
    void setMail(Mail state);

    std::string m_name;
    QString m_timewarp;
    QTimer m_heartbeat; // wakes the waits at least every millisecond
    quint16 m_pagePort = 0, m_smtpPort = 0;
};

} // namespace brevano::test::soak
