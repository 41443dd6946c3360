#pragma once
// Bytes from a file or a server made readable on a terminal or in a log line,
// for brevano-check and brevano-relay alike. Free of Qt.

#include <chrono>
#include <string>
#include <string_view>

namespace brevano {

// Printable ASCII as is, the rest escaped: \r, \n, \t, \\, \xHH.
std::string visible(std::string_view bytes);
// The same in single quotes.
std::string singleQuoted(std::string_view bytes);
// A value as read, but only up to a lone LF: behind one, a file with the wrong
// line ends holds the lines that follow, the password among them.
std::string shownValue(std::string_view value);
// A failure's message on one line: its lines joined with "; ".
std::string oneLine(std::string_view message);
// Seconds with two decimals, whatever the locale's decimal mark.
std::string seconds(std::chrono::steady_clock::duration d);

} // namespace brevano
