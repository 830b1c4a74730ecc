// volumepedal~: multiplies the signal by the gain at the second inlet. A
// new gain is reached over 20 ms, in a straight line from the gain that
// plays, so that a pedal swept or a slider dragged does not zipper.

#include <cmath>
#include <cstring>

#include "m_pd.h"
#include "kestrum_class.h"

static t_class *volumepedal_tilde_class;

extern "C" {

typedef struct _volumepedal_tilde {
    t_object x_obj;
    t_sample f;
    t_float volume;       // gain asked for (inlet 2); unbounded, starts at 0 (silence)
    t_float target;       // the gain that plays, or that a glide goes to
    double from;          // where the running glide started
    t_kestrum_fade glide;  // 20 ms from `from` to `target`
    int channels;         // of the signal, from the dsp routine
} t_volumepedal_tilde;

static const double glideSeconds = 0.02;

// The gain the last sample played with.
static double volumepedal_tilde_playing(const t_volumepedal_tilde *x)
{
    const t_kestrum_fade *g = &x->glide;
    if (!kestrum_fade_running(g))
        return x->target;
    if (g->done == 0)
        return x->from;
    return x->from +
        kestrum_fade_gain(kestrum_linear, g->done - 1, g->length) * (x->target - x->from);
}

// At the start of a block, the gain asked for. The first block's plays at
// once; a later one (to the bit: -0 is not +0) starts a glide from the
// gain that plays, even during a glide, so a dragged slider is followed
// without a corner of its own. Where either end is not finite there is no
// line between them: the new gain plays at once, as the plain product.
static void volumepedal_tilde_take(t_volumepedal_tilde *x)
{
    const t_float v = x->volume;
    if (!x->glide.started) {
        x->glide.started = 1;
        x->glide.done = x->glide.length;
        x->target = v;
        return;
    }
    if (std::memcmp(&v, &x->target, sizeof v) == 0)
        return;
    const double now = volumepedal_tilde_playing(x);
    x->target = v;
    if (std::isfinite(now) && std::isfinite(v)) {
        x->from = now;
        kestrum_fade_start(&x->glide);
    } else {
        x->glide.done = x->glide.length;
    }
}

// Eight at a time, all read before any is written (as Pd's own *~ does):
// safe in place, and no overlap test before the loop.
static void volumepedal_tilde_product(const t_sample *in, t_sample *out, long n, t_float volume)
{
    long i = 0;
    for (; i + 8 <= n; i += 8) {
        t_sample a0 = in[i], a1 = in[i + 1], a2 = in[i + 2], a3 = in[i + 3];
        t_sample a4 = in[i + 4], a5 = in[i + 5], a6 = in[i + 6], a7 = in[i + 7];
        out[i] = a0 * volume;
        out[i + 1] = a1 * volume;
        out[i + 2] = a2 * volume;
        out[i + 3] = a3 * volume;
        out[i + 4] = a4 * volume;
        out[i + 5] = a5 * volume;
        out[i + 6] = a6 * volume;
        out[i + 7] = a7 * volume;
    }
    for (; i < n; i++)
        out[i] = in[i] * volume;
}

t_int *volumepedal_tilde_perform(t_int *w)
{
    t_volumepedal_tilde *x = (t_volumepedal_tilde *)(w[1]);
    t_sample *in = (t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    int n = (int)(w[4]);
    const int channels = x->channels > 1 ? x->channels : 1;
    volumepedal_tilde_take(x);
    t_kestrum_fade *g = &x->glide;
    if (!kestrum_fade_running(g)) {
        // The channels, one after another in the vectors, go through as
        // one long block.
        volumepedal_tilde_product(in, out, (long)n * channels, x->target);
        return (w + 5);
    }
    // Gliding: each channel's sample i has the gain of sample i, in
    // double, and the plain product once the glide is over.
    const double from = x->from, span = (double)x->target - x->from;
    const int done = g->done, length = g->length;
    for (int k = 0; k < channels; k++) {
        const t_sample *chin = in + (long)k * n;
        t_sample *chout = out + (long)k * n;
        int i = 0;
        for (int d = done; i < n && d < length; i++, d++)
            chout[i] = (t_sample)(chin[i] * (from + kestrum_fade_gain(kestrum_linear, d, length) * span));
        volumepedal_tilde_product(chin + i, chout + i, n - i, x->target);
    }
    g->done = done + n < length ? done + n : length;
    return (w + 5);
}

void volumepedal_tilde_dsp(t_volumepedal_tilde *x, t_signal **sp)
{
    x->channels = kestrum_dsp_channels(sp);
    // The signal's own rate: in an over- or downsampled subpatch it is
    // not the host's.
    kestrum_fade_rate(&x->glide, glideSeconds, sp[0]->s_sr);
    dsp_add(volumepedal_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, (t_int)sp[0]->s_n);
}

void *volumepedal_tilde_new(t_floatarg)
{
    t_volumepedal_tilde *x = (t_volumepedal_tilde *)pd_new(volumepedal_tilde_class);
    if (!x)
        return 0;
    floatinlet_new(&x->x_obj, &x->volume);
    outlet_new(&x->x_obj, gensym("signal"));
    return (x);
}

void volumepedal_tilde_setup(void)
{
    volumepedal_tilde_class = kestrum_class("volumepedal~", volumepedal_tilde_new, nullptr,
        volumepedal_tilde_dsp, A_DEFFLOAT);
}
}
