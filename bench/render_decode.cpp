// Render library speed on a 1920 x 1080 picture of natural look (JPEG quality 80):
//   - a JPEG block decoded into its area as the image player does it (Decode, then
//     Render), against libjpeg-turbo's own decode of the same picture into a plain
//     buffer; goal: at least 0.95 of the plain decode's blocks per second;
//   - composing one changed 1080p frame (headless, into memory) and composing plus
//     presenting it in an SDL window (SDL's dummy video driver, software renderer);
//     goal: at most 10% of one decode.
// The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "render/RenderLibrary.h"
#include "render/SdlDisplay.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// A picture with the structure of a photograph: smooth sky-like gradients,
// several octaves of value noise (hills, texture), hard edges and some grain.
std::vector<uint8_t> NaturalPicture() {
    std::mt19937 rng(2024);
    auto lattice = [&](int n) {
        std::vector<float> v(size_t(n + 1) * (n + 1));
        std::uniform_real_distribution<float> d(0.f, 1.f);
        for (auto& x : v) x = d(rng);
        return v;
    };
    struct Octave {
        int n;
        float amp;
        std::vector<float> v;
    };
    std::vector<Octave> oct;
    for (int i = 0, n = 4; i < 6; ++i, n *= 2) oct.push_back({n, 1.f / float(1 << i), lattice(n)});
    auto noise = [&](const Octave& o, float x, float y) {
        float fx = x * o.n, fy = y * o.n;
        int ix = int(fx), iy = int(fy);
        float tx = fx - ix, ty = fy - iy;
        tx = tx * tx * (3 - 2 * tx);
        ty = ty * ty * (3 - 2 * ty);
        auto at = [&](int a, int b) { return o.v[size_t(b) * (o.n + 1) + a]; };
        float top = at(ix, iy) * (1 - tx) + at(ix + 1, iy) * tx;
        float bot = at(ix, iy + 1) * (1 - tx) + at(ix + 1, iy + 1) * tx;
        return top * (1 - ty) + bot * ty;
    };
    std::normal_distribution<float> grain(0.f, 4.f);
    std::vector<uint8_t> px(size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            float u = float(x) / kW, v = float(y) / kH;
            float n = 0;
            for (const Octave& o : oct) n += o.amp * noise(o, u, v);
            n /= 2.f;
            float horizon = 0.45f + 0.12f * noise(oct[1], u, 0.3f);
            float r, g, b;
            if (v < horizon) {  // sky with clouds
                float c = std::pow(std::max(0.f, n - 0.35f) * 2.f, 1.5f);
                r = 90 + 100 * v + 150 * c;
                g = 140 + 80 * v + 110 * c;
                b = 230 - 30 * v + 25 * c;
            } else {  // land: fields and texture
                float t = noise(oct[4], u * 3, v * 3);
                r = 60 + 90 * n + 40 * t;
                g = 90 + 100 * n + 30 * t;
                b = 30 + 40 * n;
                if (std::fmod(u * 7 + n, 1.f) < 0.04f) r = g = b = 200;  // paths
            }
            // A building with windows: hard edges.
            if (u > 0.62f && u < 0.78f && v > 0.25f && v < horizon + 0.05f) {
                bool window = (int(u * 200) % 4 == 0) || (int(v * 120) % 5 == 0);
                r = g = b = window ? 40 : 170 + 30 * n;
            }
            uint8_t* p = &px[(size_t(y) * kW + x) * 4];
            p[2] = uint8_t(std::clamp(r + grain(rng), 0.f, 255.f));
            p[1] = uint8_t(std::clamp(g + grain(rng), 0.f, 255.f));
            p[0] = uint8_t(std::clamp(b + grain(rng), 0.f, 255.f));
            p[3] = 255;
        }
    }
    return px;
}

const std::vector<uint8_t>& TheJpeg() {
    static std::vector<uint8_t> jpeg = [] {
        std::vector<uint8_t> px = NaturalPicture();
        tjhandle t = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long len = 0;
        tjCompress2(t, px.data(), kW, kW * 4, kH, TJPF_BGRX, &out, &len, TJSAMP_420, 80, 0);
        std::vector<uint8_t> j(out, out + len);
        tjFree(out);
        tjDestroy(t);
        return j;
    }();
    return jpeg;
}

RenderLibrary::Options Headless() {
    RenderLibrary::Options o;
    o.displayWidth = kW;
    o.displayHeight = kH;
    return o;
}

