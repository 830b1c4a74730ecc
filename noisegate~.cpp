// noisegate~: silences a block when the block before it was quiet, and
// reports every level it measures on the console unless told not to.
// Three opt-in messages make it a player's gate: threshold (the level),
// hold (how long the level must stay quiet before it closes) and fade (a
// ramp instead of a switch at the block edge). At their defaults the
// output and the console are the plain gate's, bit for bit.

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "m_pd.h"
#include "kestrum_class.h"

static t_class *noisegate_tilde_class;

extern "C" {

// What the gate keeps of one signal between blocks.
struct GateChannel {
    float amplitudeEstimada;  // RMS of the last block
    int measured;             // samples in that block (0 before the first)
    int open;                 // the decision for the last block
    double quiet;             // samples of quiet blocks measured since the gate last opened
    double gain;              // of the output: 1 passing, 0 silent, between while fading
};

typedef struct _noisegate_tilde {
    t_object x_obj;
    t_sample f;
    GateChannel channel;
    int verbose;              // nonzero: both console lines, every block
    double threshold;         // a block at or below this RMS is quiet
    double holdMs;            // quiet time before an open gate closes; 0 or more
    double fadeMs;            // length of the ramp between passing and silence; 0 or more
    float sampleRate;         // of the signal, from the dsp routine
    // A multichannel signal (Pd 0.54 and later): every channel has a gate
    // of its own, `channel` the first's.
    int channels;             // of the signal, from the dsp routine
    GateChannel *extraChannels;  // the gates of channels 1, 2, ... (null: none yet)
    int extraCapacity;        // entries of extraChannels
    // With several channels a block's lines reach the console in as few
    // posts as hold them (Pd writes each post out at once, so a post per
    // line cost a write per line): the lines not yet posted, one per line.
    char *consoleText;        // null: each line is a post of its own
    int consoleLength;
} t_noisegate_tilde;

static const float initialEstimate = 1.03f;   // lets the first block pass
static const double defaultThreshold = 0.03;  // the threshold of a new gate

// A gate as a new object has it.
static void noisegate_tilde_newGate(GateChannel &c)
{
    c = GateChannel();
    c.amplitudeEstimada = initialEstimate;
    c.open = 1;
    c.gain = 1;
}

// What one post holds: Pd formats it into MAXPDSTRING - 1 bytes with the
// terminating zero, then adds the newline.
static const int consoleCapacity = MAXPDSTRING - 2;

static void noisegate_tilde_flush(t_noisegate_tilde *x)
{
    if (x->consoleLength > 0)
        post("%s", x->consoleText);
    x->consoleLength = 0;
}

// A line of a named channel: kept for the block's posts, or posted.
static void noisegate_tilde_line(t_noisegate_tilde *x, const char *format, ...)
{
    char line[MAXPDSTRING];
    va_list ap;
    va_start(ap, format);
    int length = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (length < 0)
        return;
    if (length >= consoleCapacity)
        length = consoleCapacity - 1;
    if (!x->consoleText) {
        post("%s", line);
        return;
    }
    const int separator = x->consoleLength > 0;
    if (x->consoleLength + separator + length > consoleCapacity)
        noisegate_tilde_flush(x);
    char *end = x->consoleText + x->consoleLength;
    if (x->consoleLength > 0)
        *end++ = '\n';
    std::memcpy(end, line, length);
    end[length] = 0;
    x->consoleLength = (int)(end + length - x->consoleText);
}

// One channel's block through its gate. `number` names the channel on the
// console, counting from 1; 0 (a one-channel signal) leaves the lines as
// they have always been.
static void noisegate_tilde_channel(t_noisegate_tilde *x, GateChannel &c, const t_sample *in,
    t_sample *out, int n, int number)
{
    // The decision for this block rests on the level of the last one. A
    // loud (or NaN) level opens the gate at once; an open gate closes once
    // the quiet blocks since it opened add up to the hold time (with hold
    // 0, after the first of them, the plain gate's rule).
    if (!((double)c.amplitudeEstimada <= x->threshold)) {
        c.open = 1;
        c.quiet = 0;
    } else if (c.open) {
        c.quiet += c.measured;
        if (c.quiet >= x->holdMs * x->sampleRate / 1000)
            c.open = 0;
    }
    if (!c.open && x->verbose) {
        // Latin-1, as the console has always shown it
        if (number)
            noisegate_tilde_line(x, "channel %d: n\xe3o", number);
        else
            post("n\xe3o");
    }

    // Each sample is measured before its output is written: in a plain
    // chain the host hands the same vector as input and output, and a
    // closed gate would zero the very samples that decide whether it
    // opens again. The sum runs in sample order, in double.
    double amplitude = 0;
    const double target = c.open ? 1 : 0;
    if (c.gain != target) {
        // A ramp of fadeMs from one end to the other, a step each sample;
        // without a fade the first step reaches the end. A gain of 1
        // passes the sample's bits, 0 writes 0, as the plain gate does.
        const double length = x->fadeMs * x->sampleRate / 1000;
        const double step = length > 0 ? 1 / length : INFINITY;
        double g = c.gain;
        for (int i = 0; i < n; i++) {
            t_sample v = in[i];
            amplitude += v * v;
            g = c.open ? std::fmin(1.0, g + step) : std::fmax(0.0, g - step);
            out[i] = g == 1 ? v : (g == 0 ? 0 : (t_sample)(v * g));
        }
        c.gain = g;
    } else if (!c.open) {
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
    c.amplitudeEstimada = (float)amplitude;
    c.measured = n;
    if (x->verbose) {
        if (number)
            noisegate_tilde_line(x, "channel %d: amplitude estimada: %f", number, amplitude);
        else
            post("amplitude estimada: %f", amplitude);
    }
}

t_int *noisegate_tilde_perform(t_int *w)
{
    t_noisegate_tilde *x = (t_noisegate_tilde *)(w[1]);
    t_sample *in = (t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    int n = (int)(w[4]);
    const int channels = x->channels > 1 ? x->channels : 1;
    // Channel k is n samples at k * n, through its own gate.
    for (int k = 0; k < channels; k++)
        noisegate_tilde_channel(x, k ? x->extraChannels[k - 1] : x->channel,
            in + (long)k * n, out + (long)k * n, n, channels > 1 ? k + 1 : 0);
    noisegate_tilde_flush(x);
    return (w + 5);
}

// Gates for channels 1 .. channels - 1, made here and not in the perform
// routine; those of channels that remain keep their state, and a channel
// that comes (or comes back) starts as a new gate. Returns 0, changing no
// gate in use, when they cannot be made.
static int noisegate_tilde_gates(t_noisegate_tilde *x, int channels)
{
    const int extra = channels - 1, had = x->extraCapacity;
    if (!kestrum_grow(&x->extraChannels, &x->extraCapacity, extra))
        return 0;
    // The gates just made start new, and so do those of channels gone, for
    // when they come back.
    const int from = extra < had ? extra : had;
    for (int k = from > 0 ? from : 0; k < x->extraCapacity; k++)
        noisegate_tilde_newGate(x->extraChannels[k]);
    return 1;
}

// "verbose 0" silences both console lines, any other number restores
// them; the gate itself does not change.
void noisegate_tilde_verbose(t_noisegate_tilde *x, t_floatarg verbose)
{
    x->verbose = verbose != 0;
}

// A negative or NaN value counts as 0.
static double noisegate_tilde_atLeastZero(t_floatarg v)
{
    return v > 0 ? (double)v : 0.0;
}

// "threshold <f>": the RMS level at or below which a block is quiet. Only
// a block of digital silence is quiet at 0; at infinity every block with
// a finite level is.
void noisegate_tilde_threshold(t_noisegate_tilde *x, t_floatarg threshold)
{
    x->threshold = noisegate_tilde_atLeastZero(threshold);
}

// "hold <ms>": an open gate closes only once the level has stayed quiet
// this long, counted in whole blocks; infinity keeps it open for good.
void noisegate_tilde_hold(t_noisegate_tilde *x, t_floatarg ms)
{
    x->holdMs = noisegate_tilde_atLeastZero(ms);
}

// "fade <ms>": the output ramps between passing and silence over this
// time; at infinity the gain stays where it is.
void noisegate_tilde_fade(t_noisegate_tilde *x, t_floatarg ms)
{
    x->fadeMs = noisegate_tilde_atLeastZero(ms);
}

void noisegate_tilde_dsp(t_noisegate_tilde *x, t_signal **sp)
{
    // The signal's own rate: in an over- or downsampled subpatch it is
    // not the host's. Pd calls this again whenever it changes.
    x->sampleRate = sp[0]->s_sr;
    x->channels = kestrum_dsp_channels(sp);
    const int gates = noisegate_tilde_gates(x, x->channels);
    // Without room for the text, each line is a post, as with one channel.
    if (x->channels > 1 && !x->consoleText)
        x->consoleText = (char *)getbytes(consoleCapacity + 1);
    x->consoleLength = 0;
    if (!gates) {
        pd_error(x, "noisegate~: no memory for the gates of %d channels: silent", x->channels);
        kestrum_dsp_silence(sp, x->channels);
        return;
    }
    dsp_add(noisegate_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec,
        (t_int)sp[0]->s_n);
}

void noisegate_tilde_free(t_noisegate_tilde *x)
{
    kestrum_free_array(x->extraChannels, x->extraCapacity);
    if (x->consoleText)
        freebytes(x->consoleText, consoleCapacity + 1);
}

void *noisegate_tilde_new(t_floatarg)
{
    t_noisegate_tilde *x = (t_noisegate_tilde *)pd_new(noisegate_tilde_class);
    if (!x)
        return 0;
    outlet_new(&x->x_obj, gensym("signal"));
    noisegate_tilde_newGate(x->channel);
    x->verbose = 1;  // a new gate reports, as it always has
    x->threshold = defaultThreshold;
    return (x);
}

void noisegate_tilde_setup(void)
{
    noisegate_tilde_class = kestrum_class("noisegate~", noisegate_tilde_new,
        noisegate_tilde_free, noisegate_tilde_dsp, A_DEFFLOAT);
    class_addmethod(noisegate_tilde_class, (t_method)noisegate_tilde_verbose,
        gensym("verbose"), A_FLOAT, A_NULL);
    class_addmethod(noisegate_tilde_class, (t_method)noisegate_tilde_threshold,
        gensym("threshold"), A_DEFFLOAT, A_NULL);
    class_addmethod(noisegate_tilde_class, (t_method)noisegate_tilde_hold,
        gensym("hold"), A_DEFFLOAT, A_NULL);
    class_addmethod(noisegate_tilde_class, (t_method)noisegate_tilde_fade,
        gensym("fade"), A_DEFFLOAT, A_NULL);
}
}
