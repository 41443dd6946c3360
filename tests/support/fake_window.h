/*
 * Holds the window's state in plain public fields, so that a test can set them beforehand and read
 * back what was written through the WindowState setters. Each setter overwrites the last value,
 * and setTimer1Interval also counts its calls.
 */
#pragma once
// The window's state without a screen: what the relay reads and writes.

#include "relay/window_state.h"

#include <map>
#include <stdexcept>

namespace brevano::test {

class FakeWindow : public WindowState {
public:
    std::map<ValueLabel, std::string> captions = designCaptions();
    std::int32_t interval = DesignInterval;
    int intervalSets = 0;
    bool timerFails = false; // the platform cannot start the timer again
    bool checked = true;
    std::string richEdit;
    std::string caption = "Brevano by Orvik";

    // Throws std::out_of_range for a label with no entry, whereas setLabelCaption adds one.
    std::string labelCaption(ValueLabel label) const override { return captions.at(label); }
    void setLabelCaption(ValueLabel label, const std::string& text) override { captions[label] = text; }
    std::int32_t timer1Interval() const override { return interval; }
    void setTimer1Interval(std::int32_t ms) override
    {
        // Counted and stored before the throw, so a failing call still leaves its new interval
        // behind.
        ++intervalSets;
        interval = ms;
        if (timerFails)
            throw std::runtime_error("Not enough timers available");
    }
    bool checkBox1Checked() const override { return checked; }
    std::string richEdit1Text() const override { return richEdit; }
    void setRichEdit1Text(const std::string& text) override { richEdit = text; }
    void setCaption(const std::string& text) override { caption = text; }
};

} // namespace brevano::test
