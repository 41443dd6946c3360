// The SMTP dialogue on its own (SmtpSession, no socket, no Qt), fed the
// fuzzer's bytes as the server's.
//
// The first byte picks the setting: bit 0 a loopback peer, bits 1-2 the port
// (25, 587, 465, 2525). The rest is cut into pieces at control bytes:
//   0x00  feed the piece
//   0x01  feed the piece, then begin the next operation
// Operations run in this order, each once its predecessor ended: connect,
// send, send, login, quit, connect, send, quit, connect, send.
//
// Every input is played twice, its pieces fed whole and byte by byte (each
// byte told that the rest of its piece already waits), and both must give the
// same actions. Beside that, what must hold whatever the server sends:
//   - each write follows exactly one whole reply to each command of the one
//     before it; several commands go in one write only to a server whose
//     EHLO offered PIPELINING;
//   - the password goes out only as the answer to a 334 for the user name,
//     and only inside TLS or to a loopback peer;
//   - the message only after a 354 to DATA with every step before it in its
//     write accepted, ending in the only "\r\n.\r\n";
//   - a send begins with RSET;
//   - a closing action leaves no connection behind.
// A breach aborts with a line saying which.
#include "net/smtp/smtp_session.h"

#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace brevano::net;

namespace {

[[noreturn]] void breach(const std::string& what)
{
    std::fprintf(stderr, "fuzz_smtp_session: %s\n", what.c_str());
    std::abort();
}

const SmtpCredentials Credentials{"user", "secret"};
const std::string User64 = toBase64("user") + "\r\n";
const std::string Pass64 = toBase64("secret") + "\r\n";
const char* const Ops[] = {"connect", "send", "send", "login", "quit", "connect", "send", "quit", "connect", "send"};
constexpr std::uint16_t Ports[] = {25, 587, 465, 2525};

MailMessage message()
{
    MailMessage m;
    m.From.Address = m.Sender.Address = "me@example.org";
    m.Recipients = {{"600123456789@sms.test"}};
    m.Subject = "WIG20RT";
    m.Body = {"_1_234,56", ".end of quote", "."};
    return m;
}

struct Play {
    bool byteByByte = false;
    bool loopback = false;
    std::uint16_t port = 25;
    SmtpSession session;
    std::string transcript; // every action, for comparing the two plays
    std::string sinceWrite; // server bytes since the last command
    std::string lastWrite;
    std::size_t lastCommands = 0; // in lastWrite, each owed a reply
    bool tls = false;
    bool opRunning = false;
    std::size_t op = 0;

    static bool isMessage(const std::string& bytes) { return bytes.size() > 100; }

    static std::size_t commandsIn(const std::string& bytes)
    {
        if (isMessage(bytes))
            return 1;
        std::size_t n = 0;
        for (std::size_t at = 0; (at = bytes.find("\r\n", at)) != std::string::npos; at += 2)
            ++n;
        return n;
    }

    // The codes of the replies since the last write, one to each of its commands.
    std::vector<int> replies(std::size_t count, const char* after)
    {
        std::vector<int> codes;
        std::string_view rest = sinceWrite;
        while (codes.size() < count) {
            const auto parsed = parseReply(rest);
            if (parsed.status != ParseStatus::Complete)
                break;
            codes.push_back(parsed.value->code);
            rest.remove_prefix(parsed.consumed);
        }
        if (codes.size() != count || !rest.empty())
            breach(std::string("a step after ") + after + " without exactly one whole reply to each command before it");
        return codes;
    }

    // Every step of the write before the message accepted, DATA with 354.
    bool groupAccepted(const std::vector<int>& codes) const
    {
        std::size_t at = 0;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            const std::size_t end = lastWrite.find("\r\n", at);
            const std::string_view line = std::string_view(lastWrite).substr(at, end - at);
            at = end + 2;
            const int code = codes[i];
            if ((line.starts_with("MAIL") && code != 250)
                || (line.starts_with("RCPT") && code != 250 && code != 251)
                || (line == "DATA" && code != 354))
                return false;
        }
        return lastWrite.ends_with("DATA\r\n");
    }

    // As the session reads its EHLO lines; what is checked is that it uses
    // what the last EHLO offered, and nothing older.
    bool offersPipelining() const { return parseCapabilities(session.extensions()).pipelining; }

