/*
 * Tests for the logging context: level filtering, skipped argument evaluation, the console line
 * format, base-name trimming of source paths, long messages and whole lines under two writing
 * threads. StderrCapture points file descriptor 2 at a temporary file so console output can be
 * read back line by line. HasStamp, Digits and IsWholeThreadLine parse those lines by hand.
 * LogCapture is used where the stored text and level matter rather than raw stderr.
 */
#include "common/LogContext.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"

namespace {

// Sends the process's standard error into a temporary file while alive.
class StderrCapture {
public:
    // Flushing first keeps earlier buffered output out of the capture; the saved duplicate of fd 2
    // lets Restore put the real stream back.
    StderrCapture() {
        fflush(stderr);
        m_file = tmpfile();
        m_saved = dup(STDERR_FILENO);
        dup2(fileno(m_file), STDERR_FILENO);
    }
    // Restore does nothing once m_saved is -1, so reading Lines and then destroying the capture
    // restores only once.
    ~StderrCapture() { Restore(); if (m_file) fclose(m_file); }
    // Stderr is restored before reading so later output is not captured; each line loses its
    // newline, and a line over 4095 characters would come back as several entries.
    std::vector<std::string> Lines() {
        Restore();
        std::vector<std::string> out;
        rewind(m_file);
        char buf[4096];
        while (fgets(buf, sizeof(buf), m_file)) {
            std::string l(buf);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            out.push_back(l);
        }
        return out;
    }

private:
    void Restore() {
        if (m_saved < 0) return;
        fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    FILE* m_file = nullptr;
    int m_saved = -1;
};

// "HH:MM:SS.mmm " at the start of a line. (No <regex>: GCC 12 warns inside it
// under the sanitizers.)
bool HasStamp(const std::string& l) {
    const char* shape = "dd:dd:dd.ddd ";
    // The stamp is exactly 13 characters; a 'd' in shape accepts any digit and every other
    // character must match itself.
    if (l.size() < 13) return false;
    for (size_t i = 0; i < 13; ++i) {
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) return false;
    }
    return true;
}

// Consumes a run of digits at pos; false when there is none.
bool Digits(const std::string& s, size_t& pos) {
    size_t start = pos;
    while (pos < s.size() && isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos > start;
}

// "<stamp>INFO  | <t> <n> <t x 60> [LogContextTest.cpp:<line>]" with one tag t.
bool IsWholeThreadLine(const std::string& l, char& tag) {
    if (!HasStamp(l) || l.compare(13, 8, "INFO  | ") != 0 || l.size() < 23) return false;
    // After the stamp and the eight-character level field, position 21 holds the thread's tag and
    // 22 a space.
    tag = l[21];
    if ((tag != 'a' && tag != 'b') || l[22] != ' ') return false;
    size_t pos = 23;
    if (!Digits(l, pos) || pos >= l.size() || l[pos] != ' ') return false;
    ++pos;
    // The payload must be 60 copies of the same tag, so text from the other thread mixed into the
    // line fails here.
    if (l.compare(pos, 60, std::string(60, tag)) != 0) return false;
    pos += 60;
    const std::string file = " [LogContextTest.cpp:";
    if (l.compare(pos, file.size(), file) != 0) return false;
    pos += file.size();
    if (!Digits(l, pos)) return false;
    return l.substr(pos) == "]";
}

TEST(LogContext, NeverResetContextWritesNothingAndEvaluatesNothing) {
    // A default context has maxLevel 0, below every level including FATAL, so nothing is written.
    LogContext ctx;
    EXPECT_EQ(ctx.maxLevel.load(), 0);
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    StderrCapture cap;
    // arg() counts calls to show that a filtered level or a null context skips evaluating the
    // arguments entirely.
    LogAt(&ctx, LOG_FATAL, "x %d", arg());
    LogPlain(&ctx, LOG_FATAL, "x %d", arg());
    LogAt(static_cast<LogContext*>(nullptr), LOG_FATAL, "x %d", arg());
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(cap.Lines().empty());
}

TEST(LogContext, ConsoleWriterFormatAndLevelFilter) {
    LogContext ctx;
    ResetToConsole(&ctx);
    EXPECT_EQ(ctx.maxLevel.load(), LOG_DEBUG);
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    int lineAt = 0;
    std::vector<std::string> lines;
    {
        StderrCapture cap;
        // The first LogAt sits on the next line, so its suffix carries this number; the level-650
        // call is two lines further down.
        lineAt = __LINE__ + 1;
        LogAt(&ctx, LOG_DEBUG, "InitSocket %d %d", 7, 8);
        // Level 701 is above the DEBUG maximum, so it is dropped with its argument unevaluated;
        // 650 passes the filter but has no name and prints as UNKNOWN.
        LogAt(&ctx, 701, "dropped %d", arg());
        LogAt(&ctx, 650, "odd level");
        // LogPlain writes no [file:line] suffix, as the third expected line shows.
        LogPlain(&ctx, LOG_ERROR, "ErrorCode=%d -> %s", -6528002, "closed");
        LogAt(&ctx, LOG_NOTICE, "notice");
        lines = cap.Lines();
    }
    EXPECT_EQ(evaluated, 0);
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& l : lines) EXPECT_TRUE(HasStamp(l)) << l;
    EXPECT_EQ(lines[0].substr(13), "DEBUG | InitSocket 7 8 [LogContextTest.cpp:" + std::to_string(lineAt) + "]");
    EXPECT_EQ(lines[1].substr(13), "UNKNOWN| odd level [LogContextTest.cpp:" + std::to_string(lineAt + 2) + "]");
    EXPECT_EQ(lines[2].substr(13), "ERROR | ErrorCode=-6528002 -> closed");
    EXPECT_EQ(lines[3].substr(13, 9), "NOTICE| n");
}

TEST(LogContext, SourcePathIsCutToItsBaseName) {
    LogCapture cap;
    // LogAtV takes path and line explicitly; both separator kinds are cut, and a '%' in the file
    // name or "%%" in the format must come out literally.
    LogAtV(&cap, "Plain.cpp", 12, LOG_INFO, "a");
    LogAtV(&cap, "C:\\src\\Win.cpp", 3, LOG_INFO, "b");
    LogAtV(&cap, "/usr/src/kv/Engine.cpp", 4, LOG_INFO, "c %d%%", 5);
    LogAtV(&cap, "/odd/100%s.cpp", 5, LOG_INFO, "d");
    EXPECT_EQ(cap.Texts(), (std::vector<std::string>{"a [Plain.cpp:12]", "b [Win.cpp:3]", "c 5% [Engine.cpp:4]",
                                                      "d [100%s.cpp:5]"}));
    EXPECT_STREQ(LogBaseName("dir/"), "");
    EXPECT_STREQ(LogBaseName("x"), "x");
}

TEST(LogContext, LongFormatsAreWrittenWhole) {
    LogCapture cap;
    // A 5000-character argument and a 2000-character format must both be written in full, not cut
    // to a fixed buffer.
    const std::string big(5000, 'z');
    LogAtV(&cap, "F.cpp", 1, LOG_INFO, "%s|%s", big.c_str(), "end");
    const std::string fmt = std::string(2000, 'q') + " %d";
    LogAtV(&cap, "F.cpp", 2, LOG_INFO, fmt.c_str(), 42);  // NOLINT: built at run time on purpose
    auto t = cap.Texts();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], big + "|end [F.cpp:1]");
    EXPECT_EQ(t[1], std::string(2000, 'q') + " 42 [F.cpp:2]");
}

