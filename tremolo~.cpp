// tremolo~: multiplies the signal by a sine of rate freq (radians per
// second) and peak amplitude; or, once it gets a depth, by the gain of a
// tremolo pedal, which swings between 1 - depth and 1 (rate also in Hz).
//
// The per-sample loop (tremolo_step, tremolo_tilde_reference) defines the
// output; the fast path (tremolo~_fast.h) gives the same bits with a vector
// sine (tremolo~_sine.h) and falls back on that loop.

#include <cmath>
#include <cstring>

#include "m_pd.h"
#include "kestrum_class.h"

static t_class *tremolo_tilde_class;

extern "C" {

typedef struct _tremolo_tilde {
    t_object x_obj;
    t_sample f;
    t_float freq;       // rate in radians per second
    t_float amplitude;  // peak gain; the modulator swings between -amplitude and +amplitude
    float fase;         // running time in seconds, 32-bit, kept below 2 pi
    long long wraps;    // how often fase has wrapped, to keep the sine's phase continuous
    float taxaDeAmostragem;  // rate of the signal, from the dsp routine
    t_float lastFreq;   // the freq the last sample used
    double phaseOffset;  // what changes of freq added to the sine's argument, within +-pi
    int channels;       // of the signal (Pd 0.54 and later), from the dsp routine
    long long wrapPhaseWraps;  // the wraps and freq wrapPhase was worked out for
    t_float wrapPhaseFreq;
    double wrapPhase;
    // The pedal's formula, chosen by a depth message and left by a float at
    // the third inlet: gain = bias + swing * sine, which glides to
    // swingTo and biasTo over 20 ms after each depth.
    int pedal;
    int glideStart;     // a depth arrived: the next block starts its glide
    int glideLeft;      // samples of the glide still to go
    double swing, bias;
    double swingTo, biasTo;
    double swingStep, biasStep;
    // What the fast path's last run left to go: runLeft more samples from
    // fase runFase at the period runPeriod follow runFase + j runD (0: none).
    float runFase, runD;
    double runPeriod;
    int runLeft;
} t_tremolo_tilde;

static const double twoPi = 6.283185307179586;
static const double glideSeconds = 0.02;  // of the pedal's gain, after a depth

// Each wrap takes 2 pi seconds off fase; the sine gets back the phase
// those seconds carried, 2 pi * freq per wrap, reduced modulo 2 pi.
// Before the first wrap it is -0.0, which leaves every argument as it is
// (+0.0 would turn the -0 of a negative freq into +0). Changes of freq
// add phaseOffset, which stays 0 (and out of the sum) until the first.
static inline double tremolo_wrap_phase(long long wraps, t_float freq)
{
    return wraps ? twoPi * std::fmod((double)wraps * freq, 1.0) : -0.0;
}

static inline double tremolo_offset_for(const t_tremolo_tilde *x, t_float freq)
{
    double w = tremolo_wrap_phase(x->wraps, freq);
    return x->phaseOffset == 0 ? w : w + x->phaseOffset;
}

// The same for the object's own freq, which every block asks for: the
// wrap's phase is kept until wraps or freq (to the bit: -0 is not +0)
// change, so fmod runs at a wrap or a new freq, not every block (MinGW's
// x87 fmod cost a tenth of the object's time). Same value, same bits.
static inline double tremolo_correction(t_tremolo_tilde *x)
{
    if (x->wraps && (x->wrapPhaseWraps != x->wraps || std::memcmp(&x->wrapPhaseFreq, &x->freq, sizeof x->freq) != 0)) {
        x->wrapPhase = tremolo_wrap_phase(x->wraps, x->freq);
        x->wrapPhaseWraps = x->wraps;
        x->wrapPhaseFreq = x->freq;
    }
    const double w = x->wraps ? x->wrapPhase : -0.0;
    return x->phaseOffset == 0 ? w : w + x->phaseOffset;
}

// At a new freq the sine goes on from the phase it had: the offset takes
// up the difference between the argument the old freq gives at this
// running time and the one the new freq gives, reduced modulo 2 pi, so
// the argument is continuous and advances at the new rate from here.
// Wherever that difference is not finite (a freq, or its product with
// fase, infinite or NaN) the offset is 0: once freq is finite again the
// sine has the phase freq * (running time) gives, as if freq had been
// set all along.
static inline void tremolo_rate_change(t_tremolo_tilde *x)
{
    if (x->freq == x->lastFreq)
        return;
    const double before = (double)(x->fase * x->lastFreq) + tremolo_offset_for(x, x->lastFreq);
    x->lastFreq = x->freq;
    const double after = (double)(x->fase * x->freq) + tremolo_wrap_phase(x->wraps, x->freq);
    const double c = std::remainder(before - after, twoPi);
    x->phaseOffset = std::isfinite(c) ? c : 0.0;
}

// The glide of the pedal's gain by one sample; the last lands on the
// values asked for, exactly.
static inline void tremolo_glide(t_tremolo_tilde *x)
{
    if (x->glideLeft > 0) {
        if (--x->glideLeft == 0) {
            x->swing = x->swingTo;
            x->bias = x->biasTo;
        } else {
            x->swing = x->swing + x->swingStep;
            x->bias = x->bias + x->biasStep;
        }
    }
}

// One sample, the definition of the output: the C library's sin of the
// double argument, times amplitude, times the input, each step rounded;
// in the pedal's formula the sine times swing, plus bias, times the input.
extern "C++" {
template <bool PEDAL>
static inline void tremolo_step(t_tremolo_tilde *x, const t_sample *in, t_sample *out,
    int i, double period, double &correction)
{
    double input = in[i];
    double m = std::sin((double)(x->fase * x->freq) + correction);
    if (PEDAL) {
        tremolo_glide(x);
        out[i] = (t_sample)(((m * x->swing) + x->bias) * input);
    } else {
        out[i] = (t_sample)((m * x->amplitude) * input);
    }
    x->fase = (float)(x->fase + period);
    if (x->fase >= twoPi) {
        x->fase = (float)(x->fase - twoPi);
        x->wraps++;
        correction = tremolo_correction(x);
    }
}
}  // extern "C++"

// The reference loop, one sin per sample; the fast path gives the same
// bits and falls back on it.
void tremolo_tilde_reference(t_tremolo_tilde *x, const t_sample *in, t_sample *out, int n,
    double period)
{
    tremolo_rate_change(x);
    double correction = tremolo_correction(x);
    if (x->pedal)
        for (int i = 0; i < n; i++)
            tremolo_step<true>(x, in, out, i, period, correction);
    else
        for (int i = 0; i < n; i++)
            tremolo_step<false>(x, in, out, i, period, correction);
}

}  // extern "C"

