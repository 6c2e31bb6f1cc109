/*
 * Runs IBReceiver against a real TCP pair. The test writes IBBlockWriter blocks to the client
 * socket, and the receiver parses them into the fifo given to Init and hands each to OnIBArrive.
 * The client then reads back 12-byte acknowledgements. RecordingReceiver overrides the callbacks
 * to copy delivered blocks, count rejections and closes, and it can hold OnIBArrive shut so later
 * blocks pile up in the receiver's queue. Every wait has a time limit, so a missing block fails
 * the test rather than hanging it. Cases cover resynchronising, rejection rules, a full fifo,
 * delay smoothing, acknowledgement timing, the sender-id check, and ending and reusing a stream.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/IBBlockWriter.h"
#include "support/LogCapture.h"
#include "support/TestSockets.h"
#include "common/ErrorCodes.h"
#include "receiver/IBReceiver.h"

namespace {

using namespace std::chrono_literals;

// Records what the stream hands out; OnIBArrive can be held shut to let blocks
// pile up in the queue.
class RecordingReceiver : public IBReceiver {
public:
    struct Got {
        IBInfo info;
        std::string payload;
    };

    // Shutdown runs while the mutex, condition variable and recorded blocks still exist. By the
    // time the base destructor runs, these members are gone and the overrides no longer dispatch,
    // so the stream is stopped here first.
    ~RecordingReceiver() override { Shutdown(); }

    // Counts the entry and notifies before waiting, so WaitEntered sees a block inside the
    // callback even while Hold keeps it shut. The wait releases the mutex so Hold can reopen it.
    // The payload is copied because pData points into the fifo, whose space the receiver hands out
    // again.
    void OnIBArrive(IBInfo d) override {
        IBReceiver::OnIBArrive(d);
        {
            std::unique_lock<std::mutex> lk(m_mutex);
            ++m_entered;
            m_cv.notify_all();
            m_cv.wait(lk, [this] { return m_open; });
            m_got.push_back({d, std::string(reinterpret_cast<char*>(d.pData), d.cmpLen)});
        }
        // Notifying after the push wakes WaitGot.
        m_cv.notify_all();
    }
    void OnInvalidIB() override {
        IBReceiver::OnInvalidIB();
        std::lock_guard<std::mutex> g(m_mutex);
        ++m_invalid;
        m_cv.notify_all();
    }
    // The close is counted before the base handler runs.
    void OnConnectClose() override {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            ++m_closed;
            m_cv.notify_all();
        }
        IBReceiver::OnConnectClose();
    }

    void Hold(bool hold) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_open = !hold;
        }
        m_cv.notify_all();
    }
    // Writes the receiver's play-time member directly. A nonzero value moves acknowledgements to
    // queue time, as the timed-ack test shows.
    void SetPlayTimeValue(uint32_t t) { m_nPlayTime = t; }
    // Reads the pending-block queue under the receiver's own recursive lock.
    size_t Queued() {
        std::lock_guard<std::recursive_mutex> g(m_queueLock);
        return m_ibQueue.size();
    }

    // Each wait returns false once its limit passes without the count being reached.
    bool WaitGot(size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lk(m_mutex);
        return m_cv.wait_for(lk, limit, [&] { return m_got.size() >= n; });
    }
    bool WaitEntered(int n) {
        std::unique_lock<std::mutex> lk(m_mutex);
        return m_cv.wait_for(lk, 5s, [&] { return m_entered >= n; });
    }
    bool WaitInvalid(int n) {
        std::unique_lock<std::mutex> lk(m_mutex);
        return m_cv.wait_for(lk, 5s, [&] { return m_invalid >= n; });
    }
    bool WaitClosed() {
        std::unique_lock<std::mutex> lk(m_mutex);
        return m_cv.wait_for(lk, 5s, [&] { return m_closed > 0; });
    }
    // Returns a copy, so callers can index it while the stream keeps appending.
    std::vector<Got> Got_() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_got;
    }
    int Invalid() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_invalid;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = true;
    int m_entered = 0;
    int m_invalid = 0;
    int m_closed = 0;
    std::vector<Got> m_got;
};

// Polls every 2 ms. The condition is checked before each deadline test, so a condition met just in
// time still succeeds.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Only the sequence number and payload are set; the other header fields keep IBBlockWriter's
// defaults.
IBBlockWriter Block(uint32_t sn, std::string payload = "payload") {
    IBBlockWriter b;
    b.sn = sn;
    b.payload = std::move(payload);
    return b;
}

class IBReceiverStream : public ::testing::Test {
protected:
    void SetUp() override { rx.SetLog(&log); }
    void TearDown() override { rx.Close(); }

    // Starts a stream whose sender already wrote `early` (read before Init
    // returns, as the owner check needs it).
    int32_t Start(const std::string& early = std::string(), uint32_t fifoSize = 4096) {
        pair = testsock::MakeTcpPair();
        if (!early.empty()) {
            EXPECT_TRUE(testsock::WriteAll(pair.client.Get(), early));
        }
        fifo.assign(fifoSize, 0);
        // The server socket is released to Init. The greeting is read even when Init fails,
        // because the owner tests expect Ack(0) in both cases.
        int32_t rc = rx.Init(pair.server.Release(), fifo.data(), fifoSize);
        greeting = testsock::ReadExactly(pair.client.Get(), 12);
        return rc;
    }
    void Send(const std::string& bytes) { ASSERT_TRUE(testsock::WriteAll(pair.client.Get(), bytes)); }

    LogCapture log;
    RecordingReceiver rx;
    testsock::TcpPair pair;
    std::vector<uint8_t> fifo;
    std::string greeting;
};

TEST_F(IBReceiverStream, GreetsAndDeliversBlocksStraightFromTheFifo) {
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(greeting, IBBlockWriter::Ack(0));
    // Every header field gets a distinct value, including a negative codec and left, to check that
    // each passes through unchanged.
    IBBlockWriter b = Block(9, "0123456789");
    b.codec = -3;
    b.delay = 33;
    b.left = -1;
    b.top = 2;
    b.right = 300;
    b.bottom = 400;
    b.aux = 0xdeadbeef;
    b.fsn = 2;
    b.ftot = 3;
    Send(b.Bytes());
    ASSERT_TRUE(rx.WaitGot(1));
    auto got = rx.Got_();
    const IBInfo& d = got[0].info;
    EXPECT_EQ(got[0].payload, "0123456789");
    EXPECT_EQ(d.codec, -3);
    EXPECT_EQ(d.delay, 33u);
    EXPECT_EQ(d.left, -1);
    EXPECT_EQ(d.top, 2);
    EXPECT_EQ(d.right, 300);
    EXPECT_EQ(d.bottom, 400);
    EXPECT_EQ(d.cmpLen, 10u);
    EXPECT_EQ(d.sn, 9u);
    EXPECT_EQ(d.fsn, 2);
    EXPECT_EQ(d.ftot, 3);
    // The payload is not copied out: pData points inside the fifo, and the whole payload fits in
    // it.
    EXPECT_GE(d.pData, fifo.data());
    EXPECT_LE(d.pData + d.cmpLen, fifo.data() + fifo.size());
    EXPECT_TRUE(log.Contains("OnIBArrive t:33 -1 2 300 400 cmp:10 sn:9 fsn:2 ftot:3 sock:", LOG_DEBUG)) << log.Dump();
    EXPECT_TRUE(rx.IsConnected());
}

TEST_F(IBReceiverStream, SkipsBytesBeforeTheFirstMagic) {
    ASSERT_EQ(Start(), 0);
    // Junk bytes come before the first block. The receiver must log one re-search and one
    // recovery, count no invalid block, and still deliver both blocks.
    Send("xyZELVOZELVOI" + Block(1, "a").Bytes() + Block(2, "b").Bytes());
    ASSERT_TRUE(rx.WaitGot(2)) << log.Dump();
    auto got = rx.Got_();
    EXPECT_EQ(got[0].payload, "a");
    EXPECT_EQ(got[1].payload, "b");
    EXPECT_EQ(log.Count("NetThread re-search IB prefix sock:", LOG_NOTICE), 1u) << log.Dump();
    EXPECT_EQ(log.Count("NetThread found IB prefix after re-search sock:", LOG_NOTICE), 1u);
    EXPECT_EQ(rx.Invalid(), 0);
}

TEST_F(IBReceiverStream, ChecksumOffByOneIsRejectedAndTheNextBlockStillArrives) {
    ASSERT_EQ(Start(), 0);
    IBBlockWriter bad = Block(1, "bad-block");
    bad.left = 1;
    bad.top = 2;
    bad.right = 3;
    bad.bottom = 4;
    bad.aux = 5;
    // checksumError makes the sent checksum off by one. The rectangle and aux values reappear in
    // the warning.
    bad.checksumError = 1;
    Send(bad.Bytes() + Block(2, "good").Bytes());
    ASSERT_TRUE(rx.WaitGot(1)) << log.Dump();
    EXPECT_TRUE(log.Contains("Checksum mismatch: 16 1 2 3 4 5 sock:", LOG_WARN)) << log.Dump();
    EXPECT_EQ(rx.Invalid(), 1);
    auto got = rx.Got_();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "good");
    EXPECT_EQ(got[0].info.sn, 2u);
}

struct TrailerCase {
    const char* name;
    std::string tailMark;
    uint32_t version;
    bool trailerSent;
};

class IBReceiverTrailer : public IBReceiverStream, public ::testing::WithParamInterface<TrailerCase> {};

TEST_P(IBReceiverTrailer, BlockWithoutTrailerCountsAsOneCompleteFragment) {
    const TrailerCase& c = GetParam();
    ASSERT_EQ(Start(), 0);
    IBBlockWriter b = Block(77, "first");
    b.tailMark = c.tailMark;
    b.version = c.version;
    b.trailer = c.trailerSent;
    b.fsn = 3;
    b.ftot = 4;
    Send(b.Bytes() + Block(5, "second").Bytes());
    ASSERT_TRUE(rx.WaitGot(2)) << log.Dump();
    auto got = rx.Got_();
    EXPECT_EQ(got[0].payload, "first");
    // Without an accepted trailer, the sender's sequence number and fragment fields are ignored:
    // sn reads 0 and the block counts as fragment 1 of 1.
    EXPECT_EQ(got[0].info.sn, 0u);
    EXPECT_EQ(got[0].info.fsn, 1);
    EXPECT_EQ(got[0].info.ftot, 1);
    // The next block starts right after the payload: nothing was taken as a trailer.
    EXPECT_EQ(got[1].payload, "second");
    EXPECT_EQ(got[1].info.sn, 5u);
    EXPECT_FALSE(log.Contains("re-search")) << log.Dump();
}

// One case uses an older version value with the usual tail mark, and the other the current version
// with a different tail mark. Neither sends a trailer.
INSTANTIATE_TEST_SUITE_P(, IBReceiverTrailer,
                         ::testing::Values(TrailerCase{"OldVersion", "VIVA", 20070625, false},
                                           TrailerCase{"WrongTailMark", "VIVB", 20070626, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IBReceiverStream, WrongTrailerTextRejectsTheBlock) {
    ASSERT_EQ(Start(), 0);
    IBBlockWriter bad = Block(41, "bad");
    // Only the trailer text differs, so the block is rejected after its payload has been read.
    bad.tail = "IBTAIX";
    Send(bad.Bytes() + Block(42, "good").Bytes());
    ASSERT_TRUE(rx.WaitGot(1)) << log.Dump();
    EXPECT_TRUE(log.Contains("IBTAIL mismatch sn:41 cmp_len:3 sock:", LOG_WARN)) << log.Dump();
    EXPECT_EQ(rx.Invalid(), 1);
    auto got = rx.Got_();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info.sn, 42u);
    // The rejected block's area went back: the good one starts at the front.
    EXPECT_EQ(got[0].info.pData, fifo.data());
}

TEST_F(IBReceiverStream, BlockLargerThanTheWholeFifoIsRejected) {
    ASSERT_EQ(Start(std::string(), 64), 0);
    IBBlockWriter huge = Block(1, std::string(62, 'h'));  // rounds up to 64: fits exactly
    IBBlockWriter tooBig = Block(2, std::string(65, 'x'));
    IBBlockWriter absurd = Block(3, "");
    // The length field claims 0xFFFFFFFF bytes with no payload behind it, and the warning prints
    // it as -1. Block 4 follows directly, so the receiver must move on without waiting for that
    // many bytes.
    absurd.cmpLenOverride = 0xFFFFFFFFu;
    absurd.trailer = false;
    // The oversized block comes first, so the exact fit must still be accepted after a rejection.
    // Two rejections are expected in all.
    Send(tooBig.Bytes() + huge.Bytes() + absurd.Bytes() + Block(4, "after").Bytes());
    ASSERT_TRUE(rx.WaitGot(2)) << log.Dump();
    auto got = rx.Got_();
    EXPECT_EQ(got[0].info.sn, 1u);
    EXPECT_EQ(got[1].info.sn, 4u);
    EXPECT_EQ(rx.Invalid(), 2);
    EXPECT_TRUE(log.Contains("IB too large cmp_len:65 fifo:64 sock:", LOG_WARN)) << log.Dump();
    EXPECT_TRUE(log.Contains("IB too large cmp_len:-1 fifo:64 sock:", LOG_WARN)) << log.Dump();
}

TEST_F(IBReceiverStream, FullFifoHoldsTheNetworkBackUntilBlocksAreDispatched) {
    // Eight 30-byte payloads total 240 bytes, more than the 100-byte fifo holds while OnIBArrive
    // is held. The reader must log a full fifo and wait, and after release all eight arrive in
    // order with their bytes intact.
    ASSERT_EQ(Start(std::string(), 100), 0);
    rx.Hold(true);
    std::string bytes;
    for (uint32_t sn = 1; sn <= 8; ++sn) bytes += Block(sn, std::string(30, char('a' + sn))).Bytes();
    Send(bytes);
    ASSERT_TRUE(rx.WaitEntered(1));
    ASSERT_TRUE(log.WaitFor("Fifo buffer full!")) << log.Dump();
    rx.Hold(false);
    ASSERT_TRUE(rx.WaitGot(8)) << log.Dump();
    auto got = rx.Got_();
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(got[i].info.sn, i + 1);
        EXPECT_EQ(got[i].payload, std::string(30, char('a' + i + 1)));
    }
}

TEST_F(IBReceiverStream, ZeroLengthPayloadEndsTheStream) {
    ASSERT_EQ(Start(), 0);
    // An empty payload ends the stream. No block is delivered, nothing but the greeting is sent
    // back, and the error code reads as a graceful close.
    Send(Block(1, "").Bytes());
    ASSERT_TRUE(rx.WaitClosed()) << log.Dump();
    EXPECT_EQ(testsock::ReadAvailable(pair.client.Get(), 2000), "");
    EXPECT_TRUE(WaitUntil([&] { return !rx.IsConnected(); }));
    EXPECT_EQ(rx.GetErrorCode(), zverr::kGracefullyClosed);
    EXPECT_TRUE(log.Contains("OnConnectClose sock:", LOG_DEBUG)) << log.Dump();
    EXPECT_TRUE(rx.Got_().empty());
}

TEST_F(IBReceiverStream, PeerClosingEndsTheStreamAndTheObjectCanBeReused) {
    ASSERT_EQ(Start(), 0);
    Send(Block(1, "one").Bytes());
    ASSERT_TRUE(rx.WaitGot(1));
    // Unread acknowledgements would turn the close into a reset.
    EXPECT_EQ(testsock::ReadExactly(pair.client.Get(), 12), IBBlockWriter::Ack(1));
    // Closing the client ends the stream. The same object then starts a second stream with a fresh
    // greeting, and m_got keeps the first block, so the new one sits at index 1.
    pair.client.Reset();
    ASSERT_TRUE(rx.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return !rx.IsConnected(); }));
    EXPECT_EQ(rx.GetErrorCode(), zverr::kGracefullyClosed);

    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(greeting, IBBlockWriter::Ack(0));
    Send(Block(2, "two").Bytes());
    ASSERT_TRUE(rx.WaitGot(2));
    EXPECT_EQ(rx.Got_()[1].payload, "two");
}

TEST_F(IBReceiverStream, CloseEndsAStreamWaitingInTheMiddleOfAPayload) {
    ASSERT_EQ(Start(), 0);
    IBBlockWriter b = Block(1, "");
    // The header promises 1000 payload bytes but only 16 follow, which leaves the reader waiting
    // inside the payload.
    b.cmpLenOverride = 1000;
    Send(b.Header() + "only a few bytes");
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    // Close must cut that wait short in under a second and leave the receiver neither connected
    // nor active.
    rx.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(rx.IsConnected());
    EXPECT_FALSE(rx.IsActive());
    // Closing is not a failure of the stream, and nobody else closes it again.
    EXPECT_NE(rx.GetErrorCode(), zverr::kGracefullyClosed);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(log.Contains("OnConnectClose")) << log.Dump();
}

struct OwnerCase {
    const char* name;
    std::string early;  // what the sender writes first
    int32_t expected;
    const char* detail;
    bool blockFollows;  // the stream's first block arrives
};

class IBReceiverOwner : public IBReceiverStream, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(IBReceiverOwner, ChecksTheSenderIdRecord) {
    const OwnerCase& c = GetParam();
    // The key is set before Init because Init reads the sender-id record from the early bytes.
    rx.SetPrimaryKey(0x01020304);
    int32_t rc = Start(c.early + Block(6, "six").Bytes());
    EXPECT_EQ(greeting, IBBlockWriter::Ack(0));
    ASSERT_EQ(rc, c.expected) << log.Dump();
    if (rc == 0) {
        ASSERT_TRUE(rx.WaitGot(1)) << log.Dump();
        EXPECT_EQ(rx.Got_()[0].info.sn, 6u);
        return;
    }
    // On failure, the detail names which check failed, the receiver is disconnected, and nothing
    // beyond the greeting is written.
    EXPECT_EQ(rx.GetErrorDetail1(), c.detail);
    EXPECT_FALSE(rx.IsConnected());
    EXPECT_EQ(testsock::ReadAvailable(pair.client.Get(), 1000), "");
}

INSTANTIATE_TEST_SUITE_P(
    , IBReceiverOwner,
    ::testing::Values(OwnerCase{"RightKey", IBBlockWriter::SenderId(0x01020304), 0, "", true},
                      OwnerCase{"WrongKey", IBBlockWriter::SenderId(0x04030201), zverr::kInitObject, "SenderId2", false},
                      OwnerCase{"StartsWithBlock", "", 0, "", true},
                      OwnerCase{"Garbage", std::string(40, 'g'), zverr::kInitObject, "SenderKey1", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IBReceiverStream, ShortOwnerRecordFailsInit) {
    rx.SetPrimaryKey(7);
    pair = testsock::MakeTcpPair();
    // Only six bytes arrive before the client stops writing, so the record is cut short and Init
    // fails with its own detail.
    ASSERT_TRUE(testsock::WriteAll(pair.client.Get(), std::string("Sender")));
    ::shutdown(pair.client.Get(), SHUT_WR);
    fifo.assign(64, 0);
    EXPECT_EQ(rx.Init(pair.server.Release(), fifo.data(), 64), zverr::kInitObject);
    EXPECT_EQ(rx.GetErrorDetail1(), "SenderKey2");
    EXPECT_FALSE(rx.IsConnected());
}

TEST_F(IBReceiverStream, SmoothsTheDelaysOfMoreThanFiveQueuedBlocks) {
    ASSERT_EQ(Start(), 0);
    rx.Hold(true);
    // Block 100 waits inside OnIBArrive while held, so the six blocks that follow stay queued.
    Send(Block(100).Bytes());
    ASSERT_TRUE(rx.WaitEntered(1));
    // Five delays of 10 and one of 17 total 67. Spread over six blocks that is 11 each with 1 left
    // over, which lands on the first: 12, 11, 11, 11, 11, 11.
    const uint32_t delays[] = {10, 10, 10, 10, 10, 17};
    std::string bytes;
    for (uint32_t i = 0; i < 6; ++i) {
        IBBlockWriter b = Block(i + 1);
        b.delay = delays[i];
        bytes += b.Bytes();
    }
    Send(bytes);
    ASSERT_TRUE(WaitUntil([&] { return rx.Queued() == 6; }));
    rx.Hold(false);
    ASSERT_TRUE(rx.WaitGot(7));
    auto got = rx.Got_();
    std::vector<uint32_t> played;
    for (size_t i = 1; i < got.size(); ++i) played.push_back(got[i].info.delay);
    EXPECT_EQ(played, (std::vector<uint32_t>{12, 11, 11, 11, 11, 11}));
}

struct NoSmoothCase {
    const char* name;
    uint32_t lastDelay;
    uint16_t lastFtot;
};

class IBReceiverNoSmooth : public IBReceiverStream, public ::testing::WithParamInterface<NoSmoothCase> {};

TEST_P(IBReceiverNoSmooth, LeavesDelaysAloneWhenOneBreaksTheLimits) {
    ASSERT_EQ(Start(), 0);
    rx.Hold(true);
    Send(Block(100).Bytes());
    ASSERT_TRUE(rx.WaitEntered(1));
    std::string bytes;
    for (uint32_t i = 0; i < 6; ++i) {
        IBBlockWriter b = Block(i + 1);
        // Five delays of 10, then a last block that either exceeds 100 or is a fragment, with fsn
        // and ftot of 2.
        b.delay = i < 5 ? 10 : GetParam().lastDelay;
        if (i == 5) {
            b.fsn = GetParam().lastFtot;
            b.ftot = GetParam().lastFtot;
        }
        bytes += b.Bytes();
    }
    Send(bytes);
    ASSERT_TRUE(WaitUntil([&] { return rx.Queued() == 6; }));
    rx.Hold(false);
    ASSERT_TRUE(rx.WaitGot(7));
    auto got = rx.Got_();
    // Neither the first nor the last delay changes, unlike in the smoothing case.
    EXPECT_EQ(got[1].info.delay, 10u);
    EXPECT_EQ(got[6].info.delay, GetParam().lastDelay);
}

INSTANTIATE_TEST_SUITE_P(, IBReceiverNoSmooth,
                         ::testing::Values(NoSmoothCase{"DelayAbove100", 101, 1}, NoSmoothCase{"Fragmented", 17, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IBReceiverStream, UntimedBlocksAreAcknowledgedJustBeforeTheyArePlayed) {
    ASSERT_EQ(Start(), 0);
    rx.Hold(true);
    // Block 7 is acknowledged as it enters OnIBArrive. Block 8 stays queued and unacknowledged
    // until the hold is lifted.
    Send(Block(7).Bytes() + Block(8).Bytes());
    ASSERT_TRUE(rx.WaitEntered(1));
    EXPECT_EQ(testsock::ReadExactly(pair.client.Get(), 12), IBBlockWriter::Ack(7));
    ASSERT_TRUE(WaitUntil([&] { return rx.Queued() == 1; }));
    // Block 8 waits in the queue: not acknowledged yet.
    EXPECT_EQ(testsock::ReadAvailable(pair.client.Get(), 200), "");
    rx.Hold(false);
    EXPECT_EQ(testsock::ReadExactly(pair.client.Get(), 12), IBBlockWriter::Ack(8));
}

TEST_F(IBReceiverStream, TimedBlocksAreAcknowledgedAsSoonAsTheyAreQueued) {
    rx.SetPlayTimeValue(12345);
    ASSERT_EQ(Start(), 0);
    rx.Hold(true);
    Send(Block(7).Bytes() + Block(8).Bytes());
    ASSERT_TRUE(rx.WaitEntered(1));
    // With a play time set, both acknowledgements arrive while dispatch is still held, and none
    // follow once the blocks are played.
    EXPECT_EQ(testsock::ReadExactly(pair.client.Get(), 24), IBBlockWriter::Ack(7) + IBBlockWriter::Ack(8));
    rx.Hold(false);
    ASSERT_TRUE(rx.WaitGot(2));
    EXPECT_EQ(testsock::ReadAvailable(pair.client.Get(), 100), "");
}

TEST_F(IBReceiverStream, NoAcknowledgementsWhenTheModeIsOff) {
    rx.SetAckMode(0);
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(greeting, IBBlockWriter::Ack(0));  // the greeting goes out anyway
    Send(Block(7).Bytes() + Block(8).Bytes());
    ASSERT_TRUE(rx.WaitGot(2));
    EXPECT_EQ(testsock::ReadAvailable(pair.client.Get(), 100), "");
}

}  // namespace

namespace {

TEST_F(IBReceiverStream, StreamCutInsideAHeaderEndsPromptly) {
    rx.SetPrimaryKey(0x01020304);
    IBBlockWriter b = Block(1);
    // The sender-id record is complete. After it, only the first 22 header bytes and a trailer
    // text arrive before the client stops writing.
    const std::string early = IBBlockWriter::SenderId(0x01020304) + b.Header().substr(0, 22) + "IBTAIL";
    pair = testsock::MakeTcpPair();
    ASSERT_TRUE(testsock::WriteAll(pair.client.Get(), early));
    ::shutdown(pair.client.Get(), SHUT_WR);
    fifo.assign(4096, 0);
    auto t0 = std::chrono::steady_clock::now();
    // Init succeeds because the record passed. The cut header must then end the stream in under a
    // second, with nothing acknowledged.
    ASSERT_EQ(rx.Init(pair.server.Release(), fifo.data(), 4096), 0);
    ASSERT_EQ(testsock::ReadExactly(pair.client.Get(), 12), IBBlockWriter::Ack(0));
    ASSERT_TRUE(rx.WaitClosed()) << log.Dump();
    EXPECT_EQ(testsock::ReadAvailable(pair.client.Get(), 3000), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << log.Dump();
}

}  // namespace
