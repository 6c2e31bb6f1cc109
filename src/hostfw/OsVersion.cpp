#include "hostfw/OsVersion.h"

#include <sys/utsname.h>

#include <cstdlib>

OsVersion OsVersion::Current() {
    OsVersion v;
    struct utsname u {};
    if (uname(&u) != 0) {
        v.strDescription = "unknown system";
        return v;
    }
    v.strDescription = std::string(u.sysname) + " " + u.release;
    // "6.1.0-18-amd64": major and minor of the kernel release, for completeness only.
    char* end = nullptr;
    v.nMajor = static_cast<uint32_t>(std::strtoul(u.release, &end, 10));
    if (end != nullptr && *end == '.') v.nMinor = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10));
    return v;
}
