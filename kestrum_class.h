// kestrum_class.h: what every class of the library has alike, written once,
// so that a class's own file holds only what is its own. A class source
// includes m_pd.h and this (which brings multichannel.h), and uses:
//
//   kestrum_class(name, new, free, dsp, argument types...)
//       the class registered, in its setup routine: class_new (argument
//       types as class_new takes them, A_NULL not needed), multichannel
//       signals, the second name "kestrum/<name>", the "dsp" method, the
//       main signal inlet (the record's field `f`) and the help patch
//       "..//help//<name>". Returns the class, for the class's own methods.
//   kestrum_dsp_channels(sp)
//       first in the dsp routine: the outlet given the main inlet's channels
//       (Pd 0.54 and later); returns their count, 1 in Pd 0.53. Channel k is
//       n = sp[0]->s_n samples at k * n of each vector.
//   kestrum_dsp_silence(sp, channels)
//       in place of dsp_add where the memory a class needs could not be had
//       (after its own pd_error): the outlet zeroed every block, and nothing
//       of the class runs until the next dsp call.
//   kestrum_grow(&array, &capacity, count), kestrum_free_array
//       an array of per-channel state that grows and keeps what it holds;
//       kestrum_extra_buffers, kestrum_free_extra_buffers: a buffer per
//       channel.
//   t_kestrum_fade
//       a crossfade of fixed duration, its length in samples at the
//       signal's rate, its curve chosen where its weight is asked for.
//   kestrum_set_within(&field, value, lo, hi)
//       a setter's clamp, NaN ignored.
//
// A class with one creation argument and a line of `lineLength` samples per
// channel, channel 0's in the record (all of this is ordinary Pd but the
// kestrum_ calls):
//
//   static t_class *hold_tilde_class;
//
//   extern "C" {
//
//   typedef struct _hold_tilde {
//       t_object x_obj;
//       t_sample f;               // the main signal inlet's float
//       t_float gain;
//       int channels;             // of the signal, from the dsp routine
//       t_sample *line;           // channel 0's line
//       t_sample **extraLines;    // channels 1, 2, ... (kestrum_extra_buffers)
//       int extraCapacity;
//       t_kestrum_fade fade;      // 20 ms from the old gain to the new
//   } t_hold_tilde;
//
//   void hold_tilde_gain(t_hold_tilde *x, t_floatarg g)
//   {
//       kestrum_set_within(&x->gain, g, -maxGain, maxGain);  // NaN ignored
//   }
//
//   t_int *hold_tilde_perform(t_int *w) { ... channel k at k * n ... }
//
//   void hold_tilde_dsp(t_hold_tilde *x, t_signal **sp)
//   {
//       x->channels = kestrum_dsp_channels(sp);
//       kestrum_fade_rate(&x->fade, 0.02, sp[0]->s_sr);
//       if (!kestrum_extra_buffers(&x->extraLines, &x->extraCapacity, x->channels,
//               lineLength * sizeof(t_sample))) {
//           pd_error(x, "hold~: no memory for the lines of %d channels: silent",
//               x->channels);
//           kestrum_dsp_silence(sp, x->channels);
//           return;
//       }
//       dsp_add(hold_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec,
//           (t_int)sp[0]->s_n);
//   }
//
//   void hold_tilde_free(t_hold_tilde *x)
//   {
//       ... freebytes(x->line, ...);
//       kestrum_free_extra_buffers(x->extraLines, x->extraCapacity,
//           lineLength * sizeof(t_sample));
//   }
//
//   void *hold_tilde_new(t_floatarg gain) { ... }
//
//   void hold_tilde_setup(void)
//   {
//       hold_tilde_class = kestrum_class("hold~", hold_tilde_new, hold_tilde_free,
//           hold_tilde_dsp, A_DEFFLOAT);
//       class_addmethod(hold_tilde_class, (t_method)hold_tilde_gain, gensym("gain"),
//           A_DEFFLOAT, A_NULL);
//   }
//
//   }
//
// A class without a free routine passes nullptr; one without creation
// arguments passes no type (kestrum_class("flanger~", flanger_new,
// flanger_free, flanger_dsp)). The library's entry (kestrum.cpp) calls
// each setup routine.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <type_traits>

