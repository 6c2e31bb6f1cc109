/*
 * Speaks the command protocol from the sender side over one TCP connection. Each request is the
 * 8-byte tag "wppcmd\0\0", a code byte and a payload. Each answer is read as the same tag, code+1
 * and a fixed-length payload. Result and GetKey build on Request, which builds on Send and Answer,
 * so a failure at any layer surfaces as "" or -1.
 */
#include "ScriptedSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

testsock::Fd ConnectFrom(uint16_t port, const char* from) {
    testsock::Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    if (!fd.Valid()) return fd;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Binding to a chosen 127.x.y.z with port 0 lets one test appear as several sender addresses.
    // On any failure an invalid Fd is returned and the partly set up socket is closed with the
    // local one.
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return testsock::Fd();
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return testsock::Fd();
    int one = 1;
    // TCP_NODELAY makes each small frame leave at once instead of waiting to be coalesced.
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

ScriptedSender::ScriptedSender(uint16_t port, const char* from) : m_fd(ConnectFrom(port, from)) {}

std::string ScriptedSender::Frame(uint8_t code, const std::string& payload) {
    // The explicit length keeps both NUL bytes, which construction from a plain literal would stop
    // at.
    std::string f("wppcmd\0\0", 8);
    f += char(code);
    f += payload;
    return f;
}

std::string ScriptedSender::LoginPayload(const std::string& user, const std::string& password) {
    // The payload is a fixed 60 bytes: the user in bytes 0–51 and the password in 52–59, each
    // truncated and NUL-padded. For example, a 9-character password keeps only its first 8.
    std::string p(60, '\0');
    memcpy(&p[0], user.data(), std::min<size_t>(user.size(), 52));
    memcpy(&p[52], password.data(), std::min<size_t>(password.size(), 8));
    return p;
}

bool ScriptedSender::Send(uint8_t code, const std::string& payload) {
    return testsock::WriteAll(m_fd.Get(), Frame(code, payload));
}

std::string ScriptedSender::Answer(uint8_t code, size_t len, int timeoutMs) {
    std::string f = testsock::ReadExactly(m_fd.Get(), 9 + len, timeoutMs);
    // A short read, a wrong tag and a wrong code all give "", so callers cannot tell a time-out
    // from a bad frame.
    if (f.size() != 9 + len || f.compare(0, 8, std::string("wppcmd\0\0", 8)) != 0 || uint8_t(f[8]) != code)
        return std::string();
    return f.substr(9);
}

std::string ScriptedSender::Request(uint8_t code, const std::string& payload, size_t len) {
    if (!Send(code, payload)) return std::string();
    return Answer(uint8_t(code + 1), len);
}

int ScriptedSender::Result(uint8_t code, const std::string& payload) {
    std::string a = Request(code, payload, 1);
    return a.size() == 1 ? uint8_t(a[0]) : -1;
}

int32_t ScriptedSender::GetKey() {
    std::string a = Request(0xB2, std::string(), 4);
    if (a.size() != 4) return -1;
    // The key is read little-endian: bytes 2A 01 00 00 give 0x012A = 298.
    return int32_t(uint8_t(a[0]) | uint32_t(uint8_t(a[1])) << 8 | uint32_t(uint8_t(a[2])) << 16 |
                   uint32_t(uint8_t(a[3])) << 24);
}

int ScriptedSender::Login(const std::string& user, const std::string& password) {
    return Result(0x84, LoginPayload(user, password));
}

int ScriptedSender::SetPreBufTime(uint16_t ms, uint8_t hold) {
    std::string p(18, '\0');
    // The time is big-endian in bytes 0–1 (1500 ms is 05 DC) and the hold flag goes in byte 2; the
    // remaining 15 bytes stay zero.
    p[0] = char(ms >> 8);
    p[1] = char(ms & 0xFF);
    p[2] = char(hold);
    return Result(0x8E, p);
}
