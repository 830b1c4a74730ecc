// overdrive~: boost by a percentage, then hard-limit at a threshold;
// optionally at 2, 4 or 8 times the signal's rate between half-band
// anti-aliasing filters, so that the harmonics of the clipping above half
// the rate do not fold back as inharmonic tones.

#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "m_pd.h"
#include "kestrum_class.h"

static t_class *overdrive_tilde_class;

// Two lanes: the two allpass branches of a half-band stage run side by
// side. GCC's generic vectors become SSE2, NEON or scalar code; each lane
// does what the scalar code would, so every target gives the same bits.
typedef double overdrive_v2 __attribute__((vector_size(16)));

// The anti-aliasing filters, one per doubling of the rate: elliptic
// half-band lowpasses, each (A0(z^2) + z^-1 A1(z^2)) / 2 with A0 and A1
// chains of first-order allpass sections (a + z^-1) / (1 + a z^-1) run at
// the lower rate. Coefficients from tools/overdrive_halfbands.py, which
// measures each stage (fractions of the signal's rate r):
// - 2r:  4 coefficients; passband to 0.4535 r (20 kHz at 44.1 kHz),
//        within 3e-6; stopband from 0.5465 r (24.1 kHz), 52 dB down;
// - 4r:  2 coefficients; passband to 0.5465 r, stopband from 1.4535 r,
//        58 dB down;
// - 8r:  2 coefficients; passband to 0.5465 r, stopband from 3.4535 r,
//        90 dB down.
// Short chains on purpose: what folds back through a 52 dB stopband is
// still far below what clipping at the signal's own rate folds (a
// hard-clipped E7 at 4x keeps 30 dB less inharmonic energy below 20 kHz
// than at 1; 104 dB filters of twice the sections kept 31.6 dB less), and
// each section is a product and a difference per sample in the loops
// that bound the cost.
// Lane 0 of each pair is a coefficient of A0, lane 1 one of A1.
static const overdrive_v2 overdrive_coefficients[3][2] = {
    {{0.12553627482650234, 0.40189047254174493}, {0.67472825107144463, 0.8958111346578338}},
    {{0.14616791371502505, 0.59755167816546939}},
    {{0.11390984867226996, 0.54341188212309099}},
};

// What enters a filter: NaN as 0, beyond the largest 32-bit float as it,
// so that a filter's memory never holds NaN or infinity.
static inline double overdrive_bounded(double v)
{
    return v != v ? 0 : (v > FLT_MAX ? FLT_MAX : (v < -FLT_MAX ? -FLT_MAX : v));
}

