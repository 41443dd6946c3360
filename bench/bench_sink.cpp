// A loopback quotes server or SMTP sink for timing the program from outside,
// each in a process of its own, reporting when the moments that matter reach
// it, on CLOCK_MONOTONIC (nanoseconds), the clock of bench/xprobe and of
// Python's time.monotonic_ns().
//
// Usage: bench_sink page PORT          (PORT 0: any free one)
//          stdin "serve BYTES length|nolength": the page every request gets
//          from now on, a generated quotes page of about BYTES bytes, with or
//          without Content-Length (then closed after it); answers "ok".
//          stdout "request ns=<first bytes of a request>" for every request.
//        bench_sink smtp [CERT KEY]
//          answers at once; offers PIPELINING, and STARTTLS with CERT and KEY; no AUTH.
//          stdout "final ns=<the message's final '.' arrived>" for every message.
// Both print "port <port>" once they listen on 127.0.0.1, and end when their
// standard input closes.

#include "bench/page.h"
#include "bench/stdin_lines.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace {

long long nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void say(const char* what, long long ns)
{
    std::printf("%s ns=%lld\n", what, ns);
    std::fflush(stdout);
}

QByteArray answer(std::size_t bytes, bool length)
{
    const std::string page = brevano::bench::quotesPage(bytes);
    QByteArray head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n";
    if (length)
        head += "Content-Length: " + QByteArray::number(qulonglong(page.size())) + "\r\n";
    return head + "\r\n" + QByteArray::fromStdString(page);
}

class PageServer : public QTcpServer {
public:
    QByteArray page = answer(200 * 1024, false);

protected:
    void incomingConnection(qintptr fd) override
    {
        auto* s = new QTcpSocket(this);
        s->setSocketDescriptor(fd);
        auto got = std::make_shared<QByteArray>();
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, s, [this, s, got] {
            if (got->isEmpty())
                say("request", nowNs());
            if (got->contains("\r\n\r\n")) {
                s->readAll();
                return;
            }
            *got += s->readAll();
            if (got->contains("\r\n\r\n")) {
                s->write(page);
                s->disconnectFromHost();
            }
        });
    }
};

class SmtpSink : public QTcpServer {
public:
    std::optional<QSslConfiguration> tls;

protected:
    void incomingConnection(qintptr fd) override
    {
        auto* s = new QSslSocket(this);
        s->setSocketDescriptor(fd);
        if (tls)
            s->setSslConfiguration(*tls);
        auto line = std::make_shared<QByteArray>();
        auto data = std::make_shared<bool>(false);
        connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QSslSocket::readyRead, s, [this, s, line, data] {
            *line += s->readAll();
            for (qsizetype eol; (eol = line->indexOf("\r\n")) >= 0;) {
                const QByteArray l = line->left(eol);
                line->remove(0, eol + 2);
                if (*data) {
                    if (l == ".") {
                        say("final", nowNs());
                        *data = false;
                        s->write("250 2.0.0 queued\r\n");
                    }
                    continue;
                }
                const QByteArray verb = l.left(4).toUpper();
                if (verb == "EHLO") {
                    // PIPELINING, as Postfix and exim offer it by default.
                    s->write(tls && !s->isEncrypted()
                                 ? "250-sink.test\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 8BITMIME\r\n"
                                 : "250-sink.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
                } else if (verb == "STAR" && tls && !s->isEncrypted()) {
                    s->write("220 2.0.0 go ahead\r\n");
                    s->startServerEncryption();
                } else if (verb == "DATA") {
                    *data = true;
                    s->write("354 go on\r\n");
                } else if (verb == "QUIT") {
                    s->write("221 bye\r\n");
                    s->disconnectFromHost();
                    return;
                } else {
                    s->write("250 ok\r\n");
                }
            }
        });
        s->write("220 sink.test ESMTP\r\n");
    }
};

QByteArray fileBytes(const char* path)
{
    QFile f(QString::fromLocal8Bit(path));
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench_sink: cannot read %s\n", path);
        std::exit(1);
    }
    return f.readAll();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool page = argc == 3 && std::strcmp(argv[1], "page") == 0;
    const bool smtp = (argc == 2 || argc == 4) && std::strcmp(argv[1], "smtp") == 0;
    if (!page && !smtp) {
        std::fprintf(stderr, "usage: bench_sink page PORT | smtp [CERT KEY]\n");
        return 2;
    }
    PageServer pages;
    SmtpSink sink;
    QTcpServer* server = page ? static_cast<QTcpServer*>(&pages) : &sink;
    if (argc == 4) {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setLocalCertificate(QSslCertificate(fileBytes(argv[2])));
        c.setPrivateKey(QSslKey(fileBytes(argv[3]), QSsl::Rsa));
        c.setPeerVerifyMode(QSslSocket::VerifyNone); // a server asks for no client certificate
        sink.tls = c;
    }
    if (!server->listen(QHostAddress::LocalHost, page ? quint16(std::atoi(argv[2])) : 0)) {
        std::fprintf(stderr, "bench_sink: cannot listen: %s\n", qPrintable(server->errorString()));
        return 1;
    }

    const auto input = brevano::bench::onStdinLines([&](const std::string& line) {
        unsigned long bytes = 0;
        char kind[16] = "";
        if (std::sscanf(line.c_str(), "serve %lu %15s", &bytes, kind) == 2) {
            pages.page = answer(bytes, std::strcmp(kind, "length") == 0);
            std::printf("ok\n");
        } else {
            std::printf("error\n");
        }
        std::fflush(stdout);
    });
    std::printf("port %u\n", unsigned(server->serverPort()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
