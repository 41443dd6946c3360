// What a failure below the protocols says: the numbered texts, and Qt's one
// network error told apart by its words.
#include "net/socket_error.h"

#include <QtTest>

using namespace brevano;
using namespace brevano::net;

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
    QTest::newRow("no code") << FailureKind::Connect << 0 << std::string("Socket Error # 5\nInput/output error.");
    QTest::newRow("lookup") << FailureKind::NameLookup << -3
                            << std::string("Socket Error # -3\nTemporary failure in name resolution.");
    // Qt reports these as one NetworkError; its text tells them apart.
    for (auto [words, code, text] : {std::tuple{"Connection timed out", 110, "Connection timed out"},
                                     std::tuple{"Network unreachable", 101, "Network is unreachable"},
                                     std::tuple{"Host unreachable", 113, "No route to host"},
                                     std::tuple{"Connection reset by peer", 104, "Connection reset by peer"},
                                     std::tuple{"Socket is not connected", 5, "Input/output error"}})
        QTest::addRow("network: %s", words) << FailureKind::Connect << networkErrno(words)
                                            << "Socket Error # " + std::to_string(code) + "\n" + text + ".";
}

void TestSocketError::numbered()
{
    QFETCH(FailureKind, kind);
    QFETCH(int, code);
    QFETCH(std::string, message);
    QCOMPARE(numberedText({kind, code, "Qt's words", {}, false}), message);
}

void TestSocketError::lookupMessages_data()
{
    QTest::addColumn<std::string>("description"); // as the resolver's text reaches the client
    QTest::addColumn<std::string>("message");
    QTest::newRow("no such name") << std::string("Host not found")
                                  << std::string("Socket Error # -2\nName or service not known.");
    QTest::newRow("temporary failure") << std::string("Temporary failure in name resolution")
                                       << std::string("Socket Error # -3\nTemporary failure in name resolution.");
    QTest::newRow("non-recoverable") << std::string("Non-recoverable failure in name resolution")
                                     << std::string("Socket Error # -4\nNon-recoverable failure in name resolution.");
    QTest::newRow("out of memory") << std::string("Memory allocation failure")
                                   << std::string("Socket Error # -10\nMemory allocation failure.");
    QTest::newRow("unknown text") << std::string("")
                                  << std::string("Socket Error # -2\nName or service not known.");
}

void TestSocketError::lookupMessages()
{
    QFETCH(std::string, description);
    QFETCH(std::string, message);
    QCOMPARE(lookupErrorMessage(resolverCodeFor(description)), message);
}

QTEST_APPLESS_MAIN(TestSocketError)
#include "tst_socket_error.moc"
