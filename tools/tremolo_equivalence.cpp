// Long runs of tremolo~'s fast paths against its reference loop (the suite
// runs 10^8 samples per path; this runs as many as asked), also under qemu
// for arm64 and armv7. Built and run by scripts/tremolo_long.sh.
//   tremolo_equivalence [millions of samples per path] [seed]
//   tremolo_equivalence duros [count]
//   tremolo_equivalence ordinarias [millions]
//   tremolo_equivalence tempo [millions]
// The last is a rough timing of the paths at 5 Hz, block 64 (for emulated
// targets, where it only hints at what a vector path is worth there).
// The second prints settings where the fast sine alone would give another
// output than the C library's sin (the bracket must send them to std::sin):
// for the test's table of hard cases.
// Links tremolo~.cpp alone: the few host routines its setup names are
// stubs here, never called.
#include <chrono>
#include <cstdlib>

#include "tremolo_equivalence.h"
#include "../tremolo~_seno.h"

extern "C" {
t_symbol *gensym(const char *) { return nullptr; }
t_class *class_new(t_symbol *, t_newmethod, t_method, size_t, int, t_atomtype, ...)
{
    return nullptr;
}
void class_addmethod(t_class *, t_method, t_symbol *, t_atomtype, ...) {}
void class_domainsignalin(t_class *, int) {}
void class_sethelpsymbol(t_class *, t_symbol *) {}
t_pd *pd_new(t_class *) { return nullptr; }
t_inlet *floatinlet_new(t_object *, t_float *) { return nullptr; }
t_outlet *outlet_new(t_object *, t_symbol *) { return nullptr; }
void dsp_add(t_perfroutine, int, ...) {}
}

