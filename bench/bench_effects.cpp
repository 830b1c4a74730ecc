// Nanoseconds per sample of every perform routine, called directly from
// the test host, beside a plain copy of the block (the floor) and the
// step-by-step models (a sin per sample for the flanger, a per-sample
// echo loop for eco~) and tremolo~'s own reference loop. Counter: per_sample, the time per sample.

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <vector>

#include "fake_pd.h"
#include "reference.h"
#include "signals.h"
#include "tremolo_entries.h"

namespace {

void setRate(benchmark::State &state, int n)
{
    // The inverted rate: seconds per sample, printed with its SI prefix.
    state.counters["per_sample"] = benchmark::Counter((double)n,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

using Setup = std::function<void(fake::Object &)>;

void runObject(benchmark::State &state, const char *cls, Setup setup)
{
    const int n = (int)state.range(0);
    fake::reset();
    fake::Object o(cls);
    setup(o);
    auto in = kt::noise(n, 0.5f);
    std::vector<float> out(n);
    o.dsp(n);
    // Warm the state up (a full LFO period for the flanger's offsets).
    for (int i = 0; i < 44100 / n + 1; i++) o.perform(in.data(), out.data(), n);
    for (auto _ : state) {
        o.perform(in.data(), out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        fake::posts().clear();
    }
    setRate(state, n);
}

template <class Model>
void runModel(benchmark::State &state, Model m)
{
    const int n = (int)state.range(0);
    auto in = kt::noise(n, 0.5f);
    std::vector<float> out(n);
    for (int i = 0; i < 44100 / n + 1; i++) m.block(in.data(), out.data(), n);
    for (auto _ : state) {
        m.block(in.data(), out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRate(state, n);
}

void Copy(benchmark::State &state)
{
    const int n = (int)state.range(0);
    auto in = kt::noise(n);
    std::vector<float> out(n);
    // Eight at a time, as Pd's own copy routine does (memcpy takes a slow
    // path for 4 KiB blocks on some processors).
    for (auto _ : state) {
        const float *a = in.data();
        float *b = out.data();
        for (int i = 0; i + 8 <= n; i += 8) {
            float a0 = a[i], a1 = a[i + 1], a2 = a[i + 2], a3 = a[i + 3];
            float a4 = a[i + 4], a5 = a[i + 5], a6 = a[i + 6], a7 = a[i + 7];
            b[i] = a0, b[i + 1] = a1, b[i + 2] = a2, b[i + 3] = a3;
            b[i + 4] = a4, b[i + 5] = a5, b[i + 6] = a6, b[i + 7] = a7;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRate(state, n);
}

void Volumepedal(benchmark::State &s)
{
    runObject(s, "volumepedal~", [](auto &o) { o.inlet(1, 0.5f); });
}
void Octaverup(benchmark::State &s)
{
    runObject(s, "octaverup~", [](auto &) {});
}
void Overdrive(benchmark::State &s)
{
    runObject(s, "overdrive~", [](auto &o) { o.inlet(1, 0.3f); o.inlet(2, 300); });
}
// The same at 2, 4 and 8 times the rate, between the anti-aliasing filters.
void OverdriveOversampled(benchmark::State &s)
{
    const float factor = (float)s.range(1);
    runObject(s, "overdrive~", [=](auto &o) {
        o.inlet(1, 0.3f);
        o.inlet(2, 300);
        o.message("oversample", factor);
    });
}
void Noisegate(benchmark::State &s)
{
    runObject(s, "noisegate~", [](auto &) {});
}
void Tremolo(benchmark::State &s)
{
    runObject(s, "tremolo~", [](auto &o) { o.inlet(1, 31.4159f); o.inlet(2, 1); });
}
// tremolo~'s paths called directly from the same state: 0 its reference loop
// (a std::sin per sample), 1 the fast path in generic vectors (SSE2 here),
// 2 the fast path for AVX2 (what the object uses where the processor has it).
void TremoloPath(benchmark::State &state, int path)
{
    const int n = (int)state.range(0);
    auto in = kt::noise(n, 0.5f);
    std::vector<float> out(n);
    float fase = 0;
    long long wraps = 0;
    auto block = [&] {
        return tremolo_tilde_block(path, 31.4159f, 1, 44100, &fase, &wraps, in.data(),
            out.data(), n, nullptr);
    };
    if (block() < 0) {
        state.SkipWithError("path not on this processor");
        return;
    }
    for (int i = 0; i < 44100 / n + 1; i++) block();
    for (auto _ : state) {
        block();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRate(state, n);
}
void TremoloPerSampleLoop(benchmark::State &s) { TremoloPath(s, 0); }
void TremoloGenericVectors(benchmark::State &s) { TremoloPath(s, 1); }
void TremoloAvx2(benchmark::State &s) { TremoloPath(s, 2); }
void FlangerDefaults(benchmark::State &s)
{
    runObject(s, "flanger~", [](auto &) {});
}
void FlangerMaxSweep(benchmark::State &s)
{
    runObject(s, "flanger~", [](auto &o) { o.message("delay", 100); o.message("sweep", 100); });
}
void FlangerInterpolateFeedback(benchmark::State &s)
{
    runObject(s, "flanger~", [](auto &o) {
        o.message("sweep", 2.5f);
        o.message("delay", 6);
        o.message("frequenciaLFO", 1);
        o.message("interpolate", 1);
        o.message("feedback", 0.5f);
    });
}
void FlangerSinPerSample(benchmark::State &s) { runModel(s, ref::Flanger()); }
void Eco09(benchmark::State &s)
{
    runObject(s, "eco~", [](auto &o) { o.inlet(1, 100); o.inlet(2, 0.9f); });
}
void Eco0999(benchmark::State &s)
{
    runObject(s, "eco~", [](auto &o) { o.inlet(1, 0); o.inlet(2, 0.999f); });
}
void Eco09PerSampleLoop(benchmark::State &s)
{
    ref::Eco m;
    m.atraso = 100;
    m.decaimento = 0.9f;
    runModel(s, m);
}
void Eco0999PerSampleLoop(benchmark::State &s)
{
    ref::Eco m;
    m.atraso = 0;
    m.decaimento = 0.999f;
    runModel(s, m);
}

}  // namespace

BENCHMARK(Copy)->Arg(64)->Arg(1024);
BENCHMARK(Volumepedal)->Arg(64)->Arg(1024);
BENCHMARK(Octaverup)->Arg(64)->Arg(1024);
BENCHMARK(Overdrive)->Arg(64)->Arg(1024);
BENCHMARK(OverdriveOversampled)->Args({64, 2})->Args({64, 4})->Args({64, 8})->Args({1024, 4});
BENCHMARK(Noisegate)->Arg(64)->Arg(1024);
BENCHMARK(Tremolo)->Arg(64)->Arg(1024);
BENCHMARK(TremoloPerSampleLoop)->Arg(64)->Arg(1024);
BENCHMARK(TremoloGenericVectors)->Arg(64)->Arg(1024);
BENCHMARK(TremoloAvx2)->Arg(64)->Arg(1024);
BENCHMARK(FlangerDefaults)->Arg(64)->Arg(1024);
BENCHMARK(FlangerMaxSweep)->Arg(64)->Arg(1024);
BENCHMARK(FlangerInterpolateFeedback)->Arg(64)->Arg(1024);
BENCHMARK(FlangerSinPerSample)->Arg(64)->Arg(1024);
BENCHMARK(Eco09)->Arg(64)->Arg(1024);
BENCHMARK(Eco09PerSampleLoop)->Arg(64)->Arg(1024);
BENCHMARK(Eco0999)->Arg(64)->Arg(1024);
BENCHMARK(Eco0999PerSampleLoop)->Arg(64)->Arg(1024);

BENCHMARK_MAIN();
