// The pure half of the SMTP client: replies, message wire form, host:port.
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_reply.h"
#include "net/smtp/smtp_wire.h"

#include <QtTest>

using namespace brevano::net;

// Checks the parts of the SMTP client that work on plain values: reply parsing, message formatting
// and checking, address splitting, the choice of encryption, capabilities and base64. A slot whose
// name ends in _data fills a table, and the slot of the same name runs once for each row, so the
// two must agree on column names and types. The metatype declarations let those columns hold
// standard library types. Messages start from one valid sample in which a test changes what it is
// about, and small helpers cut the wire text apart or decode it again for comparison.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::string>)
Q_DECLARE_METATYPE(brevano::net::ParseStatus)

namespace {

// Quoted-printable and dot-stuffing undone, to prove the body arrives intact.
std::vector<std::string> decodeBody(const std::string& wireBody, bool quotedPrintable)
{
    std::vector<std::string> lines;
    // Collects one body line over several wire lines, since a quoted-printable soft break splits a
    // line without ending it.
    std::string logical;
    std::size_t pos = 0;
    while (pos < wireBody.size()) {
        // Each wire line must end in CR LF. Without one, crlf + 2 would wrap around to 1 and the
        // loop would start over, so the caller checks the line ends first.
        const std::size_t crlf = wireBody.find("\r\n", pos);
        std::string line = wireBody.substr(pos, crlf - pos);
        pos = crlf + 2;
        // Dot-stuffing is the last step on the way out and so the first to undo: "..=E9" becomes
        // ".=E9" and then a dot and the byte E9.
        if (!line.empty() && line[0] == '.')
            line.erase(0, 1);
        if (!quotedPrintable) {
            lines.push_back(line);
            continue;
        }
        // A real equals sign is written "=3D", so a bare '=' at the end can only be a soft break.
        // This has to be looked at before decoding, which brings real ones back.
        const bool soft = !line.empty() && line.back() == '=';
        if (soft)
            line.pop_back();
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '=') {
                // Two hex digits become one byte: "=3D" gives 61, the equals sign. The loop's own
                // step together with i += 2 passes all three characters.
                logical += char(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                logical += line[i];
            }
        }
        // A hard break ends the body line. After a soft one the text collected so far stays and
        // the next wire line is added to it.
        if (!soft) {
            lines.push_back(logical);
            logical.clear();
        }
    }
    return lines;
}

// The first blank line ends the headers, and four bytes are skipped to pass its CR LF pairs. With
// an empty body the result is an empty string.
std::string bodyOf(const std::string& wire)
{
    return wire.substr(wire.find("\r\n\r\n") + 4);
}

// Finds a header by the line break in front of its name, so the same words inside a value do not
// match. The very first header has no such break and cannot be found this way. Of a folded header
// only the first line is returned; a missing one gives an empty string.
std::string headerOf(const std::string& wire, const std::string& name)
{
    const std::size_t start = wire.find("\r\n" + name + ": ");
    if (start == std::string::npos)
        return {};
    // The search starts two bytes on, behind the break that precedes the name, or it would find
    // that same break again.
    const std::size_t end = wire.find("\r\n", start + 2);
    // The 4 stands for the leading CR LF and the ": ". For "\r\nSubject: WIG20RT\r\n" the value
    // starts at 11 and the next break is at 18, which gives seven characters.
    return wire.substr(start + 4 + name.size(), end - start - 4 - name.size());
}

// A message that passes checkMessage() and needs no encoding: ASCII text, a short line, one
// recipient. A test can then put its result down to the field it changed.
MailMessage sampleMessage()
{
    MailMessage m;
    m.From.Address = "sender@example.org";
    m.Sender.Address = "sender@example.org";
    m.Recipients.push_back({"48600111222@sms.example.invalid"});
    m.Subject = "WIG20RT";
    m.SetBodyText("_2_345,67");
    return m;
}

} // namespace

