/*
 * Checks the text the input printer writes for mouse reports and input events, how the injector
 * scales absolute positions to screen pixels and fails when there is no display, and how the
 * progress line formats its figures and decides when to print. Output goes to temporary files,
 * which ReadAll flushes, rewinds and reads back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sender/InputInjector.h"
#include "sender/InputPrinter.h"
#include "sender/ProgressLine.h"

namespace {

std::string ReadAll(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

TEST(InputPrinter, OneLinePerEvent) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    InputPrinter p(f);
    // In the first report byte, 0x0D prints left and middle, while 0x08 alone prints none; a last
    // byte of 0xFF prints wheel -1.
    const uint8_t leftAndMiddle[4] = {0x0D, 0, 0, 0};
    const uint8_t wheelUp[4] = {0x08, 0, 0, 0xFF};
    p.OnMouseReport(leftAndMiddle);
    p.OnMouseReport(wheelUp);
    p.OnInputEvent(1, 30, 1);
    p.OnInputEvent(1, 30, 0);
    p.OnInputEvent(3, 0, 32768);
    p.OnInputEvent(3, 1, 65536);
    p.OnInputEvent(4, 4, 7);
    EXPECT_EQ(ReadAll(f),
              "input mouse buttons=left,middle wheel=0\n"
              "input mouse buttons=none wheel=-1\n"
              "input key code=30 press\n"
              "input key code=30 release\n"
              "input pointer x=32768\n"
              "input pointer y=65536\n"
              "input event type=4 code=4 value=7\n");
    std::fclose(f);
}

TEST(InputInjector, PositionsScaleAcrossTheScreen) {
    // Positions 0..65536 span the screen and are clamped to 0..size-1: 65536 on 1920 gives 1919,
    // 32768 on 1921 gives 960, and negative values give 0.
    EXPECT_EQ(InputInjector::ScalePosition(0, 1920), 0);
    EXPECT_EQ(InputInjector::ScalePosition(65536, 1920), 1919);
    EXPECT_EQ(InputInjector::ScalePosition(32768, 1921), 960);
    EXPECT_EQ(InputInjector::ScalePosition(-5, 1920), 0);
    EXPECT_EQ(InputInjector::ScalePosition(1 << 20, 1080), 1079);
}

TEST(InputInjector, WithoutADisplayOpenFailsCleanly) {
    InputInjector inj;
    EXPECT_EQ(inj.Open(":987654"), -6527004);
    const uint8_t report[4] = {0x09, 0, 0, 1};
    inj.OnMouseReport(report);  // ignored, no crash
    inj.OnInputEvent(1, 30, 1);
}

TEST(ProgressLine, FormatShowsFramesRateAndBandwidth) {
    // The frame count and elapsed time come from the first and third arguments, and the rate from
    // the last three: 30 frames and 2500000 bytes in 1000 ms print 30.0 fps and 2.50 MB/s, while
    // 1000 bytes in 500 ms print 2.0 kB/s.
    EXPECT_EQ(ProgressLine::Format(120, 3000000, 4000, 30, 2500000, 1000), "frames 120  30.0 fps  2.50 MB/s  4.0 s");
    EXPECT_EQ(ProgressLine::Format(5, 1000, 500, 5, 1000, 500), "frames 5  10.0 fps  2.0 kB/s  0.5 s");
}

TEST(ProgressLine, RedrawsInPlaceOnATerminalOnly) {
    FILE* tty = std::tmpfile();
    FILE* log = std::tmpfile();
    ProgressLine a(tty, true), b(log, false);
    a.Start(0);
    b.Start(0);
    // Update and Finish take milliseconds, frames and bytes. The log copy prints only at Finish,
    // showing 60 frames and 2000 bytes in 2000 ms.
    a.Update(100, 1, 10);  // too soon for both
    b.Update(100, 1, 10);
    a.Update(1000, 30, 1000);
    b.Update(1000, 30, 1000);  // still too soon for a log
    a.Finish(2000, 60, 2000);
    b.Finish(2000, 60, 2000);
    std::string t = ReadAll(tty), l = ReadAll(log);
    EXPECT_EQ(t.rfind("\rframes 30", 0), 0u) << t;
    EXPECT_NE(t.find("\033[K"), std::string::npos);
    EXPECT_EQ(t.back(), '\n');
    EXPECT_EQ(l, "frames 60  30.0 fps  1.0 kB/s  2.0 s\n");
    std::fclose(tty);
    std::fclose(log);
}

}  // namespace
