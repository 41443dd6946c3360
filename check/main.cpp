// brevano-check: run in the folder that holds data.dat; see --help.

#include "check/checker.h"
#include "base/utf8_locale.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <cstring>
#include <iostream>

namespace {

// Printed to standard output for --help, and to standard error behind the complaint about an
// unknown option.
const char Help[] = R"(Usage: brevano-check [--send]
Run it in the folder that holds data.dat. It checks what brevano would do there:
  1. reads data.dat as brevano does and shows each value (the password only as
     its length), with a hint when the file has the wrong line ends, blanks
     around a value or can be read by other users, and whether brevano or
     brevano-relay already runs in that folder;
  2. says whether the quotes host and gateway domain built in are placeholders;
  3. downloads the quotes page (status, redirects, size, time) and shows the
     quote as a run would show and send it;
  4. talks to the SMTP server (greeting, extensions, TLS and its certificate,
     AUTH LOGIN) and ends the session without sending.
  --send     then sends that quote for real, one message to the phone's gateway
  --version  the version and the quotes page and gateway domain built in
  --help     this text
Each step is printed as it starts. Exit status: 0 when every step passed, 1 when
one failed, 2 for an unknown option.
)";

QCoro::Task<void> run(brevano::check::CheckOptions options)
{
    // Starts as failure, so an exception that escapes the steps ends the process with 1. It is
    // caught here because main drops the task and nobody else would receive it.
    int code = 1;
    try {
        code = co_await brevano::check::runCheck(brevano::check::builtInValues(), std::move(options), std::cout);
    } catch (const std::exception& e) {
        std::cout << "brevano-check: unexpected failure: " << e.what() << std::endl;
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char* argv[])
{
    // Comes before the application object, since Qt takes up the locale when that is constructed.
    brevano::useUtf8WhereNoLocaleIsSet();
    brevano::check::CheckOptions options;
    // Arguments are acted on from left to right, and the first one that answers or fails ends the
    // program: "--send --version" prints the version and checks nothing.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--send") == 0) {
            options.send = true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            const auto build = brevano::check::builtInValues();
            std::cout << "brevano-check " BREVANO_VERSION "\nquotes page: " << build.endpoints.pageUrl
                      << "\ngateway domain: " << build.endpoints.gatewayDomain << "\n";
            return 0;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << Help;
            return 0;
        } else {
            std::cerr << "brevano-check: unknown option '" << argv[i] << "'\n" << Help;
            return 2;
        }
    }
    QCoreApplication app(argc, argv);
    // A build folder holds CMakeCache.txt; the sources are then where they were built from.
    const QString buildFolder = QCoreApplication::applicationDirPath();
    // Left empty outside a build folder, so the loop below passes over it.
    const QString inSource = QFileInfo::exists(buildFolder + "/CMakeCache.txt")
        ? QDir::cleanPath(buildFolder + "/" BREVANO_EXAMPLE_FROM_BUILD)
        : QString();
    // The first existing file wins, the source tree's before the installed one. When neither
    // exists the path stays empty, and the hint describes the example in words.
    for (const QString& example : {inSource, QStringLiteral(BREVANO_EXAMPLE_INSTALLED)}) {
        if (!example.isEmpty() && QFileInfo::exists(example)) {
            options.examplePath = example.toLocal8Bit().toStdString();
            break;
        }
    }
    // The zero timer fires once exec() is running; an exit() called before that would have no
    // effect. The coroutine goes on after its task is dropped and ends the loop itself.
    QTimer::singleShot(0, &app, [options] { run(options); });
    return QCoreApplication::exec();
}