class TestSmtpWire : public QObject {
    Q_OBJECT
private slots:
    void replyParser_data();
    void replyParser();
    void bodyLines_data();
    void bodyLines();
    void clearEmptiesEveryField();
    void wholeMessage();
    void bodyOnTheWire_data();
    void bodyOnTheWire();
    void breaksInsideABodyLineAreEncoded();
    void longLinesAreFoldedAndIntact_data();
    void longLinesAreFoldedAndIntact();
    void manyRecipientsFoldTheToHeader();
    void unsafeValuesAreRefused_data();
    void unsafeValuesAreRefused();
    void hostPort_data();
    void hostPort();
    void securityByPort();
    void bodyLinesHoldingBreaks_data();
    void bodyLinesHoldingBreaks();
    void capabilities_data();
    void capabilities();
    void base64_data();
    void base64();
};

// "consumed" counts the line ends too. An unfinished or faulty reply yields code 0, no lines and
// nothing consumed, so the caller keeps its bytes.
void TestSmtpWire::replyParser_data()
{
    QTest::addColumn<std::string>("bytes");
    QTest::addColumn<ParseStatus>("status");
    QTest::addColumn<std::string>("reason");
    QTest::addColumn<int>("code");
    QTest::addColumn<std::vector<std::string>>("lines");
    QTest::addColumn<int>("consumed");

    const std::vector<std::string> none;
    // The limit counts the code and separator but not the line end: four characters of "250 " and
    // the rest filled up to exactly MaxReplyLineLength.
    const std::string atLimit = "250 " + std::string(MaxReplyLineLength - 4, 'x');
    QTest::newRow("one line") << std::string("220 fake ESMTP\r\n") << ParseStatus::Complete << std::string() << 220
                              << std::vector<std::string>{"fake ESMTP"} << 16;
    QTest::newRow("LF only") << std::string("250 OK\n") << ParseStatus::Complete << std::string() << 250
                             << std::vector<std::string>{"OK"} << 7;
    // CR LF and bare LF are mixed within one reply. The three lines take 10, 15 and 14 bytes, 39
    // in all.
    QTest::newRow("multi-line") << std::string("250-fake\r\n250-AUTH LOGIN\n250 8BITMIME\r\n")
                                << ParseStatus::Complete << std::string() << 250
                                << std::vector<std::string>{"fake", "AUTH LOGIN", "8BITMIME"} << 39;
    // A code without separator or text is a complete reply with one empty line, not with none.
    QTest::newRow("bare code") << std::string("354\r\n") << ParseStatus::Complete << std::string() << 354
                               << std::vector<std::string>{""} << 5;
    // Parsing stops at the end of the first reply: 7 of 14 bytes are consumed and the 221 is left
    // for the next call.
    QTest::newRow("next reply left") << std::string("250 a\r\n221 b\r\n") << ParseStatus::Complete << std::string() << 250
                                     << std::vector<std::string>{"a"} << 7;
    // Both lines have the '-' that announces another one, so the reply is still open even though
    // the bytes end with a line break.
    QTest::newRow("continuation unfinished") << std::string("250-a\r\n250-b\r\n") << ParseStatus::NeedMore << std::string() << 0
                                             << none << 0;
    QTest::newRow("no line end yet") << std::string("250 OK") << ParseStatus::NeedMore << std::string() << 0 << none << 0;
    // The lines of one reply must repeat the same code; 250 followed by 251 is malformed.
    QTest::newRow("codes differ") << std::string("250-a\r\n251 b\r\n") << ParseStatus::Error << std::string(ReplyMalformed) << 0 << none << 0;
    QTest::newRow("not a code") << std::string("hello\r\n") << ParseStatus::Error << std::string(ReplyMalformed) << 0 << none << 0;
    QTest::newRow("bad separator") << std::string("250+OK\r\n") << ParseStatus::Error << std::string(ReplyMalformed) << 0 << none << 0;
    QTest::newRow("code 600") << std::string("600 x\r\n") << ParseStatus::Error << std::string(ReplyMalformed) << 0 << none << 0;
    // In the byte-by-byte pass this row also covers the limit plus a lone CR. That must still
    // count as unfinished, since the CR may belong to the line end and not to the line.
    QTest::newRow("max-line-length") << atLimit + "\r\n" << ParseStatus::Complete << std::string() << 250
                                     << std::vector<std::string>{std::string(MaxReplyLineLength - 4, 'x')}
                                     << int(MaxReplyLineLength + 2);
    QTest::newRow("line-too-long") << atLimit + "y\r\n" << ParseStatus::Error << std::string(ReplyLineTooLong) << 0 << none << 0;
    // The error does not wait for a line end. Otherwise a server that never sends one could make
    // the buffer grow without bound.
    QTest::newRow("line-too-long unfinished") << atLimit + "y" << ParseStatus::Error << std::string(ReplyLineTooLong) << 0 << none << 0;
    QTest::newRow("continuation too long") << "250-a\r\n" + atLimit + "y\r\n" << ParseStatus::Error << std::string(ReplyLineTooLong) << 0
                                           << none << 0;
    std::string huge;
    // Each round adds 1006 bytes, and the loop stops just above MaxReplyLength. The single lines
    // stay within the line limit, so the length of the whole reply is what fails.
    while (huge.size() <= MaxReplyLength)
        huge += "250-" + std::string(1000, 'x') + "\r\n";
    QTest::newRow("reply too long") << huge + "250 end\r\n" << ParseStatus::Error << std::string(ReplyTooLong) << 0 << none << 0;
}

