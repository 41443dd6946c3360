// The answer-head parser, fed every case whole and then one byte more at a
// time: a socket may split the bytes anywhere, the result must not change.
#include "net/http/response_head.h"

#include <QtTest>

using namespace brevano::net;

namespace {

// The parser's answer as one value, so that a table row can name it.
enum class HeadStatus { Complete, Partial, Malformed, LineTooLong, TooManyLines, BadLength };

// The head and its size when complete.
HeadStatus parse(const QByteArray& bytes, ResponseHead& out, std::size_t* size = nullptr)
{
    // The view borrows the caller's bytes and carries their size, so a NUL does not cut the input
    // short. The rows on line length and line count rest on the limits a default HeadLimits holds.
    HeadParse r = parseResponseHead(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                    HeadLimits{});
    switch (r.status) {
    case ParseStatus::NeedMore:
        return HeadStatus::Partial;
    case ParseStatus::Complete:
        // The value is read only on Complete; for other answers out and size keep what the caller
        // put there.
        out = std::move(*r.value);
        if (size)
            *size = r.consumed;
        return HeadStatus::Complete;
    case ParseStatus::Error:
        break;
    }
    // Partial never matches a row that expects an error, so the comparison in parses reports it.
    if (r.reason.empty())
        return HeadStatus::Partial; // an error without its reason fails every row
    switch (r.detail) {
    case HeadError::Malformed: return HeadStatus::Malformed;
    case HeadError::LineTooLong: return HeadStatus::LineTooLong;
    case HeadError::TooManyLines: return HeadStatus::TooManyLines;
    case HeadError::BadLength: return HeadStatus::BadLength;
    }
    return HeadStatus::Partial;
}

// Builds distinct fields with CRLF ends, X-0 up to X-(count-1), and no closing empty line; the
// caller adds that.
QByteArray headerLines(int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += "X-" + QByteArray::number(i) + ": v\r\n";
    return out;
}

} // namespace

// Lets QVariant carry the enum, which addColumn and QFETCH need. It has to stand outside any
// namespace and after the full definition of the type.
Q_DECLARE_METATYPE(HeadStatus)

class TestResponseHead : public QObject {
    Q_OBJECT
private slots:
    void parses_data();
    void parses();
    void fieldLookupIgnoresCase();
};

