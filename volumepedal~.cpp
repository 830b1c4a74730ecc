// volumepedal~: multiplies the signal by the gain at the second inlet.

#include "m_pd.h"
#include "kestrum_class.h"

static t_class *volumepedal_tilde_class;

extern "C" {

typedef struct _volumepedal_tilde {
    t_object x_obj;
    t_sample f;
    t_float volume;  // gain; unbounded, starts at 0 (silence)
} t_volumepedal_tilde;

t_int *volumepedal_tilde_perform(t_int *w)
{
    t_volumepedal_tilde *x = (t_volumepedal_tilde *)(w[1]);
    t_sample *in = (t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    int n = (int)(w[4]);
    const t_float volume = x->volume;  // no inlet can change it during the call
    // Eight at a time, all read before any is written (as Pd's own *~
    // does): safe in place, and no overlap test before the loop.
    int i = 0;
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
    return (w + 5);
}

void volumepedal_tilde_dsp(t_volumepedal_tilde *x, t_signal **sp)
{
    // Every sample on its own with one gain: the channels, one after
    // another in the vectors, go through as one long block.
    int channels = kestrum_dsp_channels(sp);
    dsp_add(volumepedal_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec,
        (t_int)sp[0]->s_n * channels);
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
