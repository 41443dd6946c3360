#pragma once
// Qt works in UTF-8 and, where no locale is set (a fresh system, a service,
// `env -i`), switches LC_CTYPE to C.UTF-8 itself with four lines of warning
// on standard error. Called first thing in main, this makes the same switch
// without the warning. A locale that is set, even a non-UTF-8 one, is left
// to Qt. Free of Qt.

namespace brevano {

void useUtf8WhereNoLocaleIsSet();

} // namespace brevano
