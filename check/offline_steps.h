#pragma once
// The steps that need no network: data.dat as the program reads it, with hints
// on what commonly goes wrong in it, and the values built into the program.

#include "check/report.h"
#include "relay/quote_cycle.h"
#include "relay/settings.h"

#include <map>
#include <set>
#include <string>

namespace brevano::check {

// What the program was built with, and what a build gets when nobody sets it.
struct BuildValues {
    QuoteEndpoints endpoints;
    std::string quotesHost;
    std::string quotesHostPlaceholder;
    std::string gatewayPlaceholder;
};

// Stands in for the window: keeps what the settings load and a run would put on screen.
class RecordingWindow final : public WindowState {
public:
    // Starts from the window's design values, which stay on screen for every
    // label the load does not reach.
    RecordingWindow();

    std::map<ValueLabel, std::string> captions;
    std::set<ValueLabel> written;
    std::int32_t interval;
    std::string shown;

    std::string labelCaption(ValueLabel label) const override { return captions.at(label); }
    void setLabelCaption(ValueLabel label, const std::string& caption) override
    {
        captions[label] = caption;
        written.insert(label);
    }
    std::int32_t timer1Interval() const override { return interval; }
    void setTimer1Interval(std::int32_t ms) override { interval = ms; }
    bool checkBox1Checked() const override { return true; }
    std::string richEdit1Text() const override { return shown; }
    void setRichEdit1Text(const std::string& text) override { shown = text; }
    void setCaption(const std::string&) override {}
};

// Step 1: loads `settingsPath` into `window` and `mail`, shows the values and
// hints; false when the program could not load it. `examplePath` is the
// annotated data.dat a hint tells the user to copy, empty when none is known.
bool readSettings(const std::string& settingsPath, const std::string& examplePath, RecordingWindow& window,
                  MailSettings& mail, Report& r);

// Whether brevano or brevano-relay runs in `folder`, and which, as one line.
std::string runningIn(const std::string& folder);

// Step 2: fails when a built-in quotes host or gateway domain is a placeholder.
void checkBuildValues(const BuildValues& build, const std::string& recipient, Report& r);

} // namespace brevano::check
