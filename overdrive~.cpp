// overdrive~: boost by a percentage, then hard-limit at a threshold;
// optionally at 2, 4 or 8 times the signal's rate between half-band
// anti-aliasing filters, so that the harmonics of the clipping above half
// the rate do not fold back as inharmonic tones, and with room left below
// the threshold so that a DAC or a file clipping at it does not fold them
// back again.

#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstddef>

#include "m_pd.h"
#include "kestrum_class.h"

static t_class *overdrive_tilde_class;

// Two lanes: the two allpass branches of a half-band stage run side by
// side. GCC's generic vectors become SSE2, NEON or scalar code; each lane
// does what the scalar code would, so every target gives the same bits.
typedef double overdrive_v2 __attribute__((vector_size(16)));

// The filters, one pair per doubling of the rate; coefficients and
// measures from tools/overdrive_halfbands.py (fractions of the signal's
// rate r):
// - 2r:  passband to 0.4535 r (20 kHz at 44.1 kHz), stopband from
//        0.5465 r (24.1 kHz);
// - 4r:  passband to 0.5465 r, stopband from 1.4535 r;
// - 8r:  passband to 0.5465 r, stopband from 3.4535 r.
// Up, elliptic half-band lowpasses (52, 58 and 90 dB down), each
// (A0(z^2) + z^-1 A1(z^2)) / 2 with A0 and A1 chains of first-order
// allpass sections (a + z^-1) / (1 + a z^-1) run at the lower rate: cheap
// and nearly without latency; their ringing is clipped away.
// Lane 0 of each pair is a coefficient of A0, lane 1 one of A1.
static const overdrive_v2 overdrive_coefficients[3][2] = {
    {{0.12553627482650234, 0.40189047254174493}, {0.67472825107144463, 0.8958111346578338}},
    {{0.14616791371502505, 0.59755167816546939}},
    {{0.11390984867226996, 0.54341188212309099}},
};

// Down, linear-phase half-band FIRs (Kaiser-windowed sincs: 71, 15 and 11
// taps, 54, 51 and 53 dB down), run in the polyphase form: every second
// tap is 0 but the centre's, 0.5, and the taps are symmetric, so these are
// taps 0, 2, ... below the centre (2M + 1 taps: M = 35, 7, 5). An elliptic filter rang there: a
// hard-clipped E7 came out 1.7 times the clip level, and a ceiling at that
// level folded back what the oversampling took out. A linear-phase one
// adds no overshoot but the band-limited wave's own (Gibbs).
static const double overdrive_down1[18] = {
    -0.00033386971258796166,
    0.00064586413031481439,
    -0.001083509337363221,
    0.0016743918588434587,
    -0.0024499262944754231,
    0.0034465883739587038,
    -0.0047080646508738354,
    0.0062889490564188855,
    -0.0082611269476789029,
    0.010725037338688086,
    -0.013830314898838396,
    0.017815826723139291,
    -0.023093659691024709,
    0.030445245483572553,
    -0.041553649676247417,
    0.060812932915723927,
    -0.10437369843045094,
    0.31772995958597777,
};
static const double overdrive_down2[4] = {
    -0.002489141425985799,
    0.019771259466548459,
    -0.07225905022146964,
    0.30548659956399488,
};
static const double overdrive_down3[3] = {
    0.0093830111060432767,
    -0.061029000979743911,
    0.30059120803888389,
};

// The clip level inside the oversampled domain, times limiar: the
// band-limited output of a hard-clipped tone up to 2.7 kHz peaks within
// 1.19 times the clip level (the Gibbs overshoot of its few partials,
// measured), so the output stays within limiar.
static const double ceilingRoom = 0.84;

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

// A channel at one factor: the stages up; the last samples each stage
// down has seen, at its higher rate (2M of them); and the last value the
// clip saw. Only doubles: a cleared path is zero bytes.
typedef struct _overdrive_path {
    t_overdrive_chain up[3];
    double down1[70], down2[14], down3[10];
    double lastTop;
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

// The clip level, never negative; NaN changes nothing (a NaN level
// would clip every finite sample to NaN).
void ajusta_limiar(t_overdrive_tilde *x, t_floatarg limiar)
{
    if (limiar == limiar)
        x->limiar = limiar < 0 ? 0 : limiar;
}

// The boost in percent as a gain; NaN changes nothing.
void ajusta_fator(t_overdrive_tilde *x, t_floatarg fator)
{
    if (fator == fator)
        x->fator = (t_float)(fator * 0.01 + 1);
}

// One sample through today's clip.
static inline t_sample overdrive_clip(t_sample y, t_float limiar)
{
    // Clipped to the threshold on the sample's own side; NaN to +limiar.
    t_sample clipped = y != y ? limiar : std::copysign(limiar, y);
    return (double)limiar - std::fabs((double)y) > margin ? y : clipped;
}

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

// Down one stage: 2n samples of the higher rate, n out, each formed at
// the later sample of its pair: y[i] = sum over k of h[k] x[2i + 1 - k],
// the centre tap first, then the pairs of equal taps from the outside in.
// `history` holds the 2M samples before the piece.
template <int M, typename U>
static void overdrive_down(double *history, const double *c, const double *in, U *out, int n)
{
    double b[2 * M + 2 * (chunk << 2)];
    for (int k = 0; k < 2 * M; k++)
        b[k] = history[k];
    for (int k = 0; k < 2 * n; k++)
        b[2 * M + k] = in[k];
    // Four outputs at a time, one in each lane of two vectors: each lane
    // does the scalar loop's operations in its order (the same bits), and
    // the four chains of sums run side by side instead of one after another.
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const double *x = b + 2 * i;  // x[2M + 1 - k] is the sample tap k weighs for output i
        overdrive_v2 p = {0.5 * x[M + 1], 0.5 * x[M + 3]}, q = {0.5 * x[M + 5], 0.5 * x[M + 7]};
        for (int t = 0; t < (M + 1) / 2; t++) {
            const int late = 2 * M + 1 - 2 * t, early = 1 + 2 * t;
            const overdrive_v2 pl = {x[late], x[late + 2]}, pe = {x[early], x[early + 2]};
            const overdrive_v2 ql = {x[late + 4], x[late + 6]}, qe = {x[early + 4], x[early + 6]};
            p += c[t] * (pl + pe);
            q += c[t] * (ql + qe);
        }
        out[i] = (U)p[0], out[i + 1] = (U)p[1], out[i + 2] = (U)q[0], out[i + 3] = (U)q[1];
    }
    for (; i < n; i++) {
        const double *x = b + 2 * i;
        double acc = 0.5 * x[M + 1];
        for (int t = 0; t < (M + 1) / 2; t++)
            acc += c[t] * (x[2 * M + 1 - 2 * t] + x[1 + 2 * t]);
        out[i] = (U)acc;
    }
    for (int k = 0; k < 2 * M; k++)
        history[k] = b[2 * n + k];
}

