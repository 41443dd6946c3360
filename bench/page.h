#pragma once
// A generated quotes page shaped like the real one: a table of instruments,
// mark-up heavy, with the marker near the middle. Deterministic.

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

namespace brevano::bench {

inline std::string quotesPage(std::size_t approxBytes = 200 * 1024)
{
    std::string page = "<html><head><title>Notowania</title>"
                       "<style>td{font:11px Verdana}</style></head><body>\r\n"
                       "<table class=\"q\" cellpadding=\"2\">\r\n";
    unsigned seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    char row[512];
    for (int i = 0; page.size() < approxBytes; ++i) {
        if (page.size() > approxBytes / 2 && page.find("opened portfolio") == std::string::npos)
            page += "<tr><td colspan=\"4\"><b>opened portfolio</b>: <span class=\"v\">2 345,67 +0,42%</span></td></tr>\r\n";
        std::snprintf(row, sizeof row,
                      "<tr class=\"%s\"><td class=\"n\"><a href=\"/spolka/%d.shtml\">SPOLKA%d</a></td>"
                      "<td align=\"right\">%u,%02u</td><td align=\"right\">%+d,%02u%%</td>"
                      "<td align=\"right\">%u&nbsp;%03u</td></tr>\r\n",
                      i % 2 ? "odd" : "even", i, i, next() % 900 + 10, next() % 100,
                      static_cast<int>(next() % 10) - 5, next() % 100, next() % 900, next() % 1000);
        page += row;
    }
    page += "</table></body></html>\r\n";
    return page;
}

// The page sizes the cycle benchmark serves, by path. The largest stays just
// under the page client's 8 MiB body limit.
inline constexpr std::pair<const char*, std::size_t> PageSizes[] = {
    {"/20k", 20 * 1024}, {"/200k", 200 * 1024}, {"/2m", 2u << 20}, {"/8m", (8u << 20) - 1024}};

} // namespace brevano::bench
