// eco~: adds a train of echoes spaced atraso ms apart, each decaimento
// times the one before, for as long as the weight stays above 0.1.
// A change of atraso or decaimento (or of the dry and wet gains a player
// may add) crossfades over 20 ms from the old train to the new one.

#include <cmath>
#include <cstddef>

#include "m_pd.h"
#include "kestrum_class.h"

static t_class *eco_tilde_class;

extern "C" {

// What one echo train plays with.
typedef struct _eco_tilde_setting {
    int A;              // spacing in samples, or outOfReach
    float decaimento;   // the weight factor, as a 32-bit float
    float dry, wet;     // gains of the input and of the echoes
} t_eco_tilde_setting;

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
    float dry, wet;          // gains a player may set: 1 and 1 as the plain echo
    // Smoothing: the settings of the first block play at once; a later
    // change crossfades over 20 ms from `old` to `now`, and one that comes
    // during a crossfade starts when it ends.
    t_kestrum_fade fade;
    t_eco_tilde_setting now, old;
} t_eco_tilde;

static const int lineLength = 220500;  // 5 s at 44100 Hz
static const size_t lineBytes = lineLength * sizeof(t_sample);
static const int maxEchoes = 4096;      // bounds the train for decaimento near or above 1
static const double minWeight = 0.1;    // echoes at or below this weight are dropped
static const int outOfReach = -1;       // spacing that reaches past the line
static const double fadeSeconds = 0.02;
static const int fadePiece = 256;       // the old train of a crossfade is made this much at a time
static const float maxGain = 10;        // dry and wet: within -10 .. 10 (+-20 dB)

// The settings the fields ask for at this rate. Spacing in samples: whole
// milliseconds, product and quotient in double. A negative spacing counts
// as 0; one past the line, or NaN, reaches nothing the line holds.
static t_eco_tilde_setting eco_tilde_target(const t_eco_tilde *x)
{
    t_eco_tilde_setting s;
    double spacing =
        std::trunc(std::trunc((double)x->atraso) * x->taxaDeAmostragem / 1000);
    s.A = spacing < 0 ? 0 : spacing <= lineLength ? (int)spacing
                                                  : outOfReach;
    s.decaimento = (float)x->decaimento;
    s.dry = x->dry;
    s.wet = x->wet;
    return s;
}

static int eco_tilde_same(const t_eco_tilde_setting *a, const t_eco_tilde_setting *b)
{
    // A NaN decaimento is the same as another NaN: both add no echo.
    int sameDecay = a->decaimento == b->decaimento ||
        (std::isnan(a->decaimento) && std::isnan(b->decaimento));
    return a->A == b->A && sameDecay && a->dry == b->dry && a->wet == b->wet;
}

// dry: the input's gain, -10 .. 10; NaN ignored.
void eco_tilde_dry(t_eco_tilde *x, t_floatarg g)
{
    kestrum_set_within(&x->dry, g, -maxGain, maxGain);
}

// wet: the echo train's gain, -10 .. 10; NaN ignored.
void eco_tilde_wet(t_eco_tilde *x, t_floatarg g)
{
    kestrum_set_within(&x->wet, g, -maxGain, maxGain);
}

// clear: forgets the past input, so the echoes stop at once (as
// delwrite~'s clear does); an argument, if any, is ignored.
void eco_tilde_clear(t_eco_tilde *x, t_floatarg)
{
    if (x->fila)
        for (int i = 0; i < lineLength; i++)
            x->fila[i] = 0;
    for (int k = 0; k < x->extraCapacity; k++)
        if (x->extraLines[k])
            for (int i = 0; i < lineLength; i++)
                x->extraLines[k][i] = 0;
}

// One setting's output for the m samples the line holds from cell c0 on,
// into dst; the line still holds input up to reach + i samples back for
// sample i.
static void eco_tilde_train(const t_sample *line, int c0, int m, long reach,
    const t_eco_tilde_setting *setting, t_sample *dst)
{
    const int A = setting->A;
    // The plain echo adds its echoes onto the dry sample, as it always
    // has; with gains, the echoes are summed first and then weighed.
    const int plain = setting->dry == 1 && setting->wet == 1;
    for (int i = 0; i < m; i++) {
        int c = c0 + i < lineLength ? c0 + i : c0 + i - lineLength;
        dst[i] = plain ? line[c] : 0;
    }

    // One echo at a time over the whole piece, so that the inner loop
    // runs over contiguous samples. Each sample still receives its
    // echoes in order, each product and sum in double and rounded to
    // Pd's sample (32 bits, 64 in Pd64) as it is stored.
    float decaimento = setting->decaimento;
    for (int echo = 1; A != outOfReach && echo <= maxEchoes && decaimento > minWeight;
         echo++) {
        // A tap beyond the reach would read a cell already written over,
        // so it starts at the first sample it reaches.
        long distance = (long)echo * A;
        long first = distance - reach;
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
            t_sample *__restrict s = dst + i;
            const t_sample *__restrict t = line + p;
            for (int j = 0; j < span; j++)
                s[j] = (t_sample)(weight * t[j] + (double)s[j]);
            i += span;
            p = 0;
        }
        // A 32-bit train in every build (Pd64's double setting rounded
        // first), so a setting gives the same echo count everywhere.
        decaimento = decaimento * setting->decaimento;
    }
    if (!plain)
        for (int i = 0; i < m; i++) {
            int c = c0 + i < lineLength ? c0 + i : c0 + i - lineLength;
            dst[i] = (t_sample)((double)setting->dry * line[c] + (double)setting->wet * dst[i]);
        }
}

