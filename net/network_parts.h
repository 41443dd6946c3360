#pragma once
// What the network module gives a program that loads it at run time: its two
// clients and the early TLS load. Free of Qt Network, so that the window can
// open before Qt Network is in the process and take the clients later.

#include "net/mail_sink.h"
#include "net/page_source.h"

#include <memory>
#include <string>

namespace brevano::net {

struct NetworkParts {
    // Raised whenever the table changes shape: a module from another build is
    // refused rather than called through the wrong layout.
    static constexpr int Version = 2;
    int version = Version;
    std::unique_ptr<PageSource> (*makePageSource)() = nullptr;
    std::unique_ptr<MailSink> (*makeMailSink)() = nullptr;
    void (*preloadTlsFor)(const std::string& smtpServer) = nullptr;
    void (*rememberTlsServersIn)(const std::string& path) = nullptr;
};

// The module's one exported symbol, looked up by this name.
inline constexpr const char* NetworkPartsSymbol = "brevano_network_parts";
// The module's file name, and where it is installed relative to the program.
inline constexpr const char* NetworkModuleName = "brevano-network.so";

} // namespace brevano::net