void TestSmtpWire::replyParser()
{
    QFETCH(std::string, bytes);
    QFETCH(ParseStatus, status);
    QFETCH(std::string, reason);
    QFETCH(int, code);
    QFETCH(std::vector<std::string>, lines);
    QFETCH(int, consumed);

    // Whole, then growing one byte at a time as a socket may deliver it: the
    // first answer that is not "need more" must be the same.
    const ParseResult<SmtpReply> whole = parseReply(bytes);
    ParseResult<SmtpReply> split;
    // Each prefix is parsed from its beginning, because parseReply() is given all the bytes so far
    // and keeps nothing between calls.
    for (std::size_t n = 1; n <= bytes.size(); ++n) {
        split = parseReply(std::string_view(bytes).substr(0, n));
        if (split.status != ParseStatus::NeedMore)
            break;
    }
    for (const ParseResult<SmtpReply>& r : {whole, split}) {
        QCOMPARE(r.status, status);
        QCOMPARE(std::string(r.reason), reason);
        // The value is present only for a complete reply. In the other cases 0 and an empty list
        // stand in for it, as in the table.
        QCOMPARE(r.value ? r.value->code : 0, code);
        QCOMPARE(r.value ? r.value->lines : std::vector<std::string>{}, lines);
        QCOMPARE(int(r.consumed), consumed);
    }
}

// A break ends a line and does not separate two. Hence "a\r\n" is one line, "\n" is one empty
// line, and the empty text has none.
void TestSmtpWire::bodyLines_data()
{
    QTest::addColumn<std::string>("text");
    QTest::addColumn<std::vector<std::string>>("lines");
    using V = std::vector<std::string>;
    QTest::newRow("empty") << std::string() << V{};
    QTest::newRow("one line") << std::string("_2_345,67") << V{"_2_345,67"};
    QTest::newRow("CR LF") << std::string("a\r\nb") << V{"a", "b"};
    QTest::newRow("lone CR") << std::string("a\rb") << V{"a", "b"};
    QTest::newRow("lone LF") << std::string("a\nb") << V{"a", "b"};
    QTest::newRow("final break adds nothing") << std::string("a\r\n") << V{"a"};
    QTest::newRow("only a break") << std::string("\n") << V{""};
    // CR and LF form one break only in that order. Here LF ends "a", CR ends an empty line, and
    // "b" follows.
    QTest::newRow("LF CR is two breaks") << std::string("a\n\rb") << V{"a", "", "b"};
    // The first CR stands alone and the second joins the LF, which leaves one empty line between
    // "a" and "b".
    QTest::newRow("CR CR LF is two breaks") << std::string("a\r\r\nb") << V{"a", "", "b"};
    QTest::newRow("blank lines kept") << std::string("a\n\n\nb\n") << V{"a", "", "", "b"};
    // The explicit length is needed; built from the bare literal, the string would end at the NUL
    // and hold just "a".
    QTest::newRow("NUL kept") << std::string("a\0b", 3) << V{std::string("a\0b", 3)};
}