// Each row gives the raw bytes and the expected answer. For answers other than Complete the
// columns after result are only fillers, because parses does not look at them.
void TestResponseHead::parses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<HeadStatus>("result");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("fields"); // "name=value;" for each field
    QTest::addColumn<qlonglong>("length");  // -1: no Content-Length
    QTest::addColumn<QByteArray>("rest");   // what follows the head

    const auto ok = HeadStatus::Complete;
    QTest::newRow("crlf") << QByteArray("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>")
                          << ok << 200 << QByteArray("Content-Type=text/html;") << -1LL << QByteArray("<p>");
    QTest::newRow("lf only") << QByteArray("HTTP/1.1 404 Not Found\nContent-Length: 3\n\nabc")
                             << ok << 404 << QByteArray("Content-Length=3;") << 3LL << QByteArray("abc");
    // Each line end is judged by itself: CRLF, then a bare LF, then CRLF for the empty line.
    QTest::newRow("mixed line ends") << QByteArray("HTTP/1.0 301 Moved\r\nLocation: /x\n\r\n")
                                     << ok << 301 << QByteArray("Location=/x;") << -1LL << QByteArray();
    QTest::newRow("no fields") << QByteArray("HTTP/1.0 204 No Content\r\n\r\n")
                               << ok << 204 << QByteArray() << -1LL << QByteArray();
    QTest::newRow("no reason") << QByteArray("HTTP/1.0 200\r\n\r\nx") << ok << 200 << QByteArray() << -1LL
                               << QByteArray("x");
    QTest::newRow("empty reason") << QByteArray("HTTP/1.0 200 \r\n\r\n") << ok << 200 << QByteArray() << -1LL
                                  << QByteArray();
    QTest::newRow("blanks around value") << QByteArray("HTTP/1.0 200 OK\r\nA:  b c \t\r\nB:\r\n\r\n")
                                         << ok << 200 << QByteArray("A=b c;B=;") << -1LL << QByteArray();
    // A line that starts with a blank continues the value before it. The line end and the blanks
    // around it shrink to one space, so b and c join as "b c".
    QTest::newRow("folded line") << QByteArray("HTTP/1.0 200 OK\r\nA: b\r\n \t c\r\n\r\n")
                                 << ok << 200 << QByteArray("A=b c;") << -1LL << QByteArray();
    QTest::newRow("body looks like a head") << QByteArray("HTTP/1.0 200 OK\r\n\r\nHTTP/1.0 500 X\r\n\r\n")
                                            << ok << 200 << QByteArray() << -1LL
                                            << QByteArray("HTTP/1.0 500 X\r\n\r\n");
    // The size is given because the constructor would otherwise stop at the NUL: 15 bytes of
    // status line, 4 for the two CRLFs and 3 of body make 22.
    QTest::newRow("nul in body") << QByteArray("HTTP/1.0 200 OK\r\n\r\na\0b", 22) << ok << 200 << QByteArray()
                                 << -1LL << QByteArray("a\0b", 3);
    // Repeating an equal length is accepted and both fields are kept with their own spelling; the
    // row "two lengths" shows that differing values are refused.
    QTest::newRow("same length twice") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab")
                                       << ok << 200 << QByteArray("Content-Length=2;content-length=2;") << 2LL
                                       << QByteArray("ab");

    const auto partial = HeadStatus::Partial;
    QTest::newRow("no empty line yet") << QByteArray("HTTP/1.0 200 OK\r\nA: b\r\n") << partial << 0 << QByteArray()
                                       << -1LL << QByteArray();
    // The final CR may still be followed by LF, so the parser has to wait rather than call the
    // head malformed.
    QTest::newRow("ends inside crlf") << QByteArray("HTTP/1.0 200 OK\r\n\r") << partial << 0 << QByteArray()
                                      << -1LL << QByteArray();
    QTest::newRow("nothing") << QByteArray() << partial << 0 << QByteArray() << -1LL << QByteArray();

    const auto bad = HeadStatus::Malformed;
    QTest::newRow("not http") << QByteArray("HTML/1.0 200 OK\r\n\r\n") << bad << 0 << QByteArray() << -1LL
                              << QByteArray();
    QTest::newRow("bare page") << QByteArray("<html><body>hi</body></html>\n") << bad << 0 << QByteArray()
                               << -1LL << QByteArray();
    QTest::newRow("http/2") << QByteArray("HTTP/2.0 200 OK\r\n\r\n") << bad << 0 << QByteArray() << -1LL
                            << QByteArray();
    QTest::newRow("letter in status") << QByteArray("HTTP/1.0 2x0 OK\r\n\r\n") << bad << 0 << QByteArray() << -1LL
                                      << QByteArray();
    // Three digits are not enough, the value has to be in range as well; the next row refuses a
    // fourth digit instead of reading 200 and ignoring the rest.
    QTest::newRow("status 600") << QByteArray("HTTP/1.0 600 OK\r\n\r\n") << bad << 0 << QByteArray() << -1LL
                                << QByteArray();
    QTest::newRow("four-digit status") << QByteArray("HTTP/1.0 2000 OK\r\n\r\n") << bad << 0 << QByteArray()
                                       << -1LL << QByteArray();
    QTest::newRow("empty first line") << QByteArray("\r\nHTTP/1.0 200 OK\r\n\r\n") << bad << 0 << QByteArray()
                                      << -1LL << QByteArray();
    QTest::newRow("line without colon") << QByteArray("HTTP/1.0 200 OK\r\nfoo\r\n\r\n") << bad << 0 << QByteArray()
                                        << -1LL << QByteArray();
    QTest::newRow("blank before colon") << QByteArray("HTTP/1.0 200 OK\r\nA : b\r\n\r\n") << bad << 0
                                        << QByteArray() << -1LL << QByteArray();
    QTest::newRow("empty name") << QByteArray("HTTP/1.0 200 OK\r\n: b\r\n\r\n") << bad << 0 << QByteArray()
                                << -1LL << QByteArray();
    QTest::newRow("lone cr") << QByteArray("HTTP/1.0 200 OK\r\nA: b\rC: d\r\n\r\n") << bad << 0 << QByteArray()
                             << -1LL << QByteArray();
    QTest::newRow("fold without field") << QByteArray("HTTP/1.0 200 OK\r\n x\r\n\r\n") << bad << 0 << QByteArray()
                                        << -1LL << QByteArray();

    // These heads are well formed line by line; only the value of Content-Length makes them
    // unusable, which is reported apart from Malformed.
    const auto length = HeadStatus::BadLength;
    QTest::newRow("length not a number") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 1x\r\n\r\n") << length
                                         << 0 << QByteArray() << -1LL << QByteArray();
    QTest::newRow("negative length") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n") << length << 0
                                     << QByteArray() << -1LL << QByteArray();
    QTest::newRow("two lengths") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n")
                                 << length << 0 << QByteArray() << -1LL << QByteArray();
    // Twenty nines exceed what 64 bits can hold, so the conversion has to notice the overflow
    // instead of wrapping round.
    QTest::newRow("huge length") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n")
                                 << length << 0 << QByteArray() << -1LL << QByteArray();

    // limit and limit + 1 side by side
    const QByteArray atLimit = "X: " + QByteArray(8 * 1024 - 3, 'a');
    // "X: " plus 8189 letters makes 8192 bytes in atLimit, and one more letter gives 8193. The
    // line end is not part of either.
    const QByteArray overLimit = atLimit + 'a';
    // The line end does not count towards the limit. In the byte-by-byte pass this row also shows
    // 8192 bytes plus a lone CR, 8193 in all, which must still be Partial because the LF may come
    // next.
    QTest::newRow("max-header-line") << "HTTP/1.0 200 OK\r\n" + atLimit + "\r\n\r\n" << ok << 200
                                     << "X=" + atLimit.mid(3) + ";" << -1LL << QByteArray();
    QTest::newRow("header-line-too-long") << "HTTP/1.0 200 OK\r\n" + overLimit + "\r\n\r\n"
                                          << HeadStatus::LineTooLong << 0 << QByteArray() << -1LL << QByteArray();
    // Without a line end the parser must still give up once the line is too long; asking for more
    // would let a peer grow the buffer without bound.
    QTest::newRow("header-line-too-long-unfinished") << "HTTP/1.0 200 OK\r\n" + overLimit
                                                     << HeadStatus::LineTooLong << 0 << QByteArray() << -1LL
                                                     << QByteArray();
    QTest::newRow("max-header-line-lf-only") << "HTTP/1.0 200 OK\n" + atLimit + "\n\n" << ok << 200
                                             << "X=" + atLimit.mid(3) + ";" << -1LL << QByteArray();
    // The limit holds for the first line too: 13 bytes before the reason plus 8192 make 8205.
    QTest::newRow("status-line-too-long") << "HTTP/1.0 200 " + QByteArray(8 * 1024, 'r') + "\r\n\r\n"
                                          << HeadStatus::LineTooLong << 0 << QByteArray() << -1LL << QByteArray();
    QByteArray hundred;
    for (int i = 0; i < 100; ++i)
        hundred += "X-" + QByteArray::number(i) + "=v;";
    // Exactly 100 header lines pass, so neither the status line nor the closing empty line is
    // counted.
    QTest::newRow("max-header-lines") << "HTTP/1.0 200 OK\r\n" + headerLines(100) + "\r\n" << ok << 200
                                      << hundred << -1LL << QByteArray();
    QTest::newRow("too-many-header-lines") << "HTTP/1.0 200 OK\r\n" + headerLines(101) + "\r\n"
                                           << HeadStatus::TooManyLines << 0 << QByteArray() << -1LL << QByteArray();
    // One field line and 100 continuations make 101 lines but a single field: the limit counts
    // lines, not fields, so folding is no way round it.
    QTest::newRow("folded-lines-count") << "HTTP/1.0 200 OK\r\n" + headerLines(1) + QByteArray(" w\r\n").repeated(100) + "\r\n"
                                        << HeadStatus::TooManyLines << 0 << QByteArray() << -1LL << QByteArray();
}

