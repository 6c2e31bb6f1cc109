#pragma once
// What the firewall registration needs to know about the running system.
#include <cstdint>
#include <string>

struct OsVersion {
    // True only for the Windows NT family; the registration does nothing elsewhere.
    bool bWindowsNt = false;
    uint32_t nMajor = 0;
    uint32_t nMinor = 0;
    // Service-pack text as the system reports it ("Service Pack 1", or empty for none).
    std::string strServicePack;
    // System name and release for diagnostic lines ("Linux 6.1.0-18-amd64").
    std::string strDescription;

    // The running system, from uname(2). Never Windows NT here.
    static OsVersion Current();
};
