#include "relay/text.h"

#include <QtTest>

#include <random>

using namespace brevano;

namespace {
std::string s(const QByteArray& b) { return b.toStdString(); }
QByteArray q(const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); }
} // namespace

class TstText : public QObject {
    Q_OBJECT
private slots:
    void stripTags_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("no tag, lone >") << QByteArray("x>y") << QByteArray("x>y");
        QTest::newRow("one tag") << QByteArray("a<b>c") << QByteArray("ac");
        QTest::newRow("empty tag") << QByteArray("<>") << QByteArray();
        QTest::newRow("no nesting") << QByteArray("<a<b>c>") << QByteArray("c>");
        QTest::newRow("unclosed") << QByteArray("ab<cd") << QByteArray("ab");
        QTest::newRow("cells run together") << QByteArray("<td>1</td><td>2</td>") << QByteArray("12");
        QTest::newRow("line break between tags") << QByteArray("<b>\r\n</b>x") << QByteArray("\r\nx");
        QTest::newRow("tag over two lines") << QByteArray("a<span\r\nclass=q>b") << QByteArray("ab");
        QTest::newRow("comment ends at first >") << QByteArray("<!-- a > b -->") << QByteArray(" b -->");
        QTest::newRow("entities kept") << QByteArray("&lt;b&gt;&nbsp;") << QByteArray("&lt;b&gt;&nbsp;");
        QTest::newRow("NUL and high bytes kept") << QByteArray("\0<x>\xff\xa0", 6) << QByteArray("\0\xff\xa0", 3);
        QTest::newRow("quoted > ends tag") << QByteArray("<a title=\"1>2\">t") << QByteArray("2\">t");
    }
    void stripTags()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(q(StripTags(s(text))), expected);
    }

    void replaceAll_data()
    {
        QTest::addColumn<QByteArray>("search");
        QTest::addColumn<QByteArray>("replacement");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("blanks") << QByteArray(" ") << QByteArray("_") << QByteArray("a b  c") << QByteArray("a_b__c");
        QTest::newRow("leading blank") << QByteArray(" ") << QByteArray("_") << QByteArray(" 12 345") << QByteArray("_12_345");
        QTest::newRow("leftmost, no overlap") << QByteArray("aa") << QByteArray("b") << QByteArray("aaa") << QByteArray("ba");
        QTest::newRow("replacement holds search") << QByteArray("a") << QByteArray("aa") << QByteArray("aa") << QByteArray("aaaa");
        QTest::newRow("empty search") << QByteArray() << QByteArray("x") << QByteArray("abc") << QByteArray("abc");
        QTest::newRow("absent") << QByteArray("z") << QByteArray("x") << QByteArray("abc") << QByteArray("abc");
        QTest::newRow("longer than text") << QByteArray("abcd") << QByteArray("x") << QByteArray("abc") << QByteArray("abc");
        QTest::newRow("case matters") << QByteArray("A") << QByteArray("x") << QByteArray("aA") << QByteArray("ax");
        QTest::newRow("empty replacement deletes") << QByteArray("b") << QByteArray() << QByteArray("abcb") << QByteArray("ac");
        QTest::newRow("whole text") << QByteArray("abc") << QByteArray("XY") << QByteArray("abc") << QByteArray("XY");
        QTest::newRow("empty text") << QByteArray(" ") << QByteArray("_") << QByteArray() << QByteArray();
        QTest::newRow("only blank replaced") << QByteArray(" ") << QByteArray("_") << QByteArray("1\t2\xa0" "3&nbsp;4 5")
                                             << QByteArray("1\t2\xa0" "3&nbsp;4_5");
        QTest::newRow("NUL bytes") << QByteArray("\0", 1) << QByteArray("0") << QByteArray("a\0b\0", 4) << QByteArray("a0b0");
    }
    void replaceAll()
    {
        QFETCH(QByteArray, search);
        QFETCH(QByteArray, replacement);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(q(ReplaceAll(s(search), s(replacement), s(text))), expected);
    }

    // Random texts against the rules written out plainly; and cut into
    // pieces anywhere, inside a tag or not, they give the same text.
    void stripTagsLongTextsFollowTheRules()
    {
        auto reference = [](const std::string& text) {
            std::string out;
            bool inside = false;
            for (char c : text) {
                if (!inside && c != '<')
                    out += c;
                inside = inside ? c != '>' : c == '<';
            }
            return out;
        };
        std::mt19937 random(2026);
        const char alphabet[] = {'<', '>', 'a', ' ', '\0', '\xff'};
        for (int round = 0; round < 3000; ++round) {
            std::string text(random() % 600, 'x');
            const unsigned density = 1 + random() % 40; // from a tag every byte to one in forty
            for (char& c : text)
                c = random() % density == 0 ? alphabet[random() % 2] : alphabet[2 + random() % 4];
            const std::string expected = reference(text);
            QCOMPARE(StripTags(text), expected);

            std::string pieces;
            bool inside = false;
            for (std::size_t at = 0, n; at < text.size(); at += n) {
                n = std::min<std::size_t>(text.size() - at, random() % 200);
                StripTagsPiece(std::string_view(text).substr(at, n), pieces, inside);
            }
            QCOMPARE(pieces, expected);
        }
    }

    // A periodic needle is where a naive restart goes wrong.
    void replaceAllPeriodicNeedle()
    {
        const std::string text = std::string(10000, 'a') + "b";
        const std::string out = ReplaceAll(std::string(100, 'a') + "b", "X", text);
        QCOMPARE(out, std::string(9900, 'a') + "X");
    }

    void pos_data()
    {
        QTest::addColumn<QByteArray>("needle");
        QTest::addColumn<QByteArray>("haystack");
        QTest::addColumn<int>("expected");
        QTest::newRow("first") << QByteArray("ab") << QByteArray("abab") << 1;
        QTest::newRow("later") << QByteArray("ba") << QByteArray("abab") << 2;
        QTest::newRow("absent") << QByteArray("x") << QByteArray("abab") << 0;
        QTest::newRow("empty needle") << QByteArray() << QByteArray("abab") << 0;
        QTest::newRow("empty haystack") << QByteArray("a") << QByteArray() << 0;
        QTest::newRow("after NUL") << QByteArray("b") << QByteArray("\0b", 2) << 2;
    }
    void pos()
    {
        QFETCH(QByteArray, needle);
        QFETCH(QByteArray, haystack);
        QFETCH(int, expected);
        QCOMPARE(Pos(s(needle), s(haystack)), std::size_t(expected));
    }

    void copy_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("count");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("middle") << 2 << 3 << QByteArray("bcd");
        QTest::newRow("runs past end") << 4 << 23 << QByteArray("de");
        QTest::newRow("start below 1 keeps count") << -5 << 2 << QByteArray("ab");
        QTest::newRow("start past end") << 6 << 1 << QByteArray();
        QTest::newRow("negative count") << 1 << -1 << QByteArray();
        QTest::newRow("last char") << 5 << 1 << QByteArray("e");
    }
    void copy()
    {
        QFETCH(int, index);
        QFETCH(int, count);
        QFETCH(QByteArray, expected);
        QCOMPARE(q(Copy("abcde", index, count)), expected);
    }
};

QTEST_APPLESS_MAIN(TstText)
#include "tst_text.moc"
