// The routines tremolo_entries.cpp adds to tremolo~ for the test host, the
// long-run tool and the benchmark, which run one block on a chosen path
// without a Pd. Declared here once; tremolo_entries.cpp includes it too,
// so a definition that drifts from these fails to build.
#pragma once

#include "m_pd.h"

extern "C" {

// One block on the given path (0 the reference loop, 1 generic vectors,
// 2 AVX2) from the given state, which it updates. Returns -1 if this build
// or processor lacks the path, else 0; counts (may be null) gains the
// samples computed by std::sin and the ordinary steps taken. lastFreq and
// phaseOffset carry what a change of freq keeps (null: as if freq had not
// changed).
int tremolo_tilde_block_changing(int path, float freq, float amplitude, float rate,
    float *fase, long long *wraps, float *lastFreq, double *phaseOffset, const t_sample *in,
    t_sample *out, int n, long long *counts);

// The same with freq unchanged.
int tremolo_tilde_block(int path, float freq, float amplitude, float rate, float *fase,
    long long *wraps, const t_sample *in, t_sample *out, int n, long long *counts);

// One block in the pedal's formula, gain = bias + swing * sine, with no
// glide running and freq unchanged.
int tremolo_tilde_block_pedal(int path, float freq, double swing, double bias, float rate,
    float *fase, long long *wraps, const t_sample *in, t_sample *out, int n, long long *counts);

// The path perform takes here, chosen when the library loads (0 the
// reference loop, 1 generic vectors, 2 AVX2).
int tremolo_tilde_chosen_path(void);

}  // extern "C"
