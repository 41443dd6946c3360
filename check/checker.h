#pragma once
// brevano-check: reads data.dat with the program's own reader and runs one
// cycle as the program would, but stops before the mail is sent (unless told
// to send), saying at every step what it found and, when a step fails, why.

#include "check/offline_steps.h"
#include "net/smtp/smtp_client.h"

#include <QSslConfiguration>
#include <qcoro/qcorotask.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace brevano::check {

struct CheckOptions {
    std::string settingsPath = "data.dat";
    bool send = false;
    // Where a user finds an annotated data.dat to copy; empty when none is known.
    std::string examplePath;
    // Trust for the SMTP server's certificate; empty, as in the program: the system's.
    std::optional<QSslConfiguration> smtpTls;
    // The program's own limits.
    net::SmtpTimeouts smtpTimeouts;
};

// Runs the steps in order, printing each as it starts. Gives the exit code:
// 0 when every step passed, 1 otherwise.
QCoro::Task<int> runCheck(BuildValues build, CheckOptions options, std::ostream& out);

// The compiled-in values of this build.
BuildValues builtInValues();

// What to do about a server certificate that did not check out, one hint per
// cause; empty when none of them applies. `caPackageInstalled`: the package
// ca-certificates is installed (caCertificatesInstalled()).
std::vector<std::string> tlsHints(const net::CertificateCauses& causes, bool caPackageInstalled);
bool caCertificatesInstalled();

} // namespace brevano::check
