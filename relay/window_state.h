#pragma once
// The window is the store: the relay reads and writes these controls of the
// main window through this interface, which TForm1 implements and tests fake.

#include <cstdint>
#include <string>

namespace brevano {

// The value labels that the settings load fills and the quote cycle reads.
enum class ValueLabel { Label6, Label4, Label5, Label3, Label14, Label10, Label11 };

class WindowState {
public:
    virtual ~WindowState() = default;

    // Captions are the bytes as the settings file gave them.
    virtual std::string labelCaption(ValueLabel label) const = 0;
    virtual void setLabelCaption(ValueLabel label, const std::string& caption) = 0;

    // Timer1's period in milliseconds. Setting it re-arms the count only when
    // the value differs; may throw when the timer cannot be started again.
    virtual std::int32_t timer1Interval() const = 0;
    virtual void setTimer1Interval(std::int32_t ms) = 0;

    virtual bool checkBox1Checked() const = 0;

    virtual std::string richEdit1Text() const = 0;
    virtual void setRichEdit1Text(const std::string& text) = 0;

    // The main window's caption.
    virtual void setCaption(const std::string& caption) = 0;
};

} // namespace brevano