#include "m_pd.h"
#include "multichannel.h"

// The type itself, in a place where a call does not deduce it (so that a
// null free routine is taken for the record's).
template <typename T>
struct kestrum_type {
    typedef T is;
};

// The class `name` (a Pd class name, "eco~"), registered: records of
// Record's size made by newmethod (which takes the creation arguments of
// `types`, as class_new reads them) and freed by freemethod (or nullptr),
// multichannel, also made by "kestrum/<name>" (which stays this library's
// whatever other library registers <name>), with dsp as its "dsp" method,
// the record's field f as its main signal inlet and the help patch
// "..//help//<name>", found from the binary's folder.
template <typename New, typename Record, typename... Types>
static inline t_class *kestrum_class(const char *name, New newmethod,
    typename kestrum_type<void (*)(Record *)>::is freemethod,
    void (*dsp)(Record *, t_signal **), Types... types)
{
    static_assert((std::is_same<Types, t_atomtype>::value && ...),
        "creation arguments are given by their types: A_DEFFLOAT, A_DEFSYM ...");
    static_assert(sizeof(Record::f) == sizeof(t_float),
        "the main signal inlet's field f holds Pd's float");
    // Constructors reach the host as generic pointers; the double cast
    // keeps -Wcast-function-type quiet on purpose.
    const t_newmethod made = (t_newmethod)(void (*)(void))newmethod;
    t_class *c = class_new(gensym(name), made, (t_method)freemethod, sizeof(Record),
        CLASS_MULTICHANNEL, types..., A_NULL);
    kestrum_setmultiout = kestrum_find_setmultiout();
    char other[MAXPDSTRING];
    std::snprintf(other, sizeof other, "kestrum/%s", name);
    class_addcreator(made, gensym(other), types..., A_NULL);
    class_addmethod(c, (t_method)dsp, gensym("dsp"), A_CANT, A_NULL);
    // offsetof, not CLASS_MAINSIGNALIN: that macro's null-pointer
    // arithmetic (before Pd 0.55) is undefined behaviour.
    class_domainsignalin(c, (int)offsetof(Record, f));
    char help[MAXPDSTRING];
    std::snprintf(help, sizeof help, "..//help//%s", name);
    class_sethelpsymbol(c, gensym(help));
    return c;
}

// The outlet's channels (sp[1], as many as the main inlet has) zeroed
// every block: added by a dsp routine instead of its perform routine where
// the memory it needs could not be had, as Pd's delread~ does without its
// delwrite~. Nothing of the object runs, so what it holds waits unchanged
// for the next dsp call.
static inline void kestrum_dsp_silence(t_signal **sp, int channels)
{
    dsp_add_zero(sp[1]->s_vec, sp[0]->s_n * channels);
}

// *array, of *capacity entries, grown to hold `count` (new entries hold
// zeros, as getbytes gives them; the others what they held). It never
// shrinks. Returns 0, changing nothing, when the memory cannot be had.
// For the dsp routine and setters, never the perform routine.
template <typename T>
static inline int kestrum_grow(T **array, int *capacity, int count)
{
    if (count <= *capacity)
        return 1;
    T *v = (T *)getbytes(count * sizeof *v);
    if (!v)
        return 0;
    for (int k = 0; k < *capacity; k++)
        v[k] = (*array)[k];
    if (*array)
        freebytes(*array, *capacity * sizeof *v);
    *array = v;
    *capacity = count;
    return 1;
}

// Frees what kestrum_grow made, when the object goes.
template <typename T>
static inline void kestrum_free_array(T *array, int capacity)
{
    if (array)
        freebytes(array, capacity * sizeof *array);
}

