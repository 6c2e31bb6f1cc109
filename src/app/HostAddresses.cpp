#include "app/HostAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace {

void Add(std::vector<std::string>* out, const in_addr& addr) {
    // Loopback is useless to a sender; Debian maps the host name to 127.0.1.1.
    if ((ntohl(addr.s_addr) >> 24) == 127 || addr.s_addr == INADDR_ANY) return;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return;
    // A linear search keeps the order in which addresses first appear.
    if (std::find(out->begin(), out->end(), text) == out->end()) out->push_back(text);
}

}  // namespace

std::vector<std::string> HostAddresses::Ipv4() {
    std::vector<std::string> out;

    char name[HOST_NAME_MAX + 1] = {};
    // The buffer is zero-filled and one byte is held back, so the name stays terminated even if
    // gethostname cuts it short.
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &list) == 0) {
            for (addrinfo* a = list; a != nullptr; a = a->ai_next)
                if (a->ai_family == AF_INET) Add(&out, reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
            freeaddrinfo(list);
        }
    }

    // On Linux the name often resolves to loopback only; the interfaces know
    // the addresses the network actually reaches.
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
        for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
            // An interface may have no address, so ifa_addr is tested for null before its family
            // is read.
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
            Add(&out, reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
        }
        freeifaddrs(ifs);
    }
    return out;
}