TEST(LogContext, PrefixFieldWidthsAndLevelNames) {
    struct Case {
        int h, m, s, ms, level;
        const char* expected;
    } cases[] = {
        {1, 2, 3, 4, LOG_INFO, "01:02:03.004 INFO  | "},
        {23, 59, 59, 999, LOG_DEBUG, "23:59:59.999 DEBUG | "},
        {0, 0, 0, 0, LOG_FATAL, "00:00:00.000 FATAL | "},
        {10, 5, 9, 50, LOG_ALERT, "10:05:09.050 ALERT | "},
        {1, 1, 1, 1, LOG_CRIT, "01:01:01.001 CRIT  | "},
        {1, 1, 1, 1, LOG_ERROR, "01:01:01.001 ERROR | "},
        {1, 1, 1, 1, LOG_WARN, "01:01:01.001 WARN  | "},
        {1, 1, 1, 1, LOG_NOTICE, "01:01:01.001 NOTICE| "},
        {1, 1, 1, 1, 650, "01:01:01.001 UNKNOWN| "},
        {1, 1, 1, 1, -1, "01:01:01.001 UNKNOWN| "},
    };
    for (const Case& c : cases) {
        char buf[64];
        // Hours, minutes and seconds get two digits and milliseconds three; level names are padded
        // to six characters before "| ", so the seven-letter UNKNOWN runs one over, and levels
        // without a name, negatives included, print as UNKNOWN.
        FormatLogPrefix(buf, sizeof(buf), c.h, c.m, c.s, c.ms, c.level);
        EXPECT_STREQ(buf, c.expected);
    }
}