void TestSmtpWire::bodyLines()
{
    QFETCH(std::string, text);
    QFETCH(std::vector<std::string>, lines);
    MailMessage m;
    // Filled beforehand to show that SetBodyText() replaces the body and does not add to it, also
    // when the new text is empty.
    m.Body = {"old line"};
    m.SetBodyText(text);
    QCOMPARE(m.Body, lines);
}

void TestSmtpWire::clearEmptiesEveryField()
{
    MailMessage m = sampleMessage();
    // With two entries the test would notice a Clear() that removes just one of them.
    m.Recipients.push_back({"second@example.org"});
    m.Clear();
    QVERIFY(m.From.Address.empty());
    QVERIFY(m.Sender.Address.empty());
    QVERIFY(m.Recipients.empty());
    QVERIFY(m.Subject.empty());
    QVERIFY(m.Body.empty());
}

void TestSmtpWire::wholeMessage()
{
    const FormattedMessage f = formatMessage(sampleMessage(),
                                             {"Wed, 16 Dec 2026 10:05:07 +0100", "<1.2@example.org>", false});
    // Compares the whole text, so the order of the headers is fixed as well. The data ends with
    // the body's last CR LF: the dot line that closes DATA is not part of it.
    QCOMPARE(f.data,
             std::string("Date: Wed, 16 Dec 2026 10:05:07 +0100\r\n"
                         "From: sender@example.org\r\n"
                         "Sender: sender@example.org\r\n"
                         "To: 48600111222@sms.example.invalid\r\n"
                         "Subject: WIG20RT\r\n"
                         "Message-ID: <1.2@example.org>\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: text/plain\r\n"
                         "Content-Transfer-Encoding: 7bit\r\n"
                         "\r\n"
                         "_2_345,67\r\n"));
    QVERIFY(!f.eightBit);
}

// The body's encoding follows from its content and the server: 7bit for short ASCII lines, 8bit
// for high bytes if 8BITMIME is offered, quoted-printable otherwise. eightBit is true just for the
// second.
void TestSmtpWire::bodyOnTheWire_data()
{
    QTest::addColumn<std::string>("text");
    QTest::addColumn<bool>("eightBitMime");
    QTest::addColumn<std::string>("wireBody");
    QTest::addColumn<std::string>("encoding");
    QTest::addColumn<bool>("eightBit");

    QTest::newRow("line of one dot") << std::string("a\r\n.\r\nb") << false << std::string("a\r\n..\r\nb\r\n")
                                     << std::string("7bit") << false;
    // The text is an empty line and a line of one dot. Undoubled, that dot would end DATA and the
    // rest would be read as commands.
    QTest::newRow("CRLF dot CRLF") << std::string("\r\n.\r\n") << false << std::string("\r\n..\r\n")
                                   << std::string("7bit") << false;
    // One dot is added to a line that starts with one, however many follow: two become three.
    QTest::newRow("leading dots doubled once") << std::string("..x\n.QUIT") << false
                                               << std::string("...x\r\n..QUIT\r\n") << std::string("7bit") << false;
    QTest::newRow("inner dot kept") << std::string("1.5") << false << std::string("1.5\r\n") << std::string("7bit")
                                    << false;
    QTest::newRow("lone CR") << std::string("a\rb") << false << std::string("a\r\nb\r\n") << std::string("7bit")
                             << false;
    QTest::newRow("lone LF") << std::string("a\nb") << false << std::string("a\r\nb\r\n") << std::string("7bit")
                             << false;
    // No lines means no bytes at all, not even a CR LF.
    QTest::newRow("empty body") << std::string() << false << std::string() << std::string("7bit") << false;
    // Blanks at the end of a line may get lost in transport, so the final tab is written "=09".
    // The space before it is then no longer last and stays as it is.
    QTest::newRow("8-bit, no 8BITMIME") << std::string("z\xB3oty = 5 \t") << false
                                        << std::string("z=B3oty =3D 5 =09\r\n") << std::string("quoted-printable")
                                        << false;
    // Encoding comes first, then stuffing: a dot and E9 become ".=E9" and then "..=E9".
    QTest::newRow("8-bit, dot first, QP") << std::string(".\xE9") << false << std::string("..=E9\r\n")
                                          << std::string("quoted-printable") << false;
    QTest::newRow("8-bit with 8BITMIME") << std::string("z\xB3oty\n.") << true << std::string("z\xB3oty\r\n..\r\n")
                                         << std::string("8bit") << true;
    // A NUL is not allowed in 8bit text either, so the 8BITMIME offer does not help and the body
    // is encoded.
    QTest::newRow("NUL goes as QP") << std::string("a\0b", 3) << true << std::string("a=00b\r\n")
                                    << std::string("quoted-printable") << false;
    // 998 characters without the CR LF are the most an SMTP text line may have. The 999 letters in
    // a later table are folded.
    QTest::newRow("998 bytes stay") << std::string(998, 'a') << false << std::string(998, 'a') + "\r\n"
                                    << std::string("7bit") << false;
}

