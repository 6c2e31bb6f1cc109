/*
 * Implements the one-shot UDP question: send the datagram, wait for an answer with poll, read one
 * datagram without blocking, then close the socket.
 */
#include "UdpProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace udpprobe {

std::string Ask(uint16_t port, const std::string& payload, int timeoutMs) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A failed or partial send skips the wait and returns an empty answer.
    if (sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
        ssize_t(payload.size())) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN)) {
            char buf[2048];
            // A reply longer than 2048 bytes is cut to its first 2048 bytes.
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) answer.assign(buf, size_t(n));
        }
    }
    close(fd);
    return answer;
}

}  // namespace udpprobe
