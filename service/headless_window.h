#pragma once
// The window's state without a window: what the settings load and the quote
// cycle write is kept in memory, and a new caption ("Last SMS at ...") is
// handed on as the relay's report of a message sent.

#include "relay/window_state.h"

#include <functional>
#include <map>
#include <string>

namespace brevano::service {

class HeadlessWindow final : public WindowState {
public:
    std::function<void(const std::string& caption)> onCaption;

    std::string labelCaption(ValueLabel label) const override { return m_captions.at(label); }
    void setLabelCaption(ValueLabel label, const std::string& caption) override { m_captions[label] = caption; }
    std::int32_t timer1Interval() const override { return m_interval; }
    // The relay arms its timer once the settings are in; nothing runs before.
    void setTimer1Interval(std::int32_t ms) override { m_interval = ms; }
    // No box to tick off: the relay always fetches and sends.
    bool checkBox1Checked() const override { return true; }
    std::string richEdit1Text() const override { return m_shown; }
    void setRichEdit1Text(const std::string& text) override { m_shown = text; }
    void setCaption(const std::string& caption) override
    {
        if (onCaption)
            onCaption(caption);
    }

private:
    std::map<ValueLabel, std::string> m_captions = designCaptions();
    std::int32_t m_interval = DesignInterval;
    std::string m_shown;
};

} // namespace brevano::service
