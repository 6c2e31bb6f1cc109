/*
 * Checks the exact lines SenderStatusPrinter writes, by giving it an in-memory stdio stream and
 * comparing the captured text. Each case calls one printer method and expects a single
 * newline-terminated line. A second test checks that control characters in user names come out as
 * '?', so a name can neither start a new line nor send terminal escapes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/SenderStatusPrinter.h"

namespace {

// Runs body on a printer bound to an open_memstream stream and returns everything it wrote.
std::string Printed(const std::function<void(SenderStatusPrinter&)>& body) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    {
        SenderStatusPrinter p(f);
        body(p);
    }
    std::fclose(f);
    std::string out(buf, len);
    // The open_memstream buffer is malloc'd and belongs to the caller.
    std::free(buf);
    return out;
}

TEST(SenderStatusPrinterTest, LinesFollowTheirFormats) {
    struct Case {
        std::function<void(SenderStatusPrinter&)> call;
        const char* line;
    };
    // split prints as 0x plus two upper-case hex digits, so 2 becomes 0x02 and 10 becomes 0x0A; an
    // empty user leaves nothing after "user:", and non-ASCII UTF-8 bytes pass through.
    const Case cases[] = {
        {[](SenderStatusPrinter& p) { p.Login(3, "192.168.1.7", "alice"); }, "OnLogin pk:3 ip:192.168.1.7 user:alice\n"},
        {[](SenderStatusPrinter& p) { p.BeforeLogout(12, "10.0.0.2", "bob"); },
         "OnBeforeLogout pk:12 ip:10.0.0.2 user:bob\n"},
        {[](SenderStatusPrinter& p) { p.PlayImageStatus(4, 0x80); },
         "++++++++ OnPlayImageStatus pk:4 split:0x80 ++++++++\n"},
        {[](SenderStatusPrinter& p) { p.PlayImageStatus(5, 2); }, "++++++++ OnPlayImageStatus pk:5 split:0x02 ++++++++\n"},
        {[](SenderStatusPrinter& p) { p.StopStatus(9); }, "-------- OnStopStatus pk:9 --------\n"},
        {[](SenderStatusPrinter& p) { p.LookupFailed(); }, "It's a bug if this result.\n"},
        {[](SenderStatusPrinter& p) { p.Sender(7, "172.16.0.9", "carol", 1, 0x0A); },
         "nPrimaryKey:7 ip:172.16.0.9 user:carol status:1 split:0x0A\n"},
        {[](SenderStatusPrinter& p) { p.Sender(8, "172.16.0.10", "", 0, 0x80); },
         "nPrimaryKey:8 ip:172.16.0.10 user: status:0 split:0x80\n"},
        {[](SenderStatusPrinter& p) { p.Login(1, "0.0.0.0", "Zoë"); }, "OnLogin pk:1 ip:0.0.0.0 user:Zoë\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(Printed(c.call), c.line);
}

TEST(SenderStatusPrinterTest, UserNamesCannotForgeLines) {
    // Newline, carriage return and ESC each become one '?', while the printable text between them
    // stays, so the injected OnLogin text remains on the same line.
    EXPECT_EQ(Printed([](SenderStatusPrinter& p) { p.Login(2, "10.0.0.1", "eve\nOnLogin pk:1\r\x1b[2J"); }),
              "OnLogin pk:2 ip:10.0.0.1 user:eve?OnLogin pk:1??[2J\n");
    // Tab and DEL are replaced as well.
    EXPECT_EQ(Printed([](SenderStatusPrinter& p) { p.Sender(2, "10.0.0.1", "a\tb\x7f", 3, 1); }),
              "nPrimaryKey:2 ip:10.0.0.1 user:a?b? status:3 split:0x01\n");
}

}  // namespace
