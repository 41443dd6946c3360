/*
 * Checks that a quote picked out of text arriving in pieces equals the one computed from the whole
 * text at once, wherever the pieces are cut. quoteByDefinition gives the reference through Pos and
 * Copy; scanCut drives a QuoteScanner over the same text and returns its quote and whether the
 * marker was seen. Table rows pin hand-written cases, a random test compares the two on many small
 * texts, and the last test feeds a scanner past the point where it is done.
 */
#include "relay/quote.h"
#include "relay/text.h"

#include <QtTest>

#include <random>
#include <vector>

using namespace brevano;

Q_DECLARE_METATYPE(std::vector<std::size_t>)

namespace {

std::string s(const QByteArray& b) { return b.toStdString(); }
// The explicit size carries NUL bytes through, which the "NUL bytes" row depends on.
QByteArray q(const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); }

// The quote by its definition, on the whole text at once.
std::string quoteByDefinition(std::string_view text, const QuoteRule& rule)
{
    // Pos counts from 1 and gives 0 for a missing marker, so the sum needs no special case: with
    // offset 18 a marker at position 100 puts the start at 118, and no marker puts it at 18.
    const auto marker = static_cast<long long>(Pos(rule.marker, text));
    return Copy(text, marker + static_cast<long long>(rule.offset), static_cast<long long>(rule.length));
}

struct Scan {
    std::string quote;
    bool found;
};

// Feeds the text cut at `cuts` (ascending), stopping once the scanner says
// the quote is settled, as the cycle does.
Scan scanCut(std::string_view text, const QuoteRule& rule, const std::vector<std::size_t>& cuts)
{
    QuoteScanner scanner(rule);
    std::size_t from = 0;
    // n cuts make n + 1 pieces, the last running to the end of the text: cuts {3, 5} on 8
    // characters feed indexes 0-2, 3-4 and 5-7. Equal cuts, or one at 0 or at the end, feed an
    // empty piece, which must change nothing.
    for (std::size_t i = 0; i <= cuts.size() && !scanner.done(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
        scanner.feed(text.substr(from, to - from));
        from = to;
    }
    // The scanner is not told that the text has ended, so quote() has to be right for a quote cut
    // short as well.
    return {scanner.quote(), scanner.markerFound()};
}

} // namespace

class TstQuote : public QObject {
    Q_OBJECT
private slots:
    // Whole, at every single cut, at every pair of cuts and a byte at a time:
    // the same quote each way.
    void scan_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("marker");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("quote");
        QTest::addColumn<bool>("found");

