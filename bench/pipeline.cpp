// Whole pipeline: kestrova-send streams a set of 1920 x 1080 JPEGs of natural
// look (--images, no acknowledgements) into the headless receiver, first as fast
// as the connection takes them, then paced at 30 frames per second. Both programs
// run with KESTROVA_TIMING=1, which makes the sender mark each frame's last byte
// sent and the receiver each block rendered on the shared monotonic clock.
// Printed: frames shown per second against the render library's plain decode
// rate of the same pictures measured in this run (goal: at least 0.8), and the
// median time from last byte sent to render, also less one plain decode's time
// (goal for what the pipeline adds in untimed playback: < 5 ms). At full speed
// the blocks queue, so there the time mostly measures the queue; the paced run
// measures the pipeline. Blocks still queued when the sender stops are dropped
// by the receiver, so "rendered" can be below "sent" at full speed.
//
// Run inside its own network namespace, as the receiver takes its fixed ports:
//   export KESTROVA_RECEIVER=build/src/app/kestrova-receiver KESTROVA_SEND=build/src/sender/kestrova-send
//   tests/netns-run build/bench/bench_pipeline [FRAMES]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "render/RenderLibrary.h"
#include "support/NaturalPicture.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kW = bench::kPictureWidth, kH = bench::kPictureHeight;
constexpr int kPictures = 6;

// The render library's own rate for these pictures: Decode then Render, as the image player calls it.
double PlainDecodeRate(const std::vector<std::vector<uint8_t>>& jpegs) {
    RenderLibrary::Options o;
    o.displayWidth = kW;
    o.displayHeight = kH;
    RenderLibrary lib(o);
    lib.Change(0x80, kW, kH, 16, false, false, 0);
    size_t n = 0;
    const auto start = SteadyClock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(SteadyClock::now() - start).count(); };
    while (elapsed() < 3.0) {
        const auto& j = jpegs[n % jpegs.size()];
        lib.Decode(0x80, 0, 0, kW - 1, kH - 1, uint32_t(j.size()), j.data(), true, 4);
        lib.Render(0x80, 0, 0, kW - 1, kH - 1, uint32_t(j.size()), j.data(), true, 4);
        ++n;
    }
    return double(n) / elapsed();
}

pid_t Spawn(std::vector<std::string> args, const std::string& outFile) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KESTROVA_TIMING", "1", 1);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The "kestrova-timing WHAT N US" marks of one file, in order.
std::vector<long long> Marks(const std::string& file, const std::string& what) {
    std::ifstream f(file);
    std::string line;
    std::vector<long long> us;
    const std::string prefix = "kestrova-timing " + what + " ";
    while (std::getline(f, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream s(line.substr(prefix.size()));
        unsigned long long n = 0;
        long long t = 0;
        if (s >> n >> t) us.push_back(t);
    }
    return us;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

struct RunResult {
    int exitCode = 0;
    size_t sent = 0, rendered = 0;
    double shownPerSecond = 0, medianMs = NAN, p95Ms = NAN;
};

RunResult Project(const std::string& send, const std::string& dir, const std::string& receiverOut, int fps,
                  int frames, const std::string& name) {
    const size_t before = Marks(receiverOut, "render").size();
    const std::string out = dir + "/" + name + ".out";
    RunResult r;
    // At the pictures' own size the sender passes the JPEGs on as they are, so
    // the receiver decodes exactly what the plain-decode reference decodes.
    const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
    r.exitCode = WaitExit(Spawn({send, "project", "127.0.0.1", "--images", dir + "/pictures", "--size", size, "--fps",
                                 std::to_string(fps), "--frames", std::to_string(frames), "--quiet"},
                                out));
    // Let the last blocks reach the screen.
    std::vector<long long> rendered;
    for (int i = 0; i < 100; ++i) {
        rendered = Marks(receiverOut, "render");
        if (rendered.size() >= before + size_t(frames)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    rendered.erase(rendered.begin(), rendered.begin() + long(std::min(before, rendered.size())));
    const std::vector<long long> sent = Marks(out, "sent");
    // The standby screen drawn after the stop is no frame of this run.
    if (rendered.size() > sent.size()) rendered.resize(sent.size());
    r.sent = sent.size();
    r.rendered = rendered.size();
    if (rendered.size() >= 2)
        r.shownPerSecond = double(rendered.size() - 1) / (double(rendered.back() - rendered.front()) / 1e6);
    // Block k rendered is frame k sent: one block per frame, none dropped on TCP.
    std::vector<double> lat;
    for (size_t k = 0; k < std::min(sent.size(), rendered.size()); ++k)
        lat.push_back(double(rendered[k] - sent[k]) / 1000.0);
    r.medianMs = Percentile(lat, 0.5);
    r.p95Ms = Percentile(lat, 0.95);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const char* receiver = std::getenv("KESTROVA_RECEIVER");
    const char* send = std::getenv("KESTROVA_SEND");
    if (!receiver || !send) {
        std::fprintf(stderr, "set KESTROVA_RECEIVER and KESTROVA_SEND; run inside tests/netns-run\n");
        return 2;
    }
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    char tmpl[] = "/tmp/kv-pipeline-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::system(("mkdir -p " + dir + "/pictures").c_str());

    std::vector<std::vector<uint8_t>> jpegs;
    size_t bytes = 0;
    for (int i = 0; i < kPictures; ++i) {
        jpegs.push_back(bench::EncodeJpeg(bench::NaturalPicture(2024 + unsigned(i)), 80));
        bytes += jpegs.back().size();
        char name[64];
        std::snprintf(name, sizeof name, "/pictures/%02d.jpg", i);
        std::ofstream(dir + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpegs.back().data()), std::streamsize(jpegs.back().size()));
    }
    std::printf("pictures: %d x 1920x1080 JPEG q80, mean %zu KiB\n", kPictures, bytes / kPictures / 1024);
    const double plain = PlainDecodeRate(jpegs);
    std::printf("render library plain decode: %.1f blocks/s\n", plain);

    const std::string receiverOut = dir + "/receiver.out";
    const pid_t rcv = Spawn({receiver, "--headless"}, receiverOut);
    bool up = false;
    for (int i = 0; i < 60 && !up; ++i)
        up = WaitExit(Spawn({send, "discover", "--to", "127.0.0.1", "--timeout", "1"}, dir + "/discover.out")) == 0;
    if (!up) {
        std::fprintf(stderr, "receiver did not answer discovery\n");
        kill(rcv, SIGKILL);
        return 1;
    }

    int rc = 0;
    for (int fps : {0, 30}) {
        const RunResult r = Project(send, dir, receiverOut, fps, fps == 0 ? frames : std::min(frames, 150),
                                    "send" + std::to_string(fps));
        // What the pipeline adds beyond the decode itself (one plain decode's time).
        const double decodeMs = 1000.0 / plain;
        std::printf("%s: sender exit %d, %zu sent, %zu rendered, %.1f frames shown/s (%.2f of plain decode), "
                    "last byte sent to render median %.2f ms (%.2f ms beyond one decode), p95 %.2f ms\n",
                    fps == 0 ? "full speed" : "paced 30 fps", r.exitCode, r.sent, r.rendered, r.shownPerSecond,
                    r.shownPerSecond / plain, r.medianMs, r.medianMs - decodeMs, r.p95Ms);
        if (r.exitCode != 0) rc = 1;
        // The next projection waits until the receiver has ended this one.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    kill(rcv, SIGTERM);
    WaitExit(rcv);
    std::system(("rm -rf " + dir).c_str());
    return rc;
}
