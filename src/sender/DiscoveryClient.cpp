/*
 * Finds receivers by broadcasting a fixed request over one UDP socket to each discovery port of
 * each target, then polling that socket until the timeout and keeping one parsed reply per sender
 * address. BroadcastAddresses supplies default targets from the host's interfaces.
 */
#include "sender/DiscoveryClient.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/Clock.h"
#include "common/ConnSocket.h"
#include "common/ErrorCodes.h"

std::vector<std::string> DiscoveryClient::BroadcastAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        // Only interfaces that are up, can broadcast and report a broadcast address are used.
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST) || i->ifa_broadaddr == nullptr) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr);
        std::string a = Ipv4ToString(sin->sin_addr.s_addr);
        // Interfaces sharing a broadcast address yield it once.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeifaddrs(list);
    return out;
}

int32_t DiscoveryClient::Discover(const std::vector<std::string>& targets, uint32_t timeoutMs,
                                  std::vector<DiscoveryReply>& found) {
    LogAt(GetLog(), LOG_INFO, "Discover targets:%d timeout:%u", static_cast<int>(targets.size()), timeoutMs);
    found.clear();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SetError(zverr::kNoBroadcastSocket, "1047-1049");
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        LogAt(GetLog(), LOG_WARN, "Discover setsockopt(SO_BROADCAST) fail %d", errno);

    // Counts the successful sends to target-port pairs; replies are awaited if even one send went
    // out.
    int sent = 0, lastErr = 0;
    for (const std::string& t : targets) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // A target that is not dotted IPv4 is skipped and only recorded as the last error.
        if (inet_pton(AF_INET, t.c_str(), &to.sin_addr) != 1) {
            LogAt(GetLog(), LOG_WARN, "Discover bad address %s", t.c_str());
            lastErr = EINVAL;
            continue;
        }
        for (uint16_t port : kPorts) {
            to.sin_port = htons(port);
            if (::sendto(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(sizeof kRequest)) {
                ++sent;
            } else {
                lastErr = errno;
                LogAt(GetLog(), LOG_WARN, "Discover sendto %s:%u fail %d", t.c_str(), port, lastErr);
            }
        }
    }
    if (sent == 0) {
        ::close(fd);
        // With no sends and no recorded errno, which happens for an empty target list, the
        // broadcast-socket code is returned.
        if (lastErr == 0) return SetError(zverr::kNoBroadcastSocket, "1047-1049");
        return SetError(-lastErr);
    }

    Clock& clock = Clock::Get();
    const uint32_t start = clock.NowMs();
    for (;;) {
        uint32_t elapsed = clock.NowMs() - start;
        if (elapsed >= timeoutMs) break;
        pollfd p{fd, POLLIN, 0};
        // Each poll waits at most 30 ms, and never past the deadline, before the elapsed time is
        // checked again.
        int n = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(timeoutMs - elapsed, 30)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        // One byte larger than a reply, so a longer datagram arrives with a length that Parse
        // rejects instead of being cut to size.
        uint8_t buf[DiscoveryReply::kSize + 1];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) continue;
        DiscoveryReply r;
        if (!r.Parse(buf, static_cast<size_t>(got))) {
            LogAt(GetLog(), LOG_NOTICE, "Discover ignored %d bytes from %s", static_cast<int>(got),
                  Ipv4ToString(from.sin_addr.s_addr).c_str());
            continue;
        }
        // The sender's address is set from the datagram source, and receivers are told apart by
        // it, not by any reply field.
        r.address = Ipv4ToString(from.sin_addr.s_addr);
        // A receiver answers on each port; only its first reply is kept, in order of arrival.
        bool known = std::any_of(found.begin(), found.end(), [&](const DiscoveryReply& f) { return f.address == r.address; });
        if (!known) {
            LogAt(GetLog(), LOG_INFO, "Discover reply from %s", r.address.c_str());
            found.push_back(r);
        }
    }
    ::close(fd);
    // Clears any error left from a failed sendto, since the call succeeded.
    SetError(0);
    return static_cast<int32_t>(found.size());
}