// The clip at level L of the straight line from the last value at the top
// rate to this one, averaged along it: the difference of the clip's
// antiderivative over the difference of the values (first-order
// antiderivative anti-aliasing), which leaves far less to fold back than
// the clip of the values themselves. Within L; where the two are too close
// for that quotient, the clip of their mean, and where both are beyond L
// on one side, L on that side.
static inline double overdrive_antiderivative(double v, double L)
{
    const double a = std::fabs(v);
    return a <= L ? 0.5 * v * v : L * a - 0.5 * L * L;
}

static inline double overdrive_averaged_clip(double p, double v, double L)
{
    if ((v >= L && p >= L) || (v <= -L && p <= -L))
        return v > 0 ? L : -L;
    const double d = v - p;
    double y;
    if (std::fabs(d) > 1e-6 * (std::fabs(v) + L)) {
        y = (overdrive_antiderivative(v, L) - overdrive_antiderivative(p, L)) / d;
    } else {
        y = 0.5 * (v + p);
    }
    return y < -L ? -L : y > L ? L
                               : y;
}

// The boost and the clip of m samples at the top rate, in place: each
// product in double, rounded to a sample, held within the largest float
// (a NaN beyond the clip on the positive side: +level, as today's clip
// gives it), then clipped at the level along the line from the one before.
static void overdrive_top(double *v, int m, double &last, double level, t_float fator)
{
    double p = last;
    for (int i = 0; i < m; i++) {
        const t_sample s = (t_sample)((double)fator * v[i]);
        const double bounded = s != s ? FLT_MAX : overdrive_bounded(s);
        v[i] = overdrive_averaged_clip(p, bounded, level);
        p = bounded;
    }
    last = p;
}

// n samples of a channel (n at most `chunk`) through a path at `Stages`
// doublings, into y: up stage by stage, the boost and the clip at the top
// rate, down again. Each filter sees its samples in time order, one stage
// after another over the piece: short loops whose iterations the
// processor overlaps.
template <int Stages, typename U>
static void overdrive_path_run(t_overdrive_path *p, const t_sample *in, U *y, int n,
    double level, t_float fator)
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
        overdrive_up<2>(p->up[0], overdrive_coefficients[0], first, b, n);
        overdrive_top(b, 2 * n, p->lastTop, level, fator);
        overdrive_down<35>(p->down1, overdrive_down1, b, y, n);
    } else if constexpr (Stages == 2) {
        overdrive_up<2>(p->up[0], overdrive_coefficients[0], first, b, n);
        overdrive_up<1>(p->up[1], overdrive_coefficients[1], b, a, 2 * n);
        overdrive_top(a, 4 * n, p->lastTop, level, fator);
        overdrive_down<7>(p->down2, overdrive_down2, a, b, 2 * n);
        overdrive_down<35>(p->down1, overdrive_down1, b, y, n);
    } else {
        overdrive_up<2>(p->up[0], overdrive_coefficients[0], first, b, n);
        overdrive_up<1>(p->up[1], overdrive_coefficients[1], b, a, 2 * n);
        overdrive_up<1>(p->up[2], overdrive_coefficients[2], a, b, 4 * n);
        overdrive_top(b, 8 * n, p->lastTop, level, fator);
        overdrive_down<5>(p->down3, overdrive_down3, b, a, 4 * n);
        overdrive_down<7>(p->down2, overdrive_down2, a, b, 2 * n);
        overdrive_down<35>(p->down1, overdrive_down1, b, y, n);
    }
}

// Into y as doubles (for a crossfade) or straight into the output as
// samples: the same rounding of the same value either way.
template <typename U>
static void overdrive_run(int factor, t_overdrive_path *p, const t_sample *in, U *y, int n,
    t_float limiar, t_float fator)
{
    const double level = ceilingRoom * limiar;
    switch (factor) {
    case 2: overdrive_path_run<1, U>(p, in, y, n, level, fator); break;
    case 4: overdrive_path_run<2, U>(p, in, y, n, level, fator); break;
    case 8: overdrive_path_run<3, U>(p, in, y, n, level, fator); break;
    default:
        for (int i = 0; i < n; i++)
            y[i] = overdrive_clip(fator * in[i], limiar);
    }
}

extern "C" {

static void overdrive_clear_path(t_overdrive_path *p)
{
    *p = t_overdrive_path();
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
