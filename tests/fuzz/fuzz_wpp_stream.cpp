// Arbitrary bytes on the read side of a receiver command connection: the
// engine must find, read and dispatch what it can, end the connection at the
// end of the input, and neither crash, hang nor leak.
//
// Byte 0 of the input chooses whether a notice is waiting for an answer
// meanwhile (none, a one-byte answer, or the forwarded-message answer), so the
// answer readers are reached too; the rest is the byte stream.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "receiver/ScrReceiverCmd.h"

namespace {

class FuzzCmd : public ScrReceiverCmd {
public:
    ~FuzzCmd() override { ShutdownEngine(); }
    void OnGetAnnounce(uint8_t*) override {}
    void OnGetCapability(CapabilityRecord& r) override { r.codecTypes = {2, 4, 7}; }
};

void Drain(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    {
        FuzzCmd cmd;
        cmd.SetSndRcvTimeout(2);
        if (cmd.InitSocket(sv[0], false) != 0) abort();

        std::thread notice;
        if (mode == 1) {
            notice = std::thread([&cmd] { cmd.NoticeEvent(0xB6); });
        } else if (mode == 2) {
            notice = std::thread([&cmd] {
                ProtocolBase::Bytes reply;
                cmd.ForwardMessage(1, 0, nullptr, reply);
            });
        }
        // Let the notice's request go out first so its answer code is awaited.
        if (notice.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        size_t off = 0;
        while (off < size) {
            ssize_t n = ::send(sv[1], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else {
                Drain(sv[1]);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ::shutdown(sv[1], SHUT_WR);

        // The end of the input ends the connection; much longer means a hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (cmd.IsConnected()) {
            Drain(sv[1]);
            if (std::chrono::steady_clock::now() > deadline) {
                fprintf(stderr, "connection did not end after the input\n");
                abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (notice.joinable()) notice.join();
    }
    ::close(sv[1]);
    return 0;
}
