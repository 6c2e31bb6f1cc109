/*
 * Lists receivers found on the local networks. It merges the host's broadcast addresses with the
 * --to addresses, runs one discovery for the timeout and maps the outcome to an exit status: 0
 * when a receiver answered, 1 on no target or an error, 4 when none answered.
 */
#include "sender/DiscoverCommand.h"

#include <algorithm>

#include "sender/DiscoveryClient.h"

int DiscoverCommand::Run(const SendOptions& options, FILE* out, FILE* err, LogContext* log) {
    DiscoveryClient client;
    if (log != nullptr) client.SetLog(log);
    std::vector<std::string> targets = DiscoveryClient::BroadcastAddresses();
    // Adds each --to address once, after the broadcast addresses.
    for (const std::string& t : options.to)
        if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
    if (targets.empty()) {
        std::fprintf(err, "kestrova-send: no IPv4 broadcast address on this host; give one with --to ADDR\n");
        return 1;
    }
    std::vector<DiscoveryReply> found;
    // Seconds become milliseconds: 1.5 gives 1500.
    int32_t r = client.Discover(targets, static_cast<uint32_t>(options.timeoutSeconds * 1000), found);
    if (r < 0) {
        std::fprintf(err, "kestrova-send: discovery failed: %s\n",
                     ZVErrorHandler::FormatMessage(r, client.GetErrorDetail1(), client.GetErrorDetail2()).c_str());
        return 1;
    }
    // The listing is flushed before the error message so the two streams keep their order.
    for (const DiscoveryReply& d : found) std::fprintf(out, "%s\n", d.Describe().c_str());
    std::fflush(out);
    if (found.empty()) {
        std::fprintf(err, "kestrova-send: no receiver answered within %.1f s\n", options.timeoutSeconds);
        return 4;
    }
    return 0;
}
