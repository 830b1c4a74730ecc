// flanger~: averages the signal with a copy of itself delayed by a time
// that a sine LFO sweeps between delay - 2 * sweep and delay (while
// 2 * sweep < delay in samples; beyond that the read position wraps).

#include <cmath>
#include <cstddef>

#include "m_pd.h"
#include "multichannel.h"

static t_class *flanger_class;
static kestrum_setmultiout_t flanger_setmultiout;  // null in Pd 0.53

extern "C" {

typedef struct _flanger {
    t_object x_obj;
    int enabled;           // 1 while the effect runs; a bang toggles it
    int counter;           // write position in the history, below D
    int lfoCounter;        // position within the LFO period, in samples, below P
    int lfoIndexAdder;     // read offset of the current sample
    float sweep;           // sweep depth in ms, 0 <= sweep <= delay
    float delay;           // longest delay in ms, at most maxDelay
    float frequenciaLFO;   // LFO rate in Hz, at least 1
    t_float f;             // main signal inlet scalar (Pd's float: the host writes it)
    t_sample *amostras_anteriores;  // history of past input samples
    float sampleRate;      // rate of the signal, from the dsp routine
    float maxDelay;        // the history's length in ms at that rate
    // The read offsets of one LFO period, kept as they are computed: they
    // depend only on lfoCounter, S and tao, so after the first period
    // each sample looks its offset up instead of calling sin.
    unsigned short *offsets;      // maxOffsets cells
    int offsetsCached;            // cells 0 .. this - 1 hold offsets for:
    int offsetsS;                 //   this S
    float offsetsTao;             //   and this tao
    // A multichannel signal (Pd 0.54 and later): every channel has a
    // history of its own, amostras_anteriores for the first; the write
    // position and the LFO are the same for all.
    int channels;                 // channels of the signal, from the dsp routine
    t_sample **extraHistories;    // histories of channels 1, 2, ... (null: none yet)
    int extraCapacity;            // entries of extraHistories
    int silent;                   // a history could not be made: the outlet is silent
} t_flanger;

static const int historyLength = 4410;
static const size_t historyBytes = historyLength * sizeof(t_sample);
static const double twoPi = 6.283185307179586;
// Offsets are cached for LFO periods of up to this many samples (one
// second at 48 kHz); longer periods compute the rest as they go.
static const int maxOffsets = 48000;
static const size_t offsetsBytes = maxOffsets * sizeof(unsigned short);

void ajusta_sweep(t_flanger *x, t_floatarg sweep)
{
    if (std::isnan(sweep))
        return;
    if (sweep < 0)
        sweep = 0;
    x->sweep = sweep >= x->delay ? x->delay : sweep;
}

void ajusta_delay(t_flanger *x, t_floatarg delay)
{
    if (std::isnan(delay))
        return;
    if (!(delay > x->sweep))
        delay = x->sweep;
    x->delay = delay > x->maxDelay ? x->maxDelay : delay;
}

void ajusta_frequenciaLFO(t_flanger *x, t_floatarg frequenciaLFO)
{
    if (std::isnan(frequenciaLFO))
        return;
    x->frequenciaLFO = frequenciaLFO <= 1 ? 1 : frequenciaLFO;
}

void flanger_bang(t_flanger *x)
{
    x->enabled ^= 1;
    post(x->enabled ? "flanger ativado" : "flanger desativado");
}

// One channel's block through its history, from the positions in the
// record, which it advances.
static void flanger_channel(t_flanger *x, t_sample *history, const t_sample *in,
    t_sample *out, int n)
{
    // Lengths of this block, in double precision from the fields, and
    // held inside the history: D within 1..4410, S within 0..4410.
    double sr = x->sampleRate;
    float tao = (float)(sr / x->frequenciaLFO - 1);
    double d = x->delay / 1000.0 * sr;
    int D = d >= historyLength ? historyLength : d >= 1 ? (int)d : 1;
    double s = x->sweep / 1000.0 * sr;
    int S = s >= historyLength ? historyLength : s > 0 ? (int)s : 0;
    double p = sr / x->frequenciaLFO;
    int P = p >= 2147483647.0 ? 2147483647 : p > 0 ? (int)std::round(p) : 0;

    // A shorter delay or a faster LFO than last block can leave the
    // positions past their new ends; both restart there.
    if (x->counter < 0 || x->counter >= D)
        x->counter = 0;
    if (x->lfoCounter < 0 || x->lfoCounter >= P)
        x->lfoCounter = 0;

    if (S != x->offsetsS || !(tao == x->offsetsTao)) {
        x->offsetsCached = 0;
        x->offsetsS = S;
        x->offsetsTao = tao;
    }

    unsigned short *offsets = x->offsets;
    int counter = x->counter, lfoCounter = x->lfoCounter, lfoIndexAdder = x->lfoIndexAdder;
    int cached = x->offsetsCached;
    for (int i = 0; i < n; i++) {
        t_sample sample = in[i];
        if (lfoCounter < cached) {
            lfoIndexAdder = offsets[lfoCounter];
        } else {
            // tao is 0 only when the period is one sample; the phase is then 0.
            float gama = tao == 0 ? 0.0f : lfoCounter / tao;
            float theta = (float)std::sin(gama * twoPi);
            lfoIndexAdder = (int)std::round(S * theta + S);  // 0 .. 2S
            if (lfoCounter == cached && cached < maxOffsets)
                offsets[cached++] = (unsigned short)lfoIndexAdder;
        }
        // counter < D and the offset is at most 2S <= 2D, so one or two
        // subtractions give the remainder; the division stays for safety.
        int j = counter + lfoIndexAdder;
        if (j >= D)
            j -= D;
        if (j >= D)
            j %= D;
        out[i] = (sample + history[j]) * 0.5;
        history[counter] = sample;
        if (++counter >= D)
            counter = 0;
        if (++lfoCounter >= P)
            lfoCounter = 0;
    }
    x->counter = counter;
    x->lfoCounter = lfoCounter;
    x->lfoIndexAdder = lfoIndexAdder;
    x->offsetsCached = cached;
}

t_int *flanger_perform(t_int *w)
{
    t_flanger *x = (t_flanger *)(w[1]);
    t_sample *in = (t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    int n = (int)(w[4]);
    const int channels = x->channels > 1 ? x->channels : 1;
    const long total = (long)n * channels;

    if (x->silent) {
        for (long i = 0; i < total; i++)
            out[i] = 0;
        return (w + 5);
    }
    if (!x->enabled) {
        // Bypassed: the input goes through; history and counters rest.
        if (in != out)
            for (long i = 0; i < total; i++)
                out[i] = in[i];
        return (w + 5);
    }
    // Channel k is n samples at k * n. Each starts from the block's
    // positions; all end at the same ones. The offsets a channel caches
    // are those every channel computes.
    const int counter = x->counter, lfoCounter = x->lfoCounter,
        lfoIndexAdder = x->lfoIndexAdder;
    for (int k = 0; k < channels; k++) {
        x->counter = counter;
        x->lfoCounter = lfoCounter;
        x->lfoIndexAdder = lfoIndexAdder;
        flanger_channel(x, k ? x->extraHistories[k - 1] : x->amostras_anteriores,
            in + (long)k * n, out + (long)k * n, n);
    }
    return (w + 5);
}

void flanger_dsp(t_flanger *x, t_signal **sp)
{
    // The signal's own rate: in an over- or downsampled subpatch it is
    // not the host's, and a patch can be opened before the rate is set.
    // Pd calls this again whenever it changes. A delay set under a higher
    // limit stays as it is; the perform routine holds it in the history.
    x->sampleRate = sp[0]->s_sr;
    x->maxDelay = (float)(historyLength / (double)x->sampleRate * 1000);
    x->channels = kestrum_dsp_channels(flanger_setmultiout, sp);
    x->silent = !kestrum_extra_buffers(&x->extraHistories, &x->extraCapacity, x->channels,
        historyBytes);
    if (x->silent)
        pd_error(x, "flanger~: no memory for the histories of %d channels: silent",
            x->channels);
    dsp_add(flanger_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec,
        (t_int)sp[0]->s_n);
}

void flanger_free(t_flanger *x)
{
    if (x->amostras_anteriores)
        freebytes(x->amostras_anteriores, historyBytes);
    if (x->offsets)
        freebytes(x->offsets, offsetsBytes);
    kestrum_free_extra_buffers(x->extraHistories, x->extraCapacity, historyBytes);
}

void *flanger_new(void)
{
    t_flanger *x = (t_flanger *)pd_new(flanger_class);
    if (!x)
        return 0;
    x->counter = 0;
    x->lfoCounter = 0;
    x->lfoIndexAdder = 0;
    x->enabled = 1;
    x->frequenciaLFO = 3;
    x->delay = 25;
    x->sweep = 3;
    // Until the first dsp call, the host's rate bounds the delay setter.
    x->sampleRate = sys_getsr();
    x->maxDelay = (float)(historyLength / (double)x->sampleRate * 1000);
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("sweep"));
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("delay"));
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("frequenciaLFO"));
    outlet_new(&x->x_obj, gensym("signal"));
    x->amostras_anteriores = (t_sample *)getbytes(historyBytes);
    x->offsets = (unsigned short *)getbytes(offsetsBytes);
    x->offsetsS = -1;  // nothing cached yet
    if (!x->amostras_anteriores || !x->offsets) {
        // No memory, no flanger: the host reports it could not create one.
        pd_free(&x->x_obj.ob_pd);
        return 0;
    }
    return (x);
}

