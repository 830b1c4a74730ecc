// tremolo~ with its test entries: tremolo~.cpp compiled whole, and beside
// it the routines declared in tremolo_entries.h, which run one block on a
// chosen path from a given state without a Pd. They reach the class's own
// record and paths, so they live in its translation unit: the test host,
// the long-run tool and the benchmark link this file in tremolo~.cpp's
// place; the library never holds them.
#include "tremolo_entries.h"

#include "../tremolo~.cpp"

#if TREMOLO_FAST
// Each entry starts a block from a fresh record, but carries the fast
// path's kept run (runFase, runD, runPeriod, runLeft) from one call to the
// next of each path, whatever the settings: a kept run must be right from
// any state that meets it, so the equivalence runs check that too.
struct tremolo_kept_run {
    float fase, d;
    double period;
    int left;
};
static thread_local tremolo_kept_run tremolo_kept[3];
#endif

// One block of the record on the given path (0 the reference loop, 1
// generic vectors, 2 AVX2); -1 where this build or processor lacks it.
// counts (may be null) gains the samples computed by std::sin and the
// ordinary steps taken.
static int tremolo_entry_block(int path, t_tremolo_tilde *x, const t_sample *in,
    t_sample *out, int n, long long *counts)
{
    const double period = 1.0 / x->taxaDeAmostragem;
    if (path == 0) {
        tremolo_tilde_reference(x, in, out, n, period);
        return 0;
    }
#if TREMOLO_FAST
    const tremolo_paths paths = tremolo_paths_for(path);
    if (!paths.plain)
        return -1;
    tremolo_kept_run &kept = tremolo_kept[path];
    x->runFase = kept.fase, x->runD = kept.d, x->runPeriod = kept.period, x->runLeft = kept.left;
    tremolo_tally tally = {0, 0};
    tremolo_fast_block(paths, x, in, out, n, period, tally);
    kept = {x->runFase, x->runD, x->runPeriod, x->runLeft};
    if (counts) {
        counts[0] += tally.fallbacks;
        counts[1] += tally.steps;
    }
    return 0;
#else
    (void)counts;
    return -1;
#endif
}

extern "C" {

int tremolo_tilde_block_changing(int path, float freq, float amplitude, float rate,
    float *fase, long long *wraps, float *lastFreq, double *phaseOffset, const t_sample *in,
    t_sample *out, int n, long long *counts)
{
    t_tremolo_tilde x = {};
    x.freq = freq;
    x.amplitude = amplitude;
    x.taxaDeAmostragem = rate;
    x.fase = *fase;
    x.wraps = *wraps;
    x.lastFreq = lastFreq ? *lastFreq : freq;
    x.phaseOffset = phaseOffset ? *phaseOffset : 0.0;
    if (tremolo_entry_block(path, &x, in, out, n, counts) < 0)
        return -1;
    *fase = x.fase;
    *wraps = x.wraps;
    if (lastFreq) *lastFreq = x.lastFreq;
    if (phaseOffset) *phaseOffset = x.phaseOffset;
    return 0;
}

int tremolo_tilde_block(int path, float freq, float amplitude, float rate, float *fase,
    long long *wraps, const t_sample *in, t_sample *out, int n, long long *counts)
{
    return tremolo_tilde_block_changing(path, freq, amplitude, rate, fase, wraps, nullptr,
        nullptr, in, out, n, counts);
}

int tremolo_tilde_block_pedal(int path, float freq, double swing, double bias, float rate,
    float *fase, long long *wraps, const t_sample *in, t_sample *out, int n, long long *counts)
{
    t_tremolo_tilde x = {};
    x.freq = x.lastFreq = freq;
    x.pedal = 1;
    x.swing = x.swingTo = swing;
    x.bias = x.biasTo = bias;
    x.taxaDeAmostragem = rate;
    x.fase = *fase;
    x.wraps = *wraps;
    if (tremolo_entry_block(path, &x, in, out, n, counts) < 0)
        return -1;
    *fase = x.fase;
    *wraps = x.wraps;
    return 0;
}

int tremolo_tilde_chosen_path(void)
{
#if TREMOLO_FAST && TREMOLO_AVX2
    if (tremolo_chosen.plain == tremolo_fast_avx2)
        return 2;
#endif
    return TREMOLO_FAST ? 1 : 0;
}

}  // extern "C"
