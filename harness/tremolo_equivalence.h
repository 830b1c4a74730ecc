// tremolo~'s fast paths against its own reference loop (one std::sin per
// sample), over random and adversarial settings. Shared by the suite
// (host_tremolo_fast_test.cpp) and the long-run driver
// (tools/tremolo_equivalence.cpp, scripts/tremolo_long.sh), which also runs
// under qemu for arm64 and armv7.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "m_pd.h"

#include "tremolo_entries.h"
#include "../tremolo~_sine.h"
#include "bits.h"

namespace tremolo_eq {

struct Result {
    long long samples = 0;          // samples compared on this path
    long long differing = 0;        // output samples with other bits (NaN = NaN)
    long long statesDiffering = 0;  // blocks after which fase, wraps or the phase offset differ
    long long fallbacks = 0;        // samples the fast path computed with std::sin
    long long steps = 0;            // ordinary steps it took
    bool exists = true;             // the path exists in this build on this processor
    std::string first;              // the first difference, for the report
};

inline bool same(float a, float b)
{
    return std::isnan(a) ? std::isnan(b) : kt::bitsOf(a) == kt::bitsOf(b);
}

class Generator {
public:
    explicit Generator(uint64_t seed) : rng(seed) {}

    double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
    int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool coin(double p) { return std::bernoulli_distribution(p)(rng); }
    float anyBits() { return kt::fromBits((uint32_t)rng()); }  // any bit pattern
    float logUni(double lo2, double hi2) { return (float)std::exp2(uni(lo2, hi2)); }
    float randomSign(float v) { return coin(0.5) ? -v : v; }

    // Sample rates: the usual ones, random, powers of two (their periods tie
    // in the rounding of fase in some binade), and nonsense.
    float rate()
    {
        static const float usual[] = {44100, 48000, 88200, 96000, 192000, 22050, 11025, 8000,
            32000, 1000};
        switch (integer(0, 9)) {
        case 0:
        case 1:
        case 2: return usual[integer(0, 9)];
        case 3: return (float)uni(1, 400000);
        case 4: return logUni(-10, 127);
        case 5: return std::ldexp(1.0f, integer(-5, 40));
        case 6: return std::ldexp(1.0f, integer(18, 30)) * (float)integer(1, 7);
        case 7: return (float)integer(1, 64) * 1000;
        case 8: return std::nextafter(usual[integer(0, 9)], coin(0.5) ? 0.0f : 1e9f);
        default: {
            static const float nonsense[] = {0.0f, -0.0f, -44100, std::numeric_limits<float>::infinity(),
                std::numeric_limits<float>::quiet_NaN(), 3.4e38f, 1e-40f, -1e-30f, 1e-3f};
            return nonsense[integer(0, 8)];
        }
        }
    }

    // Rates of the modulator, radians per second.
    float freq()
    {
        switch (integer(0, 9)) {
        case 0:
        case 1:
        case 2: return (float)uni(-100, 100);
        case 3: return randomSign((float)uni(0, 1));
        case 4: return randomSign(logUni(-149, 128));
        case 5: return randomSign((float)uni(1e5, 7e5));  // near the kernel's limit / 2 pi
        case 6: return (float)integer(-20, 20);      // whole rates: wraps without a jump
        case 7: return randomSign((float)(tremolo_sine_limit / uni(6.2, 6.3)));
        case 8: return coin(0.5) ? 0.0f : -0.0f;
        default: {
            static const float nonsense[] = {std::numeric_limits<float>::infinity(),
                -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                1e30f, -3e38f, 31.4159265f};
            return nonsense[integer(0, 5)];
        }
        }
    }

    float amplitude()
    {
        switch (integer(0, 7)) {
        case 0:
        case 1:
        case 2: return (float)uni(-2, 2);
        case 3: return randomSign(logUni(-149, 128));
        case 4: return coin(0.5) ? 0.0f : -0.0f;
        case 5: return randomSign(1.0f);
        case 6: return anyBits();
        default: {
            static const float nonsense[] = {std::numeric_limits<float>::infinity(),
                -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                3.4e38f, 1e-45f, 1e-38f};
            return nonsense[integer(0, 5)];
        }
        }
    }