void flanger_setup(void)
{
    // Constructors and free routines reach the host as generic pointers;
    // the double cast keeps -Wcast-function-type quiet on purpose.
    flanger_class = class_new(gensym("flanger~"),
        (t_newmethod)(void (*)(void))flanger_new, (t_method)flanger_free,
        sizeof(t_flanger), CLASS_MULTICHANNEL, A_NULL);
    flanger_setmultiout = kestrum_find_setmultiout();
    // Also "kestrum/flanger~": the library's own name, which stays kestrum's
    // whatever other library registers a class "flanger~".
    class_addcreator((t_newmethod)(void (*)(void))flanger_new, gensym("kestrum/flanger~"), A_NULL);
    // offsetof, not CLASS_MAINSIGNALIN: the macro's null-pointer arithmetic
    // is undefined behaviour.
    class_domainsignalin(flanger_class, (int)offsetof(t_flanger, f));
    class_addmethod(flanger_class, (t_method)flanger_dsp, gensym("dsp"),
        A_CANT, A_NULL);
    class_addmethod(flanger_class, (t_method)ajusta_sweep, gensym("sweep"),
        A_DEFFLOAT, A_NULL);
    class_addmethod(flanger_class, (t_method)ajusta_delay, gensym("delay"),
        A_DEFFLOAT, A_NULL);
    class_addmethod(flanger_class, (t_method)ajusta_frequenciaLFO,
        gensym("frequenciaLFO"), A_DEFFLOAT, A_NULL);
    class_addbang(flanger_class, flanger_bang);
    class_sethelpsymbol(flanger_class, gensym("..//help//flanger~"));
}

}
