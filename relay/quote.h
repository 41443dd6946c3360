#pragma once
// Where the quote stands in the page text, and a scanner that finds it in a
// text taken in pieces. Plain C++ on byte strings.

#include <cstddef>
#include <string>
#include <string_view>

namespace brevano {

// The quote: at most `length` characters from `offset` behind the first
// character of the first `marker` in the page text (positions count from 1).
// When the marker is missing its position counts as 0, so the quote is taken
// from position `offset` of the text (from 1 when `offset` is 0).
struct QuoteRule {
    std::string marker = "opened portfolio";
    std::size_t offset = 18; // passes over the two characters behind the marker
    std::size_t length = 23;
};

// Finds the quote in a text fed piece by piece, in order, and splits it
// anywhere: after any feed, quote() is the quote of all the text fed so far.
// Keeps no more of the text than the marker and the quote need.
class QuoteScanner {
public:
    explicit QuoteScanner(QuoteRule rule = {});

    void feed(std::string_view piece);
    // Nothing fed later can change the quote: the marker is in, and so is the
    // whole quote behind it. Feeding more is harmless.
    bool done() const { return m_found && m_quote.size() == m_rule.length; }
    bool markerFound() const { return m_found; }
    const std::string& quote() const { return m_quote; }
    const QuoteRule& rule() const { return m_rule; }

private:
    // Takes the bytes of the quote that lie in `bytes`, found at `at` in the text.
    void take(std::string_view bytes, std::size_t at);

    QuoteRule m_rule;
    std::size_t m_fed = 0;   // bytes of text fed so far
    std::size_t m_start;     // where the quote begins in the text, from 0
    std::string m_quote;     // its bytes so far
    std::string m_tail;      // the text's last bytes, too few to hold the marker
    bool m_found = false;
};

} // namespace brevano
