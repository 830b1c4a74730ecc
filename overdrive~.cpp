// overdrive~: boost by a percentage, then hard-limit at a threshold;
// optionally at 2, 4 or 8 times the signal's rate between half-band
// anti-aliasing filters, so that the harmonics of the clipping above half
// the rate do not fold back as inharmonic tones.

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "m_pd.h"
#include "multichannel.h"

static t_class *overdrive_tilde_class;
static kestrum_setmultiout_t overdrive_tilde_setmultiout;  // null in Pd 0.53

// Two lanes: the two allpass branches of a half-band stage run side by
// side. GCC's generic vectors become SSE2, NEON or scalar code; each lane
// does what the scalar code would, so every target gives the same bits.
typedef double overdrive_v2 __attribute__((vector_size(16)));

// The anti-aliasing filters, one per doubling of the rate: elliptic
// half-band lowpasses, each (A0(z^2) + z^-1 A1(z^2)) / 2 with A0 and A1
// chains of first-order allpass sections (a + z^-1) / (1 + a z^-1) run at
// the lower rate. Coefficients from tools/overdrive_halfbands.py, which
// measures each stage (fractions of the signal's rate r):
// - 2r:  passband to 0.4535 r (20 kHz at 44.1 kHz), within 2e-11;
//        stopband from 0.5465 r (24.1 kHz), 104 dB down;
// - 4r:  passband to 0.5465 r, stopband from 1.4535 r, 109 dB down;
// - 8r:  passband to 0.5465 r, stopband from 3.4535 r, 90 dB down.
// Lane 0 of each pair is a coefficient of A0, lane 1 one of A1.
static const int overdrive_sections[3] = {4, 2, 1};  // pairs per stage
static const overdrive_v2 overdrive_coefficients[3][4] = {
    {{0.037365116712056175, 0.13936182479934969}, {0.28134601140385523, 0.43626182684834169},
        {0.5844611708405284, 0.71706542969938247}, {0.83458204350038068, 0.94430406888858254}},
    {{0.045384630115199498, 0.18025637104579487}, {0.40744422275441589, 0.75488630243484567}},
    {{0.11390984867226996, 0.54341188212309099}},
};

// What enters a filter: NaN as 0, beyond the largest 32-bit float as it,
// so that a filter's memory never holds NaN or infinity.
static inline double overdrive_bounded(double v)
{
    return v != v ? 0 : v > FLT_MAX ? FLT_MAX : v < -FLT_MAX ? -FLT_MAX : v;
}

