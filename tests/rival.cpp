// rival: a library of another author that happens to export routines
// under the names kestrum's own routines have (flanger_setup is a plain
// name for any flanger external). Loaded first, with Pd's RTLD_GLOBAL, its
// routines would win every lookup kestrum made through the dynamic linker.
// Each one leaves a mark: a console line, silence that is not silence, a
// setting that does not take, an object that cannot be made.
//
// It also registers classes under every plain name kestrum has ("eco~",
// "flanger~" ...): objects with as many inlets, whose outlet gives 0.125
// throughout. Loaded after kestrum, its classes take the plain names;
// kestrum's own names ("kestrum/eco~") must still make kestrum's objects.
#include <cstddef>

#include "m_pd.h"

namespace {

struct RivalObject {
    t_object x_obj;
    t_sample f;
    t_float inlets[3];
};

t_class *rival_classes[10];

t_int *rival_object_perform(t_int *w)
{
    t_sample *out = (t_sample *)w[2];
    for (int i = 0; i < (int)w[3]; i++) out[i] = 0.125;
    return w + 4;
}

void rival_object_dsp(RivalObject *x, t_signal **sp)
{
    dsp_add(rival_object_perform, 3, x, sp[1]->s_vec, (t_int)sp[0]->s_n);
}

// Messages of any selector are taken and do nothing.
void rival_object_anything(RivalObject *, t_symbol *, int, t_atom *) {}

template <int K>
void *rival_object_new(t_symbol *, int, t_atom *)
{
    RivalObject *x = (RivalObject *)pd_new(rival_classes[K]);
    post("rival: object %s made", class_getname(rival_classes[K]));
    for (t_float &f : x->inlets) floatinlet_new(&x->x_obj, &f);
    outlet_new(&x->x_obj, gensym("signal"));
    return x;
}

typedef void *(*rival_new_t)(t_symbol *, int, t_atom *);
const rival_new_t rival_news[10] = {rival_object_new<0>, rival_object_new<1>, rival_object_new<2>,
    rival_object_new<3>, rival_object_new<4>, rival_object_new<5>, rival_object_new<6>,
    rival_object_new<7>, rival_object_new<8>, rival_object_new<9>};

}  // namespace

extern "C" {

// The library entry: says it is loaded, so a test knows the order.
void rival_setup(void)
{
    static const char *const names[10] = {"volumepedal~", "tremolo~", "overdrive~", "octaverup~",
        "noisegate~", "flanger~", "eco~", "cabinet~", "tuner~", "looper~"};
    for (int k = 0; k < 10; k++) {
        rival_classes[k] = class_new(gensym(names[k]),
            (t_newmethod)(void (*)(void))rival_news[k], 0, sizeof(RivalObject), 0, A_GIMME, A_NULL);
        class_addmethod(rival_classes[k], (t_method)(void (*)(void))rival_object_dsp, gensym("dsp"), A_CANT, A_NULL);
        class_domainsignalin(rival_classes[k], (int)offsetof(RivalObject, f));
        class_addanything(rival_classes[k], (t_method)(void (*)(void))rival_object_anything);
    }
    post("rival: loaded");
}

#define RIVAL_CLASS(p)                                        \
    void p##_setup(void) { post("rival: " #p "_setup ran"); } \
    void *p##_new(void) { return 0; }                         \
    void p##_dsp(void *, t_signal **) {}                      \
    t_int *p##_perform(t_int *w)                              \
    {                                                         \
        t_sample *out = (t_sample *)w[3];                     \
        for (int i = 0; i < (int)w[4]; i++) out[i] = 0.125;   \
        return w + 5;                                         \
    }

RIVAL_CLASS(volumepedal_tilde)
RIVAL_CLASS(tremolo_tilde)
RIVAL_CLASS(overdrive_tilde)
RIVAL_CLASS(octaverup_tilde)
RIVAL_CLASS(noisegate_tilde)
RIVAL_CLASS(flanger)
RIVAL_CLASS(eco_tilde)
RIVAL_CLASS(cabinet_tilde)
RIVAL_CLASS(tuner_tilde)
RIVAL_CLASS(looper_tilde)

void eco_tilde_free(void *) {}
void cabinet_tilde_free(void *) {}
void cabinet_tilde_set(void *, t_symbol *) { post("rival: cabinet_tilde_set ran"); }
void cabinet_tilde_level(void *, t_floatarg) {}
void flanger_free(void *) {}
void flanger_bang(void *) { post("rival: flanger_bang ran"); }
void noisegate_tilde_verbose(void *, t_floatarg) {}
void ajusta_limiar(void *, t_floatarg) {}
void ajusta_fator(void *, t_floatarg) {}
void ajusta_sweep(void *, t_floatarg) {}
void ajusta_delay(void *, t_floatarg) {}
void ajusta_frequenciaLFO(void *, t_floatarg) {}
void tuner_tilde_reference(void *, t_floatarg) {}
void tuner_tilde_tick(void *) { post("rival: tuner_tilde_tick ran"); }
void looper_tilde_record(void *) { post("rival: looper_tilde_record ran"); }
void looper_tilde_play(void *) {}
void looper_tilde_overdub(void *, t_symbol *, int, t_atom *) {}
void looper_tilde_undo(void *) {}
void looper_tilde_stop(void *) {}
void looper_tilde_clear(void *) {}
void looper_tilde_write(void *, t_symbol *) {}
void looper_tilde_read_file(void *, t_symbol *) {}
void looper_tilde_tick(void *) { post("rival: looper_tilde_tick ran"); }
void looper_tilde_free(void *) {}
void tuner_tilde_free(void *) {}
}
