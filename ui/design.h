#pragma once
// The main window's design in one place: the window itself and its controls
// in the order they are created, with their places, sizes, captions, colours
// and fonts. The window is built from it, the fitting to the desktop measures
// against it, and the tests compare the window with it.

#include "relay/window_state.h"

#include <QColor>
#include <QPoint>
#include <QSize>

#include <array>
#include <optional>
#include <string_view>
#include <variant>

class QCheckBox;
class QLabel;
class QPushButton;
class QTextEdit;

namespace brevano {

class ClickLabel;
class TForm1;

// The application title: the window's caption at start, the name the
// desktop lists the program under, and the caption of every error box.
inline constexpr char ApplicationTitle[] = "Brevano by Orvik";

// The maker's home page: the caption of Label9 and what a click on it opens.
extern const char* const HomePage;

namespace design {

struct Window {
    const char* name;
    const char* caption;
    QPoint place;
    // The outer size, frame and title bar included, and the client area it
    // leaves inside the frame it was drawn for (8 x 26 pixels of borders and
    // title bar).
    QSize outerSize;
    QSize clientSize;
    const char* fontFamily;
    int fontPixels; // 8 points at 96 dots per inch
};

inline constexpr Window Form{
    "Form1", ApplicationTitle, {192, 107}, {380, 224}, {372, 198}, "MS Sans Serif", 11};

enum class Kind { Label, LinkLabel, PushButton, RichEdit, CheckBox };

// The design's text colours, as the classic palette names them.
inline constexpr QRgb Green = 0xff008000;
inline constexpr QRgb Red = 0xffff0000;
inline constexpr QRgb Fuchsia = 0xffff00ff;
inline constexpr QRgb Blue = 0xff0000ff;
inline constexpr QRgb Purple = 0xff800080;

// The window's member that holds a control, of the control's own type.
using Member = std::variant<QLabel* TForm1::*, ClickLabel* TForm1::*, QPushButton* TForm1::*,
                            QTextEdit* TForm1::*, QCheckBox* TForm1::*>;

struct Control {
    const char* name;
    Member member;
    Kind kind;
    QPoint place; // in the client area
    // A label sizes itself to its text: its size is that of the design text,
    // measured in the design's face.
    QSize size;
    const char* caption;
    std::optional<QRgb> colour; // none: the window's text colour
    int fontPixels;
    int tabOrder; // -1: takes no keyboard focus
    // Where a screen reader reads it: top left to bottom right, as the eye
    // reads the window, whatever order the controls are painted in.
    int readingOrder;
    // The settings load fills it: its caption above is the placeholder.
    std::optional<ValueLabel> value;
};

inline constexpr std::size_t ControlCount = 16;

// In the order of creation: a later label is painted over an earlier one.
const std::array<Control, ControlCount>& controls();

// The row of `name`, or nullptr.
const Control* control(std::string_view name);

// The caption a value label stands beside: the label without a value on its
// line, left of it; nullptr for any other control.
const Control* captionOf(const Control& value);

} // namespace design
} // namespace brevano
