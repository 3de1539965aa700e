// Small helpers shared by the runtime core's lock, thread and IPC classes.
#pragma once

#include <cstring>
#include <string>

namespace zvcore {

// The platform's description of an error number (thread-safe).
inline std::string errorText(int err)
{
    char buf[256];
    buf[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return std::string(strerror_r(err, buf, sizeof buf));
#else
    if (strerror_r(err, buf, sizeof buf) != 0)
        return "Unknown error " + std::to_string(err);
    return std::string(buf);
#endif
}

} // namespace zvcore
