// overdrive~: boost by a percentage, then hard-limit at a threshold.

#include <cmath>
#include <cstddef>

#include "m_pd.h"
#include "multichannel.h"

static t_class *overdrive_tilde_class;
static kestrum_setmultiout_t overdrive_tilde_setmultiout;  // null in Pd 0.53

extern "C" {

typedef struct _overdrive_tilde {
    t_object x_obj;
    t_sample f;
    t_float limiar;  // clipping threshold, never negative
    t_float fator;   // linear gain: 1 + boost% / 100
} t_overdrive_tilde;

// Samples within this margin of the threshold count as reaching it.
static const double margin = 1e-15;

void ajusta_limiar(t_overdrive_tilde *x, t_floatarg limiar)
{
    x->limiar = limiar < 0 ? 0 : limiar;
}

void ajusta_fator(t_overdrive_tilde *x, t_floatarg fator)
{
    x->fator = (t_float)(fator * 0.01 + 1);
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
    for (int i = 0; i < n; i++) {
        t_sample y = fator * in[i];
        // Clipped to the threshold on the sample's own side; NaN to +limiar.
        t_sample clipped = y != y ? limiar : std::copysign(limiar, y);
        out[i] = (double)limiar - std::fabs((double)y) > margin ? y : clipped;
    }
    return (w + 5);
}

void overdrive_tilde_dsp(t_overdrive_tilde *x, t_signal **sp)
{
    // Every sample on its own with the same settings: the channels, one
    // after another in the vectors, go through as one long block.
    int channels = kestrum_dsp_channels(overdrive_tilde_setmultiout, sp);
    dsp_add(overdrive_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec,
        (t_int)sp[0]->s_n * channels);
}

void *overdrive_tilde_new(t_floatarg)
{
    t_overdrive_tilde *x = (t_overdrive_tilde *)pd_new(overdrive_tilde_class);
    if (!x)
        return 0;
    ajusta_limiar(x, 0);
    ajusta_fator(x, 0);
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("limiar"));
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("fator"));
    outlet_new(&x->x_obj, gensym("signal"));
    return (x);
}

void overdrive_tilde_setup(void)
{
    // Constructors reach the host as a generic pointer; the double cast
    // keeps -Wcast-function-type quiet on purpose.
    overdrive_tilde_class = class_new(gensym("overdrive~"),
        (t_newmethod)(void (*)(void))overdrive_tilde_new, 0,
        sizeof(t_overdrive_tilde), CLASS_MULTICHANNEL, A_DEFFLOAT, A_NULL);
    overdrive_tilde_setmultiout = kestrum_find_setmultiout();
    // Also "kestrum/overdrive~": the library's own name, which stays kestrum's
    // whatever other library registers a class "overdrive~".
    class_addcreator((t_newmethod)(void (*)(void))overdrive_tilde_new, gensym("kestrum/overdrive~"), A_DEFFLOAT, A_NULL);
    class_addmethod(overdrive_tilde_class, (t_method)ajusta_limiar,
        gensym("limiar"), A_DEFFLOAT, A_NULL);
    class_addmethod(overdrive_tilde_class, (t_method)ajusta_fator,
        gensym("fator"), A_DEFFLOAT, A_NULL);
    class_addmethod(overdrive_tilde_class, (t_method)overdrive_tilde_dsp,
        gensym("dsp"), A_CANT, A_NULL);
    // offsetof, not CLASS_MAINSIGNALIN: the macro's null-pointer arithmetic
    // is undefined behaviour.
    class_domainsignalin(overdrive_tilde_class, (int)offsetof(t_overdrive_tilde, f));
    class_sethelpsymbol(overdrive_tilde_class, gensym("..//help//overdrive~"));
}

}
