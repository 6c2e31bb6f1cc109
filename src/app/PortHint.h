#pragma once
// The one message the program writes when some TCP ports could not be opened:
// which, why, and how to allow the privileged ones.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class PortHint {
public:
    // failed: (port, errno) pairs. Empty text when nothing failed.
    static std::string Format(const std::vector<std::pair<uint16_t, int>>& failed, const std::string& programPath);
};
