// eco~: adds a train of echoes spaced atraso ms apart, each decaimento
// times the one before, for as long as the weight stays above 0.1.

#include <cmath>
#include <cstddef>

#include "m_pd.h"
#include "multichannel.h"

static t_class *eco_tilde_class;
static kestrum_setmultiout_t eco_tilde_setmultiout;  // null in Pd 0.53

extern "C" {

typedef struct _eco_tilde {
    t_object x_obj;
    t_sample f;
    t_float atraso;      // echo spacing in ms
    t_float decaimento;  // weight factor per echo
    t_sample *fila;      // circular line of past input
    int comecoDaFila;    // read position
    int fimDaFila;       // write position
    float taxaDeAmostragem;  // rate of the signal, from the dsp routine
    // A multichannel signal (Pd 0.54 and later): every channel has a line
    // of its own, fila for the first; both positions are the same for all.
    int channels;            // channels of the signal, from the dsp routine
    t_sample **extraLines;   // lines of channels 1, 2, ... (null: none yet)
    int extraCapacity;       // entries of extraLines
    int silent;              // a line could not be made: the outlet is silent
} t_eco_tilde;

static const int lineLength = 220500;  // 5 s at 44100 Hz
static const size_t lineBytes = lineLength * sizeof(t_sample);
static const int maxEchoes = 4096;      // bounds the train for decaimento near or above 1
static const double minWeight = 0.1;    // echoes at or below this weight are dropped
static const int outOfReach = -1;       // spacing that reaches past the line

// One channel's block through its line, from the positions in the record.
static void eco_tilde_channel(t_eco_tilde *x, t_sample *line, t_sample *in, t_sample *out,
    int n)
{
    float taxaDeAmostragem = x->taxaDeAmostragem;

    // Spacing in samples: whole milliseconds, product and quotient in
    // double. A negative spacing counts as 0; one past the line, or NaN,
    // reaches nothing the line holds.
    double spacing =
        std::trunc(std::trunc((double)x->atraso) * taxaDeAmostragem / 1000);
    int A = spacing < 0 ? 0
        : spacing <= lineLength ? (int)spacing : outOfReach;

    // A block longer than the line goes through in pieces the line can hold.
    for (int start = 0; start < n; start += lineLength) {
        int m = n - start < lineLength ? n - start : lineLength;
        t_sample *pieceIn = in + start, *pieceOut = out + start;
        // Both positions advance together: the piece starts where the
        // previous one ended, and sample i lives in cell c0 + i.
        const int c0 = x->comecoDaFila;

        // Write the whole piece first: with in and out the same memory,
        // the echoes below overwrite the input.
        for (int i = 0; i < m; i++) {
            line[x->fimDaFila] = pieceIn[i];
            if (++x->fimDaFila == lineLength)
                x->fimDaFila = 0;
        }
        // The dry signal: what the line now holds for these samples.
        if (pieceOut != pieceIn)
            for (int i = 0; i < m; i++)
                pieceOut[i] = pieceIn[i];

        // One echo at a time over the whole piece, so that the inner loop
        // runs over contiguous samples. Each sample still receives its
        // echoes in order, each product and sum in double and rounded to
        // Pd's sample (32 bits, 64 in Pd64) as it is stored.
        float decaimento = x->decaimento;
        for (int echo = 1; A != outOfReach && echo <= maxEchoes && decaimento > minWeight;
                echo++) {
            // The line still holds input up to lineLength - m + i samples
            // back for sample i; a tap beyond it would read a cell already
            // written over, so it starts at the first sample it reaches.
            long distance = (long)echo * A;
            long first = distance - (lineLength - m);
            if (first >= m)
                break;  // out of reach for every sample, as are the echoes after it
            int i = first > 0 ? (int)first : 0;
            long p = c0 + i - distance;
            if (p < 0)
                p += lineLength;
            else if (p >= lineLength)
                p -= lineLength;
            const double weight = decaimento;
            while (i < m) {
                int span = m - i < lineLength - p ? m - i : (int)(lineLength - p);
                t_sample *__restrict s = pieceOut + i;
                const t_sample *__restrict t = line + p;
                for (int j = 0; j < span; j++)
                    s[j] = (t_sample)(weight * t[j] + (double)s[j]);
                i += span;
                p = 0;
            }
            // A 32-bit train in every build (Pd64's double setting rounded
            // first), so a setting gives the same echo count everywhere.
            decaimento = decaimento * (float)x->decaimento;
        }
        x->comecoDaFila = x->fimDaFila;
    }
}

t_int *eco_tilde_perform(t_int *w)
{
    t_eco_tilde *x = (t_eco_tilde *)(w[1]);
    t_sample *in = (t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    int n = (int)(w[4]);
    const int channels = x->channels > 1 ? x->channels : 1;
    if (x->silent) {
        for (long i = 0; i < (long)n * channels; i++)
            out[i] = 0;
        return (w + 5);
    }
    // Channel k is n samples at k * n. Each starts from the block's
    // positions and ends at the same ones.
    const int start = x->comecoDaFila, end = x->fimDaFila;
    for (int k = 0; k < channels; k++) {
        x->comecoDaFila = start;
        x->fimDaFila = end;
        eco_tilde_channel(x, k ? x->extraLines[k - 1] : x->fila, in + (long)k * n,
            out + (long)k * n, n);
    }
    return (w + 5);
}

void eco_tilde_dsp(t_eco_tilde *x, t_signal **sp)
{
    // The signal's own rate: in an over- or downsampled subpatch it is
    // not the host's. Pd calls this again whenever it changes.
    x->taxaDeAmostragem = sp[0]->s_sr;
    x->channels = kestrum_dsp_channels(eco_tilde_setmultiout, sp);
    x->silent = !kestrum_extra_buffers(&x->extraLines, &x->extraCapacity, x->channels,
        lineBytes);
    if (x->silent)
        pd_error(x, "eco~: no memory for the lines of %d channels: silent", x->channels);
    dsp_add(eco_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec,
        (t_int)sp[0]->s_n);
}

void eco_tilde_free(t_eco_tilde *x)
{
    if (x->fila)
        freebytes(x->fila, lineBytes);
    kestrum_free_extra_buffers(x->extraLines, x->extraCapacity, lineBytes);
}

void *eco_tilde_new(t_floatarg)
{
    t_eco_tilde *x = (t_eco_tilde *)pd_new(eco_tilde_class);
    if (!x)
        return 0;
    floatinlet_new(&x->x_obj, &x->atraso);
    floatinlet_new(&x->x_obj, &x->decaimento);
    outlet_new(&x->x_obj, gensym("signal"));
    x->fimDaFila = 0;
    x->comecoDaFila = 0;
    x->fila = (t_sample *)getbytes(lineBytes);
    if (!x->fila) {
        // No line, no echo: the host reports it could not create one.
        pd_free(&x->x_obj.ob_pd);
        return 0;
    }
    for (int i = 0; i < lineLength; i++)
        x->fila[i] = 0;
    return (x);
}

void eco_tilde_setup(void)
{
    // Constructors and free routines reach the host as generic pointers;
    // the double cast keeps -Wcast-function-type quiet on purpose.
    eco_tilde_class = class_new(gensym("eco~"),
        (t_newmethod)(void (*)(void))eco_tilde_new, (t_method)eco_tilde_free,
        sizeof(t_eco_tilde), CLASS_MULTICHANNEL, A_DEFFLOAT, A_NULL);
    eco_tilde_setmultiout = kestrum_find_setmultiout();
    // Also "kestrum/eco~": the library's own name, which stays kestrum's
    // whatever other library registers a class "eco~".
    class_addcreator((t_newmethod)(void (*)(void))eco_tilde_new, gensym("kestrum/eco~"), A_DEFFLOAT, A_NULL);
    class_addmethod(eco_tilde_class, (t_method)eco_tilde_dsp, gensym("dsp"),
        A_CANT, A_NULL);
    // offsetof, not CLASS_MAINSIGNALIN: the macro's null-pointer arithmetic
    // is undefined behaviour.
    class_domainsignalin(eco_tilde_class, (int)offsetof(t_eco_tilde, f));
    class_sethelpsymbol(eco_tilde_class, gensym("..//help//eco~"));
}

}
