/*
 * Checks WinScreenReceiver initialisation against a recording frame buffer installed for each
 * test. Init must draw the standby picture once, as an encoded image that decodes to the whole
 * 1280x720 frame, and switch to the OSD window once. Destroying the receiver must stop any further
 * drawing. When the code decides the login, the standby canvas must match, pixel for pixel, a
 * StandbyScreen built from the same background, address and code.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/WinScreenReceiver.h"
#include "receiver/AnnounceRecord.h"
#include "receiver/render/FrameBuf.h"
#include "receiver/render/RecordingFrameBuf.h"

namespace {

class WinScreenReceiverInit : public ::testing::Test {
protected:
    void SetUp() override { FrameBuf::Install(&fb); }
    // Uninstalls the fake so nothing draws into it after it is destroyed.
    void TearDown() override { FrameBuf::Install(nullptr); }
    RecordingFrameBuf fb{1280, 720};
};

WinScreenReceiver::Options Quiet(bool codeDecides) {
    WinScreenReceiver::Options o;
    // A background path that does not exist and a fixed address list keep the picture independent
    // of the machine.
    o.strBackground = "/nonexistent/Kestrova_receiver_bg_win.png";
    o.addresses = [] { return std::vector<std::string>{"10.1.2.3"}; };
    o.bCodeDecidesLogin = codeDecides;
    return o;
}

TEST_F(WinScreenReceiverInit, InitShowsTheStandbyPictureOnTheWholeFrame) {
    AnnounceRecord record;
    {
        WinScreenReceiver receiver(Quiet(false));
        ASSERT_EQ(receiver.Init(&record), 0) << receiver.GetErrorMessage();
        auto decodes = fb.CallsOf("Decode");
        ASSERT_EQ(decodes.size(), 1u);
        // The last column and row of a 1280x720 frame: 1280 - 1 and 720 - 1.
        EXPECT_EQ(decodes[0].args[2], 1279);
        EXPECT_EQ(decodes[0].args[3], 719);
        cv::Mat shown = cv::imdecode(decodes[0].data, cv::IMREAD_COLOR);
        EXPECT_EQ(shown.size(), cv::Size(1280, 720));
        EXPECT_EQ(receiver.GetLastStandbyResult(), 0);
        EXPECT_EQ(fb.Count("SwitchToOSDWindow"), 1u);
    }
    // Destruction stopped everything: no further drawing.
    EXPECT_EQ(fb.Count("Decode"), 1u);
}

TEST_F(WinScreenReceiverInit, LoginCodeDecidingShowsTheCode) {
    AnnounceRecord record;
    WinScreenReceiver receiver(Quiet(true));
    receiver.SetLoginCode(2, "5937", nullptr);
    ASSERT_EQ(receiver.Init(&record), 0) << receiver.GetErrorMessage();
    StandbyScreen reference("/nonexistent/Kestrova_receiver_bg_win.png");
    // NORM_INF gives the largest difference of any pixel channel, so 0.0 means the two images are
    // identical.
    EXPECT_EQ(cv::norm(receiver.GetStandbyScreen().Canvas(), reference.Draw({"10.1.2.3"}, "5937"), cv::NORM_INF), 0.0);
    receiver.Uninit();
}

}  // namespace
