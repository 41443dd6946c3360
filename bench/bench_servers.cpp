// The loopback quotes server and SMTP server for the cycle benchmark, in a
// process of their own, so that every client measured against them waits for
// another process to wake up and answer, as it would for a real server.
//
// Usage: bench_servers
// Prints "page <port> smtp <port>" once both listen on 127.0.0.1, then serves
// until its standard input closes (its caller went away) or an hour passes.
// Pages (HTTP/1.0, no Content-Length, closed after the body), generated quotes
// pages with the marker in the middle:
//   /20k /200k /2m /8m   about 20 KB, 200 KB, 2 MiB, and just under 8 MiB
//                        (the page client's body limit)

#include "bench/page.h"
#include "tests/http/fake_page_server.h"
#include "tests/smtp/fake_smtp_server.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace brevano;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    test::FakePageServer page;
    for (const auto& [path, bytes] : bench::PageSizes)
        page.setAnswer(path, test::FakePageServer::page(QByteArray::fromStdString(bench::quotesPage(bytes))));
    test::FakeSmtpServer smtp;
    if (!page.isListening() || !smtp.start()) {
        std::fprintf(stderr, "bench_servers: cannot listen on 127.0.0.1\n");
        return 1;
    }

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
            QCoreApplication::quit();
    });
    QTimer::singleShot(std::chrono::hours(1), &app, &QCoreApplication::quit);

    std::printf("page %u smtp %u\n", unsigned(page.port()), unsigned(smtp.port()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
