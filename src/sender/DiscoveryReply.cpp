#include "sender/DiscoveryReply.h"

#include <cstdio>
#include <cstring>

#include "common/Wire.h"

namespace {

// Text of a fixed field up to its first zero, with bytes that would garble a
// terminal line replaced: the name comes from any host on the network.
std::string FieldText(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && p[i] != 0; ++i) s.push_back((p[i] < 0x20 || p[i] == 0x7F) ? '?' : char(p[i]));
    return s;
}

}  // namespace

bool DiscoveryReply::Parse(const uint8_t* b, size_t length) {
    if (b == nullptr || length != kSize || std::memcmp(b, "ZVPP", 4) != 0) return false;
    value0 = wire::GetBE32(b + 4);
    commandPort = wire::GetBE16(b + 8);
    imagePort = wire::GetBE16(b + 10);
    port3 = wire::GetBE16(b + 12);
    port4 = wire::GetBE16(b + 14);
    name = FieldText(b + 16, 40);
    model = FieldText(b + 56, 7);
    std::memcpy(capabilities.data(), b + 63, kCapabilityCount);
    value74 = b[88];
    value75 = b[89];
    noLoginCode = b[97] != 0;
    return true;
}

std::string DiscoveryReply::Describe() const {
    char line[512];
    std::snprintf(line, sizeof line, "%-15s  \"%s\"  model %s  command port %u  image port %u  ports %u/%u  %s",
                  address.c_str(), name.c_str(), model.c_str(), commandPort, imagePort, port3, port4,
                  noLoginCode ? "no login code" : "login code needed");
    return line;
}
