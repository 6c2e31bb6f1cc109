/*
 * Tests for ZVErrorHandler, which records an error code, two detail strings and a source location
 * and builds a message from a code table. Component derives from it and records every error from a
 * known line of this file, so Loc can rebuild the expected location. The cases cover table texts,
 * negated errno values that fall back to system text, the 1024-character cut, saving and
 * restoring, copying between objects, the optional log context, and concurrent writers watched by
 * a reader. Every message ends with " [file:line]", built from the recorded location.
 */
#include "common/ZVErrorHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "support/LogCapture.h"
#include "common/ErrorCodes.h"

namespace {

// A component that records errors from known lines of this file.
class Component : public ZVErrorHandler {
public:
    // line holds the number of the SetError line just below, which the handler is expected to
    // store as the location.
    int32_t FailAt(int32_t code, const std::string& d1 = {}, const std::string& d2 = {}) {
        line = __LINE__ + 1;
        return SetError(code, d1, d2);
    }
    int32_t Succeed() {
        line = __LINE__ + 1;
        return SetError(0);
    }
    int line = 0;
};

// The location as the handler formats it: base file name, a colon, the line.
std::string Loc(const Component& c) { return "ZVErrorHandlerTest.cpp:" + std::to_string(c.line); }

TEST(ZVErrorHandler, FreshObjectIsOkWithEmptyLocation) {
    Component c;
    EXPECT_EQ(c.GetErrorCode(), 0);
    EXPECT_EQ(c.GetErrorMessage(), "OK [:0]");
    EXPECT_EQ(c.GetErrorLocation(), ":0");
}

struct RowCase {
    int32_t code;
    const char* d1;
    const char* d2;
    const char* expected;
};

TEST(ZVErrorHandler, TableRowsFormatTheirDetails) {
    // Each row gives a code, up to two details and the full text the table should build from them.
    const RowCase cases[] = {
        {zverr::kResponseTimeout, "GetKey", "30", "GetKey command failed to receive response packet within 30 seconds."},
        {zverr::kNoConnection, "10.0.0.7", "443,3268", "No TCP connection could be built to IP:10.0.0.7 Port:443,3268"},
        {zverr::kCreateObject, "m_pThreadGroup", "", "Failed to create object: m_pThreadGroup"},
        // A row without arguments ignores whatever details were supplied.
        {zverr::kDeviceOccupied, "ignored", "too", "Unable to start play image due to device is occupied."},
        {zverr::kNoServerSocket, "", "", "No server socket can be bound successfully."},
        {zverr::kCreateLogFileFailed, "/tmp/x.log", "", "Failed to create log file \"/tmp/x.log\""},
        {zverr::kChangeValueFailed, "volume", "7", "Device returned fail on changing value -> name:volume, value:7"},
        {zverr::kOutOfMemory, "4096", "", "Out of memory! Failed to allocate 4096 bytes memory."},
        // Details are data, never formats.
        {zverr::kInitObject, "%s%d%n", "", "Failed to init object: %s%d%n"},
    };
    for (const RowCase& rc : cases) {
        SCOPED_TRACE(rc.code);
        Component c;
        // SetError returns the code it records, so a caller can return its result directly.
        EXPECT_EQ(c.FailAt(rc.code, rc.d1, rc.d2), rc.code);
        EXPECT_EQ(c.GetErrorCode(), rc.code);
        EXPECT_EQ(c.GetErrorMessage(), std::string(rc.expected) + " [" + Loc(c) + "]");
        EXPECT_EQ(c.GetErrorLocation(), Loc(c));
        // Detail 1 is kept as given even when the row's text ignores it.
        EXPECT_EQ(c.GetErrorDetail1(), rc.d1);
    }
}

TEST(ZVErrorHandler, LoginRejectionNamesTheUser) {
    Component c;
    // Only the user name is given; the text must include it and must not contain "password".
    c.FailAt(zverr::kLoginRejected, "alice");
    const std::string msg = c.GetErrorMessage();
    EXPECT_NE(msg.find("alice"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("password"), std::string::npos) << msg;
}

TEST(ZVErrorHandler, EveryAddOnRowHasItsOwnText) {
    std::vector<int32_t> codes;
    // Three descending ranges of 6, 7 and 4 codes.
    for (int32_t c = -6528401; c >= -6528406; --c) codes.push_back(c);
    for (int32_t c = -6528501; c >= -6528507; --c) codes.push_back(c);
    for (int32_t c = -6528601; c >= -6528604; --c) codes.push_back(c);
    ASSERT_EQ(codes.size(), 17u);  // the three ranges name seventeen codes
    for (int32_t code : codes) {
        SCOPED_TRACE(code);
        // FormatMessage is static; a row with its own text must give more than ten characters even
        // with the short details given.
        const std::string msg = ZVErrorHandler::FormatMessage(code, "D1", "D2");
        // Not the system fallback (which would be empty text followed by detail 1).
        EXPECT_GT(msg.size(), 10u);
        EXPECT_NE(msg, "D1");
    }
}

TEST(ZVErrorHandler, NegatedErrnoUsesTheSystemTextThenDetail) {
    Component c;
    // A negated errno maps back to its strerror text, and detail 1 follows directly with no
    // separator.
    c.FailAt(-ECONNRESET, "ProtocolBase::OpenConnect");
    EXPECT_EQ(c.GetErrorCode(), -ECONNRESET);
    EXPECT_EQ(c.GetErrorMessage(), std::string(strerror(ECONNRESET)) + "ProtocolBase::OpenConnect [" + Loc(c) + "]");
}

TEST(ZVErrorHandler, UnknownSystemNumberGivesEmptyTextThenDetail) {
    Component c;
    // An unknown number and INT32_MIN, whose negation would overflow, both give empty system text,
    // so only the detail remains.
    c.FailAt(-999999, "detail");
    EXPECT_EQ(c.GetErrorMessage(), "detail [" + Loc(c) + "]");
    c.FailAt(INT32_MIN, "x");
    EXPECT_EQ(c.GetErrorMessage(), "x [" + Loc(c) + "]");
}

TEST(ZVErrorHandler, LongMessageIsCutAt1024) {
    Component c;
    // The 3000-character detail makes the text far longer than 1024; it is cut to exactly 1024 and
    // the location suffix is added after the cut.
    c.FailAt(zverr::kCreateObject, std::string(3000, 'a'));
    const std::string msg = c.GetErrorMessage();
    const std::string suffix = " [" + Loc(c) + "]";
    ASSERT_GT(msg.size(), suffix.size());
    EXPECT_EQ(msg.size(), 1024 + suffix.size());
    EXPECT_EQ(msg.substr(1024), suffix);
}

TEST(ZVErrorHandler, SuccessAfterFailureKeepsFileMovesLine) {
    Component c;
    c.FailAt(zverr::kGracefullyClosed);
    // Success clears the code and details but moves the location to the success line; both calls
    // are in this file, so the file part stays the same.
    EXPECT_EQ(c.Succeed(), 0);
    EXPECT_EQ(c.GetErrorCode(), 0);
    EXPECT_EQ(c.GetErrorDetail1(), "");
    // The success step's line, with the file name of the failure.
    EXPECT_EQ(c.GetErrorMessage(), "OK [" + Loc(c) + "]");
}

TEST(ZVErrorHandler, BaseNameDropsDirectoriesOfEitherKind) {
    Component c;
    // SetErrorAt takes file and line explicitly instead of the caller's own.
    c.SetErrorAt("C:\\build\\src\\Win.cpp", 12, zverr::kCreateObject, "a");
    EXPECT_EQ(c.GetErrorLocation(), "Win.cpp:12");
    c.SetErrorAt("/home/x/src/receiver/Engine.cpp", 34, zverr::kCreateObject, "a");
    EXPECT_EQ(c.GetErrorLocation(), "Engine.cpp:34");
    c.SetErrorAt("Plain.cpp", 5, zverr::kCreateObject, "a");
    EXPECT_EQ(c.GetErrorLocation(), "Plain.cpp:5");
}

TEST(ZVErrorHandler, SaveRestoreBringsBackTheFirstRecord) {
    Component c;
    c.FailAt(zverr::kResponseTimeout, "GetKey", "30");
    const std::string first = c.GetErrorMessage();
    const int firstLine = c.line;
    // SaveError keeps one copy of the whole record: code, both details, location and message.
    c.SaveError();
    c.SetErrorAt("/x/Other.cpp", 99, zverr::kNoConnection, "1.2.3.4", "443");
    EXPECT_EQ(c.GetErrorCode(), zverr::kNoConnection);
    c.RestoreError();
    EXPECT_EQ(c.GetErrorCode(), zverr::kResponseTimeout);
    EXPECT_EQ(c.GetErrorDetail1(), "GetKey");
    EXPECT_EQ(c.GetErrorDetail2(), "30");
    EXPECT_EQ(c.GetErrorLocation(), "ZVErrorHandlerTest.cpp:" + std::to_string(firstLine));
    EXPECT_EQ(c.GetErrorMessage(), first);
}

TEST(ZVErrorHandler, CopyErrorTakesOverTheOtherRecord) {
    Component inner, outer;
    inner.SetErrorAt("/src/Inner.cpp", 7, zverr::kNoConnection, "10.1.1.1", "389");
    // The copy includes the other object's location, not the caller's.
    outer.CopyError(inner);
    EXPECT_EQ(outer.GetErrorCode(), zverr::kNoConnection);
    EXPECT_EQ(outer.GetErrorMessage(), "No TCP connection could be built to IP:10.1.1.1 Port:389 [Inner.cpp:7]");
    // The source keeps its record.
    EXPECT_EQ(inner.GetErrorCode(), zverr::kNoConnection);
}

TEST(ZVErrorHandler, LogIsSilentUntilAContextIsAttached) {
    Component c;
    LogCapture shared;
    c.FailAt(zverr::kCreateObject, "m_pDispatcherThread");
    // Without SetLog a failure writes nowhere, and GetLog is not the capture.
    EXPECT_EQ(shared.Size(), 0u);
    EXPECT_NE(c.GetLog(), &shared);

    c.SetLog(&shared);
    EXPECT_EQ(c.GetLog(), &shared);
    c.FailAt(zverr::kCreateObject, "m_pDispatcherThread");
    auto lines = shared.Lines();
    ASSERT_EQ(lines.size(), 1u) << shared.Dump();
    EXPECT_EQ(lines[0].level, LOG_ERROR);
    // The log line is "ErrorCode=<code> -> <message>" at ERROR level, the location suffix
    // included.
    EXPECT_EQ(lines[0].text, "ErrorCode=-6527001 -> Failed to create object: m_pDispatcherThread [" + Loc(c) + "]");

    // Success steps write nothing.
    c.Succeed();
    EXPECT_EQ(shared.Size(), 1u);
}

TEST(ZVErrorHandler, ErrorLineRespectsTheContextLevel) {
    Component c;
    // A capture that keeps only CRIT and above rejects the ERROR-level line.
    LogCapture quiet(LOG_CRIT);
    c.SetLog(&quiet);
    c.FailAt(zverr::kCreateObject, "x");
    EXPECT_EQ(quiet.Size(), 0u);
}

TEST(ZVErrorHandler, ConcurrentRecordingWritesWholeLinesAndReadersGetWholeTexts) {
    Component c;
    LogCapture shared;
    c.SetLog(&shared);
    std::atomic<bool> stop{false};
    // Each value the reader gets must be one that some writer recorded whole, never a mix of two
    // records.
    std::thread reader([&] {
        while (!stop.load()) {
            int32_t code = c.GetErrorCode();
            EXPECT_TRUE(code == 0 || code == zverr::kCreateObject || code == zverr::kInitObject) << code;
            // The application reads the texts while the component's threads record.
            const std::string message = c.GetErrorMessage();
            EXPECT_TRUE(message == "OK [:0]" || message == "Failed to create object: a [A.cpp:1]" ||
                        message == "Failed to init object: b [B.cpp:2]")
                << message;
            const std::string detail = c.GetErrorDetail1();
            EXPECT_TRUE(detail.empty() || detail == "a" || detail == "b") << detail;
        }
    });
    std::thread a([&] {
        for (int i = 0; i < 200; ++i) c.SetErrorAt("A.cpp", 1, zverr::kCreateObject, "a");
    });
    std::thread b([&] {
        for (int i = 0; i < 200; ++i) c.SetErrorAt("B.cpp", 2, zverr::kInitObject, "b");
    });
    a.join();
    b.join();
    stop = true;
    reader.join();
    // Each of the 400 recordings must give exactly one complete log line.
    EXPECT_EQ(shared.Count("ErrorCode=-6527001 -> Failed to create object: a [A.cpp:1]"), 200u);
    EXPECT_EQ(shared.Count("ErrorCode=-6527004 -> Failed to init object: b [B.cpp:2]"), 200u);
    EXPECT_EQ(shared.Size(), 400u);
}

}  // namespace
