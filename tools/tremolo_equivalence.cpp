// Long runs of tremolo~'s fast paths against its reference loop (the suite
// runs 10^8 samples per path; this runs as many as asked), also under qemu
// for arm64 and armv7. Built and run by scripts/tremolo_long.sh.
//   tremolo_equivalence [millions of samples per path] [seed]
// Links tremolo~.cpp alone: the few host routines its setup names are
// stubs here, never called.
#include <cstdlib>

#include "../tests/tremolo_equivalence.h"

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

int main(int argc, char **argv)
{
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
