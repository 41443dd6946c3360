/*
 * Splits plain text into a message's body lines and empties a message so that the object can be
 * filled again.
 */
#include "net/smtp/mail_message.h"

namespace brevano::net {

void MailMessage::SetBodyText(std::string_view text)
{
    Body.clear();
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        Body.emplace_back(text.substr(start, i - start));
        // "a\r\n\r\nb" gives "a", "" and "b", since a CR LF pair is stepped over as one break.
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    if (start < text.size())
        Body.emplace_back(text.substr(start));
}

void MailMessage::Clear()
{
    From = {};
    Sender = {};
    Recipients.clear();
    Subject.clear();
    Body.clear();
}

} // namespace brevano::net
