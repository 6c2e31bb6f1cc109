#pragma once
// A scripted sender for tests: one command connection to the receiver that
// sends WPP requests byte by byte as a sender does and reads the answers.
#include <cstdint>
#include <string>

#include "TestSockets.h"

// Connects to 127.0.0.1:port from the local address `from` (any 127.x.y.z).
testsock::Fd ConnectFrom(uint16_t port, const char* from);

class ScriptedSender {
public:
    explicit ScriptedSender(uint16_t port, const char* from = "127.0.0.1");

    int Fd() const { return m_fd.Get(); }
    bool Connected() const { return m_fd.Valid(); }
    void Close() { m_fd.Reset(); }

    // Sends "wppcmd\0\0", the code and the payload.
    bool Send(uint8_t code, const std::string& payload = std::string());
    // Reads one answer frame with a payload of len bytes; "" unless its code is `code`.
    std::string Answer(uint8_t code, size_t len, int timeoutMs = 5000);
    // Sends a request and reads its len-byte answer (code + 1).
    std::string Request(uint8_t code, const std::string& payload, size_t len);
    // Sends a request answered by a status acknowledgement; its result byte, -1 on failure.
    int Result(uint8_t code, const std::string& payload = std::string());

    // The key of GetKey (little-endian answer); -1 on failure.
    int32_t GetKey();
    int Login(const std::string& user, const std::string& password);
    int SetPreBufTime(uint16_t ms, uint8_t hold);

    static std::string Frame(uint8_t code, const std::string& payload);
    static std::string LoginPayload(const std::string& user, const std::string& password);

private:
    testsock::Fd m_fd;
};