void BM_PlainTurboJpegDecode(benchmark::State& state) {
    const auto& jpeg = TheJpeg();
    std::vector<uint8_t> buf(size_t(kW) * kH * 4);
    tjhandle t = tjInitDecompress();
    for (auto _ : state) {
        if (tjDecompress2(t, jpeg.data(), jpeg.size(), buf.data(), kW, kW * 4, kH, TJPF_BGRX, 0) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(buf.data());
    }
    tjDestroy(t);
    state.SetLabel(std::to_string(jpeg.size() / 1024) + " KiB");
}

void BM_LibraryBlockDecode(benchmark::State& state) {
    const auto& jpeg = TheJpeg();
    RenderLibrary lib(Headless());
    lib.Change(0x80, kW, kH, 16, false, false, 0);
    for (auto _ : state) {
        lib.Decode(0x80, 0, 0, kW - 1, kH - 1, uint32_t(jpeg.size()), jpeg.data(), true, 4);
        if (lib.Render(0x80, 0, 0, kW - 1, kH - 1, uint32_t(jpeg.size()), jpeg.data(), true, 4) != 0)
            state.SkipWithError("render failed");
    }
}

void BM_LibraryBlockDecodeAndCompose(benchmark::State& state) {
    const auto& jpeg = TheJpeg();
    RenderLibrary lib(Headless());
    lib.Change(0x80, kW, kH, 16, false, false, 0);
    std::vector<uint8_t> frame(size_t(kW) * kH * 4);
    for (auto _ : state) {
        lib.Decode(0x80, 0, 0, kW - 1, kH - 1, uint32_t(jpeg.size()), jpeg.data(), true, 4);
        lib.Render(0x80, 0, 0, kW - 1, kH - 1, uint32_t(jpeg.size()), jpeg.data(), true, 4);
        lib.ComposeInto(frame.data(), kW * 4);
        benchmark::DoNotOptimize(frame.data());
    }
}

// Composing a changed frame whose area matches the frame (the copy path).
void BM_ComposeChangedFrame(benchmark::State& state) {
    const auto& jpeg = TheJpeg();
    RenderLibrary lib(Headless());
    lib.Render(0x80, 0, 0, kW - 1, kH - 1, uint32_t(jpeg.size()), jpeg.data(), true, 4);
    std::vector<uint8_t> frame(size_t(kW) * kH * 4);
    for (auto _ : state) {
        lib.Render(0x80, 0, 0, 0, 0, 0, nullptr, true, 4);
        lib.ComposeInto(frame.data(), kW * 4);
        benchmark::DoNotOptimize(frame.data());
    }
}

// Four 1080p senders scaled into the quarters (the scaling path).
void BM_ComposeFourScaledQuarters(benchmark::State& state) {
    const auto& jpeg = TheJpeg();
    RenderLibrary lib(Headless());
    for (uint8_t q = 1; q <= 4; ++q) {
        lib.Change(q, kW, kH, 16, false, false, 0);
        lib.Render(q, 0, 0, kW - 1, kH - 1, uint32_t(jpeg.size()), jpeg.data(), true, 4);
    }
    std::vector<uint8_t> frame(size_t(kW) * kH * 4);
    for (auto _ : state) {
        lib.ComposeInto(frame.data(), kW * 4);
        benchmark::DoNotOptimize(frame.data());
    }
}

void BM_SdlComposeAndPresentChangedFrame(benchmark::State& state) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        state.SkipWithError("no SDL video");
        return;
    }
    ManualClock clock;
    Clock::Install(&clock);
    {
        RenderLibrary::Options o = Headless();
        o.headless = false;
        RenderLibrary lib(o);
        SDL_Window* win = SdlDisplay::CreateWindow("bench", false, kW, kH);
        lib.SetWindow(win);
        const auto& jpeg = TheJpeg();
        lib.Render(0x80, 0, 0, kW - 1, kH - 1, uint32_t(jpeg.size()), jpeg.data(), true, 4);
        lib.PresentIfChanged();
        SDL_RendererInfo info{};
        SDL_GetRendererInfo(SDL_GetRenderer(win), &info);
        for (auto _ : state) {
            clock.Advance(20);  // one display refresh later
            lib.Render(0x80, 0, 0, 0, 0, 0, nullptr, true, 4);
            if (!lib.PresentIfChanged()) state.SkipWithError("not presented");
        }
        state.SetLabel(info.name != nullptr ? info.name : "?");
        lib.SetWindow(nullptr);
        SDL_DestroyWindow(win);
    }
    Clock::Install(nullptr);
}

BENCHMARK(BM_PlainTurboJpegDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LibraryBlockDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LibraryBlockDecodeAndCompose)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ComposeChangedFrame)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ComposeFourScaledQuarters)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SdlComposeAndPresentChangedFrame)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find('/'));
            real[name] = r.GetAdjustedRealTime();
            cpu[name] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> real, cpu;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // The machine may be shared: CPU time is the steadier measure, wall time is shown beside it.
    for (int useCpu = 1; useCpu >= 0; --useCpu) {
        const auto& m = useCpu ? rep.cpu : rep.real;
        auto t = [&](const char* n) {
            auto it = m.find(n);
            return it == m.end() ? 0.0 : it->second;
        };
        double plain = t("BM_PlainTurboJpegDecode"), block = t("BM_LibraryBlockDecode"),
               blockCompose = t("BM_LibraryBlockDecodeAndCompose"), compose = t("BM_ComposeChangedFrame"),
               present = t("BM_SdlComposeAndPresentChangedFrame");
        std::printf("\nratios by %s time:\n", useCpu ? "CPU" : "wall");
        if (plain > 0 && block > 0)
            std::printf("  block decode into the area vs plain decode (blocks per second): %.3f (goal >= 0.95)\n",
                        plain / block);
        if (plain > 0 && blockCompose > 0)
            std::printf("  block decode + compose each block vs plain decode (blocks per second): %.3f\n",
                        plain / blockCompose);
        if (plain > 0 && compose > 0)
            std::printf("  compose one changed 1080p frame / one decode: %.3f (goal <= 0.10)\n", compose / plain);
        if (plain > 0 && present > 0)
            std::printf("  compose + present (SDL) one changed 1080p frame / one decode: %.3f (goal <= 0.10)\n",
                        present / plain);
    }
    benchmark::Shutdown();
    return 0;
}
