#include "ui/command_line.h"

#include "relay/quote_cycle.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevano {
namespace {

const char NoDisplay[] = "brevano needs a graphical desktop and found no display to open its window on; "
                         "brevano-check checks data.dat and the servers without one.\n";

const char Help[] = R"(Usage: brevano [--version | --help]
Run it in the folder that holds data.dat. It shows the settings from there in
its window and, on every tick of its timer and on Start, downloads the quote
and sends it as a text message. It needs a graphical desktop; brevano-check
checks data.dat and the servers in a terminal.
  --version  the version and the quotes page and gateway domain built in
  --help     this text
)";

bool set(const char* variable)
{
    const char* value = std::getenv(variable);
    return value && *value;
}

QtMessageHandler previousHandler = nullptr;

// What Qt says while it opens the display, held back: when it cannot open it,
// its lines ("could not connect to display", "could not load the platform
// plugin") come before the fatal one and would stand before the program's own.
struct HeldMessage {
    QtMsgType type;
    std::string category;
    QString text;
};
std::vector<HeldMessage>* heldMessages = nullptr;

void displayOpeningHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        // Qt's own words here tell the user to reinstall the program, which helps nobody.
        std::fputs(NoDisplay, stderr);
        std::_Exit(1);
    }
    if (heldMessages)
        heldMessages->push_back({type, context.category ? context.category : "", text});
}

} // namespace

std::optional<int> answerBeforeWindow(int argc, char* argv[], std::FILE* out, std::FILE* err)
{
    bool platformNamed = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version") {
            const QuoteEndpoints built = QuoteEndpoints::builtIn();
            std::fprintf(out, "brevano " BREVANO_VERSION "\nquotes page: %s\ngateway domain: %s\n",
                         built.pageUrl.c_str(), built.gatewayDomain.c_str());
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(Help, out);
            return 0;
        }
        platformNamed = platformNamed || arg == "-platform";
    }
    if (!platformNamed && !set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
        std::fputs(NoDisplay, err);
        return 1;
    }
    return std::nullopt;
}

void watchDisplayOpening()
{
    heldMessages = new std::vector<HeldMessage>;
    previousHandler = qInstallMessageHandler(displayOpeningHandler);
}

void displayOpened()
{
    qInstallMessageHandler(previousHandler);
    // The display opened: what Qt said on the way is said now, as it would have been.
    std::unique_ptr<std::vector<HeldMessage>> held(std::exchange(heldMessages, nullptr));
    for (const HeldMessage& message : *held) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.c_str());
        qt_message_output(message.type, context, message.text);
    }
}

} // namespace brevano