void TestSmtpWire::bodyOnTheWire()
{
    QFETCH(std::string, text);
    QFETCH(bool, eightBitMime);
    QFETCH(std::string, wireBody);
    QFETCH(std::string, encoding);
    QFETCH(bool, eightBit);
    MailMessage m = sampleMessage();
    m.SetBodyText(text);
    // Date and id are mere fillers here; body and encoding header are what is compared.
    const FormattedMessage f = formatMessage(m, {"d", "<i@d>", eightBitMime});
    QCOMPARE(bodyOf(f.data), wireBody);
    QCOMPARE(headerOf(f.data, "Content-Transfer-Encoding"), encoding);
    QCOMPARE(f.eightBit, eightBit);
}

void TestSmtpWire::breaksInsideABodyLineAreEncoded()
{
    // Body filled directly, not through SetBodyText: a bare break must not reach DATA.
    MailMessage m = sampleMessage();
    m.Body = {"a\r\n.\r\nQUIT", "b\rc\nd"};
    const FormattedMessage f = formatMessage(m, {"d", "<i@d>", true});
    QCOMPARE(headerOf(f.data, "Content-Transfer-Encoding"), std::string("quoted-printable"));
    // Each element of Body stays one line after decoding. The dot in the middle is not doubled,
    // because on the wire it no longer starts a line.
    QCOMPARE(bodyOf(f.data), std::string("a=0D=0A.=0D=0AQUIT\r\nb=0Dc=0Ad\r\n"));
}

// One line per row that needs folding. The rows aim at what a fold can damage: a dot, a blank or
// an escape next to it.
void TestSmtpWire::longLinesAreFoldedAndIntact_data()
{
    QTest::addColumn<std::string>("line");
    QTest::newRow("999 letters") << std::string(999, 'a');
    // Wherever the line is folded, the next wire line starts with a dot and has to be stuffed,
    // which uses the one extra character the length check allows.
    QTest::newRow("999 dots") << std::string(999, '.');
    // 2500 pairs of letter and blank, so a blank is never more than one character away from a fold
    // and the last character is one too.
    QTest::newRow("blanks at every fold") << [] {
        std::string s;
        while (s.size() < 5000)
            s += "x ";
        return s;
    }();
    // Two of every three characters turn into three-character escapes, so a fold that counts
    // wrongly would cut one in half.
    QTest::newRow("8-bit and = mixed") << [] {
        std::string s;
        for (int i = 0; i < 3000; ++i)
            s += char(i % 3 == 0 ? '=' : i % 3 == 1 ? '\xF3' : 'b');
        return s;
    }();
}

