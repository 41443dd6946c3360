#pragma once
// The program's one way of reporting a failure: whatever escapes an event
// handler ends up here, is shown in a message box, and the program goes on.

#include "ui/design.h"

#include <exception>
#include <functional>
#include <string>
#include <string_view>

class QMessageBox;
class QString;
class QWidget;

namespace brevano {


// Boxes open at one time, one over the other: a failure behind an open box
// opens a further box until there are this many; later ones are counted in
// the topmost box instead (see foldedFailures).
inline constexpr int MaxOpenBoxes = 3;

// The message as the box shows it: a full stop is added when the message is
// not empty and its last byte, read unsigned, comes after '.' (46).
std::string exceptionBoxText(std::string_view message);

// Drops the silent EAbort; shows any other failure in an application-modal
// error box with one OK button, and returns when the user has closed it.
// The box is at least as wide as its caption needs in a title bar, and never
// larger than the screen: a long message is shown in a part that scrolls.
void handleException(std::exception_ptr failure);

// The window every error box belongs to: the first open box is transient for
// it and placed over it, each further one over the box below.
void setMainWindow(QWidget* window);

// Runs `handler` the way the event loop dispatches an event: any failure that
// escapes it goes to handleException.
void dispatch(const std::function<void()>& handler);

// The line under an open box's message that counts the failures folded into
// it ("and 4 more failures since 10:20:00, the last at 10:50:00: ..."), or
// an empty string.
QString foldedFailures(const QMessageBox& box);

// What shows the prepared box; by default QMessageBox::exec, which keeps
// dispatching events (ticks included) while the box is open. Tests put their
// own here so that nothing blocks. Returns the previous one.
using MessageBoxPresenter = std::function<void(QMessageBox& box)>;
MessageBoxPresenter setMessageBoxPresenter(MessageBoxPresenter presenter);

} // namespace brevano
