// Round trips of a request and its 10-byte status acknowledgement over
// loopback: a client engine sends CheckNCC (0x8A) with RequestCommand and waits
// for 0x8B from a receiver command handler. Reports round trips per second and
// the p50/p99 round-trip time, on one connection and on 100 at once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "WPPClient/ProtocolBase.h"
#include "receiver/ScrReceiverCmd.h"

namespace {

// The command prefix the client sends before each code and expects before each answer;
// SetCmdPrefix is given all eight bytes, the trailing zeros included.
const uint8_t kPrefix[8] = {'w', 'p', 'p', 'c', 'm', 'd', 0, 0};

// Receiver end of each connection; its destructor calls ShutdownEngine so the engine threads stop
// while the Receiver's own members still exist.
class Receiver : public ScrReceiverCmd {
public:
    ~Receiver() override { ShutdownEngine(); }
    void OnGetAnnounce(uint8_t*) override {}
    void OnGetCapability(CapabilityRecord&) override {}
};

// Client end; the reader registered for 0x8B lets its network thread consume the acknowledgement's
// payload.
class Client : public ProtocolBase {
public:
    Client() {
        SetCmdPrefix(kPrefix, 8);
        SetReader(0x8B, &Client::ReadAck);
    }
    ~Client() override { ShutdownEngine(); }

private:
    // Reads the one payload byte after the 0x8B code; with the 8-byte prefix and the code it makes
    // the 10-byte acknowledgement. Returns 1 on success.
    int ReadAck(Bytes& p) {
        p.assign(1, 0);
        return RecvPayload(p.data(), 1);
    }
};

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    // Binds the loopback address with port 0, left zero by sa{}, so the system picks a free port,
    // which getsockname then reads back.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 256) != 0) abort();
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd); }
};

struct Connection {
    Receiver receiver;
    Client client;
};

// The client connects and handshakes first, within 5 s; accept4 then takes the connection already
// queued, and the receiver adopts it with a dispatcher. The client needs none, since its only
// incoming message is the awaited answer.
std::unique_ptr<Connection> Open(Listener& l) {
    auto c = std::make_unique<Connection>();
    if (c->client.OpenConnect("127.0.0.1", {l.port}, true, 5) != 0) abort();
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 || c->receiver.InitSocket(fd, false) != 0) abort();
    return c;
}

// Any failed round trip aborts the run, so only answered trips are timed, in microseconds.
double RoundTripUs(Client& client) {
    auto t0 = std::chrono::steady_clock::now();
    if (client.RequestCommand(0x8A, 0x8B, "CheckNCC", {}, true, 5) != 0) abort();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// pct picks the sorted sample at floor(p * n), clamped to the last one: with 200 samples p99 is
// index 198. An empty set reports zeros.
void Report(benchmark::State& state, std::vector<double>& us, double seconds) {
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, size_t(p * us.size()))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = us.empty() ? 0.0 : us.back();
    state.counters["roundtrips_per_s"] = seconds > 0 ? double(us.size()) / seconds : 0.0;
}

void BM_RoundTripOneConnection(benchmark::State& state) {
    Listener l;
    auto c = Open(l);
    for (int i = 0; i < 100; ++i) RoundTripUs(c->client);  // warm-up
    std::vector<double> us;
    us.reserve(100000);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) us.push_back(RoundTripUs(c->client));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Report(state, us, seconds);
}
BENCHMARK(BM_RoundTripOneConnection)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// Each of the 100 threads runs state.range(0) round trips, 200 as registered, on its own
// connection, giving 20000 samples; all spin until go is set, and the time runs from go to the
// last join.
void BM_RoundTrip100Connections(benchmark::State& state) {
    const int kConnections = 100;
    const int kPerConnection = static_cast<int>(state.range(0));
    Listener l;
    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < kConnections; ++i) conns.push_back(Open(l));
    for (auto _ : state) {
        std::vector<std::vector<double>> per(kConnections);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kConnections; ++i) {
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                per[i].reserve(kPerConnection);
                for (int k = 0; k < kPerConnection; ++k) per[i].push_back(RoundTripUs(conns[i]->client));
            });
        }
        auto start = std::chrono::steady_clock::now();
        go = true;
        for (auto& t : threads) t.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<double> all;
        for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
        Report(state, all, seconds);
    }
}
BENCHMARK(BM_RoundTrip100Connections)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
