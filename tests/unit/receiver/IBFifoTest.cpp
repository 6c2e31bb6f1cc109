#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "receiver/IBFifo.h"

namespace {

class IBFifoTest : public ::testing::Test {
protected:
    void SetUp() override { fifo.Reset(mem.data(), 100); }
    uint32_t Off(const uint8_t* p) const { return uint32_t(p - mem.data()); }

    std::vector<uint8_t> mem = std::vector<uint8_t>(100);
    IBFifo fifo;
};

TEST_F(IBFifoTest, LargestFreeInEachState) {
    // No area: the whole size.
    EXPECT_EQ(fifo.LargestFree(), 100u);
    ASSERT_NE(fifo.Take(30), nullptr);
    ASSERT_NE(fifo.Take(30), nullptr);
    // read 0 < write 60: the tail (40) beats the head (0).
    EXPECT_EQ(fifo.LargestFree(), 40u);
    fifo.Release();
    fifo.Release();
    EXPECT_EQ(fifo.TakenCount(), 0u);
    EXPECT_EQ(fifo.ReadPos(), 0u);
    EXPECT_EQ(fifo.WritePos(), 0u);

    ASSERT_NE(fifo.Take(40), nullptr);
    ASSERT_NE(fifo.Take(45), nullptr);
    fifo.Release();
    // read 40 < write 85: the head (40) beats the tail (15).
    EXPECT_EQ(fifo.LargestFree(), 40u);
    ASSERT_EQ(Off(fifo.Take(20)), 0u);
    // read 40 > write 20: the gap between them.
    EXPECT_EQ(fifo.LargestFree(), 20u);
    ASSERT_EQ(Off(fifo.Take(20)), 20u);
    // read == write with areas taken: full.
    EXPECT_EQ(fifo.LargestFree(), 0u);
    EXPECT_EQ(fifo.Take(1), nullptr);
}

TEST_F(IBFifoTest, WrapsToTheFrontAndReaderFollows) {
    ASSERT_EQ(Off(fifo.Take(40)), 0u);
    ASSERT_EQ(Off(fifo.Take(40)), 40u);
    fifo.Release();  // read 40, write 80
    // 20 bytes left at the tail: a 30-byte area starts at the front.
    uint8_t* p = fifo.Take(30);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Off(p), 0u);
    EXPECT_EQ(fifo.WritePos(), 30u);
    EXPECT_EQ(fifo.LargestFree(), 10u);
    // Giving back the area before the wrap moves the reader to the front, not to 80.
    fifo.Release();
    EXPECT_EQ(fifo.ReadPos(), 0u);
    EXPECT_EQ(fifo.LargestFree(), 70u);
    fifo.Release();
    EXPECT_EQ(fifo.TakenCount(), 0u);
    EXPECT_EQ(fifo.LargestFree(), 100u);
}

TEST_F(IBFifoTest, AreaEndingExactlyAtTheEndWrapsTheWritePosition) {
    ASSERT_EQ(Off(fifo.Take(60)), 0u);
    ASSERT_EQ(Off(fifo.Take(40)), 60u);
    EXPECT_EQ(fifo.WritePos(), 0u);
    EXPECT_EQ(fifo.LargestFree(), 0u);
    fifo.Release();  // read 60 > write 0
    EXPECT_EQ(fifo.LargestFree(), 60u);
    EXPECT_EQ(Off(fifo.Take(60)), 0u);
}

TEST_F(IBFifoTest, RefusesWhatDoesNotFit) {
    EXPECT_EQ(fifo.Take(101), nullptr);
    EXPECT_EQ(fifo.Take(0), nullptr);
    ASSERT_NE(fifo.Take(100), nullptr);
    EXPECT_EQ(fifo.Take(1), nullptr);
    EXPECT_EQ(fifo.TakenCount(), 1u);
}

TEST_F(IBFifoTest, UntakeRestoresTheStateBeforeTake) {
    ASSERT_NE(fifo.Take(40), nullptr);
    ASSERT_NE(fifo.Take(40), nullptr);
    fifo.Release();  // read 40, write 80
    const uint32_t freeBefore = fifo.LargestFree();

    // Plain take.
    ASSERT_NE(fifo.Take(10), nullptr);
    fifo.Untake();
    EXPECT_EQ(fifo.WritePos(), 80u);
    EXPECT_EQ(fifo.LargestFree(), freeBefore);

    // A take that wrapped: the older area's end must come back too, or its
    // release would send the reader to the front.
    ASSERT_EQ(Off(fifo.Take(30)), 0u);
    fifo.Untake();
    EXPECT_EQ(fifo.WritePos(), 80u);
    EXPECT_EQ(fifo.LargestFree(), freeBefore);
    fifo.Release();
    EXPECT_EQ(fifo.TakenCount(), 0u);
    EXPECT_EQ(fifo.ReadPos(), 0u);
    EXPECT_EQ(fifo.WritePos(), 0u);
}

TEST_F(IBFifoTest, UntakeAfterOlderAreasWereReleasedLeavesItEmpty) {
    ASSERT_NE(fifo.Take(40), nullptr);
    ASSERT_NE(fifo.Take(40), nullptr);
    fifo.Release();
    ASSERT_EQ(Off(fifo.Take(30)), 0u);  // wrapped
    fifo.Release();                     // the dispatcher gave back the older area meanwhile
    fifo.Untake();
    EXPECT_EQ(fifo.TakenCount(), 0u);
    EXPECT_EQ(fifo.LargestFree(), 100u);
    EXPECT_EQ(Off(fifo.Take(100)), 0u);
}

TEST_F(IBFifoTest, ResetForgetsAreas) {
    ASSERT_NE(fifo.Take(70), nullptr);
    std::vector<uint8_t> other(50);
    fifo.Reset(other.data(), 50);
    EXPECT_EQ(fifo.TakenCount(), 0u);
    EXPECT_EQ(fifo.LargestFree(), 50u);
    EXPECT_EQ(fifo.Take(30), other.data());
}

// Random producer/consumer traffic: live areas never overlap, stay inside the
// memory, and whatever the producer wrote comes back unchanged in order.
TEST_F(IBFifoTest, RandomTrafficKeepsAreasDisjointAndIntact) {
    std::mt19937 rng(12345);
    struct Live {
        uint32_t off, len;
        uint8_t tag;
    };
    std::vector<Live> live;
    uint8_t tag = 0;
    for (int step = 0; step < 20000; ++step) {
        int op = int(rng() % 10);
        if (op < 5) {
            uint32_t n = 1 + rng() % 60;
            uint32_t largest = fifo.LargestFree();
            uint8_t* p = fifo.Take(n);
            ASSERT_EQ(p != nullptr, n <= largest) << "step " << step;
            if (!p) continue;
            uint32_t off = Off(p);
            ASSERT_LE(off + n, 100u);
            for (const Live& l : live) ASSERT_TRUE(off + n <= l.off || l.off + l.len <= off) << "step " << step;
            ++tag;
            std::fill(p, p + n, tag);
            live.push_back({off, n, tag});
        } else if (op < 9) {
            if (live.empty()) continue;
            const Live& l = live.front();
            for (uint32_t i = 0; i < l.len; ++i) ASSERT_EQ(mem[l.off + i], l.tag) << "step " << step;
            fifo.Release();
            live.erase(live.begin());
        } else {
            if (live.empty()) continue;
            fifo.Untake();
            live.pop_back();
        }
        ASSERT_EQ(fifo.TakenCount(), live.size());
    }
}

}  // namespace
