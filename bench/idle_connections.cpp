// 500 idle command connections on a whole receiver: each sender only sends
// the keep-alive ping every 10 s. Reports the receiver's resident memory per
// connection and its CPU use (share of one core) over a measuring window.
//
// Opens the fixed receiver ports: run it in its own network namespace,
//   tests/netns-run build/bench/bench_idle_connections
// KV_IDLE_CONNECTIONS (default 500) and KV_IDLE_WINDOW_S (default 30) change
// the number of connections and the window.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "receiver/AnnounceRecord.h"
#include "receiver/MySocketServer.h"
#include "receiver/ScreenReceiver.h"

namespace {

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Resident memory of the process in KiB.
long RssKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kib;
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int ConnectCommandPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(443);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Both ends of every connection live in this process.
void RaiseFileLimit(size_t needed) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    if (rl.rlim_cur < needed) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, needed);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

void BM_IdleConnections(benchmark::State& state) {
    const int count = EnvInt("KV_IDLE_CONNECTIONS", 500);
    const int windowS = EnvInt("KV_IDLE_WINDOW_S", 30);
    constexpr int kPingPeriodS = 10;
    RaiseFileLimit(size_t(count) * 2 + 256);

    for (auto _ : state) {
        AnnounceRecord record;
        ScreenReceiver receiver;
        if (receiver.Init(&record) != 0) {
            state.SkipWithError(("Init failed: " + receiver.GetErrorMessage()).c_str());
            return;
        }
        std::shared_ptr<MySocketServer> server = receiver.GetSocketServer();
        // Let the threads of Init settle before the base line.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long rssBefore = RssKiB();

        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            int fd = ConnectCommandPort();
            if (fd < 0) break;
            fds.push_back(fd);
        }
        const auto admitted = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server->GetSenderCount() < fds.size() && std::chrono::steady_clock::now() < admitted)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (int(fds.size()) != count || server->GetSenderCount() != fds.size()) {
            for (int fd : fds) ::close(fd);
            state.SkipWithError("not every connection was admitted");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long rssAfter = RssKiB();

        // The senders: a ping on every connection each 10 s, spread over the
        // period; pongs are read and dropped. This thread's own CPU time is
        // taken out of the receiver's.
        const double cpu0 = ProcessCpuSeconds();
        const double self0 = ThreadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(windowS);
        const auto slot = std::chrono::microseconds(kPingPeriodS * 1000000LL / count);
        auto next = start;
        size_t idx = 0, pongs = 0, pings = 0;
        std::vector<char> drain(4096);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_until(next);
            if (::send(fds[idx], "wppaliveROCK", 12, MSG_NOSIGNAL) == 12) ++pings;
            idx = (idx + 1) % fds.size();
            next += slot;
            // Read whatever pongs are there.
            for (int k = 0; k < 8; ++k) {
                size_t j = (idx + fds.size() - 1 - size_t(k)) % fds.size();
                ssize_t n = ::recv(fds[j], drain.data(), drain.size(), MSG_DONTWAIT);
                if (n > 0) pongs += size_t(n) / 12;
            }
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double self = ThreadCpuSeconds() - self0;
        const double receiverCpu = ProcessCpuSeconds() - cpu0 - self;

        for (int fd : fds) ::close(fd);
        receiver.Uninit();

        state.SetIterationTime(wall);
        state.counters["connections"] = double(count);
        state.counters["rss_KiB_per_conn"] = double(rssAfter - rssBefore) / count;
        state.counters["rss_KiB_total"] = double(rssAfter);
        state.counters["cpu_pct_of_one_core"] = 100.0 * receiverCpu / wall;
        state.counters["pings"] = double(pings);
        state.counters["pongs"] = double(pongs);
    }
}

BENCHMARK(BM_IdleConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
