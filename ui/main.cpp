// Start-up: one Brevano per folder, then the application title, the main
// window (its design, then the settings load), then the event loop, which
// shows the window.

#include "base/utf8_locale.h"
#include "instance/folder_lock.h"
#include "instance/holder_server.h"
#include "ui/command_line.h"
#include "ui/exception_handler.h"
#include "ui/unit1.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace {

// Asked by a second start in this folder: the window comes back from the task
// bar and to the front. One that is not on screen yet will be in a moment.
void bringToFront()
{
    brevano::TForm1* form = brevano::Form1;
    if (!form || !form->isVisible())
        return;
    form->setWindowState((form->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    form->show();
    form->raise();
    form->activateWindow();
}

// Why this start may not run in the folder it claimed, or nothing when it may.
std::optional<std::string> refusal(const brevano::instance::Claim& claim)
{
    namespace instance = brevano::instance;
    if (claim.holder)
        return instance::describe(*claim.holder) + " already runs in the folder " + claim.folder
            + " and sends the quotes; stop it before starting the window here.";
    if (claim.heldByOther)
        return instance::describeUnanswered(claim) + ".";
    if (!claim.error.empty())
        return claim.error + "; without the lock a second start here could mail every quote twice.";
    return std::nullopt;
}

// The application on its display, named as the desktop shows it.
void openApplication(std::optional<QApplication>& application, int& argc, char* argv[])
{
    brevano::watchDisplayOpening();
    application.emplace(argc, argv);
    brevano::displayOpened();
    // The title names the application (WM_CLASS, the desktop's task list), but
    // is not a display name: X11 would append that to every window caption.
    QApplication::setApplicationName(QString::fromLatin1(brevano::ApplicationTitle));
    QApplication::setWindowIcon(brevano::applicationIcon());
}

// Said on standard error and, when that is no terminal (a start from the
// desktop's menu), in an error box as well: otherwise nobody would see it.
int refuse(const std::string& text, int& argc, char* argv[])
{
    std::fprintf(stderr, "brevano: %s\n", text.c_str());
    if (::isatty(STDERR_FILENO))
        return 1;
    std::optional<QApplication> application;
    openApplication(application, argc, argv);
    brevano::handleException(std::make_exception_ptr(std::runtime_error(text)));
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    brevano::useUtf8WhereNoLocaleIsSet();
    if (const auto code = brevano::answerBeforeWindow(argc, argv, stdout, stderr))
        return *code;
    namespace instance = brevano::instance;
    // Two copies in one folder would mail every quote twice. Settled before
    // anything else: a second start loads no settings and starts no timer.
    instance::Claim claim = instance::claimFolder(".", instance::Request::Show);
    if (claim.holder && claim.holder->program == instance::WindowProgram) {
        std::printf("Brevano already runs in this folder (pid %ld); its window has been brought to the front.\n",
                    claim.holder->pid);
        return 0;
    }
    if (const auto text = refusal(claim))
        return refuse(*text, argc, argv);
    if (!claim.runtimeError.empty())
        std::fprintf(stderr, "brevano: %s; a second start here will not find this window.\n",
                     claim.runtimeError.c_str());
    std::optional<QApplication> application;
    openApplication(application, argc, argv);

    // Before the window, so that a start that comes while the settings load
    // reports a failure still gets its answer.
    instance::HolderServer holder(std::string(instance::WindowProgram), bringToFront);
    if (claim.lock && !claim.socket.empty() && !holder.listen(claim.socket))
        std::fprintf(stderr, "brevano: cannot listen on %s: %s; a second start here will not find this window.\n",
                     claim.socket.c_str(), holder.errorString().toLocal8Bit().constData());

    brevano::TForm1 form;
    form.show();
    // Closing the window quits the loop, and the program with exit code 0.
    return QApplication::exec();
}
