// flanger~: averages the signal with a copy of itself delayed by a time
// that a sine LFO sweeps between delay - 2 * sweep and delay (while
// 2 * sweep < delay in samples; beyond that the read position wraps).
// A change of settings or the on/off bang crossfades over 20 ms; mix,
// feedback and interpolate are a player's additions.

#include <cmath>
#include <cstddef>

#include "m_pd.h"
#include "kestrum_class.h"

static t_class *flanger_class;

extern "C" {

// The settings one read of the history plays with, and its LFO position.
// A change of settings crossfades from the read that played to a new one.
typedef struct _flanger_voice {
    int D, S, P;           // delay, sweep and LFO period in samples
    float tao;             // P - 1 before rounding: the LFO phase's divisor
    int lfoCounter;        // position within the LFO period, below P
    int enabled;           // 0: the input passes, nothing read
    int interpolate;       // 1: read between samples at the unrounded offset
    float mix;             // weight of the delayed copy, 0 .. 1
    float feedback;        // delayed copy written back, -0.95 .. 0.95
} t_flanger_voice;

typedef struct _flanger {
    t_object x_obj;
    int enabled;           // 1 while the effect runs; a bang toggles it
    int counter;           // write position in the history ring, below 4410
    int lfoCounter;        // the LFO position of the read that plays (now.lfoCounter)
    int lfoIndexAdder;     // read offset of the current sample
    float sweep;           // sweep depth in ms, 0 <= sweep <= delay
    float delay;           // longest delay in ms, at most maxDelay
    float frequenciaLFO;   // LFO rate in Hz, at least 1
    t_float f;             // main signal inlet scalar (Pd's float: the host writes it)
    t_sample *amostras_anteriores;  // history of past input samples
    float sampleRate;      // rate of the signal, from the dsp routine
    float maxDelay;        // the history's length in ms at that rate
    // The read offsets of one LFO period, kept as they are computed: they
    // depend only on lfoCounter, S and tao, so after the first period
    // each sample looks its offset up instead of calling sin.
    unsigned short *offsets;      // maxOffsets cells
    int offsetsCached;            // cells 0 .. this - 1 hold offsets for:
    int offsetsS;                 //   this S
    float offsetsTao;             //   and this tao
    // A multichannel signal (Pd 0.54 and later): every channel has a
    // history of its own, amostras_anteriores for the first; the write
    // position and the LFO are the same for all.
    int channels;                 // channels of the signal, from the dsp routine
    t_sample **extraHistories;    // histories of channels 1, 2, ... (null: none yet)
    int extraCapacity;            // entries of extraHistories
    // Controls a player adds (mix 0.5, feedback 0, interpolate 0: the
    // plain flanger).
    float mix;                    // weight of the delayed copy
    float feedback;               // delayed copy fed back into the history
    int interpolate;              // fractional read
    float *fractions;             // unrounded offsets of one LFO period, made by
    int fractionsCached;          //   "interpolate 1"; cells cached as offsets
    // Smoothing: the settings of the first block play at once; a later
    // change crossfades over 20 ms from `old` to `now`, and one that comes
    // during a crossfade starts when it ends.
    t_kestrum_fade fade;
    t_flanger_voice now, old;
} t_flanger;

static const int historyLength = 4410;
static const size_t historyBytes = historyLength * sizeof(t_sample);
static const double twoPi = 6.283185307179586;
// Offsets are cached for LFO periods of up to this many samples (one
// second at 48 kHz); longer periods compute the rest as they go.
static const int maxOffsets = 48000;
static const size_t offsetsBytes = maxOffsets * sizeof(unsigned short);
static const size_t fractionsBytes = maxOffsets * sizeof(float);
static const double fadeSeconds = 0.02;
static const float maxFeedback = 0.95f;
// A feedback tail below this is written as 0: it keeps the history free of
// denormals, which are slow on most processors.
static const double tailFloor = 1e-20;

void ajusta_sweep(t_flanger *x, t_floatarg sweep)
{
    if (std::isnan(sweep))
        return;
    if (sweep < 0)
        sweep = 0;
    x->sweep = sweep >= x->delay ? x->delay : sweep;
}

void ajusta_delay(t_flanger *x, t_floatarg delay)
{
    if (std::isnan(delay))
        return;
    if (!(delay > x->sweep))
        delay = x->sweep;
    x->delay = delay > x->maxDelay ? x->maxDelay : delay;
}

void ajusta_frequenciaLFO(t_flanger *x, t_floatarg frequenciaLFO)
{
    if (std::isnan(frequenciaLFO))
        return;
    x->frequenciaLFO = frequenciaLFO <= 1 ? 1 : frequenciaLFO;
}

void flanger_bang(t_flanger *x)
{
    x->enabled ^= 1;
    post("%s", x->enabled ? "flanger ativado" : "flanger desativado");
}

// mix: 0 .. 1 (0 dry, 1 the delayed copy only), NaN ignored.
void flanger_mix(t_flanger *x, t_floatarg mix)
{
    kestrum_set_within(&x->mix, mix, 0.0f, 1.0f);
}

// feedback: -0.95 .. 0.95, NaN ignored.
void flanger_feedback(t_flanger *x, t_floatarg feedback)
{
    kestrum_set_within(&x->feedback, feedback, -maxFeedback, maxFeedback);
}

// interpolate: nonzero reads between samples, 0 at whole samples; NaN
// ignored. Its offsets' cache is made here, never while the sound runs.
void flanger_interpolate(t_flanger *x, t_floatarg on)
{
    if (std::isnan(on))
        return;
    if (on != 0 && !x->fractions) {
        x->fractions = (float *)getbytes(fractionsBytes);
        if (!x->fractions) {
            pd_error(x, "flanger~: no memory to interpolate");
            return;
        }
        x->fractionsCached = 0;
    }
    x->interpolate = on != 0;
}

// The settings the fields ask for, with lengths held inside the history:
// D within 1..4410, S within 0..4410, from the fields in double precision.
static t_flanger_voice flanger_target(const t_flanger *x)
{
    t_flanger_voice v;
    double sr = x->sampleRate;
    v.tao = (float)(sr / x->frequenciaLFO - 1);
    double d = x->delay / 1000.0 * sr;
    v.D = d >= historyLength ? historyLength : d >= 1 ? (int)d
                                                      : 1;
    double s = x->sweep / 1000.0 * sr;
    v.S = s >= historyLength ? historyLength : s > 0 ? (int)s
                                                     : 0;
    double p = sr / x->frequenciaLFO;
    v.P = p >= 2147483647.0 ? 2147483647 : p > 0 ? (int)std::round(p)
                                                 : 0;
    v.lfoCounter = 0;
    v.enabled = x->enabled;
    v.interpolate = x->interpolate && x->fractions;
    v.mix = x->mix;
    v.feedback = x->feedback;
    return v;
}

static int flanger_same(const t_flanger_voice *a, const t_flanger_voice *b)
{
    return a->D == b->D && a->S == b->S && a->P == b->P && a->tao == b->tao &&
        a->enabled == b->enabled && a->interpolate == b->interpolate && a->mix == b->mix &&
        a->feedback == b->feedback;
}

// The LFO's offset at position c, unrounded: 0 .. 2S.
static inline float flanger_offset(int c, int S, float tao)
{
    // tao is 0 only when the period is one sample; the phase is then 0.
    float gama = tao == 0 ? 0.0f : c / tao;
    float theta = (float)std::sin(gama * twoPi);
    return S * theta + S;
}

// How far back a whole-sample offset k reads: the cell (write position
// + k) of a history D long, as many samples back as it was written,
// 1 .. D. k is at most 2S <= 2D: one or two subtractions give the
// remainder; the division stays for safety.
static inline int flanger_back(int k, int D)
{
    int r = k;
    if (r >= D)
        r -= D;
    if (r >= D)
        r %= D;
    return r ? D - r : D;
}

// One sample of a voice at LFO position c and write position w: returns
// its output for input s and leaves its delayed copy in *y. The voice
// that plays now caches its offsets (cache 1); a voice fading out
// computes them.
// The history read D - k samples back, between two cells (linear). The
// delay wraps as the whole-sample read does, and stays within 1 .. D, so
// the cell not yet written is never read.
static inline double flanger_read_between(const t_sample *h, int w, int D, float k)
{
    double back = D - (double)k;
    if (back < 1)
        back += D;
    if (back > D)
        back = D;
    if (back < 1)
        back = 1;
    int b0 = (int)back;
    double frac = back - b0;
    int i0 = w - b0;
    if (i0 < 0)
        i0 += historyLength;
    double d = h[i0];
    if (frac > 0) {
        int i1 = i0 ? i0 - 1 : historyLength - 1;
        d += frac * ((double)h[i1] - d);
    }
    return d;
}

static inline t_sample flanger_voice_sample(t_flanger *x, const t_flanger_voice *v, int c,
    int cache, const t_sample *h, int w, t_sample s, double *y, int *adder)
{
    double d;
    if (v->interpolate) {
        float k;
        if (cache && c < x->fractionsCached) {
            k = x->fractions[c];
        } else {
            k = flanger_offset(c, v->S, v->tao);
            if (cache && c == x->fractionsCached && c < maxOffsets)
                x->fractions[x->fractionsCached++] = k;
        }
        *adder = (int)std::round(k);
        d = flanger_read_between(h, w, v->D, k);
    } else {
        int k;
        if (cache && c < x->offsetsCached) {
            k = x->offsets[c];
        } else {
            k = (int)std::round(flanger_offset(c, v->S, v->tao));
            if (cache && c == x->offsetsCached && c < maxOffsets)
                x->offsets[x->offsetsCached++] = (unsigned short)k;
        }
        *adder = k;
        int j = w - flanger_back(k, v->D);
        if (j < 0)
            j += historyLength;
        d = h[j];
        if (v->mix == 0.5f) {
            *y = d;
            return (s + h[j]) * 0.5;  // the plain flanger's average
        }
    }
    *y = d;
    return (t_sample)((1.0 - v->mix) * s + (double)v->mix * d);
}

// What the history receives: the input, plus the fed-back copy fb.
static inline t_sample flanger_written(t_sample s, double fb)
{
    if (fb == 0)
        return s;
    double v = s + fb;
    // A tail too small to hear, and anything not finite, is written as 0:
    // no denormals, and a NaN or infinity cannot ring for ever.
    if (!(std::fabs(v) >= tailFloor && std::fabs(v) <= 1e30))
        return 0;
    return (t_sample)v;
}

// One channel's block through its history, from the positions in the
// record, which it advances. The history is a ring of 4410 cells written
// at `counter`; a voice reads as far back as its delay.
static void flanger_channel(t_flanger *x, t_sample *h, const t_sample *in, t_sample *out,
    int n)
{
    const t_flanger_voice *nv = &x->now, *ov = &x->old;
    const int L = x->fade.length;
    int w = x->counter, cn = nv->lfoCounter, co = ov->lfoCounter, done = x->fade.done;
    int adder = x->lfoIndexAdder;
    int i = 0;
    if (done >= L && nv->enabled && !nv->interpolate && nv->mix == 0.5f &&
        nv->feedback == 0) {
        // The plain flanger, settled: its own loop.
        const unsigned short *offsets = x->offsets;
        const int D = nv->D, S = nv->S, P = nv->P;
        const float tao = nv->tao;
        int cached = x->offsetsCached;
        for (; i < n; i++) {
            t_sample sample = in[i];
            if (cn < cached) {
                adder = offsets[cn];
            } else {
                adder = (int)std::round(flanger_offset(cn, S, tao));
                if (cn == cached && cached < maxOffsets)
                    x->offsets[cached++] = (unsigned short)adder;
            }
            int j = w - flanger_back(adder, D);
            if (j < 0)
                j += historyLength;
            out[i] = (sample + h[j]) * 0.5;
            h[w] = sample;
            if (++w == historyLength)
                w = 0;
            if (++cn >= P)
                cn = 0;
        }
        x->offsetsCached = cached;
    } else if (done >= L && nv->enabled && nv->interpolate) {
        // Reading between samples, settled: its own loop, the same
        // arithmetic as flanger_voice_sample with the settings in locals.
        const float *fractions = x->fractions;
        const int D = nv->D, S = nv->S, P = nv->P;
        const float tao = nv->tao;
        const double mix = nv->mix, dry = 1.0 - nv->mix, feedback = nv->feedback;
        int cached = x->fractionsCached;
        float k = 0;
        for (; i < n; i++) {
            t_sample sample = in[i];
            if (cn < cached) {
                k = fractions[cn];
            } else {
                k = flanger_offset(cn, S, tao);
                if (cn == cached && cached < maxOffsets)
                    x->fractions[cached++] = k;
            }
            const double d = flanger_read_between(h, w, D, k);
            out[i] = (t_sample)(dry * sample + mix * d);
            h[w] = flanger_written(sample, feedback * d);
            if (++w == historyLength)
                w = 0;
            if (++cn >= P)
                cn = 0;
        }
        if (n > 0)
            adder = (int)std::round(k);
        x->fractionsCached = cached;
    } else if (done >= L && !nv->enabled) {
        // Bypassed: the input goes through, and the history goes on
        // listening so that switching on brings in the sound of now.
        for (; i < n; i++) {
            t_sample sample = in[i];
            out[i] = sample;
            h[w] = sample;
            if (++w == historyLength)
                w = 0;
        }
    }
    for (; i < n; i++) {
        t_sample sample = in[i];
        double yn = 0, yo = 0;
        t_sample on = nv->enabled
            ? flanger_voice_sample(x, nv, cn, 1, h, w, sample, &yn, &adder)
            : sample;
        double fb = nv->enabled ? nv->feedback * yn : 0;
        if (done < L) {
            int ignored;
            t_sample oo = ov->enabled
                ? flanger_voice_sample(x, ov, co, 0, h, w, sample, &yo, &ignored)
                : sample;
            double g = kestrum_fade_gain(kestrum_raised_cosine, done, L);
            out[i] = (t_sample)(oo + g * ((double)on - oo));
            double fbo = ov->enabled ? ov->feedback * yo : 0;
            fb = fbo + g * (fb - fbo);
            if (ov->enabled && ++co >= ov->P)
                co = 0;
            done++;
        } else {
            out[i] = on;
        }
        h[w] = flanger_written(sample, fb);
        if (++w == historyLength)
            w = 0;
        if (nv->enabled && ++cn >= nv->P)
            cn = 0;
    }
    x->counter = w;
    x->now.lfoCounter = cn;
    x->old.lfoCounter = co;
    x->fade.done = done;
    x->lfoIndexAdder = adder;
}

t_int *flanger_perform(t_int *w)
{
    t_flanger *x = (t_flanger *)(w[1]);
    t_sample *in = (t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    int n = (int)(w[4]);
    const int channels = x->channels > 1 ? x->channels : 1;
    // The settings of this block: those of the first play at once, a later
    // change starts a crossfade unless one is running.
    t_flanger_voice t = flanger_target(x);
    if (kestrum_fade_take(&x->fade, !flanger_same(&t, &x->now))) {
        // The new read takes the LFO position on (0 before the first
        // block), restarting it past a shorter period.
        t.lfoCounter = x->now.lfoCounter < t.P ? x->now.lfoCounter : 0;
        x->old = x->now;
        x->now = t;
    }
    if (x->now.S != x->offsetsS || !(x->now.tao == x->offsetsTao)) {
        x->offsetsCached = 0;
        x->fractionsCached = 0;
        x->offsetsS = x->now.S;
        x->offsetsTao = x->now.tao;
    }
    // Channel k is n samples at k * n. Each starts from the block's
    // positions; all end at the same ones. The offsets a channel caches
    // are those every channel computes.
    const int counter = x->counter, cn = x->now.lfoCounter, co = x->old.lfoCounter,
              done = x->fade.done, adder = x->lfoIndexAdder;
    for (int k = 0; k < channels; k++) {
        x->counter = counter;
        x->now.lfoCounter = cn;
        x->old.lfoCounter = co;
        x->fade.done = done;
        x->lfoIndexAdder = adder;
        flanger_channel(x, k ? x->extraHistories[k - 1] : x->amostras_anteriores,
            in + (long)k * n, out + (long)k * n, n);
    }
    x->lfoCounter = x->now.lfoCounter;
    return (w + 5);
}

void flanger_dsp(t_flanger *x, t_signal **sp)
{
    // The signal's own rate: in an over- or downsampled subpatch it is
    // not the host's, and a patch can be opened before the rate is set.
    // Pd calls this again whenever it changes. A delay set under a higher
    // limit stays as it is; the perform routine holds it in the history.
    x->sampleRate = sp[0]->s_sr;
    x->maxDelay = (float)(historyLength / (double)x->sampleRate * 1000);
    kestrum_fade_rate(&x->fade, fadeSeconds, x->sampleRate);
    x->channels = kestrum_dsp_channels(sp);
    if (!kestrum_extra_buffers(&x->extraHistories, &x->extraCapacity, x->channels,
            historyBytes)) {
        pd_error(x, "flanger~: no memory for the histories of %d channels: silent",
            x->channels);
        kestrum_dsp_silence(sp, x->channels);
        return;
    }
    dsp_add(flanger_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec,
        (t_int)sp[0]->s_n);
}

void flanger_free(t_flanger *x)
{
    if (x->amostras_anteriores)
        freebytes(x->amostras_anteriores, historyBytes);
    if (x->offsets)
        freebytes(x->offsets, offsetsBytes);
    if (x->fractions)
        freebytes(x->fractions, fractionsBytes);
    kestrum_free_extra_buffers(x->extraHistories, x->extraCapacity, historyBytes);
}

void *flanger_new(void)
{
    t_flanger *x = (t_flanger *)pd_new(flanger_class);
    if (!x)
        return 0;
    x->counter = 0;
    x->lfoCounter = 0;
    x->lfoIndexAdder = 0;
    x->enabled = 1;
    x->frequenciaLFO = 3;
    x->delay = 25;
    x->sweep = 3;
    // Until the first dsp call, the host's rate bounds the delay setter.
    x->sampleRate = sys_getsr();
    x->maxDelay = (float)(historyLength / (double)x->sampleRate * 1000);
    x->mix = 0.5f;
    x->feedback = 0;
    x->interpolate = 0;
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("sweep"));
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("delay"));
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("frequenciaLFO"));
    outlet_new(&x->x_obj, gensym("signal"));
    x->amostras_anteriores = (t_sample *)getbytes(historyBytes);
    x->offsets = (unsigned short *)getbytes(offsetsBytes);
    x->offsetsS = -1;  // nothing cached yet
    if (!x->amostras_anteriores || !x->offsets) {
        // No memory, no flanger: the host reports it could not create one.
        pd_free(&x->x_obj.ob_pd);
        return 0;
    }
    return (x);
}

void flanger_setup(void)
{
    flanger_class = kestrum_class("flanger~", flanger_new, flanger_free, flanger_dsp);
    class_addmethod(flanger_class, (t_method)ajusta_sweep, gensym("sweep"),
        A_DEFFLOAT, A_NULL);
    class_addmethod(flanger_class, (t_method)ajusta_delay, gensym("delay"),
        A_DEFFLOAT, A_NULL);
    class_addmethod(flanger_class, (t_method)ajusta_frequenciaLFO,
        gensym("frequenciaLFO"), A_DEFFLOAT, A_NULL);
    class_addbang(flanger_class, flanger_bang);
    class_addmethod(flanger_class, (t_method)flanger_mix, gensym("mix"), A_DEFFLOAT, A_NULL);
    class_addmethod(flanger_class, (t_method)flanger_feedback, gensym("feedback"),
        A_DEFFLOAT, A_NULL);
    class_addmethod(flanger_class, (t_method)flanger_interpolate, gensym("interpolate"),
        A_DEFFLOAT, A_NULL);
}
}