    // Starting fase: the object's own 0, anywhere in [0, 2 pi), at binade
    // edges, just below 2 pi, and (rarely) states it cannot reach.
    float fase()
    {
        switch (integer(0, 7)) {
        case 0:
        case 1: return 0.0f;
        case 2:
        case 3: return (float)uni(0, 6.283185307179586);
        case 4: return std::nextafter(std::ldexp(1.0f, integer(-30, 2)), coin(0.5) ? 0.0f : 8.0f);
        case 5: return std::nextafter(6.2831855f, 0.0f) - (float)integer(0, 50) * 4.7683716e-7f;
        case 6: return logUni(-149, 2.6);
        default: {
            static const float nonsense[] = {-0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                std::numeric_limits<float>::infinity(), 6.2831855f, 100.0f};
            return nonsense[integer(0, 5)];
        }
        }
    }

    long long wraps()
    {
        switch (integer(0, 3)) {
        case 0:
        case 1: return 0;
        case 2: return integer(0, 1000000);
        default: return (long long)rng() >> integer(1, 40);
        }
    }

    void input(std::vector<float> &v)
    {
        int kind = integer(0, 5);
        for (auto &x : v) {
            switch (kind) {
            case 0:
            case 1: x = (float)uni(-1, 1); break;
            case 2: x = coin(0.9) ? (float)uni(-1, 1) : anyBits(); break;
            case 3: x = randomSign(logUni(-149, -120)); break;  // subnormal and tiny
            case 4: x = randomSign(logUni(100, 128)); break;    // huge
            default: x = coin(0.5) ? 1.0f : (coin(0.5) ? 0.0f : -0.0f); break;
            }
        }
    }

    int block()
    {
        switch (integer(0, 3)) {
        case 0: return integer(1, 16);
        case 1: return 64;
        case 2: return integer(1, 4096);
        default: return 1 << integer(0, 12);
        }
    }

