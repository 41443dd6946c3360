/*
 * Checks how a settings file becomes label captions, mail settings and a timer period, and what is
 * left behind when loading stops half-way. Most tests write a file into a shared temporary
 * directory, run LoadSettings on a FakeWindow and a MailSettings, then compare both with the
 * expected state. Settings take effect in file order and the timer is set last, so a failure keeps
 * what was read before it and leaves the later labels at their placeholders. FaultyFs stands
 * between the loader and the real file calls to inject errors and to count opens and closes.
 */
#include "relay/settings.h"
#include "tests/support/fake_window.h"

#include <QtTest>

#include <cerrno>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace brevano;
using brevano::test::FakeWindow;

namespace {

using L = ValueLabel;
// The order in which the settings fill the labels: three parts of the phone number, the interval,
// the sender, the server, the user. The caption lists in this file follow it, so reordering here
// means reordering them all.
const std::vector<L> ValueLabels = {L::Label6, L::Label4, L::Label5, L::Label3, L::Label14, L::Label10, L::Label11};
// The captions of a window no setting has reached yet, in the order of ValueLabels. An empty
// caption means something else: the setting was reached and was empty.
const QByteArrayList Placeholders = {"aaa", "xxx", "yyyyyy", "Label3", "Label14", "Label10", "Label11"};

// A settings file: values at lines 4, 7, 10, 13, 16, 19, filler elsewhere.
QByteArray settingsFile(const QByteArrayList& values, const QByteArray& eol = "\r\n", bool finalEol = true)
{
    QByteArrayList lines;
    for (int line = 1; line <= 19; ++line)
        lines << ((line - 1) % 3 == 0 && line > 1 ? values.value((line - 4) / 3) : "filler " + QByteArray::number(line));
    // join puts line ends between the lines only, so without the final one the last value, the
    // password, runs to the end of the file.
    QByteArray out = lines.join(eol);
    return finalEol ? out + eol : out;
}
const QByteArrayList Full = {"123456789012", "900000", "me@example.org", "mail.example.org", "user", "s3cret"};

std::string s(const QByteArray& b) { return b.toStdString(); }
QByteArray q(const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); }

QByteArrayList captionsOf(const FakeWindow& w)
{
    QByteArrayList out;
    for (L label : ValueLabels)
        out << q(w.labelCaption(label));
    return out;
}
QByteArrayList mailOf(const MailSettings& m)
{
    // The password appears in no label, so this list is the one place where the tests see it
    // besides a direct look at SmtpPassword.
    return {q(m.SenderAddress), q(m.SmtpServer), q(m.SmtpUsername), q(m.SmtpPassword)};
}

// The real calls, with a fault injected where root cannot provoke one.
class FaultyFs : public FileSystem {
public:
    int openErr = 0;
    long long failReadAt = -1; // fail the read that would pass this offset
    int readErr = EIO;
    int closeErr = 0;
    std::size_t maxRead = SIZE_MAX;
    // opens counts attempts, refused ones included; closes counts calls, failed ones included. A
    // descriptor is released properly when closes is 1 after a successful open and 0 after a
    // failed one.
    int opens = 0, closes = 0;

    int open(const char* path) override
    {
        ++opens;
        return openErr ? -openErr : posixFileSystem().open(path);
    }
    int fstat(int fd, struct stat& st) override { return posixFileSystem().fstat(fd, st); }
    ssize_t read(int fd, char* buf, std::size_t n) override
    {
        // The cap comes before the offset test, so that small reads can get close to failReadAt
        // before one of them would cross it.
        n = std::min(n, maxRead);
        if (failReadAt >= 0 && m_offset + static_cast<long long>(n) > failReadAt)
            return -readErr;
        ssize_t r = posixFileSystem().read(fd, buf, n);
        // An error must not move the offset. It is not reset by open either, so one FaultyFs
        // serves one load.
        m_offset += r > 0 ? r : 0;
        return r;
    }
    int close(int fd) override
    {
        ++closes;
        // The real close runs even when a failure is to be reported, so the test itself leaks no
        // descriptor.
        int r = posixFileSystem().close(fd);
        return closeErr ? -closeErr : r;
    }

private:
    long long m_offset = 0;
};

} // namespace

class TstSettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The directory lives as long as the test object, and tests using the default name overwrite
    // one another's data.dat.
    QString path(const char* name = "data.dat") const { return m_dir.filePath(name); }
    void write(const QByteArray& content, const char* name = "data.dat")
    {
        // The file is closed, and so flushed, when f goes out of scope, before the caller loads
        // it.
        QFile f(path(name));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

private slots:
    void integerText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("value");
        QTest::newRow("decimal") << QByteArray("900000") << true << 900000;
        QTest::newRow("leading blanks") << QByteArray("   900000") << true << 900000;
        QTest::newRow("plus") << QByteArray("+900000") << true << 900000;
        QTest::newRow("minus") << QByteArray("-60000") << true << -60000;
        QTest::newRow("leading zeros") << QByteArray("000000000000042") << true << 42;
        QTest::newRow("int max") << QByteArray("2147483647") << true << 2147483647;
        QTest::newRow("int max + 1") << QByteArray("2147483648") << false << 0;
        // 2147483648 alone does not fit an int, so the minus is applied to a long long and the
        // result narrowed. The cast is needed as the column is declared int.
        QTest::newRow("int min") << QByteArray("-2147483648") << true << int(-2147483648LL);
        QTest::newRow("int min - 1") << QByteArray("-2147483649") << false << 0;
        QTest::newRow("huge") << QByteArray("99999999999999999999") << false << 0;
        // Hexadecimal DBBA0 is 13 * 65536 + 11 * 4096 + 11 * 256 + 10 * 16 = 900000; the prefix
        // may be $, x, X, 0x or 0X.
        QTest::newRow("$ hex") << QByteArray("$DBBA0") << true << 900000;
        QTest::newRow("x hex") << QByteArray("xdbba0") << true << 900000;
        QTest::newRow("X hex") << QByteArray("XDBBA0") << true << 900000;
        QTest::newRow("0x hex") << QByteArray("0xdbba0") << true << 900000;
        QTest::newRow("0X mixed case") << QByteArray("0XdBbA0") << true << 900000;
        QTest::newRow("blank then hex") << QByteArray(" $10") << true << 16;
        // Hexadecimal text fills the 32 bits directly, so values from $80000000 up come out
        // negative, whereas the decimal 2147483648 is rejected.
        QTest::newRow("hex all ones is -1") << QByteArray("$FFFFFFFF") << true << -1;
        QTest::newRow("hex sign bit") << QByteArray("$80000000") << true << int(-2147483648LL);
        // The limit is on the value, not on the number of digits: this one needs a 33rd bit, while
        // the nine digits of $000000001 are accepted.
        QTest::newRow("hex nine digits") << QByteArray("$100000000") << false << 0;
        QTest::newRow("hex leading zeros free") << QByteArray("$000000001") << true << 1;
        QTest::newRow("minus before $") << QByteArray("-$10") << false << 0;
        QTest::newRow("plus before $") << QByteArray("+$10") << false << 0;
        QTest::newRow("minus before 0x") << QByteArray("-0x10") << false << 0;
        QTest::newRow("$ alone") << QByteArray("$") << false << 0;
        QTest::newRow("0x alone") << QByteArray("0x") << false << 0;
        QTest::newRow("zero") << QByteArray("0") << true << 0;
        QTest::newRow("hex bad digit") << QByteArray("$1G") << false << 0;
        QTest::newRow("empty") << QByteArray() << false << 0;
        QTest::newRow("blanks only") << QByteArray("   ") << false << 0;
        QTest::newRow("sign alone") << QByteArray("-") << false << 0;
        QTest::newRow("trailing blank") << QByteArray("900000 ") << false << 0;
        QTest::newRow("leading tab") << QByteArray("\t900000") << false << 0;
        QTest::newRow("exponent") << QByteArray("1e6") << false << 0;
        QTest::newRow("thousands comma") << QByteArray("600,000") << false << 0;
        QTest::newRow("trailing letters") << QByteArray("600000abc") << false << 0;
        // The length 3 keeps the NUL in the text. It counts as a bad character, not as the end of
        // the number 60.
        QTest::newRow("embedded NUL") << QByteArray("60\0", 3) << false << 0;
    }
    void integerText()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QFETCH(int, value);
        const std::optional<std::int32_t> got = StrToInt(s(text));
        QCOMPARE(got.has_value(), valid);
        // An invalid row has no result to compare; its value column is a filler 0.
        if (valid)
            QCOMPARE(*got, value);
    }

    // What the file yields: label captions (6, 4, 5, 3, 14, 10, 11), the mail
    // settings, Timer1's period, and the error, if any.
    void load_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArrayList>("captions");
        QTest::addColumn<QByteArrayList>("mail");
        QTest::addColumn<int>("interval");
        QTest::addColumn<QString>("error");

        const QByteArrayList fullCaptions = {"123", "456", "789012", "900000 ms (15 min)", "me@example.org",
                                             "mail.example.org", "user"};
        const QByteArrayList fullMail = {"me@example.org", "mail.example.org", "user", "s3cret"};
        QTest::newRow("CR LF") << settingsFile(Full) << fullCaptions << fullMail << 900000 << QString();
        QTest::newRow("CR") << settingsFile(Full, "\r") << fullCaptions << fullMail << 900000 << QString();
        QByteArray mixed = settingsFile(Full);
        mixed.replace("filler 2\r\n", "filler 2\r").replace("filler 8\r\n", "filler 8\r");
        QTest::newRow("mixed CR and CR LF") << mixed << fullCaptions << fullMail << 900000 << QString();
        QTest::newRow("19 lines, no final line end")
            << settingsFile(Full, "\r\n", false) << fullCaptions << fullMail << 900000 << QString();
        QTest::newRow("LF alone is data: one line")
            << settingsFile(Full, "\n") << QByteArrayList{"", "", "", "Label3", "Label14", "Label10", "Label11"}
            << QByteArrayList{"", "", "", ""} << 600000 << QString("'' is not a valid integer value");
        QTest::newRow("empty file") << QByteArray() << QByteArrayList{"", "", "", "Label3", "Label14", "Label10", "Label11"}
                                    << QByteArrayList{"", "", "", ""} << 600000
                                    << QString("'' is not a valid integer value");
        // The phone is split by position, 3, 3 and then up to 6 characters, so 12345 gives 123, 45
        // and nothing.
        QTest::newRow("five lines") << QByteArray("1\r2\r3\r12345\r5\r")
                                    << QByteArrayList{"123", "45", "", "Label3", "Label14", "Label10", "Label11"}
                                    << QByteArrayList{"", "", "", ""} << 600000
                                    << QString("'' is not a valid integer value");
        // Missing lines after the interval are no error: they read as empty, blank their labels,
        // and the timer is still set.
        QTest::newRow("seven lines, later settings empty")
            << QByteArray("\r\r\r123456789012\r\r\r900000")
            << QByteArrayList{"123", "456", "789012", "900000 ms (15 min)", "", "", ""}
            << QByteArrayList{"", "", "", ""} << 900000 << QString();
        QByteArray ctrlZ = settingsFile(Full);
        ctrlZ.replace("filler 12", "fil\x1aler 12");
        QTest::newRow("Ctrl-Z in a passed-over line")
            << ctrlZ << QByteArrayList{"123", "456", "789012", "900000 ms (15 min)", "me@example.org", "", ""}
            << QByteArrayList{"me@example.org", "", "", ""} << 900000 << QString();
        QByteArray ctrlZValue = settingsFile(Full);
        // The literal is split because c is a hexadecimal digit and would otherwise become part of
        // the \x escape.
        ctrlZValue.replace("s3cret", "s3\x1a" "cret");
        QTest::newRow("Ctrl-Z inside a value")
            << ctrlZValue << fullCaptions << QByteArrayList{"me@example.org", "mail.example.org", "user", "s3"}
            << 900000 << QString();
        const QByteArray verbatim("  a\0b\ny \xe9 ", 10);
        // The phone has 15 digits here, and those after the twelfth are shown nowhere.
        QTest::newRow("values verbatim: blanks, NUL, LF, high bytes")
            << settingsFile({"123456789012345", "900000", verbatim, " mail ", QByteArray(300, 'u'), "p w"})
            << QByteArrayList{"123", "456", "789012", "900000 ms (15 min)", verbatim, " mail ", QByteArray(300, 'u')}
            << QByteArrayList{verbatim, " mail ", QByteArray(300, 'u'), "p w"} << 900000 << QString();
        // Line 10's CR is the last byte of the first 64 KiB read, its LF the first of the next.
        const qsizetype line10 = settingsFile(Full).indexOf("filler 9\r\n") + 10;
        const QByteArray longValue(64 * 1024 - 1 - line10, 's');
        QTest::newRow("CR LF split over a read boundary")
            << settingsFile({"123456789012", "900000", longValue, "m", "u", "p"})
            << QByteArrayList{"123", "456", "789012", "900000 ms (15 min)", longValue, "m", "u"}
            << QByteArrayList{longValue, "m", "u", "p"} << 900000 << QString();
        // 34 is the length of the whole message with its NUL; without it the expected string would
        // end after '60.
        QTest::newRow("NUL in the interval stays in the message")
            << settingsFile({"123456789012", QByteArray("60\0", 3)})
            << QByteArrayList{"123", "456", "789012", "Label3", "Label14", "Label10", "Label11"}
            << QByteArrayList{"", "", "", ""} << 600000 << QString::fromLatin1("'60\0' is not a valid integer value", 34);
        // The trailing blank makes the number invalid. By then the phone labels are filled, while
        // the valid mail lines that follow are not read into anything.
        QTest::newRow("bad interval keeps the phone")
            << settingsFile({"123456789012", "900000 ", "me", "m", "u", "p"})
            << QByteArrayList{"123", "456", "789012", "Label3", "Label14", "Label10", "Label11"}
            << QByteArrayList{"", "", "", ""} << 600000 << QString("'900000 ' is not a valid integer value");
    }
    void load()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArrayList, captions);
        QFETCH(QByteArrayList, mail);
        QFETCH(int, interval);
        QFETCH(QString, error);
        write(content);
        FakeWindow window;
        MailSettings settings;
        QString got;
        try {
            LoadSettings(window, settings, s(path().toLocal8Bit()));
        } catch (const SettingsError& e) {
            // message() has a size, so a NUL inside the quoted value survives; the C string from
            // what() would end there.
            got = QString::fromLatin1(e.message().data(), qsizetype(e.message().size()));
        }
        QCOMPARE(got, error);
        QCOMPARE(captionsOf(window), captions);
        QCOMPARE(mailOf(settings), mail);
        QCOMPARE(window.interval, interval);
        // The period is set exactly once on success. After an error the expected 600000 is what
        // the window held already, which the period alone could not show.
        QCOMPARE(window.intervalSets, error.isEmpty() ? 1 : 0);
    }

    // Label3 shows the text as written; the timer never runs faster than 10 min.
    void intervalShownAndClamped_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("label");
        QTest::addColumn<int>("timer");
        QTest::newRow("10 min") << QByteArray("600000") << QByteArray("600000 ms (10 min)") << 600000;
        // The label divides the value as written, 599999 / 60000 = 9, while the timer gets the
        // larger of the value and 600000, so the two may disagree.
        QTest::newRow("just below") << QByteArray("599999") << QByteArray("599999 ms (9 min)") << 600000;
        QTest::newRow("1 min") << QByteArray("60000") << QByteArray("60000 ms (1 min)") << 600000;
        QTest::newRow("minutes truncate") << QByteArray("1000000") << QByteArray("1000000 ms (16 min)") << 1000000;
        QTest::newRow("leading blank kept") << QByteArray(" 900000") << QByteArray(" 900000 ms (15 min)") << 900000;
        QTest::newRow("negative") << QByteArray("-60000") << QByteArray("-60000 ms (-1 min)") << 600000;
        // Division rounds toward zero, so -59999 gives 0 and not -1, and no minus sign is shown.
        QTest::newRow("negative toward zero") << QByteArray("-59999") << QByteArray("-59999 ms (0 min)") << 600000;
        QTest::newRow("hex as written") << QByteArray("0XdBbA0") << QByteArray("0XdBbA0 ms (15 min)") << 900000;
        QTest::newRow("hex -1") << QByteArray("$FFFFFFFF") << QByteArray("$FFFFFFFF ms (0 min)") << 600000;
        QTest::newRow("int max") << QByteArray("2147483647") << QByteArray("2147483647 ms (35791 min)") << 2147483647;
        QTest::newRow("int min") << QByteArray("-2147483648") << QByteArray("-2147483648 ms (-35791 min)") << 600000;
    }
    void intervalShownAndClamped()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, label);
        QFETCH(int, timer);
        // The four mail lines stay empty, which does not stop the load.
        write(settingsFile({"1", text}));
        FakeWindow window;
        MailSettings mail;
        LoadSettings(window, mail, s(path().toLocal8Bit()));
        QCOMPARE(q(window.labelCaption(L::Label3)), label);
        QCOMPARE(window.interval, timer);
    }

    void missingFile()
    {
        FakeWindow window;
        MailSettings mail;
        QVERIFY_THROWS_EXCEPTION(SettingsError, LoadSettings(window, mail, s(path("absent.dat").toLocal8Bit())));
        try {
            // The load is repeated because the macro above checks the type of the exception but
            // gives no access to its message.
            LoadSettings(window, mail, s(path("absent.dat").toLocal8Bit()));
        } catch (const SettingsError& e) {
            QCOMPARE(QString(e.what()), QString("File not found"));
        }
        QCOMPARE(captionsOf(window), Placeholders);
        QCOMPARE(mailOf(mail), (QByteArrayList{"", "", "", ""}));
        QCOMPARE(window.intervalSets, 0);
    }

    // Faults from the operating system, real where root meets them, else injected.
    void systemFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArrayList>("captions");
        QTest::addColumn<QByteArrayList>("mail");
        // Tells whether the loader got a descriptor, and so whether it owes a close. A directory
        // can be opened for reading and is turned down only afterwards, hence true there.
        QTest::addColumn<bool>("opened");
        const QByteArrayList none = {"", "", "", ""};
        QTest::newRow("directory named data.dat") << "directory" << "File access denied" << Placeholders << none << true;
        QTest::newRow("path through a file") << "notdir" << "Invalid filename" << Placeholders << none << false;
        QTest::newRow("no descriptors left") << "emfile" << "Too many open files" << Placeholders << none << false;
        QTest::newRow("access refused") << "eacces" << "File access denied" << Placeholders << none << false;
        QTest::newRow("other open error") << "ebusy" << "I/O error 16" << Placeholders << none << false;
        QTest::newRow("read fails at line 13")
            << "read13" << "I/O error 5"
            << QByteArrayList{"123", "456", "789012", "900000 ms (15 min)", "me@example.org", "Label10", "Label11"}
            << QByteArrayList{"me@example.org", "", "", ""} << true;
        // Everything has been read and shown by the time the close fails, yet the load counts as
        // failed and the timer stays as it was.
        QTest::newRow("close fails")
            << "close" << "I/O error 5"
            << QByteArrayList{"123", "456", "789012", "900000 ms (15 min)", "me@example.org", "mail.example.org", "user"}
            << QByteArrayList{"me@example.org", "mail.example.org", "user", "s3cret"} << true;
    }
    void systemFaults()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        QFETCH(QByteArrayList, captions);
        QFETCH(QByteArrayList, mail);
        QFETCH(bool, opened);

        const QByteArray content = settingsFile(Full);
        write(content);
        std::string file = s(path().toLocal8Bit());
        FaultyFs fs;
        if (fault == "directory") {
            QVERIFY(QDir(m_dir.path()).mkpath("dir/data.dat"));
            file = s(path("dir/data.dat").toLocal8Bit());
        } else if (fault == "notdir") {
            // Uses the regular file as if it were a directory, which the system itself refuses at
            // open.
            file += "/data.dat";
        } else if (fault == "eacces") {
            fs.openErr = EACCES;
        } else if (fault == "ebusy") {
            fs.openErr = EBUSY;
        } else if (fault == "read13") {
            fs.maxRead = 7;
            fs.failReadAt = content.indexOf("mail.example.org") + 3;
        } else if (fault == "close") {
            fs.closeErr = EIO;
        }

        rlimit saved{};
        if (fault == "emfile") {
            QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
            // dup returns the lowest free number. Descriptors must stay below the soft limit, so
            // setting the limit to that number makes the next open fail while those below it keep
            // working.
            int lowest = dup(0); // the next descriptor the process would get
            QVERIFY(lowest >= 0);
            ::close(lowest);
            rlimit tight = saved;
            tight.rlim_cur = static_cast<rlim_t>(lowest);
            QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
        }
        FakeWindow window;
        MailSettings settings;
        QString got;
        try {
            LoadSettings(window, settings, file, fs);
        } catch (const SettingsError& e) {
            got = QString::fromLatin1(e.what());
        }
        // Restored before the comparisons, since a failing QCOMPARE leaves the function and would
        // hand the tight limit on to the tests that follow.
        if (fault == "emfile")
            setrlimit(RLIMIT_NOFILE, &saved);

        QCOMPARE(got, message);
        QCOMPARE(captionsOf(window), captions);
        QCOMPARE(mailOf(settings), mail);
        QCOMPARE(window.intervalSets, 0); // the timer is touched only after a clean close
        QCOMPARE(window.interval, 600000);
        QCOMPARE(fs.closes, opened ? 1 : 0); // released, and only once
    }

    // A FIFO nobody writes to would hold the open for ever, /dev/zero would
    // feed one endless line: start-up must not hang on either.
    void notRegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO with no writer") << "fifo";
        QTest::newRow("link to /dev/zero") << "zero";
    }
    void notRegularFile()
    {
        QFETCH(QString, kind);
        const std::string file = s(m_dir.filePath(kind + ".dat").toLocal8Bit());
        if (kind == "fifo")
            QCOMPARE(mkfifo(file.c_str(), 0600), 0);
        else
            QCOMPARE(symlink("/dev/zero", file.c_str()), 0);

        FaultyFs fs;
        FakeWindow window;
        MailSettings mail;
        QString got;
        try {
            LoadSettings(window, mail, file, fs);
        } catch (const SettingsError& e) {
            got = QString::fromLatin1(e.what());
        }
        // The same message as for a directory. The single close below shows that the open itself
        // succeeded and the kind of file was found out afterwards.
        QCOMPARE(got, QString("File access denied"));
        QCOMPARE(captionsOf(window), Placeholders);
        QCOMPARE(window.intervalSets, 0);
        QCOMPARE(fs.closes, 1);
    }

    // A stopped load releases the file at once instead of holding it open.
    void earlyStopReleasesFile()
    {
        write(settingsFile({"123456789012", "bad"}));
        FaultyFs fs;
        FakeWindow window;
        MailSettings mail;
        QVERIFY_THROWS_EXCEPTION(SettingsError, LoadSettings(window, mail, s(path().toLocal8Bit()), fs));
        QCOMPARE(fs.opens, 1);
        QCOMPARE(fs.closes, 1);
    }

    // The annotated example in the tree must stay a working file.
    void exampleFile()
    {
        FakeWindow window;
        MailSettings mail;
        // The phone and the other captions below repeat the example's values, so an edit to that
        // file has to be made here too.
        LoadSettings(window, mail, BREVANO_SOURCE_DIR "/examples/data.dat");
        QCOMPARE(captionsOf(window), (QByteArrayList{"600", "123", "456789", "900000 ms (15 min)", "me@example.org",
                                                     "smtp.example.org:587", "me@example.org"}));
        QCOMPARE(q(mail.SmtpPassword), QByteArray("change-me"));
        QCOMPARE(window.interval, 900000);
    }

    void timerCannotStart()
    {
        write(settingsFile(Full));
        FakeWindow window;
        // Makes the window refuse the timer, the last step of a load, so all that comes before it
        // can be checked as finished.
        window.timerFails = true;
        MailSettings mail;
        QString got;
        try {
            // The file is read in full and its settings are in place before the exception; the
            // caller gets them together with the error.
            LoadSettings(window, mail, s(path().toLocal8Bit()));
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        QCOMPARE(got, QString("Not enough timers available"));
        QCOMPARE(mailOf(mail), (QByteArrayList{"me@example.org", "mail.example.org", "user", "s3cret"}));
        QCOMPARE(q(window.labelCaption(L::Label11)), QByteArray("user"));
    }
};

QTEST_APPLESS_MAIN(TstSettings)
#include "tst_settings.moc"
