/*
 * Runs one projection from start to end. It builds the frame source from the options, then uses
 * the command session to connect, log in and negotiate the pre-buffer time, the projection and the
 * frame buffer. It then opens the image writer and streams each frame's rectangles as JPEG blocks.
 * Each setup step must succeed before the next one, and each failure prints one line through Fail
 * and returns its exit code. The main loop checks, in order, a local stop, a receiver stop, a lost
 * command connection, a closed image connection and the frame and time limits, then paces and
 * sends the next frame. Afterwards it asks the receiver to stop unless the receiver already
 * stopped or the connection is gone, then closes both connections.
 */
#include "sender/ProjectCommand.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/Clock.h"
#include "common/ErrorCodes.h"
#include "common/TimingTrace.h"
#include "sender/DiscoveryReply.h"
#include "sender/FrameSource.h"
#include "sender/ImageDirSource.h"
#include "sender/ImageStreamWriter.h"
#include "sender/InputInjector.h"
#include "sender/InputPrinter.h"
#include "sender/ProgressLine.h"
#include "sender/SenderSession.h"
#include "sender/TestPatternSource.h"
#include "sender/X11Source.h"

// Set by RequestStop from a signal handler and read on each pass of the loop in Run; being atomic
// lets the handler and the loop share it without a lock.
std::atomic<bool> ProjectCommand::s_stop{false};

namespace {

// Seconds, as SenderSession::Connect takes them; the image connection's timeout below is in
// milliseconds.
constexpr int kConnectTimeoutS = 5;
constexpr uint32_t kImageConnectTimeoutMs = 5000;
// After a failed block send, how long to wait for the receiver's stop request
// that explains it (the receiver closes the image connection when it stops us).
constexpr uint32_t kStopGraceMs = 500;
// Upper bound for WaitAllAcked after a clean run with --ack; matches the 2 s promised in the help
// text.
constexpr uint32_t kFinalAckWaitMs = 2000;

// Text for the granted split in the start line: kWholeScreen reads "whole screen" and any other
// value reads "quarter N", so 2 gives "quarter 2".
std::string SplitText(uint8_t split) {
    if (split == SendOptions::kWholeScreen) return "whole screen";
    return "quarter " + std::to_string(split);
}

}  // namespace

// Returns null for Source::None, which Run reports as a usage error with exit code 2.
std::unique_ptr<FrameSource> ProjectCommand::MakeSource(const SendOptions& o) {
    switch (o.source) {
        case SendOptions::Source::TestPattern:
            return std::make_unique<TestPatternSource>(o.color, o.quality);
        case SendOptions::Source::Images:
            return std::make_unique<ImageDirSource>(o.imageDir, o.quality);
        case SendOptions::Source::X11:
            return std::make_unique<X11Source>(o.quality);
        case SendOptions::Source::None:
            break;
    }
    return nullptr;
}

// Writes one line, prefixed with the program name, that joins the step name with the formatted
// error. It returns exitCode so callers can write return Fail(...); the flush keeps the line ahead
// of later output.
int ProjectCommand::Fail(const char* what, int32_t code, const std::string& d1, const std::string& d2, int exitCode) {
    std::fprintf(m_err, "kestrova-send: %s: %s\n", what, ZVErrorHandler::FormatMessage(code, d1, d2).c_str());
    std::fflush(m_err);
    return exitCode;
}

