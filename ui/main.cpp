// Start-up: the application title, the main window (its design, then the
// settings load), then the event loop, which shows the window.

#include "ui/exception_handler.h"
#include "ui/unit1.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QString::fromLatin1(brevano::ApplicationTitle));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/brevano/brevano.png")));

    brevano::TForm1 form;
    form.show();
    // Closing the window quits the loop, and the program with exit code 0.
    return QApplication::exec();
}
