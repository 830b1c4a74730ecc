/* kestrum in a web page: a thin layer over libpd for the JavaScript side
 * (web/kestrum.js) and for the native runner that checks it
 * (native_run.c). One libpd, kestrum's classes registered once, one patch
 * open at a time, two fixed interleaved buffers for the audio in and out,
 * messages to the patch as text, and what the patch sends to a few bound
 * names (a tuner's pitch, a looper's state) kept for the JavaScript side.
 *
 * Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE). */

#include <float.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "m_pd.h"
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
static int kw_blocks;       /* blocks run since the patch opened: what stamps a heard message */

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

/* Messages the patch sends to a bound name, kept until the JavaScript side
 * takes them. The hooks run inside the audio callback, so they only copy
 * into a fixed buffer of 32-bit words (what does not fit is dropped and
 * counted): per message its block, the bound name's number, its selector's
 * number (selectors and symbols in a small table of names), the atom count,
 * then two words an atom: 0 and a float's bits, or 1 and a symbol's number. */
#define KW_BINDINGS 8
#define KW_HEARD_WORDS 4096
#define KW_NAMES 64

static struct {
    void *receiver;
    t_symbol *name;
} kw_bound[KW_BINDINGS];
static int kw_bindings;
static int32_t kw_heard[KW_HEARD_WORDS];
static int kw_heard_used, kw_heard_dropped;
static t_symbol *kw_names[KW_NAMES];
static int kw_names_used;

static int kw_name_number(t_symbol *s)
{
    for (int i = 0; i < kw_names_used; i++)
        if (kw_names[i] == s) return i;
    if (kw_names_used == KW_NAMES) return -1;
    kw_names[kw_names_used] = s;
    return kw_names_used++;
}

static void kw_hear(const char *recv, t_symbol *selector, int argc, const t_atom *argv)
{
    t_symbol *r = gensym(recv);
    int binding = -1;
    for (int i = 0; i < kw_bindings; i++)
        if (kw_bound[i].name == r) binding = i;
    if (binding < 0) return;
    int words = 4 + 2 * argc;
    if (kw_heard_used + words > KW_HEARD_WORDS) {
        kw_heard_dropped++;
        return;
    }
    int32_t *w = kw_heard + kw_heard_used;
    w[0] = kw_blocks;
    w[1] = binding;
    w[2] = kw_name_number(selector);
    w[3] = argc;
    for (int i = 0; i < argc; i++) {
        if (argv[i].a_type == A_FLOAT) {
            float f = argv[i].a_w.w_float;
            w[4 + 2 * i] = 0;
            memcpy(&w[5 + 2 * i], &f, sizeof f);
        } else {
            w[4 + 2 * i] = 1;
            w[5 + 2 * i] = argv[i].a_type == A_SYMBOL ? kw_name_number(argv[i].a_w.w_symbol) : -1;
        }
    }
    kw_heard_used += words;
}

static void kw_hear_bang(const char *recv) { kw_hear(recv, &s_bang, 0, 0); }
static void kw_hear_float(const char *recv, float x)
{
    t_atom a;
    SETFLOAT(&a, x);
    kw_hear(recv, &s_float, 1, &a);
}
static void kw_hear_symbol(const char *recv, const char *sym)
{
    t_atom a;
    SETSYMBOL(&a, gensym(sym));
    kw_hear(recv, &s_symbol, 1, &a);
}
static void kw_hear_list(const char *recv, int argc, t_atom *argv) { kw_hear(recv, &s_list, argc, argv); }
static void kw_hear_message(const char *recv, const char *msg, int argc, t_atom *argv)
{
    kw_hear(recv, gensym(msg), argc, argv);
}

/* Keeps what the patch sends to `name` (up to 8 names); its number, or -1. */
KW_EXPORT int kw_bind(const char *name)
{
    t_symbol *s = gensym(name);
    for (int i = 0; i < kw_bindings; i++)
        if (kw_bound[i].name == s) return i;
    if (!kw_ready || kw_bindings == KW_BINDINGS) return -1;
    void *r = libpd_bind(name);
    if (!r) return -1;
    kw_bound[kw_bindings].receiver = r;
    kw_bound[kw_bindings].name = s;
    return kw_bindings++;
}

KW_EXPORT const int32_t *kw_heard_words(void) { return kw_heard; }
KW_EXPORT int kw_heard_length(void) { return kw_heard_used; }
KW_EXPORT int kw_heard_lost(void) { return kw_heard_dropped; }
KW_EXPORT void kw_heard_clear(void)
{
    kw_heard_used = 0;
    kw_heard_dropped = 0;
}
/* A selector's or symbol's name by its number ("" past the table). */
KW_EXPORT const char *kw_name(int n) { return n >= 0 && n < kw_names_used ? kw_names[n]->s_name : ""; }

/* Starts libpd at the given rate with two channels in and out and DSP on.
 * Returns 0, or -1 when the rate is not positive or libpd fails. */
KW_EXPORT int kw_init(int rate)
{
    if (rate <= 0) return -1;
    if (!kw_ready) {
        libpd_set_printhook(kw_print);
        libpd_set_banghook(kw_hear_bang);
        libpd_set_floathook(kw_hear_float);
        libpd_set_symbolhook(kw_hear_symbol);
        libpd_set_listhook(kw_hear_list);
        libpd_set_messagehook(kw_hear_message);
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
    kw_blocks = 0;
    kw_heard_clear();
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

/* Messages in Pd's own text, as a message box's after a semicolon gives
 * them: "receiver selector atoms...", several apart by semicolons
 * ("cab set cab-1x12; pedalboard drive-boost 500"). */
KW_EXPORT void kw_text(const char *text)
{
    t_binbuf *b = binbuf_new();
    binbuf_text(b, text, strlen(text));
    binbuf_eval(b, 0, 0, 0);
    binbuf_free(b);
}

/* Runs ticks blocks of 64 frames from kw_in_buffer() into kw_out_buffer(),
 * both interleaved, two channels. Pd on x86 runs with the processor's
 * flush to zero on, so an output sample below the smallest normal float
 * comes out as a zero of its sign; WebAssembly has no such mode, and the
 * layer flushes what it hands out the same way (both builds alike). */
KW_EXPORT int kw_process(int ticks)
{
    if (!kw_ready || ticks < 0 || ticks > KW_MAX_TICKS) return -1;
    /* a block at a time, so that a message heard is stamped with its block */
    int r = 0;
    for (int t = 0; t < ticks && r == 0; t++, kw_blocks++)
        r = libpd_process_float(1, kw_in + t * 64 * KW_CHANNELS, kw_out + t * 64 * KW_CHANNELS);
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
