#pragma once
// Pure pieces of the SMTP client: the server address with its optional port,
// the checks on values that go into commands, and the message's wire form.

#include "net/smtp/mail_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevano::net {

// RFC 5322 section 2.1.1: no line of a message may be longer than 998 bytes.
inline constexpr std::size_t MaxMessageLineLength = 998;
// RFC 2045 section 6.7: encoded quoted-printable lines stay within 76 characters.
inline constexpr std::size_t MaxQuotedPrintableLine = 76;

struct HostPort {
    std::string host;               // without brackets
    std::optional<std::uint16_t> port;
};

// "host", "host:port", "[v6]" or "[v6]:port". A bare IPv6 address (two or more
// colons, no brackets) is a host without a port. Gives nothing when a port is
// present but not a number from 1 to 65535, or the brackets are unbalanced.
std::optional<HostPort> splitHostPort(std::string_view value);

// How the connection is protected.
enum class SmtpSecurity {
    ByPort,            // decided by the port: securityForPort
    StartTlsIfOffered, // upgrade when the server offers STARTTLS, else plain text
    StartTlsRequired,  // fail before any login when STARTTLS is not offered
    ImplicitTls,       // TLS from the first byte
};

// 465 is submission over TLS (RFC 8314 section 3.3), 587 is submission, where
// we insist on STARTTLS; any other port upgrades when the server offers it.
SmtpSecurity securityForPort(std::uint16_t port);

// What an accepted EHLO reply offers (RFC 5321 section 4.1.1.1), read from its
// lines behind the first; keywords and mechanisms in any case.
struct SmtpCapabilities {
    bool authLogin = false; // "AUTH ... LOGIN ..." or the old "AUTH=LOGIN"
    bool startTls = false;
    bool eightBitMime = false;
    bool size = false;
    bool pipelining = false; // RFC 2920
};
SmtpCapabilities parseCapabilities(const std::vector<std::string>& extensionLines);

// False when value holds CR, LF, NUL, "<" or ">": bytes that could end an SMTP
// command early or step out of an address's angle brackets.
bool isSafeForCommand(std::string_view value);

// The user-facing reason why the message cannot be sent, or nothing when it can.
std::optional<std::string> checkMessage(const MailMessage& message);

struct MessageFormat {
    std::string date;      // RFC 5322 date-time
    std::string messageId; // with its angle brackets
    bool eightBitMime = false; // the server offered 8BITMIME
};

struct FormattedMessage {
    // Header and body, every line ending in CR LF, lines beginning with "."
    // doubled; the terminating ".\r\n" is not included.
    std::string data;
    // The body carries raw bytes above 127: MAIL FROM must say BODY=8BITMIME.
    bool eightBit = false;
};

FormattedMessage formatMessage(const MailMessage& message, const MessageFormat& format);

// RFC 4648 base64 with padding, on one line: the AUTH LOGIN answers.
std::string toBase64(std::string_view bytes);

// One body line as quoted-printable, soft-broken into lines of at most 76
// characters; the pieces are joined with CR LF (no final CR LF).
std::string encodeQuotedPrintableLine(std::string_view line);

} // namespace brevano::net
