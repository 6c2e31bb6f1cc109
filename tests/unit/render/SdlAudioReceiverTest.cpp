// The audio stream played into SDL's disk driver (a file instead of a sound
// card); broken streams end cleanly.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/Clock.h"
#include "common/Wire.h"
#include "render/SdlAudioReceiver.h"
#include "support/LogCapture.h"

namespace {

constexpr uint32_t kRate = 44100, kChannels = 2, kBits = 16;
// 44100 * 2 * 2 / 1000 = 176 bytes of 16-bit stereo per millisecond.
constexpr uint32_t kBytesPerMs = kRate * kChannels * 2 / 1000;  // 176.4 rounded down

template <class Pred>
bool WaitUntil(Pred p, int ms = 5000) {
    // Polls every 5 ms for up to ms/5 rounds. The final check lets a predicate that becomes true
    // at the deadline still pass.
    for (int i = 0; i < ms / 5; ++i) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return p();
}

class AudioStream : public ::testing::Test {
protected:
    void SetUp() override {
        // The per-process file name keeps parallel test runs from sharing one output file.
        m_file = ::testing::TempDir() + "kv_audio_" + std::to_string(getpid()) + ".raw";
        // Set before the receiver is made, so its output opens on SDL's disk driver and writes to
        // m_file.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", m_file.c_str(), 1);
        audio = std::make_unique<SdlAudioReceiver>();
        audio->SetLog(&log);
        ASSERT_TRUE(audio->usable());
        int sv[2];
        // sv[0] goes to the receiver; sv[1] is the test's sending side.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        ASSERT_EQ(audio->Start(sv[0]), 0);
    }
    void TearDown() override {
        // The receiver is destroyed before the peer socket is closed and the output file is
        // removed.
        audio.reset();
        if (peer >= 0) close(peer);
        unlink(m_file.c_str());
    }
    void SendHeader(uint32_t rate, uint32_t channels, uint32_t bits, uint8_t flag = 1) {
        // The 44-byte header holds big-endian rate, channels and bits at offsets 0, 4 and 8, a
        // flag byte at 12, and zeros elsewhere.
        uint8_t h[44] = {};
        wire::PutBE32(h, rate);
        wire::PutBE32(h + 4, channels);
        wire::PutBE32(h + 8, bits);
        h[12] = flag;
        // With MSG_NOSIGNAL, a receiver that has closed the socket gives a failed send instead of
        // a SIGPIPE that ends the test.
        ASSERT_EQ(send(peer, h, sizeof h, MSG_NOSIGNAL), 44);
    }
    // Reads up to the 34-byte answer and returns fewer bytes if the receiver closes first.
    std::vector<uint8_t> ReadAnswer() {
        std::vector<uint8_t> a(34);
        size_t got = 0;
        while (got < a.size()) {
            ssize_t r = recv(peer, a.data() + got, a.size() - got, 0);
            if (r <= 0) break;
            got += size_t(r);
        }
        a.resize(got);
        return a;
    }
    void SendPacket(uint32_t ts, const std::vector<uint8_t>& pcm) {
        uint8_t h[8];
        // Each packet is a big-endian length and timestamp, followed by the PCM bytes.
        wire::PutBE32(h, uint32_t(pcm.size()));
        wire::PutBE32(h + 4, ts);
        ASSERT_EQ(send(peer, h, 8, MSG_NOSIGNAL), 8);
        ASSERT_EQ(send(peer, pcm.data(), pcm.size(), MSG_NOSIGNAL), ssize_t(pcm.size()));
    }
    static std::vector<uint8_t> Pattern(uint32_t ms, uint16_t seed) {
        // 100 ms gives 17600 bytes. The 16-bit little-endian samples vary with their position, so
        // any 400-byte run is easy to find in the output.
        std::vector<uint8_t> pcm(ms * kBytesPerMs);
        for (size_t i = 0; i + 1 < pcm.size(); i += 2) wire::PutLE16(&pcm[i], uint16_t(seed + i * 13 + 1));
        return pcm;
    }
    std::vector<uint8_t> Played() {
        std::ifstream f(m_file, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    LogCapture log;
    std::unique_ptr<SdlAudioReceiver> audio;
    int peer = -1;
    std::string m_file;
};

TEST_F(AudioStream, PlaysPacketsThroughTheOutput) {
    SendHeader(kRate, kChannels, kBits);
    std::vector<uint8_t> answer = ReadAnswer();
    ASSERT_EQ(answer.size(), 34u);
    // The first answer word is 0 for an accepted header; the refused case below gets 1. The rate
    // comes back in the second word.
    EXPECT_EQ(wire::GetBE32(answer.data()), 0u);
    EXPECT_EQ(wire::GetBE32(answer.data() + 4), kRate);
    std::vector<uint8_t> a = Pattern(100, 1), b = Pattern(100, 7);
    SendPacket(0, a);
    SendPacket(100, b);
    ASSERT_TRUE(WaitUntil([&] { return audio->BytesQueued() >= a.size() + b.size(); }));
    // The disk driver writes in real time: wait until the sound has come out.
    std::vector<uint8_t> played;
    ASSERT_TRUE(WaitUntil([&] {
        played = Played();
        // Finding data from the middle of the second packet means the first packet has been played
        // by then.
        return std::search(played.begin(), played.end(), b.begin() + 1000, b.begin() + 1400) != played.end();
    }));
    EXPECT_NE(std::search(played.begin(), played.end(), a.begin(), a.begin() + 400), played.end());
    EXPECT_TRUE(log.Contains("AudioReceiver stream 44100 Hz 2 ch 16 bit"));
}

TEST_F(AudioStream, WaitsForTheStartTime) {
    // Playback should start 300 ms from now.
    audio->SetStartTime(Clock::Get().NowMs() + 300);
    SendHeader(kRate, kChannels, kBits);
    ASSERT_EQ(ReadAnswer().size(), 34u);
    std::vector<uint8_t> a = Pattern(50, 3);
    SendPacket(5000, a);  // timestamps count from the first packet
    ASSERT_TRUE(WaitUntil([&] { return audio->BytesQueued() >= a.size(); }));
    // Everything queued beyond the packet is the silence that fills the wait.
    uint64_t silence = audio->BytesQueued() - a.size();
    // Between 200 ms (35200 bytes) and 301 ms (52976 bytes) of silence is allowed.
    EXPECT_GT(silence, 200u * kBytesPerMs);
    EXPECT_LE(silence, 301u * kBytesPerMs);
    // A packet long overdue is dropped.
    audio->SetStartTime(Clock::Get().NowMs() - 5000);
    SendPacket(0, a);
    SendPacket(100, a);  // 4.9 s late
    ASSERT_TRUE(WaitUntil([&] { return audio->PacketsDropped() >= 2; }));
}

TEST_F(AudioStream, NonsenseHeaderIsRefusedAndEnds) {
    // A rate of 5, zero channels and 12 bits must be refused.
    SendHeader(5, 0, 12);
    std::vector<uint8_t> answer = ReadAnswer();
    ASSERT_EQ(answer.size(), 34u);
    EXPECT_EQ(wire::GetBE32(answer.data()), 1u);
    ASSERT_TRUE(WaitUntil([&] { return !audio->Running(); }));
    char c;
    // recv returning 0 means the receiver closed its end.
    EXPECT_EQ(recv(peer, &c, 1, 0), 0);  // closed by the receiver
    EXPECT_TRUE(log.Contains("AudioReceiver stream ended: bad header"));
}

TEST_F(AudioStream, BrokenStreamsEndCleanly) {
    SendHeader(kRate, kChannels, kBits);
    ASSERT_EQ(ReadAnswer().size(), 34u);
    uint8_t h[8];
    // A length of 64 MiB must end the stream.
    wire::PutBE32(h, 64u << 20);  // absurd length
    wire::PutBE32(h + 4, 0);
    ASSERT_EQ(send(peer, h, 8, MSG_NOSIGNAL), 8);
    ASSERT_TRUE(WaitUntil([&] { return !audio->Running(); }));
    EXPECT_TRUE(log.Contains("AudioReceiver stream ended: packet too long"));

    // A new stream on the same object; the sender goes away in the middle of a packet.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The old peer is closed before the receiver is restarted on the new pair.
    close(peer);
    peer = sv[1];
    ASSERT_EQ(audio->Start(sv[0]), 0);
    SendHeader(kRate, kChannels, kBits);
    ASSERT_EQ(ReadAnswer().size(), 34u);
    // Declares 1000 bytes. The second send counts as the first 8 bytes of that payload, and
    // closing the socket leaves the rest missing.
    wire::PutBE32(h, 1000);
    ASSERT_EQ(send(peer, h, 8, MSG_NOSIGNAL), 8);
    ASSERT_EQ(send(peer, h, 8, MSG_NOSIGNAL), 8);
    close(peer);
    peer = -1;
    ASSERT_TRUE(WaitUntil([&] { return !audio->Running(); }));
    EXPECT_TRUE(log.Contains("AudioReceiver stream ended: packet cut off"));
}

TEST_F(AudioStream, StopEndsAWaitingStream) {
    SendHeader(kRate, kChannels, kBits);
    ASSERT_EQ(ReadAnswer().size(), 34u);
    ASSERT_TRUE(audio->Running());
    // Running is false right after Stop returns, and the receiver's end of the socket is closed.
    audio->Stop();
    EXPECT_FALSE(audio->Running());
    char c;
    EXPECT_EQ(recv(peer, &c, 1, 0), 0);
}

TEST(AudioOutput, UnusableWithoutAnOutput) {
    // With an unknown SDL driver, the receiver has no output.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    SdlAudioReceiver audio;
    EXPECT_FALSE(audio.usable());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_LT(audio.Start(sv[0]), 0);  // the caller keeps the socket
    // The bias frequency is still stored on a receiver that cannot play.
    audio.SetAudioBiasFreq(440);
    EXPECT_EQ(audio.BiasFreq(), 440);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
