// Whole SMTP sessions of the real client (connect, send, and a further run over
// a kept connection) against a loopback server that plays the fuzzer's bytes.
//
// The input is cut into chunks at control bytes:
//   0x00  send the chunk
//   0x01  send the chunk over and over, FloodBytes in all, as fast as it is taken
//   0x02  send the chunk, then begin the next run (the server closes first when
//         a run is still waiting); three runs at most
// The end of the input sends the last chunk and closes. After every chunk the
// event loop is run until nothing moves, so a command line that reaches the
// server was written after the client had read every byte sent before it.
//
// The server checks what a correct client can do with those bytes:
//   - every command follows a complete reply to the one before it, sent after
//     that one arrived, with no byte left over (bytes that answer no command
//     end the connection);
//   - each command is one the previous reply allows (RCPT only after MAIL was
//     accepted, DATA only after a recipient was, the message only after 354,
//     MAIL only after RSET or a finished login, ...);
//   - the line "." comes only at the end of the whole message;
//   - no login on a connection without STARTTLS once an earlier connection of
//     the same session offered it;
//   - the heap never grows by more than HeapBound, whatever the flood.
// Once a server's EHLO offers PIPELINING the order is no longer checked here
// (fuzz_smtp_session holds a pipelined dialogue to its rules); the heap still is.
// A breach aborts with a line saying which.
#include "net/smtp/smtp_client.h"
#include "net/smtp/smtp_reply.h"
#include "net/smtp/smtp_wire.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace brevano::net;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t FloodBytes = 6u << 20;
constexpr std::size_t HeapBound = 3u << 20;
constexpr int MaxRuns = 3;
const std::string LastBodyLine = "..end of quote"; // ".end of quote", dot-stuffed

[[noreturn]] void breach(const std::string& what)
{
    std::fprintf(stderr, "fuzz_smtp_client: %s\n", what.c_str());
    std::abort();
}

