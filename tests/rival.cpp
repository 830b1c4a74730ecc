// rival: a library of another author that happens to export routines
// under the names kestrum's own routines have (flanger_setup is a plain
// name for any flanger external). Loaded first, with Pd's RTLD_GLOBAL, its
// routines would win every lookup kestrum made through the dynamic linker.
// Each one leaves a mark: a console line, silence that is not silence, a
// setting that does not take, an object that cannot be made.
#include "m_pd.h"

extern "C" {

// The library entry: says it is loaded, so a test knows it came first.
void rival_setup(void) { post("rival: loaded"); }

#define RIVAL_CLASS(p)                                                     \
    void p##_setup(void) { post("rival: " #p "_setup ran"); }              \
    void *p##_new(void) { return 0; }                                      \
    void p##_dsp(void *, t_signal **) {}                                   \
    t_int *p##_perform(t_int *w)                                           \
    {                                                                      \
        t_sample *out = (t_sample *)w[3];                                  \
        for (int i = 0; i < (int)w[4]; i++) out[i] = 0.125;                \
        return w + 5;                                                      \
    }

RIVAL_CLASS(volumepedal_tilde)
RIVAL_CLASS(tremolo_tilde)
RIVAL_CLASS(overdrive_tilde)
RIVAL_CLASS(octaverup_tilde)
RIVAL_CLASS(noisegate_tilde)
RIVAL_CLASS(flanger)
RIVAL_CLASS(eco_tilde)

void eco_tilde_free(void *) {}
void flanger_free(void *) {}
void flanger_bang(void *) { post("rival: flanger_bang ran"); }
void noisegate_tilde_verbose(void *, t_floatarg) {}
void ajusta_limiar(void *, t_floatarg) {}
void ajusta_fator(void *, t_floatarg) {}
void ajusta_sweep(void *, t_floatarg) {}
void ajusta_delay(void *, t_floatarg) {}
void ajusta_frequenciaLFO(void *, t_floatarg) {}

}