TEST(LogContext, TwoThreadsProduceWholeLines) {
    LogContext ctx;
    ResetToConsole(&ctx);
    constexpr int kPerThread = 300;
    std::vector<std::string> lines;
    {
        StderrCapture cap;
        auto body = [&](char tag) {
            const std::string payload(60, tag);
            for (int i = 0; i < kPerThread; ++i) LogAt(&ctx, LOG_INFO, "%c %d %s", tag, i, payload.c_str());
        };
        std::thread a(body, 'a');
        std::thread b(body, 'b');
        a.join();
        b.join();
        lines = cap.Lines();
    }
    // 300 lines per thread must all arrive intact; counting tags shows none was merged, split or
    // lost.
    ASSERT_EQ(lines.size(), 2u * kPerThread);
    int seen[2] = {0, 0};
    for (const auto& l : lines) {
        char tag = 0;
        ASSERT_TRUE(IsWholeThreadLine(l, tag)) << l;
        ++seen[tag - 'a'];
    }
    EXPECT_EQ(seen[0], kPerThread);
    EXPECT_EQ(seen[1], kPerThread);
}

TEST(LogContext, ResetClosesTheFileAndRestartsTheContext) {
    LogContext ctx;
    // ResetToConsole must close and clear a file set on the context and restore the DEBUG maximum.
    ctx.file = tmpfile();
    ASSERT_NE(ctx.file, nullptr);
    ctx.maxLevel = LOG_ERROR;
    ResetToConsole(&ctx);
    EXPECT_EQ(ctx.file, nullptr);
    EXPECT_EQ(ctx.maxLevel.load(), LOG_DEBUG);
    EXPECT_TRUE(ctx.Wants(LOG_DEBUG));
    // Wants accepts levels up to and including maxLevel only.
    EXPECT_FALSE(ctx.Wants(LOG_DEBUG + 1));
}

TEST(LogCapture, StoresAndFindsLines) {
    // The constructor argument is the capture's maximum level, so the DEBUG line is dropped and
    // two lines remain.
    LogCapture cap(LOG_INFO);
    LogAt(&cap, LOG_INFO, "hello %s", "world");
    LogAt(&cap, LOG_DEBUG, "not kept");
    LogPlain(&cap, LOG_ERROR, "ErrorCode=%d -> %s", -1, "x");
    EXPECT_EQ(cap.Size(), 2u);
    EXPECT_TRUE(cap.Contains("hello world"));
    // With a level, Contains matches only lines stored at that level; IndexOf gives the position
    // among kept lines.
    EXPECT_TRUE(cap.Contains("ErrorCode=-1", LOG_ERROR));
    EXPECT_FALSE(cap.Contains("ErrorCode=-1", LOG_INFO));
    EXPECT_EQ(cap.IndexOf("ErrorCode"), 1);
    ASSERT_TRUE(cap.Find("hello").has_value());
    EXPECT_EQ(cap.Find("hello")->level, LOG_INFO);
    cap.Clear();
    EXPECT_EQ(cap.Size(), 0u);
}

}  // namespace
