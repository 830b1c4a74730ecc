// Long runs of tremolo~'s fast paths against its reference loop (the suite
// runs 10^8 samples per path; this runs as many as asked), also under qemu
// for arm64 and armv7. Built and run by scripts/tremolo_long.sh.
//   tremolo_equivalence [millions of samples per path] [seed]
//   tremolo_equivalence hard [count]
//   tremolo_equivalence ordinary [millions]
//   tremolo_equivalence timing [millions]
// The last is a rough timing of the paths at 5 Hz, block 64 (for emulated
// targets, where it only hints at what a vector path is worth there).
// The second prints settings where the fast sine alone would give another
// output than the C library's sin (the bracket must send them to std::sin):
// for the test's table of hard cases.
// Links tremolo~ alone, with its test entries (harness/tremolo_entries.cpp):
// the few host routines its setup names are stubs here, never called.
#include <chrono>
#include <cstdlib>

#include "tremolo_equivalence.h"
#include "../tremolo~_sine.h"

extern "C" {
t_symbol *gensym(const char *) { return nullptr; }
t_class *class_new(t_symbol *, t_newmethod, t_method, size_t, int, t_atomtype, ...)
{
    return nullptr;
}
void class_addmethod(t_class *, t_method, t_symbol *, t_atomtype, ...) {}
void class_addcreator(t_newmethod, t_symbol *, t_atomtype, ...) {}
// void in Pd 0.53's m_pd.h, unsigned int from 0.56 on: the stub takes
// whichever the header declares.
decltype(sys_getversion(0, 0, 0)) sys_getversion(int *major, int *minor, int *bugfix)
{
    *major = *minor = *bugfix = 0;
    return decltype(sys_getversion(0, 0, 0))();
}
void class_domainsignalin(t_class *, int) {}
void class_sethelpsymbol(t_class *, t_symbol *) {}
t_pd *pd_new(t_class *) { return nullptr; }
t_inlet *floatinlet_new(t_object *, t_float *) { return nullptr; }
t_inlet *inlet_new(t_object *, t_pd *, t_symbol *, t_symbol *) { return nullptr; }
t_outlet *outlet_new(t_object *, t_symbol *) { return nullptr; }
void dsp_add(t_perfroutine, int, ...) {}
}

