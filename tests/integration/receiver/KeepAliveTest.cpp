// Keep-alive and the end of a command connection: the alive timeout and the
// 25 s jump rule on a manual clock, the logout sequence, the exemption, and
// the renewal of a random login code.
#include <gtest/gtest.h>

#include "receiver/MyScrReceiverCmd.h"
#include "support/ReceiverHarness.h"

namespace {

class KeepAliveTest : public ReceiverHarness {
protected:
    // Moves the clock and waits until the sender's network thread has checked
    // the alive clock at the new time (or its connection is gone).
    void AdvanceAndCheck(const Peer& p, uint32_t ms) {
        clock.Advance(ms);
        auto sender = Server().FindSender(p.pk);
        ASSERT_TRUE(sender);
        ASSERT_TRUE(WaitUntil([&] {
            return !sender->IsConnected() || sender->GetLastAliveCheck() == clock.NowMs();
        }));
    }
    bool StillOpen(const Peer& p) { return Server().FindSender(p.pk)->IsConnected(); }
};

TEST_F(KeepAliveTest, PingIsAnsweredAndAnyKeywordRestartsTheClock) {
    StartReceiver();
    Peer a = Join();
    AdvanceAndCheck(a, 20000);
    ASSERT_TRUE(testsock::WriteAll(a->Fd(), "wppaliveROCK"));
    EXPECT_EQ(testsock::ReadExactly(a->Fd(), 12), "wppaliveROLL");
    AdvanceAndCheck(a, 20000);
    EXPECT_TRUE(StillOpen(a));

    // A wrong keyword is not answered, but the prefix restarted the clock.
    ASSERT_TRUE(testsock::WriteAll(a->Fd(), "wppaliveRICK"));
    EXPECT_TRUE(log.WaitFor("OnCustCommand not ROCK"));
    EXPECT_TRUE(Silent(a->Fd()));
    AdvanceAndCheck(a, 20000);
    EXPECT_TRUE(StillOpen(a));
    AdvanceAndCheck(a, 10000);
    EXPECT_TRUE(ClosedByPeer(a->Fd())) << log.Dump();
}

TEST_F(KeepAliveTest, SilentProjectingSenderIsDroppedWithTheLogoutSequence) {
    StartReceiver();
    Peer a = Join();
    testsock::Fd image = Project(a, 3);
    receiver.ClearEvents();
    fakes.frameBuf.ClearCalls();

    AdvanceAndCheck(a, 20000);
    EXPECT_TRUE(StillOpen(a));
    AdvanceAndCheck(a, 9999);
    EXPECT_TRUE(StillOpen(a));
    clock.Advance(1);
    ASSERT_TRUE(ClosedByPeer(a->Fd()));
    ASSERT_TRUE(WaitUntil([&] { return receiver.Count(Ev("OnAfterLogout", a.pk)) == 1; }));

    EXPECT_EQ(receiver.Events(), (std::vector<std::string>{Ev("OnBeforeLogout", a.pk), "OnStandbyScreen:",
                                                           Ev("OnAfterLogout", a.pk)}));
    const int dead = log.IndexOf("Peer is treated as dead. Kick it out. sock:");
    const int before = log.IndexOf("OnBeforeLogout pk:" + std::to_string(a.pk));
    const int close = log.IndexOf("CloseConnect pk:" + std::to_string(a.pk) + " 1 1 sock:");
    const int after = log.IndexOf("OnAfterLogout pk:" + std::to_string(a.pk));
    EXPECT_TRUE(dead >= 0 && dead < before && before < close && close < after) << log.Dump();
    // Its image player is closed and its quarter cleared; nobody presents.
    EXPECT_TRUE(ClosedByPeer(image.Get()));
    auto clears = fakes.frameBuf.CallsOf("ClearScreen");
    ASSERT_FALSE(clears.empty());
    EXPECT_EQ(clears[0].args.at(0), 3);
    EXPECT_EQ(Server().GetPresenter(), nullptr);
}

TEST_F(KeepAliveTest, A25sGapRestartsTheClockAndA24999msGapDoesNot) {
    StartReceiver();
    Peer a = Join();
    AdvanceAndCheck(a, 25000);
    EXPECT_TRUE(log.Contains("System time change detected! before:", LOG_INFO));
    EXPECT_TRUE(StillOpen(a));
    log.Clear();
    AdvanceAndCheck(a, 24999);
    EXPECT_TRUE(StillOpen(a));
    AdvanceAndCheck(a, 24999);
    EXPECT_TRUE(ClosedByPeer(a->Fd()));
    EXPECT_FALSE(log.Contains("System time change detected!"));
}

TEST_F(KeepAliveTest, IgnoreAliveTimeoutKeepsTheSenderUntilTheObjectIsReused) {
    StartReceiver();
    Peer a = Join();
    receiver.IgnoreAliveTimeout(a.pk);
    for (int i = 0; i < 3; ++i) {
        clock.Advance(20000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several alive checks
    }
    EXPECT_TRUE(StillOpen(a));
    EXPECT_TRUE(Silent(a->Fd()));

    a->Close();
    ASSERT_TRUE(WaitUntil([&] { return !StillOpen(a); }));
    Peer b = Join();
    EXPECT_EQ(Server().GetSenderCount(), 1u);  // the same object, timed again
    AdvanceAndCheck(b, 20000);
    AdvanceAndCheck(b, 10000);
    EXPECT_TRUE(ClosedByPeer(b->Fd()));
}

TEST_F(KeepAliveTest, RandomCodeIsRenewedWhenTheLastLoggedInSenderLeaves) {
    StartReceiver();
    // A random code that no draw can give, so a new draw shows.
    receiver.SetLoginCode(2, "zz99", nullptr);
    receiver.SetLoginCode(1, nullptr, nullptr);
    ASSERT_EQ(receiver.GetLoginCode(), "zz99");
    Peer a = Join(true, "zz99");
    Peer b = Join(true, "zz99");
    Peer idle = Join(false);  // connected without Login: does not count
    receiver.ClearEvents();

    a->Close();
    ASSERT_TRUE(WaitUntil([&] { return receiver.Count(Ev("OnAfterLogout", a.pk)) == 1; }));
    EXPECT_EQ(receiver.GetLoginCode(), "zz99");
    b->Close();
    ASSERT_TRUE(WaitUntil([&] { return receiver.Count(Ev("OnAfterLogout", b.pk)) == 1; }));
    const std::string code = receiver.GetLoginCode();
    ASSERT_EQ(code.size(), 4u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(receiver.Events(),
              (std::vector<std::string>{Ev("OnBeforeLogout", a.pk), Ev("OnAfterLogout", a.pk),
                                        Ev("OnBeforeLogout", b.pk), "OnStandbyScreen:" + code,
                                        Ev("OnAfterLogout", b.pk)}));
}

}  // namespace
