// Start-up of the main window, beside an empty window as the reference.
//
// Usage: bench_startup window|empty [idle]
//   window  start as the program does (application, TForm1 with the settings
//           load from ./data.dat, show) until the window is exposed and painted
//   empty   the same application with a bare QWidget instead of TForm1
// Prints one line once the window has been painted:
//   shown_us=<since main()> rss_kb=<VmRSS>
// then quits, or with "idle" keeps the event loop running until killed, so
// that its CPU time can be read from outside.
//
// The time from process start (dynamic loading included) is taken by the
// caller, which reads that line; bench/startup.py does both.

#include "ui/exception_handler.h"
#include "ui/unit1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QIcon>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

long residentKb()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    std::fclose(status);
    return kb;
}

// Reports the window's first exposure; the paint it triggers is done by the
// time the queued report runs.
class FirstExposure : public QObject {
public:
    FirstExposure(QElapsedTimer& clock, bool idle) : m_clock(clock), m_idle(idle) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && !m_seen) {
            m_seen = true;
            const qint64 us = m_clock.nsecsElapsed() / 1000;
            // After the paint, so that its time and memory are counted.
            QTimer::singleShot(0, [us, idle = m_idle] {
                std::printf("shown_us=%lld rss_kb=%ld\n", static_cast<long long>(us), residentKb());
                std::fflush(stdout);
                if (!idle)
                    QApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QElapsedTimer& m_clock;
    bool m_idle;
    bool m_seen = false;
};

} // namespace

int main(int argc, char* argv[])
{
    QElapsedTimer clock;
    clock.start();
    if (argc < 2 || (std::strcmp(argv[1], "window") != 0 && std::strcmp(argv[1], "empty") != 0)) {
        std::fprintf(stderr, "usage: %s window|empty [idle]\n", argv[0]);
        return 2;
    }
    const bool form = std::strcmp(argv[1], "window") == 0;
    const bool idle = argc > 2 && std::strcmp(argv[2], "idle") == 0;

    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(brevano::ApplicationTitle));
    QApplication::setWindowIcon(brevano::applicationIcon());

    std::unique_ptr<QWidget> window;
    if (form) {
        window = std::make_unique<brevano::TForm1>();
    } else {
        window = std::make_unique<QWidget>();
        window->resize(380, 224);
    }
    FirstExposure watcher(clock, idle);
    window->winId(); // the native window, to watch for its exposure
    window->windowHandle()->installEventFilter(&watcher);
    window->show();
    return QApplication::exec();
}
