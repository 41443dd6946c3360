#pragma once
// What the quote cycle asks of a mail submission. Free of Qt Network, so that
// the relay can drive the SMTP client without linking it; the SMTP client
// implements it, tests may stand in for it.

#include "net/smtp/mail_message.h"

#include <qcoro/qcorotask.h>

#include <string>

namespace brevano::net {

class MailSink {
public:
    virtual ~MailSink() = default;

    // The server ("host" or "host:port") and the login for the next Connect()
    // and Send().
    virtual void setAccount(const std::string& host, const std::string& username, const std::string& password) = 0;
    // True while a connection is held that has not been seen closed.
    virtual bool Connected() const = 0;
    virtual QCoro::Task<void> Connect() = 0;
    // Logs in when due, then submits `message`; a refused step is an
    // exception and leaves the connection open.
    virtual QCoro::Task<void> Send(const MailMessage& message) = 0;
    virtual void Disconnect() = 0;
};

} // namespace brevano::net