namespace {

// Prints the cases of tremolo_eq::hardCases.
void printHardCases(int count)
{
    for (const auto &c : tremolo_eq::hardCases(count, 1616))
        std::printf("    {%a, %a, %a, %a},\n", c.fase, c.freq, c.amplitude, c.input);
}

// Settings whose argument (double)(fase * freq) + correction lies within
// 2^-42 of a multiple of pi, where an x87 fsin is off by far more than its
// rounding (its 66-bit pi): freq = m 2^-24 in [0.5, 1), m odd; correction =
// 2 pi j 2^-24 for the wraps V with V m = j modulo 2^24; fase the float
// that puts fase * freq nearest k pi - correction. Prints {fase, freq, wraps}.
void printNearPi(int count)
{
    std::mt19937_64 rng(1717);
    const double pi1 = 0x1.921fb544p+1, pi2 = 0x1.0b4611a6p-33;
    const double pi3 = 0x1.3198a2ep-68, pi4 = 0x1.b839a252049c1p-103;
    int found = 0;
    while (found < count) {
        uint32_t m = (uint32_t)((rng() & 0x7fffff) | 0x800001);  // odd, [2^23, 2^24)
        float freq = std::ldexp((float)m, -24);
        uint32_t inv = 1;  // m^-1 modulo 2^24, by Newton's steps
        for (int i = 0; i < 5; i++) inv *= 2 - m * inv;
        for (int t = 0; t < 1 << 20 && found < count; t++) {
            uint32_t j = (uint32_t)(rng() & 0xffffff);
            long long wraps = (long long)((j * inv) & 0xffffff);
            double correction = 6.283185307179586 * std::fmod((double)wraps * freq, 1.0);
            int k = 1 + (int)(rng() % 3);
            double target = k * 3.141592653589793 - correction;
            if (!(target > 0.01)) continue;
            float f0 = (float)(target / freq);
            for (int d = -2; d <= 2; d++) {
                float fase = kt::fromBits(kt::bitsOf(f0) + d);
                if (!(fase < 6.2831f)) continue;
                double a = (double)(fase * freq) + correction;
                double r = ((a - k * pi1) - k * pi2) - k * (pi3 + pi4);
                if (std::fabs(r) < 0x1p-42) {
                    std::printf("    {%a, %a, %lld},  // %a from %d pi\n", fase, freq, wraps, r, k);
                    found++;
                    break;
                }
            }
        }
    }
}

// How often the fast path falls back at a player's settings: rates of 0.5
// to 20 Hz, depths up to 1, the usual sample rates, noise, blocks of 64.
void ordinarySettings(double millions)
{
    tremolo_eq::Generator g(7);
    static const float rates[] = {44100, 48000, 96000, 88200, 192000, 22050};
    long long samples = 0, counts[2] = {0, 0}, differing = 0;
    std::vector<float> in(64), out(64), ref(64);
    while (samples < millions * 1e6) {
        float rate = rates[g.integer(0, 5)];
        float freq = (float)(6.283185307179586 * g.uni(0.5, 20)), amplitude = (float)g.uni(0, 1);
        float fase = 0, fr = 0;
        long long wraps = 0, vr = 0;
        for (int b = 0; b < 20000; b++) {  // 29 s at 44.1 kHz: some wraps
            for (auto &x : in) x = (float)g.uni(-1, 1);
            tremolo_tilde_block(0, freq, amplitude, rate, &fr, &vr, in.data(), ref.data(), 64,
                nullptr);
            tremolo_tilde_block(2, freq, amplitude, rate, &fase, &wraps, in.data(), out.data(),
                64, counts) >= 0 ||
                tremolo_tilde_block(1, freq, amplitude, rate, &fase, &wraps, in.data(),
                    out.data(), 64, counts);
            for (int i = 0; i < 64; i++) differing += !tremolo_eq::same(out[i], ref[i]);
            samples += 64;
        }
    }
    std::printf("%lld samples at ordinary settings: %lld by std::sin (%.2g), %lld ordinary "
                "steps (%.2g), %lld differ\n",
        samples, counts[0], (double)counts[0] / samples, counts[1],
        (double)counts[1] / samples, differing);
}

void timing(double millions)
{
    std::vector<float> in(64), out(64);
    tremolo_eq::Generator g(3);
    for (auto &x : in) x = (float)g.uni(-1, 1);
    for (int path = 0; path <= 2; path++) {
        float fase = 0;
        long long wraps = 0;
        auto t0 = std::chrono::steady_clock::now();
        long long n = 0;
        for (; n < millions * 1e6; n += 64)
            if (tremolo_tilde_block(path, 31.4159f, 1, 44100, &fase, &wraps, in.data(),
                    out.data(), 64, nullptr) < 0)
                break;
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (n >= millions * 1e6) std::printf("path %d: %.2f ns per sample\n", path, 1e9 * s / n);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "timing") {
        timing(argc > 2 ? std::atof(argv[2]) : 20);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "ordinary") {
        ordinarySettings(argc > 2 ? std::atof(argv[2]) : 50);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "near_pi") {
        printNearPi(argc > 2 ? std::atoi(argv[2]) : 16);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "hard") {
        printHardCases(argc > 2 ? std::atoi(argv[2]) : 12);
        return 0;
    }
    double millions = argc > 1 ? std::atof(argv[1]) : 100;
    uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
#if defined(__x86_64__) || defined(__i386__)
    std::printf("this processor: AVX2 %s, FMA %s\n", __builtin_cpu_supports("avx2") ? "yes" : "no",
        __builtin_cpu_supports("fma") ? "yes" : "no");
#endif
    auto res = tremolo_eq::compare({1, 2}, seed, (long long)(millions * 1e6));
    int bad = 0;
    // Hard cases for this C library's sin, found here, and arguments near
    // multiples of pi.
    auto hardResults = tremolo_eq::checkCases({1, 2}, tremolo_eq::hardCases(12, seed + 1616));
    auto nearPiResults = tremolo_eq::nearPi({1, 2}, seed);
    for (int which = 0; which < 2; which++) {
        const auto &rs = which ? nearPiResults : hardResults;
        for (size_t c = 0; c < rs.size(); c++) {
            const auto &r = rs[c];
            if (!r.exists) continue;
            std::printf("path %zu %s: %lld samples, %lld differ, %lld states differ; %lld by "
                        "std::sin\n",
                c + 1, which ? "near multiples of pi" : "hard cases", r.samples, r.differing,
                r.statesDiffering, r.fallbacks);
            if (r.differing || r.statesDiffering)
                std::printf("  first: %s\n", r.first.c_str()), bad = 1;
        }
    }
    for (size_t c = 0; c < res.size(); c++) {
        const auto &r = res[c];
        if (!r.exists) {
            std::printf("path %zu: not in this build or on this processor\n", c + 1);
            continue;
        }
        std::printf("path %zu: %lld samples, %lld differ, %lld states differ; %lld by std::sin "
                    "(%.3g), %lld ordinary steps (%.3g)\n",
            c + 1, r.samples, r.differing, r.statesDiffering, r.fallbacks,
            (double)r.fallbacks / r.samples, r.steps, (double)r.steps / r.samples);
        if (r.differing || r.statesDiffering) std::printf("  first: %s\n", r.first.c_str()), bad = 1;
    }
    return bad;
}