extern "C" {

// One chain of sections, both branches side by side: the last input and
// each section's last output.
typedef struct _overdrive_chain {
    overdrive_v2 x1;
    overdrive_v2 y1[2];
} t_overdrive_chain;

// A channel at one factor: the stages up, and down again.
typedef struct _overdrive_path {
    t_overdrive_chain up[3], down[3];
} t_overdrive_path;

// A channel's memory: two paths, for the factor in use and the one it
// fades from.
typedef struct _overdrive_channel {
    t_overdrive_path path[2];
} t_overdrive_channel;

typedef struct _overdrive_tilde {
    t_object x_obj;
    t_sample f;
    t_float limiar;  // clipping threshold, never negative
    t_float fator;   // linear gain: 1 + boost% / 100
    // Oversampling: 1 (the signal's own rate), 2, 4 or 8.
    int oversample;      // the factor in use, or being faded to
    int previous;        // the factor being faded from
    int pending;         // asked for during a fade, taken up after it (0: none)
    int slot;            // the path of channel memory that `oversample` uses
    t_kestrum_fade fade;  // 10 ms from the old factor's output to the new one's
    int channels;        // channels of the signal, from the dsp routine
    int fallback;        // no memory for every channel: the signal's own rate
    t_overdrive_channel first;      // channel 0's memory
    t_overdrive_channel *extra;     // channels 1, 2, ... (null: none yet)
    int extraCapacity;              // entries of extra
} t_overdrive_tilde;

// Samples within this margin of the threshold count as reaching it.
static const double margin = 1e-15;
// Filter memory below this is cleared at the end of every block, so that a
// silent input does not leave it cycling through denormal numbers.
static const double tiny = 1e-30;
static const double fadeSeconds = 0.01;
static const int chunk = 64;  // samples per piece of a block

void ajusta_limiar(t_overdrive_tilde *x, t_floatarg limiar)
{
    x->limiar = limiar < 0 ? 0 : limiar;
}

void ajusta_fator(t_overdrive_tilde *x, t_floatarg fator)
{
    x->fator = (t_float)(fator * 0.01 + 1);
}

// One sample through today's clip.
static inline t_sample overdrive_clip(t_sample y, t_float limiar)
{
    // Clipped to the threshold on the sample's own side; NaN to +limiar.
    t_sample clipped = y != y ? limiar : std::copysign(limiar, y);
    return (double)limiar - std::fabs((double)y) > margin ? y : clipped;
}

// The clip for a finite gain and a threshold from plainLimiar to the
// largest 32-bit float: the sample is then never NaN (a finite gain times
// a bounded sample), and the result stays within the threshold, so it
// needs no bound. With 32-bit samples no sample lies within the margin
// below such a threshold (their spacing there is above 2e-15), so the
// clip is a clamp; Pd64's samples do, so it keeps the margin.
#if PD_FLOATSIZE == 64
static const double plainLimiar = 0;
static inline t_sample overdrive_plain_clip(t_sample y, t_float limiar)
{
    return (double)limiar - std::fabs((double)y) > margin ? y : std::copysign(limiar, y);
}
#else
static const double plainLimiar = 0x1p-24;
static inline t_sample overdrive_plain_clip(t_sample y, t_float limiar)
{
    // std::max and std::min: the processor's own, branch-free.
    return std::min(std::max(y, -limiar), limiar);
}
#endif

}  // extern "C": the helpers below are templates, file-local

// A value entering the first stage: a sample is bounded (see
// overdrive_bounded); a stage's own output already is.
static inline double overdrive_in(double v) { return v; }
#if PD_FLOATSIZE != 64
static inline double overdrive_in(float v)
{
    return overdrive_bounded(v);
}
#endif

// A stage's sections, the same in both lanes' own chains: each
// y = (a v + x1) - a y1, with x1 the section's previous input (the previous
// section's previous output). This order rather than a (v - y1) + x1:
// the chain from one output to the next is a product and a difference, not
// three operations, and the loops that run these are bound by it.
template <int S>
static inline __attribute__((always_inline)) overdrive_v2 overdrive_step(t_overdrive_chain &c,
    const overdrive_v2 *a, overdrive_v2 v)
{
    overdrive_v2 previous = c.x1;
    c.x1 = v;
    for (int k = 0; k < S; k++) {
        overdrive_v2 y = (a[k] * v + previous) - a[k] * c.y1[k];
        previous = c.y1[k];
        c.y1[k] = y;
        v = y;
    }
    return v;
}

// Up one stage: n samples, each through both branches; lane 0 gives the
// earlier of its two output samples, lane 1 the later.
// From the input itself (T a sample) each value is bounded on the way in.
template <int S, typename T>
static void overdrive_up(t_overdrive_chain &chain, const overdrive_v2 *a, const T *in,
    double *out, int n)
{
    t_overdrive_chain c = chain;  // in registers while the loop runs
    for (int i = 0; i < n; i++) {
        const double x = overdrive_in(in[i]);
        overdrive_v2 v = {x, x};
        v = overdrive_step<S>(c, a, v);
        out[2 * i] = v[0];
        out[2 * i + 1] = v[1];
    }
    chain = c;
}

// Down one stage: 2n samples, the later of each pair into A0 and the
// earlier into A1; half their sum.
template <int S, typename U>
static void overdrive_down(t_overdrive_chain &chain, const overdrive_v2 *a, const double *in,
    U *out, int n)
{
    t_overdrive_chain c = chain;
    for (int i = 0; i < n; i++) {
        overdrive_v2 v = {in[2 * i + 1], in[2 * i]};
        v = overdrive_step<S>(c, a, v);
        out[i] = (U)(0.5 * (v[0] + v[1]));
    }
    chain = c;
}

