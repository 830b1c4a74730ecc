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

#include "../tremolo~_entries.h"
#include "../tremolo~_seno.h"
#include "bits.h"

namespace tremolo_eq {

struct Resultado {
    long long amostras = 0;    // samples compared on this path
    long long diferentes = 0;  // output samples with other bits (NaN = NaN)
    long long estados = 0;     // blocks after which fase, voltas or the phase offset differ
    long long recalculos = 0;  // samples the fast path computed with std::sin
    long long passos = 0;      // ordinary steps it took
    bool existe = true;        // the path exists in this build on this processor
    std::string primeira;      // the first difference, for the report
};

inline bool mesmo(float a, float b)
{
    return std::isnan(a) ? std::isnan(b) : kt::bitsOf(a) == kt::bitsOf(b);
}

class Gerador {
public:
    explicit Gerador(uint64_t seed) : rng(seed) {}

    double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
    int inteiro(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool moeda(double p) { return std::bernoulli_distribution(p)(rng); }
    float qualquer() { return kt::fromBits((uint32_t)rng()); }  // any bit pattern
    float logUni(double lo2, double hi2) { return (float)std::exp2(uni(lo2, hi2)); }
    float sinal(float v) { return moeda(0.5) ? -v : v; }

    // Sample rates: the usual ones, random, powers of two (their periods tie
    // in the rounding of fase in some binade), and nonsense.
    float taxa()
    {
        static const float usuais[] = {44100, 48000, 88200, 96000, 192000, 22050, 11025, 8000,
            32000, 1000};
        switch (inteiro(0, 9)) {
        case 0: case 1: case 2: return usuais[inteiro(0, 9)];
        case 3: return (float)uni(1, 400000);
        case 4: return logUni(-10, 127);
        case 5: return std::ldexp(1.0f, inteiro(-5, 40));
        case 6: return std::ldexp(1.0f, inteiro(18, 30)) * (float)inteiro(1, 7);
        case 7: return (float)inteiro(1, 64) * 1000;
        case 8: return std::nextafter(usuais[inteiro(0, 9)], moeda(0.5) ? 0.0f : 1e9f);
        default: {
            static const float tolas[] = {0.0f, -0.0f, -44100, std::numeric_limits<float>::infinity(),
                std::numeric_limits<float>::quiet_NaN(), 3.4e38f, 1e-40f, -1e-30f, 1e-3f};
            return tolas[inteiro(0, 8)];
        }
        }
    }

    // Rates of the modulator, radians per second.
    float freq()
    {
        switch (inteiro(0, 9)) {
        case 0: case 1: case 2: return (float)uni(-100, 100);
        case 3: return sinal((float)uni(0, 1));
        case 4: return sinal(logUni(-149, 128));
        case 5: return sinal((float)uni(1e5, 7e5));  // near the kernel's limit / 2 pi
        case 6: return (float)inteiro(-20, 20);      // whole rates: wraps without a jump
        case 7: return sinal((float)(tremolo_limite / uni(6.2, 6.3)));
        case 8: return moeda(0.5) ? 0.0f : -0.0f;
        default: {
            static const float tolas[] = {std::numeric_limits<float>::infinity(),
                -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                1e30f, -3e38f, 31.4159265f};
            return tolas[inteiro(0, 5)];
        }
        }
    }

    float amplitude()
    {
        switch (inteiro(0, 7)) {
        case 0: case 1: case 2: return (float)uni(-2, 2);
        case 3: return sinal(logUni(-149, 128));
        case 4: return moeda(0.5) ? 0.0f : -0.0f;
        case 5: return sinal(1.0f);
        case 6: return qualquer();
        default: {
            static const float tolas[] = {std::numeric_limits<float>::infinity(),
                -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                3.4e38f, 1e-45f, 1e-38f};
            return tolas[inteiro(0, 5)];
        }
        }
    }

    // Starting fase: the object's own 0, anywhere in [0, 2 pi), at binade
    // edges, just below 2 pi, and (rarely) states it cannot reach.
    float fase()
    {
        switch (inteiro(0, 7)) {
        case 0: case 1: return 0.0f;
        case 2: case 3: return (float)uni(0, 6.283185307179586);
        case 4: return std::nextafter(std::ldexp(1.0f, inteiro(-30, 2)), moeda(0.5) ? 0.0f : 8.0f);
        case 5: return std::nextafter(6.2831855f, 0.0f) - (float)inteiro(0, 50) * 4.7683716e-7f;
        case 6: return logUni(-149, 2.6);
        default: {
            static const float tolas[] = {-0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                std::numeric_limits<float>::infinity(), 6.2831855f, 100.0f};
            return tolas[inteiro(0, 5)];
        }
        }
    }

    long long voltas()
    {
        switch (inteiro(0, 3)) {
        case 0: case 1: return 0;
        case 2: return inteiro(0, 1000000);
        default: return (long long)rng() >> inteiro(1, 40);
        }
    }

    void entrada(std::vector<float> &v)
    {
        int tipo = inteiro(0, 5);
        for (auto &x : v) {
            switch (tipo) {
            case 0: case 1: x = (float)uni(-1, 1); break;
            case 2: x = moeda(0.9) ? (float)uni(-1, 1) : qualquer(); break;
            case 3: x = sinal(logUni(-149, -120)); break;  // subnormal and tiny
            case 4: x = sinal(logUni(100, 128)); break;    // huge
            default: x = moeda(0.5) ? 1.0f : (moeda(0.5) ? 0.0f : -0.0f); break;
            }
        }
    }

    int bloco()
    {
        switch (inteiro(0, 3)) {
        case 0: return inteiro(1, 16);
        case 1: return 64;
        case 2: return inteiro(1, 4096);
        default: return 1 << inteiro(0, 12);
        }
    }

    std::mt19937_64 rng;
};

// Runs about `amostras` samples per path through the reference loop and
// every path in `caminhos`, in episodes of random settings and blocks, and
// compares outputs and the state after every block. freq changes between
// blocks now and then, in some episodes at every block (a slider moved),
// and an episode may start just after a change or with an offset left by
// earlier ones.
inline std::vector<Resultado> compara(const std::vector<int> &caminhos, uint64_t seed,
    long long amostras)
{
    Gerador g(seed);
    std::vector<Resultado> res(caminhos.size());
    std::vector<float> in, ref, out;
    long long feitas = 0;
    while (feitas < amostras) {
        float taxa = g.taxa(), freq = g.freq(), amplitude = g.amplitude();
        float fase0 = g.fase();
        if (g.moeda(0.05)) {
            // A tie: at the rate 2^k, k >= 22, the period is half an ulp of
            // fase in the binade 2^(24-k) (just below it, or anywhere in it);
            // there the float sum rounds to even, decided by fase.
            int k = g.inteiro(22, 40);
            taxa = std::ldexp(1.0f, k);
            fase0 = g.moeda(0.3) ? std::nextafter(std::ldexp(1.0f, 24 - k), 0.0f)
                                 : std::ldexp((float)g.uni(1, 2), 24 - k);
            if (!(fase0 < 6.2831855f)) fase0 = 6.0f;
        }
        long long voltas0 = g.voltas();
        float ultima0 = g.moeda(0.8) ? freq : g.freq();  // the freq of the sample before
        double desvio0 = g.moeda(0.5) ? 0.0 : g.uni(-3.141592653589793, 3.141592653589793);
        const bool deslizando = g.moeda(0.1);
        // Settings that make the reference slow (fase stuck, every sample an
        // ordinary step) get short episodes; ordinary ones long ones, to
        // cross binades and wraps.
        int blocos = g.moeda(0.3) ? g.inteiro(200, 2000) : g.inteiro(1, 40);
        float fr = fase0, fs[8], ur = ultima0, us[8];
        long long vr = voltas0, vs[8];
        double dr = desvio0, ds[8];
        for (size_t c = 0; c < caminhos.size(); c++)
            fs[c] = fase0, vs[c] = voltas0, us[c] = ultima0, ds[c] = desvio0;
        for (int b = 0; b < blocos && feitas < amostras; b++) {
            if (deslizando) {
                // A slider: small steps, now and then a jump or a NaN.
                freq = g.moeda(0.9) && std::isfinite(freq) ? freq * (float)g.uni(0.9, 1.1) + (float)g.uni(-1, 1)
                                                           : g.freq();
            } else if (g.moeda(0.05)) {
                freq = g.freq();
            }
            if (g.moeda(0.05)) amplitude = g.amplitude();
            int n = g.bloco();
            in.resize(n);
            g.entrada(in);
            ref.assign(n, 0);
            tremolo_tilde_bloco_mudando(0, freq, amplitude, taxa, &fr, &vr, &ur, &dr, in.data(),
                ref.data(), n, nullptr);
            for (size_t c = 0; c < caminhos.size(); c++) {
                Resultado &r = res[c];
                bool noLugar = g.moeda(0.5);
                out = in;
                if (!noLugar) std::fill(out.begin(), out.end(), g.qualquer());
                long long counts[2] = {0, 0};
                int ok = tremolo_tilde_bloco_mudando(caminhos[c], freq, amplitude, taxa, &fs[c],
                    &vs[c], &us[c], &ds[c], noLugar ? out.data() : in.data(), out.data(), n,
                    counts);
                if (ok < 0) {
                    r.existe = false;
                    continue;
                }
                r.amostras += n;
                r.recalculos += counts[0];
                r.passos += counts[1];
                for (int i = 0; i < n; i++) {
                    if (mesmo(out[i], ref[i])) continue;
                    if (r.diferentes++ == 0) {
                        char t[400];
                        std::snprintf(t, sizeof t,
                            "path %d sample %d of %d: %a, reference %a; sr %a freq %a "
                            "amplitude %a input %a; start fase %a voltas %lld%s",
                            caminhos[c], i, n, out[i], ref[i], taxa, freq, amplitude, in[i],
                            fase0, voltas0, noLugar ? " in place" : "");
                        r.primeira = t;
                    }
                }
                if (!mesmo(fs[c], fr) || vs[c] != vr || !mesmo(us[c], ur) ||
                    std::memcmp(&ds[c], &dr, sizeof dr) != 0) {
                    if (r.estados++ == 0 && r.primeira.empty()) {
                        char t[300];
                        std::snprintf(t, sizeof t,
                            "path %d state: fase %a voltas %lld, reference %a %lld; sr %a",
                            caminhos[c], fs[c], vs[c], fr, vr, taxa);
                        r.primeira = t;
                    }
                    // go on from the reference's state
                    fs[c] = fr, vs[c] = vr, us[c] = ur, ds[c] = dr;
                }
            }
            feitas += n;
        }
    }
    return res;
}

// Settings where the output of the fast sine alone differs from that of
// this C library's sin (the boundary between two floats lies between them):
// random fase and freq where the two differ in the last bits, then
// amplitudes and inputs that carry the difference into the float. Every
// such sample must reach std::sin through the bracket.
struct HardCase {
    float fase, freq, amplitude, entrada;
};

inline std::vector<HardCase> duros(int quantos, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> fases(0.001f, 6.28f), freqs(-200, 200), um(1, 2);
    auto saida = [](double m, float amplitude, float x) {
        return (float)((m * amplitude) * (double)x);
    };
    std::vector<HardCase> achados;
    while ((int)achados.size() < quantos) {
        float fase = fases(rng), freq = freqs(rng);
        double a = (double)(fase * freq);
        tremolo_vd v = {}, m;
        v[0] = a;
        tremolo_seno(v, m);
        double g = std::sin(a);
        if (m[0] == g) continue;
        for (int t = 0; t < 64; t++) {
            float amplitude = um(rng) * (rng() & 1 ? 1 : -1);
            uint32_t base = kt::bitsOf(1.0f);
            bool achou = false;
            for (uint32_t k = 0; k < (1u << 23) && !achou; k++) {
                float x = kt::fromBits(base + k);
                if (saida(g, amplitude, x) != saida(m[0], amplitude, x)) {
                    achados.push_back({fase, freq, amplitude, x});
                    achou = true;
                }
            }
            if (achou) break;
        }
    }
    return achados;
}

// Each case as a block of 64 samples of its input, fase held (rate 3.4e38),
// on the reference loop and every path.
inline std::vector<Resultado> checkCases(const std::vector<int> &caminhos, const std::vector<HardCase> &casos)
{
    std::vector<Resultado> res(caminhos.size());
    for (const auto &c : casos) {
        std::vector<float> in(64, c.entrada), ref(64), out(64);
        float fr = c.fase;
        long long vr = 0;
        tremolo_tilde_bloco(0, c.freq, c.amplitude, 3.4e38f, &fr, &vr, in.data(), ref.data(), 64,
            nullptr);
        for (size_t k = 0; k < caminhos.size(); k++) {
            Resultado &r = res[k];
            float fs = c.fase;
            long long vs = 0, counts[2] = {0, 0};
            if (tremolo_tilde_bloco(caminhos[k], c.freq, c.amplitude, 3.4e38f, &fs, &vs,
                    in.data(), out.data(), 64, counts) < 0) {
                r.existe = false;
                continue;
            }
            r.amostras += 64;
            r.recalculos += counts[0];
            for (int i = 0; i < 64; i++) {
                if (mesmo(out[i], ref[i])) continue;
                if (r.diferentes++ == 0) {
                    char t[300];
                    std::snprintf(t, sizeof t,
                        "path %d: %a, reference %a; fase %a freq %a amplitude %a input %a",
                        caminhos[k], out[i], ref[i], c.fase, c.freq, c.amplitude, c.entrada);
                    r.primeira = t;
                }
            }
            if (!mesmo(fs, fr) || vs != vr) r.estados++;
        }
    }
    return res;
}

// Arguments within 2^-42 of a multiple of pi ((double)(fase * freq) +
// defasagem, from "tools/tremolo_equivalence near_pi"), where a sine
// that reduces by an inexact pi (x87 fsin, MinGW-w64's sin) is off by far
// more than its rounding, relative to the result: a bracket that leaves out
// that absolute error keeps wrong bits here. {fase, freq, voltas}; with the
// rate 3.4e38 fase stays put, so every sample has that argument, and the
// inputs and amplitudes vary.
inline std::vector<Resultado> nearMultiplesOfPi(const std::vector<int> &caminhos, uint64_t seed)
{
    struct Caso {
        float fase, freq;
        long long voltas;
    } casos[] = {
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
    Gerador g(seed);
    std::vector<Resultado> res(caminhos.size());
    std::vector<float> in(4096), ref(4096), out(4096);
    for (const auto &c : casos) {
        for (int pass = 0; pass < 8; pass++) {
            // Large amplitudes: the sine is about 2^-42 here.
            float amplitude = g.sinal(g.logUni(30, 44));
            for (auto &x : in) x = (float)g.uni(-1, 1);
            float fr = c.fase;
            long long vr = c.voltas;
            tremolo_tilde_bloco(0, c.freq, amplitude, 3.4e38f, &fr, &vr, in.data(), ref.data(),
                4096, nullptr);
            for (size_t k = 0; k < caminhos.size(); k++) {
                Resultado &r = res[k];
                float fs = c.fase;
                long long vs = c.voltas, counts[2] = {0, 0};
                out = in;
                if (tremolo_tilde_bloco(caminhos[k], c.freq, amplitude, 3.4e38f, &fs, &vs,
                        out.data(), out.data(), 4096, counts) < 0) {
                    r.existe = false;
                    continue;
                }
                r.amostras += 4096;
                r.recalculos += counts[0];
                r.passos += counts[1];
                for (int i = 0; i < 4096; i++) {
                    if (mesmo(out[i], ref[i])) continue;
                    if (r.diferentes++ == 0) {
                        char t[300];
                        std::snprintf(t, sizeof t,
                            "path %d: %a, reference %a; fase %a freq %a voltas %lld amplitude "
                            "%a input %a", caminhos[k], out[i], ref[i], c.fase, c.freq, c.voltas,
                            amplitude, in[i]);
                        r.primeira = t;
                    }
                }
                if (!mesmo(fs, fr) || vs != vr) r.estados++;
            }
        }
    }
    return res;
}

}  // namespace tremolo_eq