std::size_t heapNow() { return __sanitizer_get_current_allocated_bytes(); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool equalsAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

// The first word of an EHLO reply line, cut at a blank, a tab or "=".
std::string_view firstWord(std::string_view line)
{
    const std::size_t start = line.find_first_not_of(" \t=");
    if (start == std::string_view::npos)
        return {};
    line.remove_prefix(start);
    return line.substr(0, line.find_first_of(" \t="));
}

enum class Step { Greeting, Ehlo, Helo, StartTls, Rset, Auth, AuthUser, AuthPass, Mail, Rcpt, Data, Dot, Quit };
const char* const StepNames[] = {"the greeting", "EHLO", "HELO", "STARTTLS", "RSET", "AUTH LOGIN", "the user name",
                                 "the password", "MAIL", "RCPT", "DATA", "\".\"", "QUIT"};

struct Session; // what all connections of one input share

// One connection as the server sees it, and the rules it holds the client to.
struct Connection {
    Session* session = nullptr;
    QPointer<QTcpSocket> socket;
    std::string pending;   // bytes sent since the last line of the client arrived
    bool overflow = false; // more sent since then than any reply can hold
    std::string partial;   // the client's bytes not yet a whole line
    Step last = Step::Greeting;
    bool inData = false;
    std::vector<std::string> data;
    bool offersStartTls = false;
    bool done = false; // TLS began, or a rule was found broken: no more checks

    void sent(std::string_view bytes)
    {
        if (overflow)
            return;
        if (pending.size() + bytes.size() > MaxReplyLength + 16) {
            overflow = true;
            pending.clear();
            return;
        }
        pending.append(bytes);
    }
    void received(const QByteArray& bytes);
    void line(const std::string& text);
    SmtpReply lastReply();
};

struct Session {
    std::vector<std::unique_ptr<Connection>> connections;
    bool startTlsSeen = false; // some connection offered it
    Connection* current() { return connections.empty() ? nullptr : connections.back().get(); }
};

// The reply to the last step: all bytes sent since it arrived, exactly one reply.
SmtpReply Connection::lastReply()
{
    if (overflow)
        breach("a command followed more bytes than any reply may hold");
    const auto parsed = parseReply(pending);
    if (parsed.status != ParseStatus::Complete)
        breach("a command was sent before the reply to the one before it was complete: \"" + pending.substr(0, 80) + "\"");
    if (parsed.consumed != pending.size())
        breach("a command was sent although bytes that answer nothing had arrived: \""
               + pending.substr(parsed.consumed, 80) + "\"");
    return *parsed.value;
}

void Connection::received(const QByteArray& bytes)
{
    if (last == Step::StartTls && lastReply().code == 220) {
        done = true; // what follows is the TLS handshake
        return;
    }
    partial.append(bytes.constData(), std::size_t(bytes.size()));
    std::size_t lf;
    while (!done && (lf = partial.find('\n')) != std::string::npos) {
        std::string text = partial.substr(0, lf);
        partial.erase(0, lf + 1);
        if (text.empty() || text.back() != '\r')
            breach("a line without CR LF: \"" + text.substr(0, 80) + "\"");
        text.pop_back();
        line(text);
    }
    if (partial.size() > 4096)
        breach("a line of more than 4096 bytes");
}

void Connection::line(const std::string& text)
{
    if (inData) {
        if (text != ".") {
            data.push_back(text);
            return;
        }
        if (data.empty() || data.back() != LastBodyLine)
            breach("the line \".\" came before the end of the message");
        inData = false;
        last = Step::Dot;
        pending.clear();
        overflow = false;
        return;
    }

    const SmtpReply reply = lastReply();
    const int code = reply.code;
    pending.clear();
    if (last == Step::Ehlo && code == 250) {
        offersStartTls = false;
        for (std::size_t i = 1; i < reply.lines.size(); ++i)
            offersStartTls = offersStartTls || equalsAscii(firstWord(reply.lines[i]), "STARTTLS");
        session->startTlsSeen = session->startTlsSeen || offersStartTls;
        // A pipelining client sends RSET to DATA before any of their replies,
        // which this one-reply-a-command model cannot follow; the order of a
        // pipelined dialogue is fuzz_smtp_session's to check.
        if (parseCapabilities({reply.lines.begin() + 1, reply.lines.end()}).pipelining)
            done = true;
    }
    if (last == Step::Data && code == 354) {
        inData = true;
        data = {text};
        return;
    }

    const bool sendFailed = (last == Step::Auth && code != 334) || (last == Step::AuthUser && code != 334)
                            || (last == Step::AuthPass && code != 235) || (last == Step::Mail && code != 250)
                            || (last == Step::Rcpt && code != 250 && code != 251) || last == Step::Data
                            || (last == Step::Dot && code != 250);
    bool allowed = false;
    Step next = Step::Greeting;
    if (last == Step::Auth && code == 334) {
        next = Step::AuthUser;
        allowed = true;
    } else if (last == Step::AuthUser && code == 334) {
        next = Step::AuthPass;
        allowed = true;
    } else if (startsWith(text, "EHLO ")) {
        next = Step::Ehlo;
        allowed = last == Step::Greeting && code == 220;
    } else if (startsWith(text, "HELO ")) {
        next = Step::Helo;
        allowed = last == Step::Ehlo && code != 250;
    } else if (text == "STARTTLS") {
        next = Step::StartTls;
        allowed = last == Step::Ehlo && code == 250 && offersStartTls;
    } else if (text == "RSET") {
        next = Step::Rset;
        allowed = ((last == Step::Ehlo || last == Step::Helo) && code == 250) || sendFailed;
    } else if (text == "AUTH LOGIN") {
        next = Step::Auth;
        allowed = last == Step::Rset;
        if (session->startTlsSeen && !offersStartTls)
            breach("AUTH on a connection without STARTTLS after another connection offered it");
    } else if (startsWith(text, "MAIL FROM:<")) {
        next = Step::Mail;
        allowed = last == Step::Rset || (last == Step::AuthPass && code == 235);
    } else if (startsWith(text, "RCPT TO:<")) {
        next = Step::Rcpt;
        allowed = (last == Step::Mail && code == 250) || (last == Step::Rcpt && (code == 250 || code == 251));
    } else if (text == "DATA") {
        next = Step::Data;
        allowed = last == Step::Rcpt && (code == 250 || code == 251);
    } else if (text == "QUIT") {
        next = Step::Quit;
        allowed = last == Step::Dot && code == 250;
    }
    if (!allowed)
        breach("\"" + text.substr(0, 80) + "\" after " + StepNames[int(last)] + " was answered "
               + std::to_string(code));
    last = next;
    done = done || next == Step::Quit;
}

// Runs the event loop until nothing is left to do, watching the heap.
void settle(std::size_t heapBase)
{
    auto* dispatcher = QAbstractEventDispatcher::instance();
    QElapsedTimer clock;
    clock.start();
    for (int quiet = 0; quiet < 3;) {
        const bool busy = dispatcher->processEvents(QEventLoop::AllEvents);
        quiet = busy ? 0 : quiet + 1;
        if (heapNow() > heapBase + HeapBound)
            breach("the heap grew by " + std::to_string((heapNow() - heapBase) >> 10) + " KiB");
        if (clock.elapsed() > 20000)
            breach("the event loop never came to rest");
    }
}

struct Outcome {
    bool done = false;
    bool sent = false;
};

QCoro::Task<void> run(SmtpClient& client, MailMessage message, std::shared_ptr<Outcome> outcome)
{
    try {
        if (!client.Connected())
            co_await client.Connect();
        co_await client.Send(message);
        outcome->sent = true;
        client.Disconnect();
    } catch (const SmtpError&) {
    }
    outcome->done = true;
}

QTcpServer* server()
{
    static QTcpServer* s = [] {
        auto* listening = new QTcpServer;
        if (!listening->listen(QHostAddress::LocalHost, 0))
            breach("cannot listen on 127.0.0.1");
        return listening;
    }();
    return s;
}

void play(std::string_view input)
{
    const std::size_t heapBase = heapNow();
    Session session;
    auto* listening = server();
    const auto accept = QObject::connect(listening, &QTcpServer::newConnection, listening, [&] {
        while (QTcpSocket* socket = listening->nextPendingConnection()) {
            auto c = std::make_unique<Connection>();
            c->session = &session;
            c->socket = socket;
            // Nagle's algorithm would hold a chunk behind one the client has
            // not answered until the client's delayed ACK, long after settle()
            // has given up waiting for it.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            Connection* raw = c.get();
            QObject::connect(socket, &QIODevice::readyRead, socket, [raw] {
                if (!raw->done)
                    raw->received(raw->socket->readAll());
                else
                    raw->socket->readAll();
                if (raw->done && raw->last == Step::StartTls)
                    raw->socket->abort(); // no TLS here
            });
            session.connections.push_back(std::move(c));
        }
    });

    {
        SmtpClient client;
        client.setAccount("127.0.0.1:" + std::to_string(listening->serverPort()), "user", "secret");
        client.timeouts = {2s, 2s, 2s, 2s};
        client.setEhloName("fuzz.test");
        MailMessage message;
        message.From.Address = message.Sender.Address = "me@example.org";
        message.Recipients = {{"600123456789@sms.test"}};
        message.Subject = "WIG20RT";
        message.Body = {"_1_234,56", LastBodyLine.substr(1)};

        int runs = 0;
        auto outcome = std::make_shared<Outcome>();
        std::vector<QCoro::Task<void>> tasks;
        auto startRun = [&] {
            ++runs;
            outcome = std::make_shared<Outcome>();
            tasks.push_back(run(client, message, outcome));
            settle(heapBase);
        };
        auto finishRun = [&] {
            if (outcome->done)
                return;
            if (Connection* c = session.current(); c && c->socket)
                c->socket->disconnectFromHost();
            settle(heapBase);
            QElapsedTimer clock;
            clock.start();
            while (!outcome->done && clock.elapsed() < 5000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            if (!outcome->done)
                breach("a run did not end after the server closed the connection");
        };
        auto sendChunk = [&](std::string_view chunk, bool flood) {
            Connection* c = session.current();
            if (!c || !c->socket || c->socket->state() != QAbstractSocket::ConnectedState || chunk.empty())
                return;
            if (c->done && c->last == Step::StartTls)
                return;
            if (!flood) {
                c->sent(chunk);
                c->socket->write(chunk.data(), qint64(chunk.size()));
                c->socket->flush();
                settle(heapBase);
                return;
            }
            std::size_t left = FloodBytes;
            QPointer<QTcpSocket> socket = c->socket;
            const std::string pattern(chunk);
            auto pump = [&left, socket, pattern, c] {
                while (socket && socket->state() == QAbstractSocket::ConnectedState && left > 0
                       && socket->bytesToWrite() < 64 * 1024) {
                    const std::size_t n = std::min(left, pattern.size());
                    c->sent(std::string_view(pattern).substr(0, n));
                    socket->write(pattern.data(), qint64(n));
                    left -= n;
                }
            };
            const auto link = QObject::connect(socket, &QIODevice::bytesWritten, socket, pump);
            pump();
            settle(heapBase);
            QObject::disconnect(link);
        };

        startRun();
        std::size_t start = 0;
        for (std::size_t i = 0; i <= input.size(); ++i) {
            const bool end = i == input.size();
            const unsigned char control = end ? 0 : static_cast<unsigned char>(input[i]);
            if (!end && control > 2)
                continue;
            sendChunk(input.substr(start, i - start), control == 1);
            start = i + 1;
            if (control == 2 && runs < MaxRuns) {
                finishRun();
                startRun();
            }
        }
        finishRun();
        for (auto& c : session.connections) {
            if (c->socket)
                c->socket->abort();
        }
        settle(heapBase);
    }
    QObject::disconnect(accept);
    for (auto& c : session.connections)
        delete c->socket.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    play(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
