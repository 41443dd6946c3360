// Start-up: the application title, the main window (its design, then the
// settings load), then the event loop, which shows the window.

#include "net/smtp/smtp_client.h"
#include "ui/command_line.h"
#include "ui/exception_handler.h"
#include "ui/unit1.h"

#include <QApplication>
#include <QIcon>

#include <iostream>

int main(int argc, char* argv[])
{
    if (const auto code = brevano::answerBeforeWindow(argc, argv, std::cout, std::cerr))
        return *code;
    brevano::watchDisplayOpening();
    QApplication application(argc, argv);
    brevano::displayOpened();
    // The title names the application (WM_CLASS, the desktop's task list), but
    // is not a display name: X11 would append that to every window caption.
    QApplication::setApplicationName(QString::fromLatin1(brevano::ApplicationTitle));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/brevano/brevano.png")));

    brevano::TForm1 form;
    form.show();
    // When the mail part will need TLS, its library loads beside the first paint.
    brevano::net::preloadTlsFor(brevano::unitMailSettings().SmtpServer);
    // Closing the window quits the loop, and the program with exit code 0.
    return QApplication::exec();
}
