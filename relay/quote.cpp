#include "relay/quote.h"

#include "relay/text.h"

#include <algorithm>

namespace brevano {

QuoteScanner::QuoteScanner(QuoteRule rule)
    : m_rule(std::move(rule)),
      // No marker yet: its position counts as 0, and a start below 1 as 1.
      m_start(std::max<std::size_t>(m_rule.offset, 1) - 1)
{
    m_quote.reserve(m_rule.length);
}

void QuoteScanner::take(std::string_view bytes, std::size_t at)
{
    const std::size_t next = m_start + m_quote.size();
    if (m_quote.size() >= m_rule.length || at + bytes.size() <= next || at > next)
        return;
    m_quote.append(bytes.substr(next - at, m_rule.length - m_quote.size()));
}

void QuoteScanner::feed(std::string_view piece)
{
    const std::size_t at = m_fed;
    m_fed += piece.size();
    if (m_found) {
        take(piece, at);
        return;
    }

    const std::string_view marker = m_rule.marker;
    std::size_t found = std::string::npos;
    // A marker that begins in the tail ends in this piece, within its first
    // marker.size() - 1 bytes; the tail is shorter than the marker.
    if (!m_tail.empty()) {
        const std::string seam = m_tail + std::string(piece.substr(0, marker.size() - 1));
        if (const std::size_t p = Pos(marker, seam))
            found = at - m_tail.size() + p - 1;
    }
    if (found == std::string::npos)
        if (const std::size_t p = Pos(marker, piece))
            found = at + p - 1;

    if (found == std::string::npos) {
        take(piece, at);
        if (marker.size() > 1) {
            // Keep the last marker.size() - 1 bytes of the text.
            const std::size_t keep = marker.size() - 1;
            if (piece.size() >= keep)
                m_tail.assign(piece.substr(piece.size() - keep));
            else
                m_tail = (m_tail + std::string(piece)).substr(std::max(m_tail.size() + piece.size(), keep) - keep);
        }
        return;
    }

    // The quote begins at or behind the marker's first character: its bytes
    // so far are those of the marker and of this piece behind it.
    m_found = true;
    m_tail.clear();
    m_start = found + m_rule.offset;
    m_quote.clear();
    take(marker, found);
    const std::size_t markerEnd = found + marker.size();
    take(piece.substr(markerEnd - at), markerEnd);
}

} // namespace brevano
