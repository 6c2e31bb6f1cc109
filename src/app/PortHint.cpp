/*
 * Builds one report of the TCP ports that could not be opened, grouped by cause. Permission errors
 * share a single paragraph that ends with the setcap command for programPath. Every other port is
 * listed with its own strerror text. Ports keep the order of the failed list within each group.
 */
#include "app/PortHint.h"

#include <cerrno>
#include <cstring>

namespace {

std::string PortList(const std::vector<uint16_t>& ports) {
    std::string text;
    for (size_t i = 0; i < ports.size(); ++i) {
        // Commas separate all but the last pair, which gets " and ": {443, 389, 445} gives "443,
        // 389 and 445", and a single port gives just "443".
        if (i > 0) text += (i + 1 == ports.size()) ? " and " : ", ";
        text += std::to_string(ports[i]);
    }
    return text;
}

}  // namespace

std::string PortHint::Format(const std::vector<std::pair<uint16_t, int>>& failed, const std::string& programPath) {
    std::vector<uint16_t> denied, other;
    std::string otherReasons;
    for (const auto& [port, err] : failed) {
        // Both EACCES and EPERM count as missing privilege and get the setcap hint instead of
        // their own reason.
        if (err == EACCES || err == EPERM) {
            denied.push_back(port);
        } else {
            other.push_back(port);
            otherReasons += "  port " + std::to_string(port) + ": " + std::strerror(err) + "\n";
        }
    }
    std::string text;
    if (!denied.empty()) {
        text += "kestrova-receiver: could not open TCP port" + std::string(denied.size() > 1 ? "s " : " ") +
                PortList(denied) +
                ": ports below 1024 need root or the capability CAP_NET_BIND_SERVICE.\n"
                "Senders that use these ports cannot connect. To allow them without running as root:\n"
                "  sudo setcap cap_net_bind_service=+ep " +
                programPath + "\n";
    }
    if (!other.empty()) {
        text += "kestrova-receiver: could not open TCP port" + std::string(other.size() > 1 ? "s " : " ") +
                PortList(other) + ":\n" + otherReasons;
    }
    return text;
}
