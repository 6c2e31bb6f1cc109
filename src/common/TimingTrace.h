#pragma once
// Measurement hook for the whole-pipeline benchmark: with KESTROVA_TIMING=1 in
// the environment, Mark writes "kestrova-timing WHAT N MICROSECONDS" to standard
// error, the time read from the monotonic clock every process shares (so the
// sender's and the receiver's marks compare). Off by default: one cached
// environment check per call.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

class TimingTrace {
public:
    static bool Enabled() {
        static const bool on = [] {
            const char* v = std::getenv("KESTROVA_TIMING");
            return v != nullptr && std::strcmp(v, "1") == 0;
        }();
        return on;
    }
    static void Mark(const char* what, uint64_t n) {
        if (!Enabled()) return;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        std::fprintf(stderr, "kestrova-timing %s %llu %lld\n", what, static_cast<unsigned long long>(n),
                     static_cast<long long>(us));
    }
};
