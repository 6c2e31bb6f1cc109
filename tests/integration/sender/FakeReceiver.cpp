/*
 * Implements the fake receiver. FakeCmd overrides command handlers to append a text tag for each
 * call to a mutex-guarded list, then either answers with fixed values or defers to ScrReceiverCmd.
 * RecordingIB copies each arriving block together with its payload. FakeReceiver runs two accept
 * threads: command sockets go to cmd, and image sockets go to ib after ib takes the ack mode and
 * key from cmd. The ack mode applied is therefore the one the last start-play command set before
 * the image connection was accepted.
 */
#include "FakeReceiver.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

FakeCmd::FakeCmd() = default;

// Notifies after releasing the lock; the waiter re-checks under the lock anyway.
void FakeCmd::Record(const std::string& s) {
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_calls.push_back(s);
    }
    m_cv.notify_all();
}

std::vector<std::string> FakeCmd::Calls() {
    std::lock_guard<std::mutex> g(m_mu);
    return m_calls;
}

// Matches tags by prefix through rfind(prefix, 0), over every recorded call, so a call made before
// waiting also counts. Returns false after ms milliseconds.
bool FakeCmd::WaitCall(const std::string& prefix, int ms) {
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        for (const auto& c : m_calls)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    });
}

// The name field starts at offset 12 and is 40 bytes long. All 40 bytes are zeroed and at most 39
// are copied, so the name stays NUL-terminated; "Fake Receiver" copies 13 bytes.
void FakeCmd::OnGetAnnounce(uint8_t* record) {
    std::memset(record + 12, 0, 40);
    std::memcpy(record + 12, name.data(), std::min<size_t>(name.size(), 39));
    Record("announce");
}

void FakeCmd::OnGetCapability(CapabilityRecord& r) {
    r.cw = 320;
    r.ch = 180;
    r.cf = 24;
    r.icf = 24;
    r.codecTypes = {4, 2};
    Record("capability");
}

// The tag joins user and password, for example "login:u/p", and the result is whatever the test
// put into loginResult.
int32_t FakeCmd::OnLogin(const std::string& user, const std::string& password) {
    Record("login:" + user + "/" + password);
    return loginResult;
}

// The flag is written as 0 or 1, so 200 ms with the flag set records "prebuf:200:1".
int32_t FakeCmd::OnSetPreBufTime(uint16_t ms, bool flag) {
    Record("prebuf:" + std::to_string(ms) + ":" + std::to_string(flag ? 1 : 0));
    return 1;
}

// Reads p[0], so the parameter block must not be empty. With grant false it returns 0 without
// calling the base handler.
int32_t FakeCmd::OnStartPlayImage(const Bytes& p) {
    Record("start:" + std::to_string(p[0]));
    ackMode = false;
    return grant ? ScrReceiverCmd::OnStartPlayImage(p) : 0;
}

int32_t FakeCmd::OnStartPlayAckImage(const Bytes& p) {
    Record("startack:" + std::to_string(p[0]));
    ackMode = true;
    return grant ? ScrReceiverCmd::OnStartPlayAckImage(p) : 0;
}

int32_t FakeCmd::OnStopPlayImage(const Bytes& p) {
    Record("stop:" + std::to_string(p[0]));
    return ScrReceiverCmd::OnStopPlayImage(p);
}

// Records the requested values before the base handler, which takes them by reference and may
// change them.
int32_t FakeCmd::OnSetFrameBuffer(uint16_t& w, uint16_t& h, int32_t& cf, bool scale, uint8_t cd) {
    Record("framebuffer:" + std::to_string(w) + "x" + std::to_string(h) + ":" + std::to_string(cf));
    return ScrReceiverCmd::OnSetFrameBuffer(w, h, cf, scale, cd);
}

// Keeps a copy of cmpLen bytes from pData, so later checks do not depend on the block buffer.
void RecordingIB::OnIBArrive(IBInfo d) {
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_got.push_back({d, std::string(reinterpret_cast<char*>(d.pData), d.cmpLen)});
    }
    m_cv.notify_all();
}

std::vector<RecordingIB::Got> RecordingIB::Blocks() {
    std::lock_guard<std::mutex> g(m_mu);
    return m_got;
}

bool RecordingIB::WaitBlocks(size_t n, int ms) {
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_got.size() >= n; });
}

// Listening on port 0 gives ephemeral ports. Each Accept waits at most 50 ms, so both loops see
// m_stop soon after the destructor sets it.
FakeReceiver::FakeReceiver() : m_cmdListen(testsock::Listen(0)), m_imgListen(testsock::Listen(0)) {
    m_fifo.resize(4u << 20);
    m_cmdThread = std::thread([this] {
        while (!m_stop) {
            testsock::Fd fd = testsock::Accept(m_cmdListen, 50);
            // Release passes ownership of the descriptor to cmd.
            if (fd.Valid()) cmd.InitSocket(fd.Release(), false);
        }
    });
    m_imgThread = std::thread([this] {
        while (!m_stop) {
            testsock::Fd fd = testsock::Accept(m_imgListen, 50);
            if (!fd.Valid()) continue;
            // Ack mode and key are read again for each image connection, so a test can change them
            // between connections.
            ib.SetAckMode(cmd.ackMode ? 1 : 0);
            ib.SetPrimaryKey(cmd.key);
            // Stores the result of the latest Init for ImageInitResult.
            m_imgInit = ib.Init(fd.Release(), m_fifo.data(), static_cast<uint32_t>(m_fifo.size()));
        }
    });
}

// The threads are joined before ib and cmd are closed, so no Init or InitSocket runs while they
// shut down.
FakeReceiver::~FakeReceiver() {
    m_stop = true;
    m_cmdThread.join();
    m_imgThread.join();
    ib.Close();
    cmd.CloseConnect();
}
