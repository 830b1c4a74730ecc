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

#include "../tests/tremolo_equivalence.h"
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

float saida(double m, float amplitude, float x) { return (float)((m * amplitude) * (double)x); }

// Random fase and freq where the kernel and std::sin differ in the last
// bits; then amplitudes and inputs that carry the difference into the float.
void duros(int quantos)
{
    std::mt19937_64 rng(1616);
    std::uniform_real_distribution<float> fases(0.001f, 6.28f), freqs(-200, 200), um(1, 2);
    int achados = 0;
    while (achados < quantos) {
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
                    std::printf("    {%a, %a, %a, %a},\n", fase, freq, amplitude, x);
                    achou = true;
                }
            }
            if (achou) {
                achados++;
                break;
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
        float freq = (float)(2 * M_PI * g.uni(0.5, 20)), amplitude = (float)g.uni(0, 1);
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
    if (argc > 1 && std::string(argv[1]) == "duros") {
        duros(argc > 2 ? std::atoi(argv[2]) : 12);
        return 0;
    }
    double millions = argc > 1 ? std::atof(argv[1]) : 100;
    uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    auto res = tremolo_eq::compara({1, 2}, seed, (long long)(millions * 1e6));
    int bad = 0;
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
