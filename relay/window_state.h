#pragma once
// The window is the store: the relay reads and writes these controls of the
// main window through this interface, which TForm1 implements and tests fake.

#include <cstdint>
#include <map>
#include <string>

namespace brevano {

// The value labels that the settings load fills and the quote cycle reads.
enum class ValueLabel { Label6, Label4, Label5, Label3, Label14, Label10, Label11 };

// The window's design values: what the value labels show and Timer1 holds
// until the settings load replaces them (and after a load that stopped early).
inline constexpr std::int32_t DesignInterval = 600000;
inline const char* designCaption(ValueLabel label)
{
    switch (label) {
    case ValueLabel::Label6: return "aaa";
    case ValueLabel::Label4: return "xxx";
    case ValueLabel::Label5: return "yyyyyy";
    case ValueLabel::Label3: return "Label3";
    case ValueLabel::Label14: return "Label14";
    case ValueLabel::Label10: return "Label10";
    case ValueLabel::Label11: return "Label11";
    }
    return "";
}
inline std::map<ValueLabel, std::string> designCaptions()
{
    std::map<ValueLabel, std::string> captions;
    for (ValueLabel label : {ValueLabel::Label6, ValueLabel::Label4, ValueLabel::Label5, ValueLabel::Label3,
                             ValueLabel::Label14, ValueLabel::Label10, ValueLabel::Label11})
        captions[label] = designCaption(label);
    return captions;
}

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