namespace {

// Prints the cases of tremolo_eq::duros.
void duros(int quantos)
{
    for (const auto &c : tremolo_eq::duros(quantos, 1616))
        std::printf("    {%a, %a, %a, %a},\n", c.fase, c.freq, c.amplitude, c.entrada);
}

// Settings whose argument (double)(fase * freq) + defasagem lies within
// 2^-42 of a multiple of pi, where an x87 fsin is off by far more than its
// rounding (its 66-bit pi): freq = m 2^-24 in [0.5, 1), m odd; defasagem =
// 2 pi j 2^-24 for the voltas V with V m = j modulo 2^24; fase the float
// that puts fase * freq nearest k pi - defasagem. Prints {fase, freq, voltas}.
void printNearPi(int quantos)
{
    std::mt19937_64 rng(1717);
    const double pi1 = 0x1.921fb544p+1, pi2 = 0x1.0b4611a6p-33;
    const double pi3 = 0x1.3198a2ep-68, pi4 = 0x1.b839a252049c1p-103;
    int achados = 0;
    while (achados < quantos) {
        uint32_t m = (uint32_t)((rng() & 0x7fffff) | 0x800001);  // odd, [2^23, 2^24)
        float freq = std::ldexp((float)m, -24);
        uint32_t inv = 1;  // m^-1 modulo 2^24, by Newton's steps
        for (int i = 0; i < 5; i++) inv *= 2 - m * inv;
        for (int t = 0; t < 1 << 20 && achados < quantos; t++) {
            uint32_t j = (uint32_t)(rng() & 0xffffff);
            long long voltas = (long long)((j * inv) & 0xffffff);
            double defasagem = 6.283185307179586 * std::fmod((double)voltas * freq, 1.0);
            int k = 1 + (int)(rng() % 3);
            double target = k * 3.141592653589793 - defasagem;
            if (!(target > 0.01)) continue;
            float f0 = (float)(target / freq);
            for (int d = -2; d <= 2; d++) {
                float fase = kt::fromBits(kt::bitsOf(f0) + d);
                if (!(fase < 6.2831f)) continue;
                double a = (double)(fase * freq) + defasagem;
                double r = ((a - k * pi1) - k * pi2) - k * (pi3 + pi4);
                if (std::fabs(r) < 0x1p-42) {
                    std::printf("    {%a, %a, %lld},  // %a from %d pi\n", fase, freq, voltas, r, k);
                    achados++;
                    break;
                }
            }
        }
    }
}

// How often the fast path falls back at a player's settings: rates of 0.5
// to 20 Hz, depths up to 1, the usual sample rates, noise, blocks of 64.
void ordinarias(double millions)
{
    tremolo_eq::Gerador g(7);
    static const float taxas[] = {44100, 48000, 96000, 88200, 192000, 22050};
    long long amostras = 0, counts[2] = {0, 0}, diferentes = 0;
    std::vector<float> in(64), out(64), ref(64);
    while (amostras < millions * 1e6) {
        float taxa = taxas[g.inteiro(0, 5)];
        float freq = (float)(6.283185307179586 * g.uni(0.5, 20)), amplitude = (float)g.uni(0, 1);
        float fase = 0, fr = 0;
        long long voltas = 0, vr = 0;
        for (int b = 0; b < 20000; b++) {  // 29 s at 44.1 kHz: some wraps
            for (auto &x : in) x = (float)g.uni(-1, 1);
            tremolo_tilde_bloco(0, freq, amplitude, taxa, &fr, &vr, in.data(), ref.data(), 64,
                nullptr);
            tremolo_tilde_bloco(2, freq, amplitude, taxa, &fase, &voltas, in.data(), out.data(),
                64, counts) >= 0 ||
                tremolo_tilde_bloco(1, freq, amplitude, taxa, &fase, &voltas, in.data(),
                    out.data(), 64, counts);
            for (int i = 0; i < 64; i++) diferentes += !tremolo_eq::mesmo(out[i], ref[i]);
            amostras += 64;
        }
    }
    std::printf("%lld samples at ordinary settings: %lld by std::sin (%.2g), %lld ordinary "
                "steps (%.2g), %lld differ\n",
        amostras, counts[0], (double)counts[0] / amostras, counts[1],
        (double)counts[1] / amostras, diferentes);
}

void tempo(double millions)
{
    std::vector<float> in(64), out(64);
    tremolo_eq::Gerador g(3);
    for (auto &x : in) x = (float)g.uni(-1, 1);
    for (int caminho = 0; caminho <= 2; caminho++) {
        float fase = 0;
        long long voltas = 0;
        auto t0 = std::chrono::steady_clock::now();
        long long n = 0;
        for (; n < millions * 1e6; n += 64)
            if (tremolo_tilde_bloco(caminho, 31.4159f, 1, 44100, &fase, &voltas, in.data(),
                    out.data(), 64, nullptr) < 0)
                break;
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (n >= millions * 1e6) std::printf("path %d: %.2f ns per sample\n", caminho, 1e9 * s / n);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "tempo") {
        tempo(argc > 2 ? std::atof(argv[2]) : 20);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "ordinarias") {
        ordinarias(argc > 2 ? std::atof(argv[2]) : 50);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "near_pi") {
        printNearPi(argc > 2 ? std::atoi(argv[2]) : 16);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "duros") {
        duros(argc > 2 ? std::atoi(argv[2]) : 12);
        return 0;
    }
    double millions = argc > 1 ? std::atof(argv[1]) : 100;
    uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
#if defined(__x86_64__) || defined(__i386__)
    std::printf("this processor: AVX2 %s, FMA %s\n", __builtin_cpu_supports("avx2") ? "yes" : "no",
        __builtin_cpu_supports("fma") ? "yes" : "no");
#endif
    auto res = tremolo_eq::compara({1, 2}, seed, (long long)(millions * 1e6));
    int bad = 0;
    // Hard cases for this C library's sin, found here, and arguments near
    // multiples of pi.
    auto duros = tremolo_eq::checkCases({1, 2}, tremolo_eq::duros(12, seed + 1616));
    auto nearPi = tremolo_eq::nearMultiplesOfPi({1, 2}, seed);
    for (int qual = 0; qual < 2; qual++) {
        const auto &rs = qual ? nearPi : duros;
        for (size_t c = 0; c < rs.size(); c++) {
            const auto &r = rs[c];
            if (!r.existe) continue;
            std::printf("path %zu %s: %lld samples, %lld differ, %lld states differ; %lld by "
                        "std::sin\n",
                c + 1, qual ? "near multiples of pi" : "hard cases", r.amostras, r.diferentes,
                r.estados, r.recalculos);
            if (r.diferentes || r.estados)
                std::printf("  first: %s\n", r.primeira.c_str()), bad = 1;
        }
    }
    for (size_t c = 0; c < res.size(); c++) {
        const auto &r = res[c];
        if (!r.existe) {
            std::printf("path %zu: not in this build or on this processor\n", c + 1);
            continue;
        }
        std::printf("path %zu: %lld samples, %lld differ, %lld states differ; %lld by std::sin "
                    "(%.3g), %lld ordinary steps (%.3g)\n",
            c + 1, r.amostras, r.diferentes, r.estados, r.recalculos,
            (double)r.recalculos / r.amostras, r.passos, (double)r.passos / r.amostras);
        if (r.diferentes || r.estados) std::printf("  first: %s\n", r.primeira.c_str()), bad = 1;
    }
    return bad;
}
