// tremolo~: multiplies the signal by a sine of rate freq (radians per
// second) and peak amplitude.

#include <cmath>
#include <cstddef>

#include "m_pd.h"

static t_class *tremolo_tilde_class;

extern "C" {

typedef struct _tremolo_tilde {
    t_object x_obj;
    t_sample f;
    t_float freq;       // rate in radians per second
    t_float amplitude;  // peak gain; the modulator swings between -amplitude and +amplitude
    float fase;         // running time in seconds, 32-bit, kept below 2 pi
    long long voltas;   // how often fase has wrapped, to keep the sine's phase continuous
    float taxaDeAmostragem;  // rate of the signal, from the dsp routine
} t_tremolo_tilde;

static const double dois_pi = 6.283185307179586;

t_int *tremolo_tilde_perform(t_int *w)
{
    t_tremolo_tilde *x = (t_tremolo_tilde *)(w[1]);
    t_sample *in = (t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    int n = (int)(w[4]);
    double periodo = 1.0 / x->taxaDeAmostragem;
    // Each wrap takes 2 pi seconds off fase; the sine gets back the phase
    // those seconds carried, 2 pi * freq per wrap, reduced modulo 2 pi.
    // Before the first wrap it adds -0.0, which leaves every argument as
    // it is (+0.0 would turn the -0 of a negative freq into +0).
    double defasagem = x->voltas
        ? dois_pi * std::fmod((double)x->voltas * x->freq, 1.0) : -0.0;
    for (int i = 0; i < n; i++) {
        double entrada = in[i];
        double m = std::sin((double)(x->fase * x->freq) + defasagem);
        out[i] = (float)((m * x->amplitude) * entrada);
        x->fase = (float)(x->fase + periodo);
        if (x->fase >= dois_pi) {
            x->fase = (float)(x->fase - dois_pi);
            x->voltas++;
            defasagem = dois_pi * std::fmod((double)x->voltas * x->freq, 1.0);
        }
    }
    return (w + 5);
}

void tremolo_tilde_dsp(t_tremolo_tilde *x, t_signal **sp)
{
    // The signal's own rate: in an over- or downsampled subpatch it is
    // not the host's. Pd calls this again whenever it changes.
    x->taxaDeAmostragem = sp[0]->s_sr;
    dsp_add(tremolo_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec,
        (t_int)sp[0]->s_n);
}

void *tremolo_tilde_new(t_floatarg)
{
    t_tremolo_tilde *x = (t_tremolo_tilde *)pd_new(tremolo_tilde_class);
    if (!x)
        return 0;
    floatinlet_new(&x->x_obj, &x->freq);
    floatinlet_new(&x->x_obj, &x->amplitude);
    outlet_new(&x->x_obj, gensym("signal"));
    x->fase = 0;
    return (x);
}

void tremolo_tilde_setup(void)
{
    // Constructors reach the host as a generic pointer; the double cast
    // keeps -Wcast-function-type quiet on purpose.
    tremolo_tilde_class = class_new(gensym("tremolo~"),
        (t_newmethod)(void (*)(void))tremolo_tilde_new, 0,
        sizeof(t_tremolo_tilde), 0, A_DEFFLOAT, A_NULL);
    class_addmethod(tremolo_tilde_class, (t_method)tremolo_tilde_dsp,
        gensym("dsp"), A_CANT, A_NULL);
    // offsetof, not CLASS_MAINSIGNALIN: the macro's null-pointer arithmetic
    // is undefined behaviour.
    class_domainsignalin(tremolo_tilde_class, (int)offsetof(t_tremolo_tilde, f));
    class_sethelpsymbol(tremolo_tilde_class, gensym("..//help//tremolo~"));
}

}