void TestSmtpWire::longLinesAreFoldedAndIntact()
{
    QFETCH(std::string, line);
    MailMessage m = sampleMessage();
    // The neighbours show that folding one line does not run into the next, and that a line of one
    // dot is still stuffed when the body is encoded.
    m.Body = {"short", line, "."};
    const FormattedMessage f = formatMessage(m, {"d", "<i@d>", true});
    QCOMPARE(headerOf(f.data, "Content-Transfer-Encoding"), std::string("quoted-printable"));
    const std::string body = bodyOf(f.data);
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t crlf = body.find("\r\n", pos);
        QVERIFY(crlf != std::string::npos);
        // 76 plus a stuffed dot
        QVERIFY2(crlf - pos <= MaxQuotedPrintableLine + 1, std::to_string(crlf - pos).c_str());
        pos = crlf + 2;
    }
    // With the layout checked above, decoding must give back exactly the lines that went in, the
    // number of them included.
    QCOMPARE(decodeBody(body, true), m.Body);
}

void TestSmtpWire::manyRecipientsFoldTheToHeader()
{
    MailMessage m = sampleMessage();
    m.Recipients.clear();
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        // Forty addresses of 31 or 32 characters, far more than one header line can hold.
        m.Recipients.push_back({"4860011122" + std::to_string(i) + "@sms.example.invalid"});
        expected += (i ? ", " : "") + m.Recipients.back().Address;
    }
    const std::string wire = formatMessage(m, {"d", "<i@d>", false}).data;
    // The headers including the CR LF of the last one, so that each line the loop below looks for
    // has an end.
    const std::string head = wire.substr(0, wire.find("\r\n\r\n") + 2);
    for (std::size_t pos = 0; pos < head.size();) {
        const std::size_t crlf = head.find("\r\n", pos);
        // 78 characters without the CR LF is the line length the mail format recommends for
        // headers.
        QVERIFY(crlf - pos <= 78);
        pos = crlf + 2;
    }
    std::string to = head.substr(head.find("\r\nTo: ") + 6);
    // The field may run over several lines, so it is cut at the next header's name and not at the
    // first break.
    to = to.substr(0, to.find("\r\nSubject:"));
    // Only the breaks are removed. The space that starts a continuation line must be the one that
    // belongs after the comma; a fold that added another would show in the comparison.
    for (std::size_t p; (p = to.find("\r\n")) != std::string::npos;)
        to.erase(p, 2); // unfolding
    QCOMPARE(to, expected);
}

// The values with breaks or angle brackets would alter the dialogue or the headers if they were
// written out as they are.
void TestSmtpWire::unsafeValuesAreRefused_data()
{
    QTest::addColumn<std::string>("field");
    QTest::addColumn<std::string>("value");
    QTest::addColumn<bool>("refused");
    QTest::newRow("plain") << std::string("from") << std::string("a@example.org") << false;
    // A sender may be empty, as in "MAIL FROM:<>", which bounces use. It is the one empty value
    // here that is accepted.
    QTest::newRow("empty sender is the null path") << std::string("from") << std::string() << false;
    QTest::newRow("from CR LF") << std::string("from") << std::string("a@b\r\nRCPT TO:<evil@x>") << true;
    QTest::newRow("from lone LF") << std::string("from") << std::string("a@b\nDATA") << true;
    // The '>' would close the address early, and the rest would reach the server as a parameter of
    // MAIL.
    QTest::newRow("from >") << std::string("from") << std::string("a@b> SIZE=1") << true;
    QTest::newRow("sender NUL") << std::string("sender") << std::string("a@b\0x", 5) << true;
    QTest::newRow("recipient <") << std::string("rcpt") << std::string("<evil@x") << true;
    QTest::newRow("recipient CR") << std::string("rcpt") << std::string("a@b\rx") << true;
    // Written into the headers, this subject would end its line and add a Bcc header.
    QTest::newRow("subject CR LF") << std::string("subject") << std::string("WIG20RT\r\nBcc: x@y") << true;
    QTest::newRow("no recipient") << std::string("none") << std::string() << true;
}

void TestSmtpWire::unsafeValuesAreRefused()
{
    QFETCH(std::string, field);
    QFETCH(std::string, value);
    QFETCH(bool, refused);
    MailMessage m = sampleMessage();
    if (field == "from")
        m.From.Address = value;
    else if (field == "sender")
        m.Sender.Address = value;
    else if (field == "rcpt")
        m.Recipients.push_back({value});
    else if (field == "subject")
        m.Subject = value;
    else
        m.Recipients.clear();
    // checkMessage() returns a value when it refuses and nothing when the message may be sent,
    // hence the direct comparison.
    QCOMPARE(checkMessage(m).has_value(), refused);
}

