// The network module's entry: the page and SMTP clients behind the ports the
// relay drives.

#include "net/network_parts.h"

#include "net/http/page_client.h"
#include "net/smtp/smtp_client.h"

namespace {

const brevano::net::NetworkParts parts{
    brevano::net::NetworkParts::Version,
    []() -> std::unique_ptr<brevano::net::PageSource> { return std::make_unique<brevano::net::PageClient>(); },
    []() -> std::unique_ptr<brevano::net::MailSink> { return std::make_unique<brevano::net::SmtpClient>(); },
    brevano::net::preloadTlsFor,
    brevano::net::rememberTlsServersIn,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const brevano::net::NetworkParts* brevano_network_parts()
{
    return &parts;
}
