// decoy: a library of another author that exports a routine named as Pd
// 0.54's signal_setmultiout, doing nothing. Loaded into Pd 0.53 before
// kestrum, it is what a weak reference to that name finds: kestrum must
// still take 0.53's signals for the one-channel signals they are.
#include "m_pd.h"

extern "C" {

void signal_setmultiout(t_signal **, int) {}

void decoy_setup(void) { post("decoy: loaded"); }
}