// The fast path: the reference loop's bits with a vector sine, and why.
#include "tremolo~_fast.h"

#if TREMOLO_FAST
// The path perform takes: the fastest this processor runs (AVX2 with FMA,
// or generic vectors), chosen when the library loads.
static tremolo_paths tremolo_chosen;
#endif

extern "C" {

t_int *tremolo_tilde_perform(t_int *w)
{
    t_tremolo_tilde *x = (t_tremolo_tilde *)(w[1]);
    t_sample *in = (t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    int n = (int)(w[4]);
    double period = 1.0 / x->taxaDeAmostragem;
    // Channel k is n samples at k * n. The modulator depends only on time
    // and the settings: every channel starts from the block's running time
    // and phase, and all end at the same ones.
    const int channels = x->channels > 1 ? x->channels : 1;
    const float fase = x->fase;
    const t_float lastFreq = x->lastFreq;  // Pd's float: 64 bits in Pd64
    const long long wraps = x->wraps;
    const double phaseOffset = x->phaseOffset;
    if (x->glideStart) {
        // 20 ms at the signal's rate, as long as a crossfade of that time:
        // a ramp of the gain's two terms, whose last step lands on them.
        x->glideStart = 0;
        x->glideLeft = kestrum_fade_samples(glideSeconds, x->taxaDeAmostragem);
        x->swingStep = (x->swingTo - x->swing) / x->glideLeft;
        x->biasStep = (x->biasTo - x->bias) / x->glideLeft;
    }
    const int glideLeft = x->glideLeft;
    const double swing = x->swing, bias = x->bias;
    for (int k = 0; k < channels; k++) {
        x->fase = fase;
        x->wraps = wraps;
        x->lastFreq = lastFreq;
        x->phaseOffset = phaseOffset;
        x->glideLeft = glideLeft;
        x->swing = swing;
        x->bias = bias;
        t_sample *input = in + (long)k * n, *output = out + (long)k * n;
#if TREMOLO_FAST
        tremolo_tally tally = {0, 0};
        tremolo_fast_block(tremolo_chosen, x, input, output, n, period, tally);
#else
        tremolo_tilde_reference(x, input, output, n, period);
#endif
    }
    return (w + 5);
}

void tremolo_tilde_dsp(t_tremolo_tilde *x, t_signal **sp)
{
    // The signal's own rate: in an over- or downsampled subpatch it is
    // not the host's. Pd calls this again whenever it changes.
    x->taxaDeAmostragem = sp[0]->s_sr;
    x->channels = kestrum_dsp_channels(sp);
    dsp_add(tremolo_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec,
        (t_int)sp[0]->s_n);
}

// A float at the third inlet: amplitude, and the plain formula again.
void tremolo_tilde_amplitude(t_tremolo_tilde *x, t_floatarg f)
{
    x->amplitude = f;
    x->pedal = 0;
    x->glideStart = 0;
    x->glideLeft = 0;
}

// depth: the pedal's formula, gain between 1 - depth and 1, reached by a
// 20 ms glide from the gain in use, so that a moving slider does not
// click. Clamped to [0, 1]; NaN changes nothing.
void tremolo_tilde_depth(t_tremolo_tilde *x, t_floatarg f)
{
    if (std::isnan(f))
        return;
    double depth = f < 0 ? 0.0 : f > 1 ? 1.0
                                       : (double)f;
    if (!x->pedal) {
        // From the plain formula's gain (amplitude times the sine), or from
        // silence if that is not finite.
        x->pedal = 1;
        x->swing = std::isfinite(x->amplitude) ? (double)x->amplitude : 0.0;
        x->bias = 0;
        x->glideLeft = 0;
    }
    x->swingTo = depth / 2;
    x->biasTo = 1 - depth / 2;
    x->glideStart = 1;
}

// rate: freq in cycles per second (freq = 2 pi rate, rounded to Pd's
// float); the later of rate and freq holds, and either keeps the phase.
// NaN changes nothing; beyond +-100000 Hz (infinities too) it is held there.
void tremolo_tilde_rate(t_tremolo_tilde *x, t_floatarg f)
{
    if (std::isnan(f))
        return;
    double hz = f < -100000 ? -100000.0 : f > 100000 ? 100000.0
                                                     : (double)f;
    x->freq = (t_float)(twoPi * hz);
}

void *tremolo_tilde_new(t_floatarg)
{
    t_tremolo_tilde *x = (t_tremolo_tilde *)pd_new(tremolo_tilde_class);
    if (!x)
        return 0;
    floatinlet_new(&x->x_obj, &x->freq);
    // Active, so that amplitude leaves the pedal's formula.
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("amplitude"));
    outlet_new(&x->x_obj, gensym("signal"));
    x->fase = 0;
    return (x);
}

void tremolo_tilde_setup(void)
{
#if TREMOLO_FAST
    tremolo_chosen = tremolo_paths_for(2);
    if (!tremolo_chosen.plain)
        tremolo_chosen = tremolo_paths_for(1);
#endif
    tremolo_tilde_class = kestrum_class("tremolo~", tremolo_tilde_new, nullptr,
        tremolo_tilde_dsp, A_DEFFLOAT);
    class_addmethod(tremolo_tilde_class, (t_method)tremolo_tilde_amplitude,
        gensym("amplitude"), A_DEFFLOAT, A_NULL);
    class_addmethod(tremolo_tilde_class, (t_method)tremolo_tilde_depth,
        gensym("depth"), A_DEFFLOAT, A_NULL);
    class_addmethod(tremolo_tilde_class, (t_method)tremolo_tilde_rate,
        gensym("rate"), A_DEFFLOAT, A_NULL);
}
}
