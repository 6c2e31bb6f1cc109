/*
 * Runs WinScreenReceiver through its Call wrappers with a test-owned sender table, a recording
 * frame buffer and an in-memory status stream. The standby tests check the order of frame-buffer
 * calls and that the JPEG shown matches a StandbyScreen drawn separately. The callback tests
 * compare the printed status lines and the Tristate answers. Each test builds its receiver through
 * Make, which points the background at a missing file, the status output at the memory stream and
 * the address list at the fixture's vector.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/WinScreenReceiver.h"
#include "common/Version.h"
#include "receiver/render/FrameBuf.h"
#include "receiver/render/RecordingFrameBuf.h"

namespace {

const char* kNoFile = "/nonexistent/Kestrova_receiver_bg_win.png";

// Captures what the receiver prints.
class Output {
public:
    // open_memstream grows m_buf as the receiver prints; m_buf and m_len are only brought up to
    // date by a flush or a close.
    Output() : m_file(open_memstream(&m_buf, &m_len)) {}
    // The stream has to be closed before its buffer is freed.
    ~Output() {
        std::fclose(m_file);
        std::free(m_buf);
    }
    FILE* File() { return m_file; }
    // Flushes first, so the copy includes everything written so far and stays valid after further
    // writes.
    std::string Text() {
        std::fflush(m_file);
        return std::string(m_buf, m_len);
    }

private:
    char* m_buf = nullptr;
    size_t m_len = 0;
    FILE* m_file;
};

// The sender table comes from the test.
class TableReceiver : public WinScreenReceiver {
public:
    using WinScreenReceiver::WinScreenReceiver;
    // std::map keeps keys in order, so the list comes out in ascending primary key, as the
    // expected status text requires.
    std::map<int32_t, SenderInfo> table;

    void GetSenderList(std::vector<SenderInfo>& out) override {
        out.clear();
        for (const auto& [pk, info] : table) out.push_back(info);
    }
    // Unknown keys return false, which makes the receiver print its bug line.
    bool GetSenderInfo(int32_t pk, SenderInfo& out) override {
        auto it = table.find(pk);
        if (it == table.end()) return false;
        out = it->second;
        return true;
    }
};

SenderInfo Sender(int32_t pk, const char* ip, const char* user, int32_t status, uint8_t split) {
    SenderInfo s;
    s.nPrimaryKey = pk;
    // inet_pton writes the dotted address into s.ip in network byte order.
    inet_pton(AF_INET, ip, &s.ip);
    s.user = user;
    s.status = status;
    s.split = split;
    return s;
}

class WinScreenReceiverTest : public ::testing::Test {
protected:
    void SetUp() override { m_previous = FrameBuf::Install(&fb); }
    void TearDown() override {
        // The receiver goes first, while fb is still installed; then the area and the earlier
        // frame buffer are restored.
        receiver.reset();
        FrameBuf::SelectArea(FrameBuf::kWholeScreen);
        FrameBuf::Install(m_previous);
    }
    TableReceiver& Make(WinScreenReceiver::Options options = {}) {
        // The default background is replaced by a missing file so that the plain canvas is used.
        if (options.strBackground == StandbyScreen::kDefaultBackground) options.strBackground = kNoFile;
        options.pStatusOut = out.File();
        // The lambda reads the fixture's addresses at call time, so a change made before the
        // standby call takes effect.
        if (!options.addresses) options.addresses = [this] { return addresses; };
        receiver = std::make_unique<TableReceiver>(options);
        return *receiver;
    }

    RecordingFrameBuf fb{1024, 768};
    Output out;
    std::vector<std::string> addresses{"192.168.1.20", "10.8.0.1"};
    std::unique_ptr<TableReceiver> receiver;

private:
    FrameBufImpl* m_previous = nullptr;
};

// Drops the size queries, so the order check sees only the calls that change the frame buffer.
std::vector<std::string> Names(const std::vector<RecordingFrameBuf::Call>& calls) {
    std::vector<std::string> names;
    for (const auto& c : calls)
        if (c.name != "GetWidth" && c.name != "GetHeight" && c.name != "GetWidthOfDispOut" &&
            c.name != "GetHeightOfDispOut")
            names.push_back(c.name);
    return names;
}

cv::Mat ExpectedStandby(const std::vector<std::string>& addresses, const std::string& code) {
    StandbyScreen reference(kNoFile);
    // Cloned before returning, since the canvas belongs to reference, which dies here.
    return reference.Draw(addresses, code).clone();
}

TEST_F(WinScreenReceiverTest, StandbyResetsClearsSwitchesThenShowsTheJpeg) {
    TableReceiver& r = Make();
    fb.ClearCalls();
    r.CallOnStandbyScreen("");
    // Standby first sets the mode to 1024 by 768 with 16 as the third argument, clears the screen
    // and switches to the OSD window, then decodes and renders.
    EXPECT_EQ(Names(fb.Calls()),
              (std::vector<std::string>{"Change", "ClearScreen", "SwitchToOSDWindow", "Decode", "Render"}));
    auto change = fb.CallsOf("Change").at(0);
    EXPECT_EQ(change.args, (std::vector<int64_t>{1024, 768, 16, 0, 0, 0}));
    auto decode = fb.CallsOf("Decode").at(0);
    EXPECT_EQ(decode.area, FrameBuf::kWholeScreen);
    EXPECT_EQ(decode.args, (std::vector<int64_t>{0, 0, 1023, 767, int64_t(decode.data.size()), 1, 1, 4}));
    EXPECT_EQ(fb.CallsOf("Render").at(0).args, (std::vector<int64_t>{0, 0, 1023, 767, 0, 0, 1, 4}));
    // Show's result of 0 is kept as the last standby result.
    EXPECT_EQ(r.GetLastStandbyResult(), 0);

    cv::Mat shown = cv::imdecode(decode.data, cv::IMREAD_COLOR);
    ASSERT_EQ(shown.size(), cv::Size(1024, 768));
    EXPECT_LT(cv::norm(shown, ExpectedStandby(addresses, ""), cv::NORM_L1) / shown.total(), 6.0);
    // exact drawing: the canvas holds the texts at their spots
    EXPECT_EQ(cv::norm(r.GetStandbyScreen().Canvas(), ExpectedStandby(addresses, ""), cv::NORM_INF), 0.0);
}

TEST_F(WinScreenReceiverTest, NoAddressesStillShowsTheOtherTexts) {
    addresses.clear();
    TableReceiver& r = Make();
    r.CallOnStandbyScreen("");
    EXPECT_EQ(fb.Count("Decode"), 1u);
    const auto lines = StandbyScreen::Layout(1024, 768, {}, "");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].origin, cv::Point(180, 560));
    EXPECT_EQ(cv::norm(r.GetStandbyScreen().Canvas(), ExpectedStandby({}, ""), cv::NORM_INF), 0.0);
}

TEST_F(WinScreenReceiverTest, FullHdFrameGetsTheResizedCanvas) {
    RecordingFrameBuf big(1920, 1080);
    FrameBuf::Install(&big);
    TableReceiver& r = Make();
    r.CallOnStandbyScreen("");
    // The 1920 width comes from the installed buffer; the canvas stays 1024 by 768 and is resized
    // to fit.
    EXPECT_EQ(big.CallsOf("Change").at(0).args[0], 1920);
    auto decode = big.CallsOf("Decode").at(0);
    EXPECT_EQ(decode.args[2], 1919);
    EXPECT_EQ(decode.args[3], 1079);
    EXPECT_EQ(big.CallsOf("Render").at(0).args[2], 1919);
    EXPECT_EQ(r.GetStandbyScreen().Canvas().size(), cv::Size(1024, 768));
    cv::Mat shown = cv::imdecode(decode.data, cv::IMREAD_COLOR);
    ASSERT_EQ(shown.size(), cv::Size(1920, 1080));
    cv::Mat expected;
    cv::resize(ExpectedStandby(addresses, ""), expected, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    EXPECT_LT(cv::norm(shown, expected, cv::NORM_L1) / shown.total(), 6.0);
    // Destroys the receiver and reinstalls fb while big is still alive, so no pointer to the local
    // buffer remains installed.
    receiver.reset();
    FrameBuf::Install(&fb);
}

TEST_F(WinScreenReceiverTest, LoginCodeIsDrawnOnlyWhenItDecides) {
    {
        TableReceiver& r = Make();
        // Without bCodeDecidesLogin the code is not drawn and logins are accepted outright.
        r.CallOnStandbyScreen("4711");
        EXPECT_EQ(cv::norm(r.GetStandbyScreen().Canvas(), ExpectedStandby(addresses, ""), cv::NORM_INF), 0.0);
        EXPECT_EQ(r.CallOnLogin(1), Tristate::yes);
    }
    {
        WinScreenReceiver::Options o;
        o.bCodeDecidesLogin = true;
        TableReceiver& r = Make(o);
        r.CallOnStandbyScreen("4711");
        EXPECT_EQ(cv::norm(r.GetStandbyScreen().Canvas(), ExpectedStandby(addresses, "4711"), cv::NORM_INF), 0.0);
        // With it, the code gets its own line and OnLogin leaves the decision open.
        EXPECT_EQ(r.CallOnLogin(1), Tristate::undecided);
    }
}

TEST_F(WinScreenReceiverTest, StatusLinesWithTheSenderList) {
    TableReceiver& r = Make();
    r.table[3] = Sender(3, "192.168.1.7", "alice", 1, 0x80);
    r.table[5] = Sender(5, "10.0.0.2", "bob", 0, 0x02);
    const std::string list =
        "nPrimaryKey:3 ip:192.168.1.7 user:alice status:1 split:0x80\n"
        "nPrimaryKey:5 ip:10.0.0.2 user:bob status:0 split:0x02\n";

    EXPECT_EQ(r.CallOnLogin(3), Tristate::yes);
    // Each callback that names a known sender prints its line followed by the whole list;
    // BeforeLogout prints its line alone.
    EXPECT_EQ(out.Text(), "OnLogin pk:3 ip:192.168.1.7 user:alice\n" + list);

    r.CallOnPlayImageStatus(5);
    r.CallOnStopStatus(3);
    r.CallOnBeforeLogout(5);
    EXPECT_EQ(out.Text(), "OnLogin pk:3 ip:192.168.1.7 user:alice\n" + list +
                              "++++++++ OnPlayImageStatus pk:5 split:0x02 ++++++++\n" + list +
                              "-------- OnStopStatus pk:3 --------\n" + list +
                              "OnBeforeLogout pk:5 ip:10.0.0.2 user:bob\n");
}

TEST_F(WinScreenReceiverTest, UnknownSenderPrintsTheBugLineAndIsStillAccepted) {
    TableReceiver& r = Make();
    // When the lookup fails, the bug line replaces the event line and the login is still accepted.
    EXPECT_EQ(r.CallOnLogin(42), Tristate::yes);
    r.CallOnPlayImageStatus(42);
    r.CallOnBeforeLogout(42);
    r.CallOnStopStatus(42);  // needs no lookup
    EXPECT_EQ(out.Text(),
              "It's a bug if this result.\n"
              "It's a bug if this result.\n"
              "It's a bug if this result.\n"
              "-------- OnStopStatus pk:42 --------\n");
}

TEST_F(WinScreenReceiverTest, OtherCallbacksKeepTheirDefaults) {
    TableReceiver& r = Make();
    // These callbacks answer undecided and print nothing.
    EXPECT_EQ(r.CallOnBeforePlayImage(1), Tristate::undecided);
    r.CallOnAfterLogout(1);
    EXPECT_EQ(out.Text(), "");
}

}  // namespace
