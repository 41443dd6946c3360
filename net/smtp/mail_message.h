#pragma once
// The mail message that the quote cycle fills and the SMTP client sends.
// Plain data, byte strings, no character-set conversion.

#include <string>
#include <string_view>
#include <vector>

namespace brevano::net {

struct EmailAddress {
    std::string Address; // bare address, no display name
};

class MailMessage {
public:
    EmailAddress From, Sender;
    std::vector<EmailAddress> Recipients; // envelope and To:, in list order
    std::string Subject;
    std::vector<std::string> Body; // lines, without their line ends

    // Replaces Body with the lines of text. CR, LF and CR LF each end a line;
    // a break at the very end adds no empty line.
    void SetBodyText(std::string_view text);

    // Empties every field.
    void Clear();
};

} // namespace brevano::net
