#include "ui/exception_handler.h"

#include "relay/settings.h"
#include "ui/abort.h"

#include <QMessageBox>
#include <QString>

#include <utility>

namespace brevano {

namespace {

void execBox(QMessageBox& box) { box.exec(); }

MessageBoxPresenter& presenter()
{
    static MessageBoxPresenter current = execBox;
    return current;
}

// Anything thrown that is not a std::exception carries no text of its own.
constexpr char UnknownFailure[] = "Unknown failure";

} // namespace

std::string exceptionBoxText(std::string_view message)
{
    std::string text(message);
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.')
        text += '.';
    return text;
}

void handleException(std::exception_ptr failure)
{
    if (!failure)
        return;
    std::string message;
    try {
        std::rethrow_exception(failure);
    } catch (const EAbort&) {
        return;
    } catch (const SettingsError& e) {
        message = e.message();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = UnknownFailure;
    }

    const std::string text = exceptionBoxText(message);
    QMessageBox box;
    box.setWindowTitle(QString::fromLatin1(ApplicationTitle));
    box.setIcon(QMessageBox::Critical);
    box.setText(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
    box.setTextFormat(Qt::PlainText);
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    // Copied, so that a presenter that replaces itself while its box is open
    // stays alive until it returns.
    MessageBoxPresenter show = presenter();
    show(box);
}

void dispatch(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (...) {
        handleException(std::current_exception());
    }
}

MessageBoxPresenter setMessageBoxPresenter(MessageBoxPresenter next)
{
    if (!next)
        next = execBox;
    return std::exchange(presenter(), std::move(next));
}

} // namespace brevano