// Checks a row in two passes: the whole input first, whose head and size then serve as the
// reference for the growing prefixes.
void TestResponseHead::parses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(HeadStatus, result);
    QFETCH(int, status);
    QFETCH(QByteArray, fields);
    QFETCH(qlonglong, length);
    QFETCH(QByteArray, rest);

    ResponseHead head;
    std::size_t size = 0;
    QCOMPARE(parse(bytes, head, &size), result);
    if (result == HeadStatus::Complete) {
        QCOMPARE(head.status, status);
        QByteArray got;
        for (const auto& f : head.fields)
            got += QByteArray::fromStdString(f.name) + '=' + QByteArray::fromStdString(f.value) + ';';
        QCOMPARE(got, fields);
        // A missing length is mapped to -1, which keeps it distinct from a real length of 0.
        QCOMPARE(head.contentLength ? static_cast<qlonglong>(*head.contentLength) : -1LL, length);
        // The consumed size has to end right behind the empty line; one byte off and the body
        // would lose or gain a character here.
        QCOMPARE(bytes.mid(static_cast<qsizetype>(size)), rest);
    }

    // Byte by byte: every shorter prefix is either incomplete or already
    // gives the same answer as the whole.
    for (qsizetype n = 0; n <= bytes.size(); ++n) {
        // A fresh head for each prefix, so nothing left from a shorter one can hide a mistake.
        ResponseHead part;
        std::size_t partSize = 0;
        const HeadStatus st = parse(bytes.left(n), part, &partSize);
        if (st == HeadStatus::Partial)
            continue;
        // For a row that expects Partial this fails as soon as any prefix gets a final answer.
        QCOMPARE(st, result);
        if (st == HeadStatus::Complete) {
            // The first complete prefix has to be the head alone. In the row "crlf" that is at 44
            // of 47 bytes, before any of the body has arrived.
            QCOMPARE(partSize, size);
            QCOMPARE(part.fields.size(), head.fields.size());
        }
        // The first final answer settles the row; a reader would stop there too, so longer
        // prefixes are not tried.
        break;
    }
}

// With two fields whose names differ only in case, the lookup returns the first, /a. Names are
// compared in full, so a mere prefix such as Locatio finds nothing.
void TestResponseHead::fieldLookupIgnoresCase()
{
    ResponseHead head;
    QCOMPARE(parse("HTTP/1.0 302 Found\r\nlocation: /a\r\nLOCATION: /b\r\n\r\n", head), HeadStatus::Complete);
    QVERIFY(head.field("Location"));
    QCOMPARE(std::string(*head.field("Location")), std::string("/a"));
    QVERIFY(!head.field("Locatio"));
}

// The parser works on bytes in memory, so no application object or event loop is needed.
QTEST_APPLESS_MAIN(TestResponseHead)
#include "tst_response_head.moc"
