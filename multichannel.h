// Multichannel signals (Pd 0.54 and later) in one binary that also loads
// in Pd 0.53, which has neither the class flag's meaning nor
// signal_setmultiout nor a channel count in its signals.
//
// Each class sets CLASS_MULTICHANNEL (Pd 0.53 ignores the bit) and asks
// for signal_setmultiout once, in its setup routine (both done by
// kestrum_class, kestrum_class.h). Where the host has it, the dsp routine
// reads the input's channel count and gives the outlet as many; where it
// does not, every signal has one channel, as before.
#pragma once

#include <cstddef>
#include <cstring>

#include "m_pd.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#ifndef CLASS_MULTICHANNEL
#define CLASS_MULTICHANNEL 0x10
#endif

// Pd 0.54's routine, declared here: Pd 0.53's m_pd.h lacks it.
typedef void (*kestrum_setmultiout_t)(t_signal **sig, int nchans);

#ifndef _WIN32
// A weak reference: the dynamic linker fills it in from Pd when the
// library loads and leaves it null in a Pd without it. (dlsym would do the
// same but, from glibc 2.34 on, ties the binary to that glibc.)
extern "C" void signal_setmultiout(t_signal **sig, int nchans) __attribute__((weak));
#endif

// Pd's signal_setmultiout, or null in a Pd before 0.54. The running Pd
// says its version first: a routine of that name in an older Pd comes from
// another library loaded before this one (the weak reference takes
// whatever the process exports), and taking it would read 0.53's signals
// as multichannel ones. From 0.54 on, Pd's own routine is the one found:
// the program (or a libpd linked in) comes first in the lookup.
static inline kestrum_setmultiout_t kestrum_find_setmultiout(void)
{
    int major = 0, minor = 0, bugfix = 0;
    sys_getversion(&major, &minor, &bugfix);
    if (major == 0 && minor < 54)
        return 0;
#ifdef _WIN32
    // Pd's routines live in pd.dll, pd64.dll in a Pd64, or in some builds
    // the program itself.
    static const char *const names[] = {"pd.dll", "pd64.dll"};
    FARPROC f = 0;
    for (const char *name : names) {
        HMODULE pd = GetModuleHandleA(name);
        if (pd && (f = GetProcAddress(pd, "signal_setmultiout")))
            break;
    }
    if (!f)
        f = GetProcAddress(GetModuleHandleA(0), "signal_setmultiout");
    return (kestrum_setmultiout_t)(void (*)(void))f;
#else
    return signal_setmultiout;
#endif
}

// The first fields of Pd 0.54's signal. Pd 0.53's t_signal holds its
// reference count where 0.54 holds the channel count, so the count is read
// only in a Pd that has signal_setmultiout.
struct kestrum_signal_054 {
    int s_length;
    t_sample *s_vec;
    t_float s_sr;
    int s_nchans;
};
static_assert(offsetof(kestrum_signal_054, s_vec) == offsetof(t_signal, s_vec) &&
        offsetof(kestrum_signal_054, s_sr) == offsetof(t_signal, s_sr),
    "Pd's signal starts with its length, vector and rate");

// Pd's signal_setmultiout for the classes of this file, looked up when one
// registers; null until then, and in Pd 0.53.
static kestrum_setmultiout_t kestrum_setmultiout;

// The channels of the main inlet's signal (sp[0]): 1 in Pd 0.53. Alone,
// for a class whose outlets are not signals (tuner~).
static inline int kestrum_input_channels(t_signal **sp)
{
    if (!kestrum_setmultiout)
        return 1;
    int n;
    std::memcpy(&n, (const char *)sp[0] + offsetof(kestrum_signal_054, s_nchans), sizeof n);
    return n < 1 ? 1 : n;
}

// Called by a dsp routine first: gives the outlet (sp[1]) as many channels
// as the main inlet (sp[0]) has, as Pd 0.54 and later expect of a
// multichannel class, whose outputs they do not allocate. Returns that
// count: 1 in Pd 0.53.
static inline int kestrum_dsp_channels(t_signal **sp)
{
    const int n = kestrum_input_channels(sp);
    if (kestrum_setmultiout)
        kestrum_setmultiout(&sp[1], n);
    return n;
}