// The boost and today's clip of one sample at the top rate: the product
// in double, rounded to a sample.
template <bool Plain>
static inline __attribute__((always_inline)) double overdrive_top(double v, t_float limiar,
    t_float fator)
{
    const t_sample s = (t_sample)((double)fator * v);
    if constexpr (Plain)
        return overdrive_plain_clip(s, limiar);
    else
        return overdrive_bounded(overdrive_clip(s, limiar));
}

// The innermost stage up, the clip at the top rate and the same stage down,
// in one loop: n samples in, 2n at the top, n out. Each filter sees the
// same samples in the same order as in overdrive_up and overdrive_down run
// one after the other (same bits); in one loop the two filters' chains,
// which do not wait for each other from one sample to the next, overlap,
// where two loops would each be bound by their own chain.
template <int S, bool Plain, typename T, typename U>
static void overdrive_inner(t_overdrive_chain &upChain, t_overdrive_chain &downChain,
    const overdrive_v2 *a, const T *in, U *out, int n, t_float limiar, t_float fator)
{
    t_overdrive_chain u = upChain, d = downChain;
    for (int i = 0; i < n; i++) {
        const double x = overdrive_in(in[i]);
        overdrive_v2 v = {x, x};
        v = overdrive_step<S>(u, a, v);
        const double early = overdrive_top<Plain>(v[0], limiar, fator);
        const double late = overdrive_top<Plain>(v[1], limiar, fator);
        overdrive_v2 w = {late, early};
        w = overdrive_step<S>(d, a, w);
        out[i] = (U)(0.5 * (w[0] + w[1]));
    }
    upChain = u, downChain = d;
}

// n samples of a channel (n at most `chunk`) through a path at `Stages`
// doublings, into y: up stage by stage, the boost and today's clip at
// the top rate, down again. Each filter sees its samples in time order,
// one stage after another over the piece: short loops whose iterations
// the processor overlaps.
template <int Stages, bool Plain, typename U>
static void overdrive_path_run(t_overdrive_path *p, const t_sample *in, U *y, int n,
    t_float limiar, t_float fator)
{
    double a[chunk << Stages], b[chunk << Stages];
#if PD_FLOATSIZE == 64
    // Samples are doubles: bounded here, as the first stage cannot tell
    // them from a stage's output.
    for (int i = 0; i < n; i++)
        a[i] = overdrive_bounded(in[i]);
    const double *first = a;
#else
    const t_sample *first = in;  // bounded as the first stage reads it
#endif
    if constexpr (Stages == 1) {
        overdrive_inner<2, Plain>(p->up[0], p->down[0], overdrive_coefficients[0], first, y, n,
            limiar, fator);
    } else if constexpr (Stages == 2) {
        overdrive_up<2>(p->up[0], overdrive_coefficients[0], first, b, n);
        overdrive_inner<1, Plain>(p->up[1], p->down[1], overdrive_coefficients[1], b, a, 2 * n,
            limiar, fator);
        overdrive_down<2>(p->down[0], overdrive_coefficients[0], a, y, n);
    } else {
        overdrive_up<2>(p->up[0], overdrive_coefficients[0], first, b, n);
        overdrive_up<1>(p->up[1], overdrive_coefficients[1], b, a, 2 * n);
        overdrive_inner<1, Plain>(p->up[2], p->down[2], overdrive_coefficients[2], a, b, 4 * n,
            limiar, fator);
        overdrive_down<1>(p->down[1], overdrive_coefficients[1], b, a, 2 * n);
        overdrive_down<2>(p->down[0], overdrive_coefficients[0], a, y, n);
    }
}

// Into y as doubles (for a crossfade) or straight into the output as
// samples: the same rounding of the same value either way.
template <typename U>
static void overdrive_run(int factor, t_overdrive_path *p, const t_sample *in, U *y, int n,
    t_float limiar, t_float fator)
{
    // The usual settings take the shorter clip, with the same bits.
    const bool plain = std::isfinite(fator) && limiar <= FLT_MAX && limiar >= plainLimiar;
    switch (factor * 2 + plain) {
    case 4: overdrive_path_run<1, false, U>(p, in, y, n, limiar, fator); break;
    case 5: overdrive_path_run<1, true, U>(p, in, y, n, limiar, fator); break;
    case 8: overdrive_path_run<2, false, U>(p, in, y, n, limiar, fator); break;
    case 9: overdrive_path_run<2, true, U>(p, in, y, n, limiar, fator); break;
    case 16: overdrive_path_run<3, false, U>(p, in, y, n, limiar, fator); break;
    case 17: overdrive_path_run<3, true, U>(p, in, y, n, limiar, fator); break;
    default:
        for (int i = 0; i < n; i++)
            y[i] = overdrive_clip(fator * in[i], limiar);
    }
}