// Ports from 1 to 65535 are valid. An address without a port is valid as well, and the table
// writes that as 0.
void TestSmtpWire::hostPort_data()
{
    QTest::addColumn<std::string>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<std::string>("host");
    QTest::addColumn<int>("port"); // 0: none given

    QTest::newRow("bare name") << std::string("smtp.example.org") << true << std::string("smtp.example.org") << 0;
    QTest::newRow("name:port") << std::string("smtp.example.org:587") << true << std::string("smtp.example.org")
                               << 587;
    QTest::newRow("IPv4:port") << std::string("127.0.0.1:2525") << true << std::string("127.0.0.1") << 2525;
    QTest::newRow("[v6]:port") << std::string("[::1]:465") << true << std::string("::1") << 465;
    QTest::newRow("[v6]") << std::string("[2001:db8::1]") << true << std::string("2001:db8::1") << 0;
    // Without brackets, several colons mean an IPv6 address and the final "25" is part of it. A
    // port needs the bracketed form.
    QTest::newRow("bare v6 is a host") << std::string("2001:db8::25") << true << std::string("2001:db8::25") << 0;
    QTest::newRow("port 65535") << std::string("h:65535") << true << std::string("h") << 65535;
    // An empty text is valid and gives an empty host, whereas ":25", a port without a host, is
    // refused.
    QTest::newRow("empty") << std::string() << true << std::string() << 0;
    QTest::newRow("port 65536") << std::string("h:65536") << false << std::string() << 0;
    QTest::newRow("port 0") << std::string("h:0") << false << std::string() << 0;
    QTest::newRow("port empty") << std::string("h:") << false << std::string() << 0;
    QTest::newRow("port not a number") << std::string("h:25a") << false << std::string() << 0;
    QTest::newRow("no host") << std::string(":25") << false << std::string() << 0;
    QTest::newRow("bracket unclosed") << std::string("[::1:25") << false << std::string() << 0;
    // After the closing bracket only a colon with a port or the end may follow.
    QTest::newRow("junk after bracket") << std::string("[::1]25") << false << std::string() << 0;
}

void TestSmtpWire::hostPort()
{
    QFETCH(std::string, value);
    QFETCH(bool, valid);
    QFETCH(std::string, host);
    QFETCH(int, port);
    const auto hp = splitHostPort(value);
    QCOMPARE(hp.has_value(), valid);
    // The refused rows end here, since there is no host or port to read.
    if (!hp)
        return;
    QCOMPARE(hp->host, host);
    QCOMPARE(int(hp->port.value_or(0)), port);
}

void TestSmtpWire::securityByPort()
{
    QCOMPARE(securityForPort(25), SmtpSecurity::StartTlsIfOffered);
    // 2525 has no rule of its own and is treated like 25: encrypted if the server offers it. 465
    // and 587 are the two that insist on TLS.
    QCOMPARE(securityForPort(2525), SmtpSecurity::StartTlsIfOffered);
    QCOMPARE(securityForPort(465), SmtpSecurity::ImplicitTls);
    QCOMPARE(securityForPort(587), SmtpSecurity::StartTlsRequired);
}

// Body filled line by line, not through SetBodyText: a break inside a line
// must not reach the wire bare, or "\r\n.\r\n" would end DATA early.
void TestSmtpWire::bodyLinesHoldingBreaks_data()
{
    QTest::addColumn<std::vector<std::string>>("lines");
    QTest::addColumn<std::string>("wireBody");
    QTest::newRow("CR LF dot CR LF in a line")
        << std::vector<std::string>{"a\r\n.\r\nRSET", "b"} << std::string("a=0D=0A.=0D=0ARSET\r\nb\r\n");
    QTest::newRow("bare LF dot bare LF") << std::vector<std::string>{"x\n.\n"} << std::string("x=0A.=0A\r\n");
    // The CR becomes "=0D", and the dot in front of it still starts the wire line, so it is
    // doubled.
    QTest::newRow("lone CR at the end") << std::vector<std::string>{".\r"} << std::string("..=0D\r\n");
}