int ProjectCommand::Run() {
    std::unique_ptr<FrameSource> source = MakeSource(m_opt);
    if (!source) return Fail("project", zverr::kInitObject, "no source", "", kUsage);
    SenderSession session;
    ImageStreamWriter writer;
    InputPrinter printer(m_out);
    InputInjector injector;
    if (m_log != nullptr) {
        source->SetLog(m_log);
        session.SetLog(m_log);
        writer.SetLog(m_log);
        injector.SetLog(m_log);
    }
    // Shortcut for the objects that keep their own error state: the code and both details come
    // from h, so the message shows the failing object's last error.
    auto fail = [&](const char* what, ZVErrorHandler& h, int exitCode = kError) {
        return Fail(what, h.GetErrorCode(), h.GetErrorDetail1(), h.GetErrorDetail2(), exitCode);
    };

    if (m_opt.showInput) session.AddInputSink(&printer);
    if (m_opt.injectInput) {
        // The injector is opened before any network step, so if it cannot be opened the run ends
        // before the receiver is contacted.
        if (injector.Open() < 0) return fail("--inject-input", injector);
        session.AddInputSink(&injector);
    }
    // Sources whose size does not depend on the receiver are opened first, so
    // a bad directory or display fails before anything is asked of the receiver.
    bool opened = false;
    if (m_opt.source != SendOptions::Source::TestPattern) {
        if (source->Open(m_opt.width, m_opt.height, 0, 0) < 0) return fail("source", *source);
        opened = true;
    }

    // The default port lists come from SenderSession. A port given on the command line replaces
    // the whole list with that single port.
    std::vector<uint16_t> cmdPorts(std::begin(SenderSession::kCommandPorts), std::end(SenderSession::kCommandPorts));
    if (m_opt.commandPort != 0) cmdPorts = {m_opt.commandPort};
    std::vector<uint16_t> imgPorts(std::begin(SenderSession::kImagePorts), std::end(SenderSession::kImagePorts));
    if (m_opt.imagePort != 0) imgPorts = {m_opt.imagePort};

    if (session.Connect(m_opt.host, cmdPorts, kConnectTimeoutS) < 0) return fail("connect", session);
    DiscoveryReply announce;
    if (session.GetAnnounce(announce) < 0) return fail("announce", session);
    SenderSession::Capability cap;
    if (session.GetCapability(cap) < 0) return fail("capability", session);
    uint8_t accepted = 0;
    if (session.Login(m_opt.user, m_opt.loginCode, accepted) < 0) return fail("login", session);
    // Login can return success while the receiver refuses. That case exits with kRefused, and adds
    // a hint when the announce asks for a code and none was given.
    if (accepted == 0) {
        const char* what = (announce.NeedsLoginCode() && m_opt.loginCode.empty())
                               ? "login refused (the receiver needs a login code: --login-code)"
                               : "login refused";
        return Fail(what, zverr::kLoginRejected, m_opt.user, "", kRefused);
    }
    // The key is handed to writer.Start on the image connection.
    int32_t pk = 0;
    if (session.GetKey(pk) < 0) return fail("key", session);
    session.StartKeepAlive();

    // The test pattern is opened only now. This call passes the capability's width and height
    // where the earlier Open passed 0, 0.
    if (!opened && source->Open(m_opt.width, m_opt.height, cap.width, cap.height) < 0) return fail("source", *source);
    uint8_t result = 0;
    if (session.SetPreBufTime(m_opt.prebufMs, false, result) < 0) return fail("pre-buffer time", session);
    uint8_t granted = 0;
    if (session.StartPlay(m_opt.split, m_opt.ack, granted) < 0) return fail("start projection", session);
    // A zero granted is a refusal. A nonzero value is kept for the start line and for StopPlay.
    if (granted == 0) return Fail("projection refused", zverr::kDeviceOccupied, "", "", kRefused);
    SenderSession::FrameBufferAnswer fb;
    // The frame buffer is sized from the opened source, so this must come after both Open paths.
    if (session.SetFrameBuffer(static_cast<uint16_t>(source->Width()), static_cast<uint16_t>(source->Height()), 24,
                               fb) < 0)
        return fail("frame buffer", session);

    if (writer.Open(m_opt.host, imgPorts, kImageConnectTimeoutMs) < 0) return fail("image connection", writer);
    if (writer.Start(pk, m_opt.ack, m_opt.ackWindow) < 0) return fail("image connection", writer);

    if (!m_opt.quiet) {
        std::fprintf(m_err, "kestrova-send: projecting %s to %s \"%s\" (%s)\n", source->Describe().c_str(),
                     m_opt.host.c_str(), announce.name.c_str(), SplitText(granted).c_str());
        std::fflush(m_err);
    }

    Clock& clock = Clock::Get();
    // Redraws in place only when stderr is a terminal.
    ProgressLine progress(m_err, isatty(fileno(m_err)) != 0);
    const uint32_t start = clock.NowMs();
    progress.Start(start);
    // Stays 0 without --duration, which the loop treats as no limit; for example, 2.5 s becomes
    // 2500 ms.
    const uint64_t durationMs = static_cast<uint64_t>(m_opt.durationSeconds * 1000.0);
    // ticks counts the pacing slots used, and frames counts the frames actually sent. They differ
    // when the source returns no rectangles.
    uint64_t frames = 0, ticks = 0;
    uint32_t lastSent = start;
    std::vector<FrameSource::Rect> rects;
    // Stays "done" when a limit ends the loop. Error paths clear it so no end reason follows the
    // error line.
    std::string reason = "done";
    int exitCode = kOk;
    bool stoppedByReceiver = false;

    for (;;) {
        if (s_stop.load()) {
            reason = "interrupted";
            break;
        }
        if (session.StopRequested()) {
            reason = "stopped by the receiver";
            stoppedByReceiver = true;
            break;
        }
        if (session.ConnectionLost()) {
            exitCode = fail("command connection lost", session);
            reason.clear();
            break;
        }
        if (writer.PeerClosed()) {
            // The receiver closes the image connection when it stops us; its
            // request may still be on the way.
            const uint32_t t0 = clock.NowMs();
            // Polls every 10 ms for up to kStopGraceMs. If the stop arrives, the continue lets the
            // next pass leave through the receiver-stop branch.
            while (!session.StopRequested() && !session.ConnectionLost() && clock.NowMs() - t0 < kStopGraceMs)
                clock.SleepMs(10);
            if (session.StopRequested()) continue;
            exitCode = Fail("image connection", zverr::kGracefullyClosed, "", "");
            reason.clear();
            break;
        }
        if (m_opt.frames != 0 && frames >= m_opt.frames) break;
        uint32_t now = clock.NowMs();
        if (durationMs != 0 && now - start >= durationMs) break;

        // --fps 0 skips pacing entirely.
        if (m_opt.fps > 0) {
            // Frame k is due at start + k / fps; a late frame goes at once.
            const uint32_t due = start + static_cast<uint32_t>(ticks * 1000 / static_cast<uint64_t>(m_opt.fps));
            // The signed difference keeps the comparison right across a wrap of the 32-bit
            // millisecond clock; for example, fps 30 and ticks 3 give due = start + 100. Sleeping
            // at most 10 ms keeps the stop checks above responsive.
            if (static_cast<int32_t>(due - now) > 0) {
                clock.SleepMs(std::min<uint32_t>(due - now, 10));
                continue;
            }
        }
        // Counted before NextFrame, so a frame with nothing to send still uses its slot and the
        // schedule does not slip. Frames that fall behind go out back to back until the schedule
        // is met again.
        ++ticks;
        if (source->NextFrame(rects) < 0) {
            exitCode = fail("source", *source);
            reason.clear();
            break;
        }
        // No rectangles means nothing is sent and frames does not grow.
        if (rects.empty()) continue;
        now = clock.NowMs();
        // Milliseconds since the previous sent frame, or 0 for the first. Only the first block of
        // a frame carries it.
        const uint32_t delay = frames == 0 ? 0 : now - lastSent;
        lastSent = now;
        bool sendFailed = false;
        for (size_t i = 0; i < rects.size(); ++i) {
            const FrameSource::Rect& r = rects[i];
            ImageStreamWriter::Block b;
            b.codec = ImageStreamWriter::kCodecJpeg;
            b.delay = i == 0 ? delay : 0;
            b.left = static_cast<int16_t>(r.x);
            b.top = static_cast<int16_t>(r.y);
            // Edges are inclusive: x 0 with width 1920 gives right 1919.
            b.right = static_cast<int16_t>(r.x + r.width - 1);
            b.bottom = static_cast<int16_t>(r.y + r.height - 1);
            // fsn numbers the blocks of one frame from 1 up to ftot.
            b.fsn = static_cast<uint16_t>(i + 1);
            b.ftot = static_cast<uint16_t>(rects.size());
            b.data = r.jpeg;
            b.size = static_cast<uint32_t>(r.size);
            if (writer.Send(b) < 0) {
                sendFailed = true;
                break;
            }
        }
        // Same grace wait as for a closed image connection. A receiver stop or a local stop makes
        // the next pass end the loop normally; otherwise the writer's error is reported.
        if (sendFailed) {
            const uint32_t t0 = clock.NowMs();
            while (!session.StopRequested() && !session.ConnectionLost() && clock.NowMs() - t0 < kStopGraceMs)
                clock.SleepMs(10);
            if (session.StopRequested() || s_stop.load()) continue;
            exitCode = fail("image connection", writer);
            reason.clear();
            break;
        }
        // Counted only after every block of the frame was sent.
        ++frames;
        TimingTrace::Mark("sent", frames);
        if (!m_opt.quiet) progress.Update(clock.NowMs(), frames, writer.BytesSent());
    }

    // Skipped when the receiver already stopped the projection or the command connection is gone.
    if (!stoppedByReceiver && !session.ConnectionLost()) {
        // Let the receiver take the last blocks before it is asked to stop.
        if (exitCode == kOk && m_opt.ack) writer.WaitAllAcked(kFinalAckWaitMs);
        uint8_t stopResult = 0;
        // A failed StopPlay is reported only when nothing failed before, so the first error keeps
        // its message and exit code.
        if (session.StopPlay(granted, stopResult) < 0 && exitCode == kOk) exitCode = fail("stop projection", session);
    }
    // Both connections are closed on every way out of the loop, before the closing progress line.
    writer.Close();
    session.Close();
    if (!m_opt.quiet) progress.Finish(clock.NowMs(), frames, writer.BytesSent());
    // Prints the end reason only on a normal end, because error paths cleared it.
    if (!reason.empty() && !m_opt.quiet) {
        std::fprintf(m_err, "kestrova-send: %s\n", reason.c_str());
        std::fflush(m_err);
    }
    return exitCode;
}