extern "C" {

static void overdrive_clear_path(t_overdrive_path *p)
{
    const overdrive_v2 zero = {0, 0};
    for (t_overdrive_chain *c : {p->up, p->down})
        for (int s = 0; s < 3; s++) {
            c[s].x1 = zero;
            for (auto &y : c[s].y1)
                y = zero;
        }
}

static void overdrive_flush_tiny(t_overdrive_path *p)
{
    double *d = (double *)p;
    for (size_t i = 0; i < sizeof *p / sizeof *d; i++)
        if (std::fabs(d[i]) < tiny)
            d[i] = 0;
}

static t_overdrive_channel *overdrive_channel(t_overdrive_tilde *x, int k)
{
    return k ? &x->extra[k - 1] : &x->first;
}

// Memory for the filters of every channel (channel 0's is in the record):
// made in the dsp routine and in the setter, never in perform. Channels
// below `kept` keep theirs; the others start silent, as a one-channel
// object fed silence until now. Returns 0 when it cannot be made.
static int overdrive_memory(t_overdrive_tilde *x, int kept)
{
    if (kept > x->extraCapacity + 1)
        kept = x->extraCapacity + 1;  // no memory yet beyond these
    if (!kestrum_grow(&x->extra, &x->extraCapacity, x->channels - 1))
        return 0;
    for (int k = kept > 1 ? kept : 1; k < x->channels; k++)
        for (int p = 0; p < 2; p++)
            overdrive_clear_path(&overdrive_channel(x, k)->path[p]);
    return 1;
}

// Starts the fade to `factor` (or switches at once when no block has been
// asked for yet); its path starts from silence. Only channels with memory
// have a path: without it (fallback) the others get theirs, silent, when
// it is made.
static void overdrive_start(t_overdrive_tilde *x, int factor)
{
    x->previous = x->oversample;
    x->slot ^= 1;
    x->oversample = factor;
    const int channels = x->channels < x->extraCapacity + 1 ? x->channels : x->extraCapacity + 1;
    for (int k = 0; k < channels; k++)
        overdrive_clear_path(&overdrive_channel(x, k)->path[x->slot]);
    kestrum_fade_start(&x->fade);
}

void ajusta_oversample(t_overdrive_tilde *x, t_floatarg f)
{
    // Powers of two only: the nearest of 1, 2, 4, 8 in ratio (the
    // boundaries at sqrt 2, 2 sqrt 2, 4 sqrt 2); below 1, negative and
    // -inf give 1, +inf 8; NaN keeps the factor.
    if (f != f)
        return;
    const int factor = f < 1.4142135623730951 ? 1
        : f < 2.8284271247461903              ? 2
        : f < 5.6568542494923806              ? 4
                                              : 8;
    if (factor > 1) {
        x->fallback = !overdrive_memory(x, x->channels);
        if (x->fallback)
            pd_error(x, "overdrive~: no memory for the filters of %d channels: oversample 1",
                x->channels);
    }
    if (kestrum_fade_running(&x->fade)) {
        // A fade runs: the last factor asked for follows it.
        x->pending = factor;
        return;
    }
    x->pending = 0;
    if (factor != x->oversample)
        overdrive_start(x, factor);
}

// Today's loop: every sample on its own.
static void overdrive_tilde_plain(const t_sample *in, t_sample *out, long n, t_float limiar,
    t_float fator)
{
    for (long i = 0; i < n; i++)
        out[i] = overdrive_clip(fator * in[i], limiar);
}

t_int *overdrive_tilde_perform(t_int *w)
{
    t_overdrive_tilde *x = (t_overdrive_tilde *)(w[1]);
    t_sample *in = (t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    int n = (int)(w[4]);
    // The fields cannot change during the call; as locals the loop has
    // no branch and vectorises.
    const t_float limiar = x->limiar, fator = x->fator;
    const int channels = x->channels > 1 ? x->channels : 1;
    const bool fading = kestrum_fade_running(&x->fade);
    if (x->fallback || (x->oversample == 1 && !fading)) {
        // The channels, one after another in the vectors, go through as
        // one long block.
        overdrive_tilde_plain(in, out, (long)n * channels, limiar, fator);
        return (w + 5);
    }
    const int faded = x->fade.done, length = x->fade.length;
    for (int k = 0; k < channels; k++) {
        t_overdrive_channel *c = overdrive_channel(x, k);
        t_overdrive_path *p = &c->path[x->slot], *q = &c->path[x->slot ^ 1];
        const t_sample *chin = in + (long)k * n;
        t_sample *chout = out + (long)k * n;
        int done = faded;
        // In pieces of a few samples, each read whole before any of its
        // outputs is written (in and out may be the same memory).
        for (int start = 0; start < n; start += chunk) {
            const int m = n - start < chunk ? n - start : chunk;
            if (done >= length) {
                // No fade: straight into the output (the piece was read
                // whole by the first stage before any of it is written).
                overdrive_run(x->oversample, p, chin + start, chout + start, m, limiar, fator);
                continue;
            }
            double y[chunk], old[chunk];
            overdrive_run(x->oversample, p, chin + start, y, m, limiar, fator);
            {
                overdrive_run(x->previous, q, chin + start, old, m, limiar, fator);
                // A linear crossfade from the old factor's output to the
                // new one's, neither weight ever 0 or 1.
                for (int i = 0; i < m && done < length; i++, done++) {
                    double g = kestrum_fade_gain(kestrum_linear, done, length);
                    y[i] = (1 - g) * old[i] + g * y[i];
                }
            }
            for (int i = 0; i < m; i++)
                chout[start + i] = (t_sample)y[i];
        }
        overdrive_flush_tiny(p);
        if (fading)
            overdrive_flush_tiny(q);
    }
    if (fading) {
        x->fade.done = faded + n < length ? faded + n : length;
        if (x->fade.done == length && x->pending) {
            const int next = x->pending;
            x->pending = 0;
            if (next != x->oversample)
                overdrive_start(x, next);
        }
    }
    return (w + 5);
}

void overdrive_tilde_dsp(t_overdrive_tilde *x, t_signal **sp)
{
    const int before = x->channels;
    x->channels = kestrum_dsp_channels(sp);
    // The signal's own rate: in an over- or downsampled subpatch it is
    // not the host's. Pd calls this again whenever it changes.
    kestrum_fade_rate(&x->fade, fadeSeconds, sp[0]->s_sr);
    // Memory only once a factor above 1 has been asked for: until then
    // the object runs as it always has.
    if (x->oversample > 1 || x->previous > 1 || x->pending > 1 || x->fallback) {
        x->fallback = !overdrive_memory(x, before);
        if (x->fallback)
            pd_error(x, "overdrive~: no memory for the filters of %d channels: oversample 1",
                x->channels);
    }
    dsp_add(overdrive_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, (t_int)sp[0]->s_n);
}

void overdrive_tilde_free(t_overdrive_tilde *x)
{
    kestrum_free_array(x->extra, x->extraCapacity);
}

void *overdrive_tilde_new(t_floatarg)
{
    t_overdrive_tilde *x = (t_overdrive_tilde *)pd_new(overdrive_tilde_class);
    if (!x)
        return 0;
    ajusta_limiar(x, 0);
    ajusta_fator(x, 0);
    x->oversample = x->previous = 1;
    x->channels = 1;
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("limiar"));
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("fator"));
    outlet_new(&x->x_obj, gensym("signal"));
    return (x);
}

void overdrive_tilde_setup(void)
{
    overdrive_tilde_class = kestrum_class("overdrive~", overdrive_tilde_new,
        overdrive_tilde_free, overdrive_tilde_dsp, A_DEFFLOAT);
    class_addmethod(overdrive_tilde_class, (t_method)ajusta_limiar,
        gensym("limiar"), A_DEFFLOAT, A_NULL);
    class_addmethod(overdrive_tilde_class, (t_method)ajusta_fator,
        gensym("fator"), A_DEFFLOAT, A_NULL);
    class_addmethod(overdrive_tilde_class, (t_method)ajusta_oversample,
        gensym("oversample"), A_DEFFLOAT, A_NULL);
}
}
