#pragma once
// The message a run sends, as the SMTP tests build it.

#include "net/smtp/mail_message.h"

#include <string>

namespace brevano::test {

inline net::MailMessage quoteMessage(std::string body = "_2_345,67")
{
    net::MailMessage m;
    m.From.Address = "sender@example.org";
    m.Sender.Address = "sender@example.org";
    m.Recipients.push_back({"48600111222@sms.example.invalid"});
    m.Subject = "WIG20RT";
    m.SetBodyText(body);
    return m;
}

} // namespace brevano::test