    std::mt19937_64 rng;
};

// Runs about `samples` samples per path through the reference loop and
// every path in `paths`, in episodes of random settings and blocks, and
// compares outputs and the state after every block. freq changes between
// blocks now and then, in some episodes at every block (a slider moved),
// and an episode may start just after a change or with an offset left by
// earlier ones.
inline std::vector<Result> compare(const std::vector<int> &paths, uint64_t seed,
    long long samples)
{
    Generator g(seed);
    std::vector<Result> res(paths.size());
    std::vector<float> in, ref, out;
    long long done = 0;
    while (done < samples) {
        float rate = g.rate(), freq = g.freq(), amplitude = g.amplitude();
        float fase0 = g.fase();
        if (g.coin(0.05)) {
            // A tie: at the rate 2^k, k >= 22, the period is half an ulp of
            // fase in the binade 2^(24-k) (just below it, or anywhere in it);
            // there the float sum rounds to even, decided by fase.
            int k = g.integer(22, 40);
            rate = std::ldexp(1.0f, k);
            fase0 = g.coin(0.3) ? std::nextafter(std::ldexp(1.0f, 24 - k), 0.0f)
                                : std::ldexp((float)g.uni(1, 2), 24 - k);
            if (!(fase0 < 6.2831855f)) fase0 = 6.0f;
        }
        long long wraps0 = g.wraps();
        float lastFreq0 = g.coin(0.8) ? freq : g.freq();  // the freq of the sample before
        double offset0 = g.coin(0.5) ? 0.0 : g.uni(-3.141592653589793, 3.141592653589793);
        const bool sliding = g.coin(0.1);
        // Settings that make the reference slow (fase stuck, every sample an
        // ordinary step) get short episodes; ordinary ones long ones, to
        // cross binades and wraps.
        int blocks = g.coin(0.3) ? g.integer(200, 2000) : g.integer(1, 40);
        float fr = fase0, fs[8], ur = lastFreq0, us[8];
        long long vr = wraps0, vs[8];
        double dr = offset0, ds[8];
        for (size_t c = 0; c < paths.size(); c++)
            fs[c] = fase0, vs[c] = wraps0, us[c] = lastFreq0, ds[c] = offset0;
        for (int b = 0; b < blocks && done < samples; b++) {
            if (sliding) {
                // A slider: small steps, now and then a jump or a NaN.
                freq = g.coin(0.9) && std::isfinite(freq) ? freq * (float)g.uni(0.9, 1.1) + (float)g.uni(-1, 1)
                                                          : g.freq();
            } else if (g.coin(0.05)) {
                freq = g.freq();
            }
            if (g.coin(0.05)) amplitude = g.amplitude();
            int n = g.block();
            in.resize(n);
            g.input(in);
            ref.assign(n, 0);
            tremolo_tilde_block_changing(0, freq, amplitude, rate, &fr, &vr, &ur, &dr, in.data(),
                ref.data(), n, nullptr);
            for (size_t c = 0; c < paths.size(); c++) {
                Result &r = res[c];
                bool inPlace = g.coin(0.5);
                out = in;
                if (!inPlace) std::fill(out.begin(), out.end(), g.anyBits());
                long long counts[2] = {0, 0};
                int ok = tremolo_tilde_block_changing(paths[c], freq, amplitude, rate, &fs[c],
                    &vs[c], &us[c], &ds[c], inPlace ? out.data() : in.data(), out.data(), n,
                    counts);
                if (ok < 0) {
                    r.exists = false;
                    continue;
                }
                r.samples += n;
                r.fallbacks += counts[0];
                r.steps += counts[1];
                for (int i = 0; i < n; i++) {
                    if (same(out[i], ref[i])) continue;
                    if (r.differing++ == 0) {
                        char t[400];
                        std::snprintf(t, sizeof t,
                            "path %d sample %d of %d: %a, reference %a; sr %a freq %a "
                            "amplitude %a input %a; start fase %a wraps %lld%s",
                            paths[c], i, n, out[i], ref[i], rate, freq, amplitude, in[i],
                            fase0, wraps0, inPlace ? " in place" : "");
                        r.first = t;
                    }
                }
                if (!same(fs[c], fr) || vs[c] != vr || !same(us[c], ur) ||
                    std::memcmp(&ds[c], &dr, sizeof dr) != 0) {
                    if (r.statesDiffering++ == 0 && r.first.empty()) {
                        char t[300];
                        std::snprintf(t, sizeof t,
                            "path %d state: fase %a wraps %lld, reference %a %lld; sr %a",
                            paths[c], fs[c], vs[c], fr, vr, rate);
                        r.first = t;
                    }
                    // go on from the reference's state
                    fs[c] = fr, vs[c] = vr, us[c] = ur, ds[c] = dr;
                }
            }
            done += n;
        }
    }
    return res;
}

// A block of n samples compared: its counts added to r, and the first
// differing sample told by describe(i).
template <class Describe>
inline void tally(Result &r, const std::vector<float> &out, const std::vector<float> &ref, int n,
    const long long counts[2], Describe describe)
{
    r.samples += n;
    r.fallbacks += counts[0];
    r.steps += counts[1];
    for (int i = 0; i < n; i++) {
        if (same(out[i], ref[i])) continue;
        if (r.differing++ == 0) r.first = describe(i);
    }
}

// Settings where the output of the fast sine alone differs from that of
// this C library's sin (the boundary between two floats lies between them):
// random fase and freq where the two differ in the last bits, then
// amplitudes and inputs that carry the difference into the float. Every
// such sample must reach std::sin through the bracket.
struct HardCase {
    float fase, freq, amplitude, input;
};

inline std::vector<HardCase> hardCases(int count, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> anyFase(0.001f, 6.28f), anyFreq(-200, 200), oneToTwo(1, 2);
    auto output = [](double m, float amplitude, float x) {
        return (float)((m * amplitude) * (double)x);
    };
    std::vector<HardCase> found;
    while ((int)found.size() < count) {
        float fase = anyFase(rng), freq = anyFreq(rng);
        double a = (double)(fase * freq);
        tremolo_vd v = {}, m;
        v[0] = a;
        tremolo_sine(v, m);
        double g = std::sin(a);
        if (m[0] == g) continue;
        for (int t = 0; t < 64; t++) {
            float amplitude = oneToTwo(rng) * (rng() & 1 ? 1 : -1);
            uint32_t base = kt::bitsOf(1.0f);
            bool hit = false;
            for (uint32_t k = 0; k < (1u << 23) && !hit; k++) {
                float x = kt::fromBits(base + k);
                if (output(g, amplitude, x) != output(m[0], amplitude, x)) {
                    found.push_back({fase, freq, amplitude, x});
                    hit = true;
                }
            }
            if (hit) break;
        }
    }
    return found;
}

// Each case as a block of 64 samples of its input, fase held (rate 3.4e38),
// on the reference loop and every path.
inline std::vector<Result> checkCases(const std::vector<int> &paths, const std::vector<HardCase> &cases)
{
    std::vector<Result> res(paths.size());
    for (const auto &c : cases) {
        std::vector<float> in(64, c.input), ref(64), out(64);
        float fr = c.fase;
        long long vr = 0;
        tremolo_tilde_block(0, c.freq, c.amplitude, 3.4e38f, &fr, &vr, in.data(), ref.data(), 64,
            nullptr);
        for (size_t k = 0; k < paths.size(); k++) {
            Result &r = res[k];
            float fs = c.fase;
            long long vs = 0, counts[2] = {0, 0};
            if (tremolo_tilde_block(paths[k], c.freq, c.amplitude, 3.4e38f, &fs, &vs,
                    in.data(), out.data(), 64, counts) < 0) {
                r.exists = false;
                continue;
            }
            tally(r, out, ref, 64, counts, [&](int i) {
                char t[300];
                std::snprintf(t, sizeof t,
                    "path %d: %a, reference %a; fase %a freq %a amplitude %a input %a", paths[k],
                    out[i], ref[i], c.fase, c.freq, c.amplitude, c.input);
                return std::string(t);
            });
            if (!same(fs, fr) || vs != vr) r.statesDiffering++;
        }
    }
    return res;
}

// The double closest to a multiple of pi in the range, 29 pi + 1.24e-18
// (0x1.6c6cbc45dc8dep+6), and its negative, as 91 +- its rest: the sine
// there (+-1.24e-18) lies far inside the absolute error a sine reducing
// by an inexact pi may have (x87 fsin: about 2^-63 here), so the bracket's
// ends lie on both sides of 0. With amplitudes and inputs that make every
// output a zero, the two ends give -0 and +0: the sample must go to the
// library's sin for its sign, not pass as -0 == +0. Each sign of the
// argument, amplitude and input; fase held (rate 3.4e38), the argument
// from fase * freq plus the phase a change of freq left.
inline std::vector<Result> zeroNearPi(const std::vector<int> &paths)
{
    const double rest = 0x1.b2f11772378p-4;  // 0x1.6c6cbc45dc8dep+6 - 91, exact
    std::vector<Result> res(paths.size());
    std::vector<float> in(64), ref(64), out(64);
    for (int sign = 0; sign < 8; sign++) {
        const float freq = sign & 1 ? -91.0f : 91.0f;
        const double offset = sign & 1 ? -rest : rest;
        const float amplitude = sign & 2 ? -1e-30f : 1e-30f;
        for (auto &x : in) x = sign & 4 ? -1.0f : 1.0f;
        float fr = 1.0f, lr = freq;
        long long vr = 0;
        double pr = offset;
        tremolo_tilde_block_changing(0, freq, amplitude, 3.4e38f, &fr, &vr, &lr, &pr, in.data(),
            ref.data(), 64, nullptr);
        for (size_t k = 0; k < paths.size(); k++) {
            Result &r = res[k];
            float fs = 1.0f, ls = freq;
            long long vs = 0, counts[2] = {0, 0};
            double ps = offset;
            if (tremolo_tilde_block_changing(paths[k], freq, amplitude, 3.4e38f, &fs, &vs, &ls,
                    &ps, in.data(), out.data(), 64, counts) < 0) {
                r.exists = false;
                continue;
            }
            tally(r, out, ref, 64, counts, [&](int i) {
                char t[300];
                std::snprintf(t, sizeof t,
                    "path %d: %a, reference %a; fase 1 freq %a phase offset %a amplitude %a "
                    "input %a",
                    paths[k], out[i], ref[i], freq, offset, amplitude, in[i]);
                return std::string(t);
            });
            if (!same(fs, fr) || vs != vr) r.statesDiffering++;
        }
    }
    return res;
}

// Arguments within 2^-42 of a multiple of pi ((double)(fase * freq) +
// correction, from "tools/tremolo_equivalence near_pi"), where a sine
// that reduces by an inexact pi (x87 fsin, MinGW-w64's sin) is off by far
// more than its rounding, relative to the result: a bracket that leaves out
// that absolute error keeps wrong bits here. {fase, freq, wraps}; with the
// rate 3.4e38 fase stays put, so every sample has that argument, and the
// inputs and amplitudes vary.
inline std::vector<Result> nearPi(const std::vector<int> &paths, uint64_t seed)
{
    std::vector<Result> res = zeroNearPi(paths);
    struct Case {
        float fase, freq;
        long long wraps;
    } cases[] = {
        {0x1.a0f254p-3, 0x1.6f209ep-1, 16337380},
        {0x1.54a2a6p+0, 0x1.f12c4ep-1, 12158498},
        {0x1.92ddbcp-2, 0x1.f12c4ep-1, 11515978},
        {0x1.87c36ep-2, 0x1.0c1a52p-1, 14647536},
        {0x1.02236ap-1, 0x1.0c1a52p-1, 16622825},
        {0x1.7ea6d2p+0, 0x1.0c1a52p-1, 15980982},
        {0x1.b85a3ap+0, 0x1.0c1a52p-1, 2821283},
        {0x1.cd9b34p-3, 0x1.0c1a52p-1, 3617517},
        {0x1.758a38p-1, 0x1.0c1a52p-1, 11851734},
        {0x1.6a18fp-4, 0x1.580a32p-1, 1254353},
        {0x1.e7773cp-6, 0x1.580a32p-1, 13265249},
        {0x1.9252c2p-1, 0x1.580a32p-1, 10314738},
        {0x1.88e09ap-5, 0x1.580a32p-1, 7193527},
        {0x1.fa7c94p-6, 0x1.580a32p-1, 7186118},
        {0x1.436638p-2, 0x1.ca3752p-1, 3274611},
        {0x1.9fcaccp-4, 0x1.ca3752p-1, 3773427},
    };
    Generator g(seed);
    std::vector<float> in(4096), ref(4096), out(4096);
    for (const auto &c : cases) {
        for (int trial = 0; trial < 8; trial++) {
            // Large amplitudes: the sine is about 2^-42 here.
            float amplitude = g.randomSign(g.logUni(30, 44));
            for (auto &x : in) x = (float)g.uni(-1, 1);
            float fr = c.fase;
            long long vr = c.wraps;
            tremolo_tilde_block(0, c.freq, amplitude, 3.4e38f, &fr, &vr, in.data(), ref.data(),
                4096, nullptr);
            for (size_t k = 0; k < paths.size(); k++) {
                Result &r = res[k];
                float fs = c.fase;
                long long vs = c.wraps, counts[2] = {0, 0};
                out = in;
                if (tremolo_tilde_block(paths[k], c.freq, amplitude, 3.4e38f, &fs, &vs,
                        out.data(), out.data(), 4096, counts) < 0) {
                    r.exists = false;
                    continue;
                }
                tally(r, out, ref, 4096, counts, [&](int i) {
                    char t[300];
                    std::snprintf(t, sizeof t,
                        "path %d: %a, reference %a; fase %a freq %a wraps %lld amplitude %a "
                        "input %a",
                        paths[k], out[i], ref[i], c.fase, c.freq, c.wraps, amplitude,
                        in[i]);
                    return std::string(t);
                });
                if (!same(fs, fr) || vs != vr) r.statesDiffering++;
            }
        }
    }
    return res;
}

}  // namespace tremolo_eq
