// noisegate~: silences a block when the block before it was quiet, and
// reports every level it measures on the console.

#include <cmath>
#include <cstddef>

#include "m_pd.h"

static t_class *noisegate_tilde_class;

extern "C" {

typedef struct _noisegate_tilde {
    t_object x_obj;
    t_sample f;
    float amplitudeEstimada;  // RMS of the last block
    int verbose;              // 0 keeps the console quiet
} t_noisegate_tilde;

static const float estimativaInicial = 1.03f;  // lets the first block pass
static const double limiar = 0.03;

t_int *noisegate_tilde_perform(t_int *w)
{
    t_noisegate_tilde *x = (t_noisegate_tilde *)(w[1]);
    t_sample *in = (t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    int n = (int)(w[4]);

    // Each sample is measured before its output is written: in a plain
    // chain the host hands the same vector as input and output, and a
    // closed gate would zero the very samples that decide whether it
    // opens again. The sum runs in sample order, in double.
    double amplitude = 0;
    if ((double)x->amplitudeEstimada <= limiar) {
        if (x->verbose) post("n\xe3o");  // Latin-1, as the console has always shown it
        for (int i = 0; i < n; i++) {
            t_sample v = in[i];
            amplitude += v * v;
            out[i] = 0;
        }
    } else {
        for (int i = 0; i < n; i++) {
            t_sample v = in[i];
            amplitude += v * v;
            out[i] = v;
        }
    }

    amplitude = std::sqrt(amplitude / n);
    x->amplitudeEstimada = (float)amplitude;
    if (x->verbose) post("amplitude estimada: %f", amplitude);
    return (w + 5);
}

void noisegate_tilde_dsp(t_noisegate_tilde *x, t_signal **sp)
{
    dsp_add(noisegate_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec,
        (t_int)sp[0]->s_n);
}

void noisegate_tilde_verbose(t_noisegate_tilde *x, t_floatarg f)
{
    x->verbose = f != 0;
}

void *noisegate_tilde_new(t_floatarg)
{
    t_noisegate_tilde *x = (t_noisegate_tilde *)pd_new(noisegate_tilde_class);
    if (!x)
        return 0;
    outlet_new(&x->x_obj, gensym("signal"));
    x->amplitudeEstimada = estimativaInicial;
    x->verbose = 1;
    return (x);
}

void noisegate_tilde_setup(void)
{
    // Constructors reach the host as a generic pointer; the double cast
    // keeps -Wcast-function-type quiet on purpose.
    noisegate_tilde_class = class_new(gensym("noisegate~"),
        (t_newmethod)(void (*)(void))noisegate_tilde_new, 0,
        sizeof(t_noisegate_tilde), 0, A_DEFFLOAT, A_NULL);
    class_addmethod(noisegate_tilde_class, (t_method)noisegate_tilde_dsp,
        gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(noisegate_tilde_class, (t_method)noisegate_tilde_verbose,
        gensym("verbose"), A_FLOAT, A_NULL);
    // offsetof, not CLASS_MAINSIGNALIN: the macro's null-pointer arithmetic
    // is undefined behaviour.
    class_domainsignalin(noisegate_tilde_class, (int)offsetof(t_noisegate_tilde, f));
    class_sethelpsymbol(noisegate_tilde_class, gensym("..//help//noisegate~"));
}

}
