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
#include <string>
#include <vector>

#include "common/Clock.h"
#include "render/RenderLibrary.h"
#include "render/SdlDisplay.h"
#include "support/NaturalPicture.h"

namespace {

constexpr int kW = bench::kPictureWidth, kH = bench::kPictureHeight;

const std::vector<uint8_t>& TheJpeg() {
    static const std::vector<uint8_t> jpeg = bench::EncodeJpeg(bench::NaturalPicture(2024), 80);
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
