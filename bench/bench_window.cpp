// The references for the program's start-up and memory, built by the
// benchmark itself:
//   bench_window bare     a bare QWidget of the window's size: any Qt program
//                         with a window, linked against Qt Widgets alone
//   bench_window design   a plain Qt window with the design's widgets at their
//                         places, in a plain font: the floor for any Qt
//                         program that shows this window
// Built a second time as bench_window_tls, linked with Qt Network: given
// "tls PORT" on its standard input once shown, it makes one STARTTLS
// connection to the SMTP sink at 127.0.0.1:PORT, trusting the system's CAs as
// the program does, and answers "tls ok" (or "tls failed ..."): what one TLS
// connection costs a Qt program.
// They run until killed.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#ifdef BENCH_WINDOW_TLS
#include <QSslSocket>

#include <memory>

// One STARTTLS exchange, driven by the replies as they come.
static void tlsOnce(quint16 port)
{
    auto* s = new QSslSocket;
    auto step = std::make_shared<int>(0);
    QObject::connect(s, &QSslSocket::readyRead, s, [s, step] {
        while (s->canReadLine()) {
            const QByteArray line = s->readLine();
            if (line.size() > 3 && line[3] == '-')
                continue;
            switch ((*step)++) {
            case 0: s->write("EHLO reference.test\r\n"); break;
            case 1: s->write("STARTTLS\r\n"); break;
            case 2: s->startClientEncryption(); break;
            case 3: std::printf("tls ok\n"); std::fflush(stdout); s->write("QUIT\r\n"); break;
            }
        }
    });
    QObject::connect(s, &QSslSocket::encrypted, s, [s] { s->write("EHLO reference.test\r\n"); });
    QObject::connect(s, &QSslSocket::errorOccurred, s, [s, step](QAbstractSocket::SocketError) {
        if (*step < 4) {
            std::printf("tls failed %s\n", qPrintable(s->errorString()));
            std::fflush(stdout);
            *step = 4;
        }
    });
    s->connectToHost(QStringLiteral("127.0.0.1"), port);
}
#endif

int main(int argc, char* argv[])
{
    if (argc != 2 || (std::strcmp(argv[1], "bare") != 0 && std::strcmp(argv[1], "design") != 0)) {
        std::fprintf(stderr, "usage: %s bare|design\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    QWidget w;
    w.setWindowTitle(QStringLiteral("Brevano by Orvik"));
    w.setGeometry(192, 107, 372, 198);
    if (std::strcmp(argv[1], "design") == 0) {
        QFont font(QStringLiteral("Liberation Sans"));
        font.setPixelSize(11);
        w.setFont(font);
        struct { int x, y; const char* text; QColor colour; } labels[] = {
            {8, 136, "Interval:", {}}, {8, 120, "Numer telefonu:", {}}, {48, 136, "900000 ms (15 min)", {0, 128, 0}},
            {112, 120, "123", {255, 0, 0}}, {136, 120, "456789", {255, 0, 255}}, {88, 120, "600", {0, 0, 255}},
            {8, 168, "Serwer:", {}}, {8, 184, "Username:", {}}, {48, 168, "127.0.0.1:2525", {128, 0, 128}},
            {64, 184, "user", {128, 0, 128}}, {8, 152, "Adres e-mail:", {}}, {72, 152, "me@example.org", {128, 0, 128}},
            {256, 176, "http://www.example.org/", {0, 0, 255}},
        };
        for (const auto& l : labels) {
            auto* label = new QLabel(QString::fromLatin1(l.text), &w);
            label->move(l.x, l.y);
            if (l.colour.isValid()) {
                QPalette p = label->palette();
                p.setColor(QPalette::WindowText, l.colour);
                label->setPalette(p);
            }
        }
        auto* button = new QPushButton(QStringLiteral("Start"), &w);
        button->setGeometry(8, 8, 49, 25);
        QFont big = font;
        big.setPixelSize(13);
        button->setFont(big);
        (new QTextEdit(&w))->setGeometry(64, 8, 297, 89);
        auto* box = new QCheckBox(QStringLiteral("Dane ze strony serwisu Rodan (WIG20 RT)"), &w);
        box->setGeometry(8, 104, 225, 17);
        box->setChecked(true);
    }
    w.show();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[512];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf - 1);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        buf[n] = 0;
#ifdef BENCH_WINDOW_TLS
        unsigned port = 0;
        if (std::sscanf(buf, "tls %u", &port) == 1)
            tlsOnce(quint16(port));
#endif
    });
    return QApplication::exec();
}
