#include "client/AppDescription.h"

#include <cstdlib>
#include <cstring>

void AppDescription::setProductCode(const std::string& code, int value, const std::string& environmentVariable)
{
    if (!environmentVariable.empty()) {
        const char* v = std::getenv(environmentVariable.c_str());
        if (!v || std::strcmp(v, "1") != 0)
            return;
    }
    productCode_ = code;
    productValue_ = value;
    hasProductCode_ = true;
}