// The buffers of channels 1 .. channels - 1 of an object whose channel 0
// has its own (eco~'s lines, flanger~'s histories), `bytes` each. Those of
// channels that remain keep what they hold; those of channels gone are
// freed; a new one holds zeros, as if its channel had been silent until
// now. Returns 0 when one cannot be made (the buffers in use unchanged).
static inline int kestrum_extra_buffers(t_sample ***buffers, int *capacity, int channels,
    size_t bytes)
{
    const int extra = channels - 1;
    if (!kestrum_grow(buffers, capacity, extra))
        return 0;
    for (int k = 0; k < extra; k++)
        if (!(*buffers)[k] && !((*buffers)[k] = (t_sample *)getbytes(bytes)))
            return 0;
    for (int k = extra > 0 ? extra : 0; k < *capacity; k++)
        if ((*buffers)[k]) {
            freebytes((*buffers)[k], bytes);
            (*buffers)[k] = 0;
        }
    return 1;
}

// Frees what kestrum_extra_buffers made, when the object goes.
static inline void kestrum_free_extra_buffers(t_sample **buffers, int capacity, size_t bytes)
{
    for (int k = 0; k < capacity; k++)
        if (buffers[k])
            freebytes(buffers[k], bytes);
    kestrum_free_array(buffers, capacity);
}

// A crossfade of a fixed duration from what played to what is asked for,
// counted in samples of the signal. Zeros (a new record) are a fade of no
// length, none running; the dsp routine sets the length.
typedef struct _kestrum_fade {
    int length;   // samples a crossfade takes at the signal's rate
    int done;     // samples of the running crossfade done; length: none runs
    int started;  // a block has taken its settings (kestrum_fade_take)
} t_kestrum_fade;

// `seconds` at the rate sr, in whole samples: at least 1, at most 10^6.
static inline int kestrum_fade_samples(double seconds, double sr)
{
    const double n = std::round(sr * seconds);
    return n >= 1 ? (n < 1e6 ? (int)n : 1000000) : 1;
}

// In the dsp routine: the length of a crossfade `seconds` long at the
// signal's rate sr. A crossfade that runs goes on, and ends at once where
// the new length is shorter than what it has done.
static inline void kestrum_fade_rate(t_kestrum_fade *f, double seconds, double sr)
{
    const int idle = f->done >= f->length;
    f->length = kestrum_fade_samples(seconds, sr);
    if (idle || f->done > f->length)
        f->done = f->length;
}

static inline int kestrum_fade_running(const t_kestrum_fade *f)
{
    return f->done < f->length;
}

// Starts a crossfade from its first sample. Before the first dsp call
// (length 0) there is none: the new side plays at once.
static inline void kestrum_fade_start(t_kestrum_fade *f)
{
    f->done = 0;
}

// For a class that crossfades between two sets of settings (`now` plays,
// `old` fades out), at the start of each block, told whether the settings
// asked for differ from `now`: 1 when the class is to take them (old = now,
// now = the new ones). The first block's are taken at once, with no
// crossfade; a later change starts one, and waits while one runs.
static inline int kestrum_fade_take(t_kestrum_fade *f, int changed)
{
    if (!f->started) {
        f->started = 1;
        f->done = f->length;
        return 1;
    }
    if (kestrum_fade_running(f) || !changed)
        return 0;
    kestrum_fade_start(f);
    return 1;
}

// The shape of a crossfade: how the new side's weight rises.
enum kestrum_fade_curve {
    kestrum_linear,         // in equal steps
    kestrum_raised_cosine,  // half a cosine: smooth ends add no edge of their own
};

// The new side's weight at sample `done` of a crossfade `length` long
// (the old side's is 1 minus it): within (0, 1), never either end.
static inline double kestrum_fade_gain(kestrum_fade_curve curve, int done, int length)
{
    if (curve == kestrum_raised_cosine)
        return 0.5 - 0.5 * std::cos(3.141592653589793 * (done + 1) / (length + 1));
    return (double)(done + 1) / (length + 1);
}

// A setter's clamp: *field = value held within lo .. hi, a bound taking
// the value's place wherever it reaches it (so -0 at a bound 0 gives that
// bound); NaN changes nothing. Returns whether the field was set.
template <typename T>
static inline int kestrum_set_within(T *field, t_floatarg value, T lo, T hi)
{
    if (std::isnan(value))
        return 0;
    *field = value <= lo ? lo : (value >= hi ? hi : (T)value);
    return 1;
}
