/*
 * Writes one line per sender event to m_out, which is stdout unless the constructor was given
 * another stream. Each line has a fixed format. User names pass through Printable first, while ip
 * is printed as given.
 */
#include "app/SenderStatusPrinter.h"

#include <cstdarg>

void SenderStatusPrinter::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The printf format attribute on Print lets the compiler check each format string against its
    // arguments.
    std::vfprintf(m_out, format, args);
    va_end(args);
    // Whoever watches the output sees each line as it happens, also through a pipe.
    std::fflush(m_out);
}

std::string SenderStatusPrinter::Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes 0x00-0x1F and 0x7F become '?', while bytes from 0x80 up are kept, so UTF-8 names
        // pass. For example, "bob\nOnLogin" prints as "bob?OnLogin".
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
}

void SenderStatusPrinter::Login(int32_t pk, const std::string& ip, const std::string& user) {
    Print("OnLogin pk:%d ip:%s user:%s\n", pk, ip.c_str(), Printable(user).c_str());
}

void SenderStatusPrinter::BeforeLogout(int32_t pk, const std::string& ip, const std::string& user) {
    Print("OnBeforeLogout pk:%d ip:%s user:%s\n", pk, ip.c_str(), Printable(user).c_str());
}

void SenderStatusPrinter::PlayImageStatus(int32_t pk, uint8_t split) {
    // split is printed as two hex digits: 5 gives 0x05, and 0xA0 gives 0xA0.
    Print("++++++++ OnPlayImageStatus pk:%d split:0x%02X ++++++++\n", pk, static_cast<unsigned>(split));
}

void SenderStatusPrinter::StopStatus(int32_t pk) { Print("-------- OnStopStatus pk:%d --------\n", pk); }

void SenderStatusPrinter::LookupFailed() { Print("It's a bug if this result.\n"); }

void SenderStatusPrinter::Sender(int32_t pk, const std::string& ip, const std::string& user, int32_t status,
                                 uint8_t split) {
    Print("nPrimaryKey:%d ip:%s user:%s status:%d split:0x%02X\n", pk, ip.c_str(), Printable(user).c_str(), status,
          static_cast<unsigned>(split));
}
