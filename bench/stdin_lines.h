#pragma once
// The lines a benchmark tool is told on its standard input, handed over one
// by one from the event loop; the end of standard input quits the tool.

#include <QCoreApplication>
#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace brevano::bench {

inline std::unique_ptr<QSocketNotifier> onStdinLines(std::function<void(const std::string&)> onLine)
{
    auto input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(input.get(), &QSocketNotifier::activated,
                     [onLine = std::move(onLine), pending = std::string()]() mutable {
                         char buf[512];
                         const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                         if (n <= 0) {
                             QCoreApplication::quit();
                             return;
                         }
                         pending.append(buf, std::size_t(n));
                         for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                             const std::string line = pending.substr(0, eol);
                             pending.erase(0, eol + 1);
                             onLine(line);
                         }
                     });
    return input;
}

} // namespace brevano::bench