// One channel's block through its line, from the positions in the record.
static void eco_tilde_channel(t_eco_tilde *x, t_sample *line, t_sample *in, t_sample *out,
    int n)
{
    // A block longer than the line goes through in pieces the line can hold.
    for (int start = 0; start < n; start += lineLength) {
        int m = n - start < lineLength ? n - start : lineLength;
        t_sample *pieceIn = in + start, *pieceOut = out + start;
        // Both positions advance together: the piece starts where the
        // previous one ended, and sample i lives in cell c0 + i.
        const int c0 = x->comecoDaFila;

        // Write the whole piece first: with in and out the same memory,
        // the output below overwrites the input.
        for (int i = 0; i < m; i++) {
            line[x->fimDaFila] = pieceIn[i];
            if (++x->fimDaFila == lineLength)
                x->fimDaFila = 0;
        }
        eco_tilde_train(line, c0, m, lineLength - m, &x->now, pieceOut);
        if (kestrum_fade_running(&x->fade)) {
            // From the old train's output to the new one's, the old one
            // made a piece at a time in memory of the routine's own.
            t_kestrum_fade *f = &x->fade;
            t_sample was[fadePiece];
            for (int i0 = 0; i0 < m && kestrum_fade_running(f); i0 += fadePiece) {
                int k = m - i0 < fadePiece ? m - i0 : fadePiece;
                int c = c0 + i0 < lineLength ? c0 + i0 : c0 + i0 - lineLength;
                eco_tilde_train(line, c, k, (long)lineLength - m + i0, &x->old, was);
                for (int i = 0; i < k && kestrum_fade_running(f); i++) {
                    double g = kestrum_fade_gain(kestrum_raised_cosine, f->done, f->length);
                    pieceOut[i0 + i] = (t_sample)(was[i] + g * ((double)pieceOut[i0 + i] - was[i]));
                    f->done++;
                }
            }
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
    // The settings of this block: those of the first play at once, a later
    // change starts a crossfade unless one is running.
    t_eco_tilde_setting t = eco_tilde_target(x);
    if (kestrum_fade_take(&x->fade, !eco_tilde_same(&t, &x->now))) {
        x->old = x->now;
        x->now = t;
    }
    // Channel k is n samples at k * n. Each starts from the block's
    // positions and ends at the same ones.
    const int start = x->comecoDaFila, end = x->fimDaFila, done = x->fade.done;
    for (int k = 0; k < channels; k++) {
        x->comecoDaFila = start;
        x->fimDaFila = end;
        x->fade.done = done;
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
    kestrum_fade_rate(&x->fade, fadeSeconds, x->taxaDeAmostragem);
    x->channels = kestrum_dsp_channels(sp);
    if (!kestrum_extra_buffers(&x->extraLines, &x->extraCapacity, x->channels, lineBytes)) {
        pd_error(x, "eco~: no memory for the lines of %d channels: silent", x->channels);
        kestrum_dsp_silence(sp, x->channels);
        return;
    }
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
    x->dry = 1;
    x->wet = 1;
    x->taxaDeAmostragem = sys_getsr();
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
    eco_tilde_class = kestrum_class("eco~", eco_tilde_new, eco_tilde_free, eco_tilde_dsp,
        A_DEFFLOAT);
    class_addmethod(eco_tilde_class, (t_method)eco_tilde_dry, gensym("dry"), A_DEFFLOAT,
        A_NULL);
    class_addmethod(eco_tilde_class, (t_method)eco_tilde_wet, gensym("wet"), A_DEFFLOAT,
        A_NULL);
    class_addmethod(eco_tilde_class, (t_method)eco_tilde_clear, gensym("clear"),
        A_DEFFLOAT, A_NULL);
}
}