        // The expected strings of the rows using m, o and l are written for this default rule,
        // offset 18 and length 23; they have to change with it.
        const QuoteRule design;
        const QByteArray m = q(design.marker);
        const int o = int(design.offset), l = int(design.length);
        QTest::newRow("marker at position 100")
            << QByteArray(99, '.') + "opened portfolio: WIG20 2 345,67 +0,42%xyz-tail" << m << o << l
            << QByteArray("WIG20 2 345,67 +0,42%xy") << true;
        QTest::newRow("no marker: characters 18 to 40")
            << QByteArray("0123456789abcdefgHIJKLMNOPQRSTUVWXYZ0123456789") << m << o << l
            << QByteArray("HIJKLMNOPQRSTUVWXYZ0123") << false;
        QTest::newRow("no marker, 17 characters") << QByteArray(17, 'x') << m << o << l << QByteArray() << false;
        QTest::newRow("no marker, 18 characters") << QByteArray(17, 'x') + "Y" << m << o << l << QByteArray("Y") << false;
        QTest::newRow("empty text") << QByteArray() << m << o << l << QByteArray() << false;
        QTest::newRow("text ends before the quote") << QByteArray("xx opened portfolio: ") << m << o << l
                                                   << QByteArray() << true;
        QTest::newRow("quote cut short by the end") << QByteArray("opened portfolio: 12") << m << o << l
                                                   << QByteArray("12") << true;
        QTest::newRow("marker twice: first counts")
            << QByteArray("opened portfolio: FIRST..................opened portfolio: SECOND") << m << o << l
            << QByteArray("FIRST..................") << true;
        QTest::newRow("case differs: not found")
            << QByteArray("Opened Portfolio: 2345,67 and more text here") << m << o << l
            << QByteArray(" 2345,67 and more text ") << false;
        QTest::newRow("almost a marker, then the marker")
            << QByteArray("opened portfoliX opened portfolio: Q") << m << o << l << QByteArray("Q") << true;
        // Characters 18 onward pass for the no-marker quote until the marker that starts there is
        // complete; they must then give way to what follows it.
        QTest::newRow("marker first in the no-marker quote's place")
            << QByteArray("0123456789abcdefgopened portfolio: Q") << m << o << l << QByteArray("Q") << true;
        // A QByteArray built from the bare literal would stop at the first NUL, here the very
        // first byte, hence the lengths 22 and 3.
        QTest::newRow("NUL bytes") << QByteArray("\0opened portfolio: \0 1", 22) << m << o << l
                                   << QByteArray("\0 1", 3) << true;
        // The third a breaks the match begun at position 2 but continues the one begun at 3.
        // Dropping all progress on a mismatch would miss this marker; the quote starts at 3 + 3 =
        // 6.
        QTest::newRow("marker overlaps itself") << QByteArray("xaaabYZw") << QByteArray("aab") << 3 << 2
                                               << QByteArray("YZ") << true;
        // The start, 3 + 1 = 4, lies within the marker, so the marker's own characters must still
        // be at hand once it is recognised.
        QTest::newRow("quote begins inside the marker") << QByteArray("zzabcde") << QByteArray("abc") << 1 << 5
                                                       << QByteArray("bcde") << true;
        QTest::newRow("quote begins at the marker") << QByteArray("zzabcdefg") << QByteArray("abc") << 0 << 5
                                                   << QByteArray("abcde") << true;
        // The start comes out as 0, which is taken as 1 without shortening the quote, so offsets 0
        // and 1 give the same three characters.
        QTest::newRow("offset 0, no marker: from the first character")
            << QByteArray("xyzw") << QByteArray("abc") << 0 << 3 << QByteArray("xyz") << false;
        QTest::newRow("offset 1, no marker: from the first character")
            << QByteArray("xyzw") << QByteArray("abc") << 1 << 3 << QByteArray("xyz") << false;
        QTest::newRow("length 0") << QByteArray("abcdef") << QByteArray("b") << 1 << 0 << QByteArray() << true;
        QTest::newRow("empty marker is never found") << QByteArray("abcdef") << QByteArray() << 2 << 3
                                                    << QByteArray("bcd") << false;
        QTest::newRow("one-byte marker") << QByteArray("ab:cdef") << QByteArray(":") << 2 << 3 << QByteArray("def")
                                         << true;
        QTest::newRow("marker longer than the text") << QByteArray("ab") << QByteArray("abc") << 0 << 3
                                                    << QByteArray("ab") << false;
    }
    void scan()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, marker);
        QFETCH(int, offset);
        QFETCH(int, length);
        QFETCH(QByteArray, quote);
        QFETCH(bool, found);
        const QuoteRule rule{s(marker), std::size_t(offset), std::size_t(length)};
        const std::string t = s(text);
        QCOMPARE(q(quoteByDefinition(t, rule)), quote); // the row itself is right

        // QFAIL leaves only the lambda, so the remaining cuts are still tried after a mismatch.
        auto check = [&](const std::vector<std::size_t>& cuts, const char* how) {
            const Scan got = scanCut(t, rule, cuts);
            if (q(got.quote) != quote || got.found != found) {
                QString where;
                for (std::size_t c : cuts)
                    where += cuts.size() <= 2 ? QString::number(c) + ' ' : QString();
                QFAIL(qPrintable(QString("%1 at %2: '%3' found=%4").arg(how, where, q(got.quote)).arg(got.found)));
            }
        };
        check({}, "whole");
        std::vector<std::size_t> bytes;
        for (std::size_t a = 0; a <= t.size(); ++a) {
            check({a}, "one cut");
            // The number of pairs grows with the square of the length, so texts over 80
            // characters, such as the first row's, skip them. Starting b at a includes the empty
            // middle piece.
            for (std::size_t b = a; b <= t.size() && t.size() <= 80; ++b)
                check({a, b}, "two cuts");
            // Cuts at 0 and at the end are left out so that each piece holds exactly one byte.
            if (a > 0 && a < t.size())
                bytes.push_back(a);
        }
        check(bytes, "a byte at a time");
    }

    // Texts, rules and cuts drawn at random from a small alphabet, so that
    // markers overlap themselves and straddle cuts often.
    void randomAgainstDefinition()
    {
        // The fixed seed draws the same cases on each run, so a reported failure can be repeated.
        std::mt19937 random(20261216);
        const std::vector<std::string> markers{"a", "ab", "aab", "aba", "abab", "baab", ""};
        for (int round = 0; round < 50000; ++round) {
            std::string text(random() % 31, 'a');
            for (char& c : text)
                c = "ab:"[random() % 3];
            const QuoteRule rule{markers[random() % markers.size()], random() % 7, random() % 6};
            std::vector<std::size_t> cuts(random() % 5);
            for (std::size_t& c : cuts)
                c = text.empty() ? 0 : random() % (text.size() + 1);
            // scanCut takes each piece as the difference of neighbouring cuts, so they have to
            // ascend.
            std::sort(cuts.begin(), cuts.end());
            const Scan got = scanCut(text, rule, cuts);
            const std::string expected = quoteByDefinition(text, rule);
            // The flag is compared on its own because the quote can be the same text with and
            // without a marker, for instance when the length is 0.
            if (got.quote != expected || got.found != (Pos(rule.marker, text) != 0))
                QFAIL(qPrintable(QString("text '%1' marker '%2' offset %3 length %4: got '%5', expected '%6'")
                                     .arg(q(text), q(rule.marker))
                                     .arg(rule.offset)
                                     .arg(rule.length)
                                     .arg(q(got.quote), q(expected))));
        }
    }

    // Once settled, later text changes nothing: the cycle stops reading there.
    void settledQuoteStays()
    {
        QuoteScanner scanner;
        scanner.feed("opened portfolio: 1234567890123456789012");
        QVERIFY(!scanner.done()); // one character short
        scanner.feed("3");
        QVERIFY(scanner.done());
        // A complete second marker must neither restart the search nor lengthen the quote.
        scanner.feed("opened portfolio: other");
        QCOMPARE(scanner.quote(), std::string("12345678901234567890123"));
        QVERIFY(scanner.markerFound());
    }
};

QTEST_APPLESS_MAIN(TstQuote)
#include "tst_quote.moc"