    void onWrite(const std::string& bytes, bool first)
    {
        const std::size_t commands = commandsIn(bytes);
        if (commands > 1 && !offersPipelining())
            breach("commands written together to a server that did not offer PIPELINING");
        if (first) {
            if (!sinceWrite.empty())
                breach("an operation began behind bytes no command asked for");
            if (Ops[op - 1] == std::string_view("send") && !bytes.starts_with("RSET\r\n"))
                breach("a send that does not begin with RSET");
        } else {
            const std::vector<int> codes = replies(lastCommands, lastWrite.substr(0, 12).c_str());
            const int code = codes.back();
            if (bytes == Pass64 && (lastWrite != User64 || code != 334))
                breach("the password without a 334 to the user name");
            if (bytes == Pass64 && !tls && !loopback)
                breach("the password over a plain connection to a remote peer");
            if (isMessage(bytes) && !groupAccepted(codes))
                breach("the message without a 354 to DATA and every step before it accepted");
        }
        lastCommands = commands;
        if (bytes.size() > 100 && bytes.find("\r\n.\r\n") != bytes.size() - 5)
            breach("the message holds its end before its end");
        lastWrite = bytes;
        sinceWrite.clear();
        transcript += "W:" + bytes;
    }

    void onEnd(const SmtpAction& a)
    {
        const auto* failure = std::get_if<SmtpFail>(&a);
        const bool close = closesConnection(a);
        transcript += (failure ? "F:" + failure->text : std::string("D")) + (close ? "+close\n" : "\n");
        if (close) {
            if (session.established())
                breach("a closing action left the connection established");
            tls = false;
        }
        opRunning = false;
    }

    // Carries out actions until the session wants bytes or the operation ends.
    void carry(SmtpAction a, bool first)
    {
        for (int steps = 0; steps < 64; ++steps) {
            if (const auto* w = std::get_if<SmtpWrite>(&a)) {
                onWrite(w->bytes, first);
                return;
            }
            if (std::holds_alternative<SmtpStartTls>(a)) {
                if (replies(1, "STARTTLS").back() != 220)
                    breach("TLS begun without a 220 to STARTTLS");
                sinceWrite.clear();
                transcript += "T\n";
                tls = true;
                a = session.tlsUp();
                first = true; // the handshake stands where a reply would
                continue;
            }
            if (std::holds_alternative<SmtpRead>(a))
                return;
            if (std::holds_alternative<SmtpOpen>(a))
                breach("Open in the middle of an operation");
            onEnd(a);
            return;
        }
        breach("an operation that never asks for bytes nor ends");
    }

    void begin()
    {
        if (op >= std::size(Ops))
            return;
        const std::string_view name = Ops[op++];
        opRunning = true;
        sinceWrite.clear();
        lastCommands = 0;
        if (name == "connect") {
            lastCommands = 1; // the greeting stands where a reply would
            tls = false;
            const SmtpAction action = session.connect("mail.test:" + std::to_string(port), 25, SmtpSecurity::ByPort,
                                                      "fuzz.test");
            const auto* open = std::get_if<SmtpOpen>(&action);
            if (!open)
                breach("a good setting refused");
            tls = open->tls;
            carry(session.opened(loopback), true);
        } else if (name == "send") {
            carry(session.send(message(), {"Tue, 15 Dec 2026 09:05:07 +0100", "<1@example.org>"}, Credentials), true);
        } else if (name == "login") {
            carry(session.login(Credentials), true);
        } else {
            transcript += "Q\n";
            session.quit();
            tls = false;
            opRunning = false;
        }
    }

    void feed(std::string_view piece)
    {
        if (piece.empty())
            return;
        if (!byteByByte) {
            sinceWrite.append(piece);
            carry(session.received(piece), false);
            return;
        }
        for (std::size_t i = 0; i < piece.size(); ++i) {
            sinceWrite += piece[i];
            const SmtpAction a = session.received(piece.substr(i, 1), i + 1 < piece.size());
            carry(a, false);
            if (!std::holds_alternative<SmtpRead>(a))
                return; // the rest of the piece came behind a whole reply: judged already
        }
    }

    void run(std::string_view input)
    {
        begin();
        std::size_t start = 0;
        for (std::size_t i = 0; i <= input.size(); ++i) {
            const bool end = i == input.size();
            const unsigned char control = end ? 0 : static_cast<unsigned char>(input[i]);
            if (!end && control > 1)
                continue;
            if (opRunning || session.idle())
                feed(input.substr(start, i - start));
            start = i + 1;
            if (control == 1 && !opRunning)
                begin();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string transcripts[2];
    for (int pass = 0; pass < 2; ++pass) {
        Play play;
        play.byteByByte = pass == 1;
        play.loopback = data[0] & 1;
        play.port = Ports[(data[0] >> 1) & 3];
        play.run(input);
        transcripts[pass] = std::move(play.transcript);
    }
    if (transcripts[0] != transcripts[1])
        breach("fed whole and byte by byte, the same bytes gave different actions:\n" + transcripts[0] + "\n---\n"
               + transcripts[1]);
    return 0;
}
