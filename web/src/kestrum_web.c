/* kestrum in a web page: a thin layer over libpd for the JavaScript side
 * (web/kestrum.js) and for the native runner that checks it
 * (native_run.c). One libpd, the seven classes registered once, one patch
 * open at a time, two fixed interleaved buffers for the audio in and out.
 *
 * Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE). */

#include <float.h>
#include <stdlib.h>
#include <string.h>

#include "z_libpd.h"

#ifdef __EMSCRIPTEN__
#include <emscripten.h>
#define KW_EXPORT EMSCRIPTEN_KEEPALIVE
#else
#define KW_EXPORT
#endif

void kestrum_setup(void);

#define KW_MAX_TICKS 64   /* 64 blocks of 64 frames per call at most */
#define KW_CHANNELS 2
#define KW_CONSOLE 8192

static float *kw_in, *kw_out;
static void *kw_patch;
static int kw_ready;

/* Console lines, kept until the JavaScript side takes them: the print hook
 * may run inside the audio callback, so it only copies into a fixed
 * buffer (what does not fit is dropped and counted). */
static char kw_console[KW_CONSOLE + 1];
static int kw_console_used, kw_console_dropped;

static void kw_print(const char *s)
{
    int n = (int)strlen(s);
    if (kw_console_used + n > KW_CONSOLE) {
        kw_console_dropped++;
        return;
    }
    memcpy(kw_console + kw_console_used, s, (size_t)n);
    kw_console_used += n;
    kw_console[kw_console_used] = 0;
}

/* Starts libpd at the given rate with two channels in and out and DSP on.
 * Returns 0, or -1 when the rate is not positive or libpd fails. */
KW_EXPORT int kw_init(int rate)
{
    if (rate <= 0) return -1;
    if (!kw_ready) {
        libpd_set_printhook(kw_print);
        if (libpd_init() != 0) {
            /* libpd_init returns -1 when it already ran; that is fine. */
        }
        kestrum_setup();
        kw_in = (float *)calloc((size_t)KW_MAX_TICKS * 64 * KW_CHANNELS, sizeof(float));
        kw_out = (float *)calloc((size_t)KW_MAX_TICKS * 64 * KW_CHANNELS, sizeof(float));
        if (!kw_in || !kw_out) return -1;
        kw_ready = 1;
    }
    if (libpd_init_audio(KW_CHANNELS, KW_CHANNELS, rate) != 0) return -1;
    libpd_start_message(1);
    libpd_add_float(1);
    libpd_finish_message("pd", "dsp");
    return 0;
}

/* Closes the patch open, if any. */
KW_EXPORT void kw_close(void)
{
    if (kw_patch) {
        libpd_closefile(kw_patch);
        kw_patch = 0;
    }
}

/* Opens dir/name (closing the patch open before). 0 on success. */
KW_EXPORT int kw_open(const char *name, const char *dir)
{
    kw_close();
    kw_patch = libpd_openfile(name, dir);
    return kw_patch ? 0 : -1;
}

KW_EXPORT int kw_float(const char *receiver, float value)
{
    return libpd_float(receiver, value);
}

/* "<selector> <value>" to a receive name, as [; receiver selector value( sends. */
KW_EXPORT int kw_message(const char *receiver, const char *selector, float value)
{
    if (libpd_start_message(1) != 0) return -1;
    libpd_add_float(value);
    return libpd_finish_message(receiver, selector);
}

/* Runs ticks blocks of 64 frames from kw_in_buffer() into kw_out_buffer(),
 * both interleaved, two channels. Pd on x86 runs with the processor's
 * flush to zero on, so an output sample below the smallest normal float
 * comes out as a zero of its sign; WebAssembly has no such mode, and the
 * layer flushes what it hands out the same way (both builds alike). */
KW_EXPORT int kw_process(int ticks)
{
    if (!kw_ready || ticks < 0 || ticks > KW_MAX_TICKS) return -1;
    int r = libpd_process_float(ticks, kw_in, kw_out);
    for (int i = 0, n = ticks * 64 * KW_CHANNELS; i < n; i++) {
        float v = kw_out[i];
        if (v != 0 && v > -FLT_MIN && v < FLT_MIN) kw_out[i] = v < 0 ? -0.0f : 0.0f;
    }
    return r;
}

KW_EXPORT float *kw_in_buffer(void) { return kw_in; }
KW_EXPORT float *kw_out_buffer(void) { return kw_out; }
KW_EXPORT int kw_max_ticks(void) { return KW_MAX_TICKS; }
KW_EXPORT int kw_block(void) { return libpd_blocksize(); }

/* The console text gathered since the last kw_console_clear(). */
KW_EXPORT const char *kw_console_text(void) { return kw_console; }
KW_EXPORT int kw_console_length(void) { return kw_console_used; }
KW_EXPORT int kw_console_lost(void) { return kw_console_dropped; }
KW_EXPORT void kw_console_clear(void)
{
    kw_console_used = 0;
    kw_console_dropped = 0;
    kw_console[0] = 0;
}
