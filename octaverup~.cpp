// octaverup~: full-wave rectifier. |x| doubles the fundamental of a tone,
// which the ear hears as the octave above.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "m_pd.h"
#include "kestrum_class.h"

static t_class *octaverup_tilde_class;

extern "C" {

typedef struct _octaverup_tilde {
    t_object x_obj;
    t_sample f;
} t_octaverup_tilde;

t_int *octaverup_tilde_perform(t_int *w)
{
    t_sample *in = (t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    int n = (int)(w[4]);
    // Clear the sign bit on the pattern itself: -0 gives +0, -inf gives
    // +inf, and a NaN keeps its payload. The pattern is Pd's sample: 32
    // bits, or 64 in Pd64.
    typedef std::conditional<sizeof(t_sample) == 8, uint64_t, uint32_t>::type t_bits;
    const t_bits magnitude = ~t_bits(0) >> 1;
    for (int i = 0; i < n; i++) {
        t_bits bits;
        std::memcpy(&bits, &in[i], sizeof bits);
        bits &= magnitude;
        std::memcpy(&out[i], &bits, sizeof bits);
    }
    return (w + 5);
}

void octaverup_tilde_dsp(t_octaverup_tilde *x, t_signal **sp)
{
    // Every sample on its own with the same settings: the channels, one
    // after another in the vectors, go through as one long block.
    int channels = kestrum_dsp_channels(sp);
    dsp_add(octaverup_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec,
        (t_int)sp[0]->s_n * channels);
}

void *octaverup_tilde_new(t_floatarg)
{
    t_octaverup_tilde *x = (t_octaverup_tilde *)pd_new(octaverup_tilde_class);
    if (!x)
        return 0;
    outlet_new(&x->x_obj, gensym("signal"));
    return (x);
}

void octaverup_tilde_setup(void)
{
    octaverup_tilde_class = kestrum_class("octaverup~", octaverup_tilde_new, nullptr,
        octaverup_tilde_dsp, A_DEFFLOAT);
}
}
