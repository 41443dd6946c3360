#include "base/utf8_locale.h"

#include <cstdlib>
#include <cstring>

namespace brevano {

namespace {

const char* setValue(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace

void useUtf8WhereNoLocaleIsSet()
{
    // LC_ALL overrides LC_CTYPE: a user who set it keeps what he chose.
    if (setValue("LC_ALL"))
        return;
    const char* ctype = setValue("LC_CTYPE");
    if (!ctype)
        ctype = setValue("LANG");
    if (!ctype || !std::strcmp(ctype, "C") || !std::strcmp(ctype, "POSIX"))
        setenv("LC_CTYPE", "C.UTF-8", 1);
}

} // namespace brevano