void TestSmtpWire::bodyLinesHoldingBreaks()
{
    QFETCH(std::vector<std::string>, lines);
    QFETCH(std::string, wireBody);
    MailMessage m = sampleMessage();
    m.Body = lines;
    const FormattedMessage f = formatMessage(m, {"d", "<i@d>", true});
    QCOMPARE(bodyOf(f.data), wireBody);
    QCOMPARE(headerOf(f.data, "Content-Transfer-Encoding"), std::string("quoted-printable"));
}

void TestSmtpWire::capabilities_data()
{
    QTest::addColumn<std::vector<std::string>>("lines");
    QTest::addColumn<QString>("offered"); // L login, T STARTTLS, 8 8BITMIME, S SIZE
    using V = std::vector<std::string>;
    QTest::newRow("usual") << V{"PIPELINING", "SIZE 10240000", "STARTTLS", "AUTH PLAIN LOGIN", "8BITMIME"}
                           << QString("LT8S");
    // Some servers write the keyword with an equals sign in place of the blank. LOGIN is found
    // there too.
    QTest::newRow("old AUTH=LOGIN") << V{"AUTH=LOGIN PLAIN"} << QString("L");
    // Folded by hand: under tr_TR the C library does not fold 'I' to 'i'.
    QTest::newRow("lower case") << V{"auth login", "starttls", "8bitmime", "size"} << QString("LT8S");
    // LOGIN must be a whole word behind AUTH. Part of a longer word, or a keyword of its own, does
    // not count.
    QTest::newRow("LOGIN not a mechanism") << V{"X-LOGIN", "AUTH LOGINX", "LOGIN"} << QString();
    QTest::newRow("tabs and blank lines") << V{"", "AUTH\tLOGIN"} << QString("L");
    QTest::newRow("nothing") << V{} << QString();
}

void TestSmtpWire::capabilities()
{
    QFETCH(std::vector<std::string>, lines);
    QFETCH(QString, offered);
    const SmtpCapabilities caps = parseCapabilities(lines);
    // A letter missing from the row demands false, so each row checks all four flags and not just
    // those it names.
    QCOMPARE(caps.authLogin, offered.contains('L'));
    QCOMPARE(caps.startTls, offered.contains('T'));
    QCOMPARE(caps.eightBitMime, offered.contains('8'));
    QCOMPARE(caps.size, offered.contains('S'));
}

// RFC 4648 section 10, and bytes above 127 (a password is any bytes).
void TestSmtpWire::base64_data()
{
    QTest::addColumn<std::string>("bytes");
    QTest::addColumn<std::string>("encoded");
    QTest::newRow("empty") << std::string() << std::string();
    // One byte gives two characters and "==", the next row's two bytes give three and "=", and
    // three bytes need no padding.
    QTest::newRow("f") << std::string("f") << std::string("Zg==");
    QTest::newRow("fo") << std::string("fo") << std::string("Zm8=");
    QTest::newRow("foo") << std::string("foo") << std::string("Zm9v");
    QTest::newRow("foob") << std::string("foob") << std::string("Zm9vYg==");
    QTest::newRow("fooba") << std::string("fooba") << std::string("Zm9vYmE=");
    QTest::newRow("foobar") << std::string("foobar") << std::string("Zm9vYmFy");
    // Bytes above 127 are negative where char is signed and would spoil the bit shifts if they
    // were not made unsigned first. The length of 4 keeps the NUL from ending the string.
    QTest::newRow("high bytes and NUL") << std::string("\xff\xfe\0\xb3", 4) << std::string("//4Asw==");
}

void TestSmtpWire::base64()
{
    QFETCH(std::string, bytes);
    QFETCH(std::string, encoded);
    QCOMPARE(toBase64(bytes), encoded);
}

// Runs the tests without an application object or event loop; the functions under test take values
// and return values.
QTEST_APPLESS_MAIN(TestSmtpWire)
#include "tst_smtp_wire.moc"
