/*
 * Tests the single-instance guard, each test in a fresh temporary directory. The first object to
 * Acquire a name gets Role::First and leaves a lock file and a socket file there. Later objects
 * with the same name get Role::Second, and they set off the first one's callback rather than their
 * own. Once the first object is destroyed, the name is free again. Other names do not meet, a
 * leftover socket file does not block, an unusable directory gives Role::Error, and DefaultName
 * adds the user id under a shared /tmp.
 */
#include "app/SingleInstance.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X's in place, so the buffer must be writable; a private
        // directory per test keeps lock files from other runs out of the way.
        char dir[] = "/tmp/kv-single-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override {
        // Removes the lock and socket files of both names used below, since rmdir only succeeds on
        // an empty directory; std::remove just fails on a file that was never made.
        for (const char* f : {"/Kestrova Receiver.lock", "/Kestrova Receiver.sock", "/other.lock", "/other.sock"})
            std::remove((m_dir + f).c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

TEST_F(SingleInstanceTest, SecondStartRaisesTheFirstAndAfterItEndsAThirdIsFirstAgain) {
    std::atomic<int> raised{0};
    {
        SingleInstance first(m_dir, "Kestrova Receiver");
        // The callback belongs to the first instance and counts how often a later start raised it.
        ASSERT_EQ(first.Acquire([&] { ++raised; }), SingleInstance::Role::First) << first.ErrorText();
        struct stat st {};
        ASSERT_EQ(stat(first.LockPath().c_str(), &st), 0);
        // Masking with 077 keeps only the group and other permission bits, which must all be
        // clear.
        EXPECT_EQ(st.st_mode & 077, 0u) << "lock file readable by others";

        // After the i-th later start the first's callback has run exactly i times, while the later
        // start's own callback never runs.
        for (int i = 1; i <= 2; ++i) {
            SingleInstance second(m_dir, "Kestrova Receiver");
            bool secondRaised = false;
            EXPECT_EQ(second.Acquire([&] { secondRaised = true; }), SingleInstance::Role::Second)
                << second.ErrorText();
            EXPECT_EQ(raised.load(), i);
            EXPECT_FALSE(secondRaised);
        }
    }
    // The first ended; its socket file is gone and the lock is free.
    EXPECT_NE(access((m_dir + "/Kestrova Receiver.sock").c_str(), F_OK), 0);
    // The first object's scope has ended, so a new object with the same name takes the lock.
    SingleInstance third(m_dir, "Kestrova Receiver");
    EXPECT_EQ(third.Acquire({}), SingleInstance::Role::First) << third.ErrorText();
}

TEST_F(SingleInstanceTest, OtherNamesDoNotMeetAndAStaleSocketFileIsReplaced) {
    // A socket file left by an instance that crashed.
    FILE* stale = std::fopen((m_dir + "/other.sock").c_str(), "w");
    ASSERT_NE(stale, nullptr);
    std::fclose(stale);
    // Name "other" already has a plain file at its socket path, yet b still becomes First.
    SingleInstance a(m_dir, "Kestrova Receiver");
    SingleInstance b(m_dir, "other");
    EXPECT_EQ(a.Acquire({}), SingleInstance::Role::First) << a.ErrorText();
    EXPECT_EQ(b.Acquire({}), SingleInstance::Role::First) << b.ErrorText();
    SingleInstance c(m_dir, "other");
    // c meets b's live socket, so the stale file was replaced by a working one.
    EXPECT_EQ(c.Acquire({}), SingleInstance::Role::Second) << c.ErrorText();
}

TEST_F(SingleInstanceTest, UnusableDirectoryIsAnError) {
    // A subdirectory that was never created.
    SingleInstance s(m_dir + "/missing", "Kestrova Receiver");
    EXPECT_EQ(s.Acquire({}), SingleInstance::Role::Error);
    // The error text names the path it failed on.
    EXPECT_NE(s.ErrorText().find("missing"), std::string::npos) << s.ErrorText();
}

TEST(SingleInstanceNames, SharedTmpGetsTheUserId) {
    // A per-user runtime directory keeps the plain name, while the shared /tmp gets "-" and the
    // user id added.
    EXPECT_EQ(SingleInstance::DefaultName("/run/user/1000"), "Kestrova Receiver");
    EXPECT_EQ(SingleInstance::DefaultName("/tmp"), "Kestrova Receiver-" + std::to_string(getuid()));
}

}  // namespace