extern "C" {

// One stage's memory, one direction: the last input and each section's
// last output, both branches side by side.
typedef struct _overdrive_halfband {
    overdrive_v2 x1;
    overdrive_v2 y1[4];
} t_overdrive_halfband;

// A channel at one factor: the stages up, and down again.
typedef struct _overdrive_path {
    t_overdrive_halfband up[3], down[3];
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
    int fadeLength;      // samples of a fade: 10 ms at the signal's rate
    int faded;           // samples of the fade done; fadeLength: none running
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

// Up one stage: v (the same in both lanes) through both branches; lane 0
// is the earlier output sample, lane 1 the later.
static inline overdrive_v2 overdrive_up(t_overdrive_halfband *h, const overdrive_v2 *a, int sections,
    overdrive_v2 v)
{
    overdrive_v2 previous = h->x1;
    h->x1 = v;
    for (int k = 0; k < sections; k++) {
        overdrive_v2 y = a[k] * (v - h->y1[k]) + previous;
        previous = h->y1[k];
        h->y1[k] = y;
        v = y;
    }
    return v;
}

// Down one stage: the pair (u0, u1) of the higher rate, u1 into A0 and u0
// into A1; half their sum.
static inline double overdrive_down(t_overdrive_halfband *h, const overdrive_v2 *a, int sections,
    double u0, double u1)
{
    overdrive_v2 v = {u1, u0};
    v = overdrive_up(h, a, sections, v);
    return 0.5 * (v[0] + v[1]);
}

// One input sample through a path of `stages` doublings: up, the boost
// and clip at the higher rate, down again. The result in double.
static double overdrive_oversampled(t_overdrive_path *p, int stages, double in, t_float limiar,
    t_float fator)
{
    double u[8], w[8];
    u[0] = overdrive_bounded(in);
    int n = 1;
    for (int s = 0; s < stages; s++) {
        for (int i = 0; i < n; i++) {
            overdrive_v2 v = {u[i], u[i]};
            v = overdrive_up(&p->up[s], overdrive_coefficients[s], overdrive_sections[s], v);
            w[2 * i] = v[0];
            w[2 * i + 1] = v[1];
        }
        n *= 2;
        for (int i = 0; i < n; i++) u[i] = w[i];
    }
    for (int i = 0; i < n; i++)
        u[i] = overdrive_bounded(overdrive_clip((t_sample)((double)fator * u[i]), limiar));
    for (int s = stages - 1; s >= 0; s--) {
        n /= 2;
        for (int i = 0; i < n; i++)
            u[i] = overdrive_down(&p->down[s], overdrive_coefficients[s], overdrive_sections[s],
                u[2 * i], u[2 * i + 1]);
    }
    return u[0];
}

static int overdrive_stages(int factor)
{
    return factor == 8 ? 3 : factor == 4 ? 2 : factor == 2 ? 1 : 0;
}

static void overdrive_clear_path(t_overdrive_path *p)
{
    const overdrive_v2 zero = {0, 0};
    for (int s = 0; s < 3; s++) {
        p->up[s].x1 = p->down[s].x1 = zero;
        for (int k = 0; k < 4; k++)
            p->up[s].y1[k] = p->down[s].y1[k] = zero;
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
// that remain keep theirs; a new one starts silent. Returns 0 when it
// cannot be made.
static int overdrive_memory(t_overdrive_tilde *x)
{
    const int needed = x->channels - 1;
    if (needed <= x->extraCapacity)
        return 1;
    t_overdrive_channel *v = (t_overdrive_channel *)getbytes(needed * sizeof *v);
    if (!v)
        return 0;
    for (int k = 0; k < needed; k++)
        if (k < x->extraCapacity)
            v[k] = x->extra[k];
        else
            for (int p = 0; p < 2; p++)
                overdrive_clear_path(&v[k].path[p]);
    if (x->extra)
        freebytes(x->extra, x->extraCapacity * sizeof *x->extra);
    x->extra = v;
    x->extraCapacity = needed;
    return 1;
}

// Starts the fade to `factor` (or switches at once when no block has been
// asked for yet); its path starts from silence.
static void overdrive_start(t_overdrive_tilde *x, int factor)
{
    x->previous = x->oversample;
    x->slot ^= 1;
    x->oversample = factor;
    for (int k = 0; k < (x->channels > 1 ? x->channels : 1); k++)
        overdrive_clear_path(&overdrive_channel(x, k)->path[x->slot]);
    x->faded = x->fadeLength > 0 ? 0 : x->fadeLength;
}

void ajusta_oversample(t_overdrive_tilde *x, t_floatarg f)
{
    // Powers of two only: the nearest of 1, 2, 4, 8 in ratio (the
    // boundaries at sqrt 2, 2 sqrt 2, 4 sqrt 2); below 1, negative and
    // -inf give 1, +inf 8; NaN keeps the factor.
    if (f != f)
        return;
    const int factor = f < 1.4142135623730951 ? 1 : f < 2.8284271247461903 ? 2
        : f < 5.6568542494923806 ? 4 : 8;
    if (factor > 1 && !overdrive_memory(x)) {
        pd_error(x, "overdrive~: no memory for the filters of %d channels: oversample 1",
            x->channels);
        x->fallback = 1;
    }
    if (x->faded < x->fadeLength) {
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
    const bool fading = x->faded < x->fadeLength;
    if (x->fallback || (x->oversample == 1 && !fading)) {
        // The channels, one after another in the vectors, go through as
        // one long block.
        overdrive_tilde_plain(in, out, (long)n * channels, limiar, fator);
        return (w + 5);
    }
    const int now = overdrive_stages(x->oversample), before = overdrive_stages(x->previous);
    const int faded = x->faded, length = x->fadeLength;
    for (int k = 0; k < channels; k++) {
        t_overdrive_channel *c = overdrive_channel(x, k);
        t_overdrive_path *p = &c->path[x->slot], *q = &c->path[x->slot ^ 1];
        const t_sample *chin = in + (long)k * n;
        t_sample *chout = out + (long)k * n;
        int done = faded;
        for (int i = 0; i < n; i++) {
            const t_sample s = chin[i];
            double y = now ? overdrive_oversampled(p, now, s, limiar, fator)
                           : overdrive_clip(fator * s, limiar);
            if (done < length) {
                // A linear crossfade over the fade, from the old factor's
                // output to the new one's, neither weight ever 0.
                double old = before ? overdrive_oversampled(q, before, s, limiar, fator)
                                    : overdrive_clip(fator * s, limiar);
                double g = (double)(done + 1) / (length + 1);
                y = (1 - g) * old + g * y;
                done++;
            }
            chout[i] = (t_sample)y;
        }
        overdrive_flush_tiny(p);
        if (fading)
            overdrive_flush_tiny(q);
    }
    if (fading) {
        x->faded = faded + n < length ? faded + n : length;
        if (x->faded == length && x->pending) {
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
    x->channels = kestrum_dsp_channels(overdrive_tilde_setmultiout, sp);
    // The signal's own rate: in an over- or downsampled subpatch it is
    // not the host's. Pd calls this again whenever it changes.
    const double length = std::round(fadeSeconds * sp[0]->s_sr);
    const int fade = length >= 1 && length < 1e6 ? (int)length : 1;
    if (x->faded >= x->fadeLength)
        x->faded = fade;
    x->fadeLength = fade;
    if (x->faded > fade)
        x->faded = fade;
    // Memory only once a factor above 1 has been asked for: until then
    // the object runs as it always has.
    if (x->oversample > 1 || x->previous > 1 || x->pending > 1 || x->fallback) {
        x->fallback = !overdrive_memory(x);
        if (x->fallback)
            pd_error(x, "overdrive~: no memory for the filters of %d channels: oversample 1",
                x->channels);
    }
    dsp_add(overdrive_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, (t_int)sp[0]->s_n);
}

void overdrive_tilde_free(t_overdrive_tilde *x)
{
    if (x->extra)
        freebytes(x->extra, x->extraCapacity * sizeof *x->extra);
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
    // Constructors and free routines reach the host as generic pointers;
    // the double cast keeps -Wcast-function-type quiet on purpose.
    overdrive_tilde_class = class_new(gensym("overdrive~"),
        (t_newmethod)(void (*)(void))overdrive_tilde_new, (t_method)overdrive_tilde_free,
        sizeof(t_overdrive_tilde), CLASS_MULTICHANNEL, A_DEFFLOAT, A_NULL);
    overdrive_tilde_setmultiout = kestrum_find_setmultiout();
    class_addmethod(overdrive_tilde_class, (t_method)ajusta_limiar,
        gensym("limiar"), A_DEFFLOAT, A_NULL);
    class_addmethod(overdrive_tilde_class, (t_method)ajusta_fator,
        gensym("fator"), A_DEFFLOAT, A_NULL);
    class_addmethod(overdrive_tilde_class, (t_method)ajusta_oversample,
        gensym("oversample"), A_DEFFLOAT, A_NULL);
    class_addmethod(overdrive_tilde_class, (t_method)overdrive_tilde_dsp,
        gensym("dsp"), A_CANT, A_NULL);
    // offsetof, not CLASS_MAINSIGNALIN: the macro's null-pointer arithmetic
    // is undefined behaviour.
    class_domainsignalin(overdrive_tilde_class, (int)offsetof(t_overdrive_tilde, f));
    class_sethelpsymbol(overdrive_tilde_class, gensym("..//help//overdrive~"));
}

}
