// What a failure below the protocols says: the numbered texts.
#include "net/socket_error.h"

#include <QtTest>

#include <netdb.h>

using namespace brevano;
using namespace brevano::net;

// Checks the text that numberedText builds from a failure's kind and code, through two tables of
// rows that each feed one comparison. One table mixes the kinds and writes the codes as plain
// numbers, the other keeps to name lookup and takes the codes from netdb.h. The expected texts
// hold number, line break and wording, so they depend on Linux's error numbers and the C library's
// English messages.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(brevano::FailureKind)

class TestSocketError : public QObject {
    Q_OBJECT
private slots:
    void numbered_data();
    void numbered();
    void lookupMessages_data();
    void lookupMessages();
};

void TestSocketError::numbered_data()
{
    QTest::addColumn<FailureKind>("kind");
    QTest::addColumn<int>("code");
    QTest::addColumn<std::string>("message");
    QTest::newRow("closed") << FailureKind::ConnectionClosed << 0 << std::string("Connection Closed Gracefully.");
    QTest::newRow("refused") << FailureKind::Connect << 111 << std::string("Socket Error # 111\nConnection refused.");
    QTest::newRow("timed out") << FailureKind::Timeout << 110 << std::string("Socket Error # 110\nConnection timed out.");
    QTest::newRow("in use") << FailureKind::Connect << 98 << std::string("Socket Error # 98\nAddress already in use.");
    // Code 0 still gets a number when the kind is Connect: it is reported as 5, the input/output
    // error. With ConnectionClosed the same 0 gives a sentence without any number.
    QTest::newRow("no code") << FailureKind::Connect << 0 << std::string("Socket Error # 5\nInput/output error.");
    QTest::newRow("lookup") << FailureKind::NameLookup << -3
                            << std::string("Socket Error # -3\nTemporary failure in name resolution.");
    QTest::newRow("reset") << FailureKind::Connect << 104 << std::string("Socket Error # 104\nConnection reset by peer.");
    QTest::newRow("no route") << FailureKind::Connect << 113 << std::string("Socket Error # 113\nNo route to host.");
}

void TestSocketError::numbered()
{
    QFETCH(FailureKind, kind);
    QFETCH(int, code);
    QFETCH(std::string, message);
    // The third field is a text that no row expects, so a result that let it through would fail
    // here.
    QCOMPARE(numberedText({kind, code, "Qt's words", {}, false}), message);
}

void TestSocketError::lookupMessages_data()
{
    QTest::addColumn<int>("code"); // the resolver's own
    QTest::addColumn<std::string>("message");
    // The code comes from the macro but the number in the text is written out, so the row also
    // pins the sign: EAI_NONAME must show as -2.
    QTest::newRow("no such name") << int(EAI_NONAME) << std::string("Socket Error # -2\nName or service not known.");
    QTest::newRow("temporary failure") << int(EAI_AGAIN)
                                       << std::string("Socket Error # -3\nTemporary failure in name resolution.");
    QTest::newRow("non-recoverable") << int(EAI_FAIL)
                                     << std::string("Socket Error # -4\nNon-recoverable failure in name resolution.");
    QTest::newRow("out of memory") << int(EAI_MEMORY) << std::string("Socket Error # -10\nMemory allocation failure.");
}

void TestSocketError::lookupMessages()
{
    QFETCH(int, code);
    QFETCH(std::string, message);
    QCOMPARE(numberedText({FailureKind::NameLookup, code, "Qt's words", {}, false}), message);
}

QTEST_APPLESS_MAIN(TestSocketError)
#include "tst_socket_error.moc"
