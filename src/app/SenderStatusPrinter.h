#pragma once
// The sender status lines the application prints on standard output when
// senders log in, log out, start and stop projecting.
#include <cstdint>
#include <cstdio>
#include <string>

class SenderStatusPrinter {
public:
    explicit SenderStatusPrinter(FILE* out = stdout) : m_out(out) {}

    // "OnLogin pk:%d ip:%s user:%s"
    void Login(int32_t pk, const std::string& ip, const std::string& user);
    // "OnBeforeLogout pk:%d ip:%s user:%s"
    void BeforeLogout(int32_t pk, const std::string& ip, const std::string& user);
    // "++++++++ OnPlayImageStatus pk:%d split:0x%02X ++++++++"
    void PlayImageStatus(int32_t pk, uint8_t split);
    // "-------- OnStopStatus pk:%d --------"
    void StopStatus(int32_t pk);
    // The line printed when a sender that raised a callback cannot be found.
    void LookupFailed();
    // One line of the sender list.
    void Sender(int32_t pk, const std::string& ip, const std::string& user, int32_t status, uint8_t split);

    // The user name as printed: control characters become '?', so a sender
    // cannot forge or garble lines of its own.
    static std::string Printable(const std::string& text);

private:
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    FILE* m_out;
};
