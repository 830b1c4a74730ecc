/* The native side of the web build's checks: runs a patch in a native
 * libpd, the same layer (kestrum_web.c) and the same classes as the
 * WebAssembly build, on a file of interleaved 32-bit float frames (two
 * channels) and writes what the patch sends to dac~ the same way.
 *
 *   kestrum_web_native <patch dir> <patch name> <rate> <in.f32> <out.f32> [<events>]
 *
 * events: one "<block> <receiver> <value>" (a float) or "<block> <receiver>
 * <selector> <value>" (a message) a line, sent before that 64-frame block is
 * processed (lines in block order). The console goes to stderr.
 *
 * Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE). */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int kw_init(int rate);
int kw_open(const char *name, const char *dir);
int kw_float(const char *receiver, float value);
int kw_message(const char *receiver, const char *selector, float value);
int kw_process(int ticks);
float *kw_in_buffer(void);
float *kw_out_buffer(void);
const char *kw_console_text(void);
void kw_console_clear(void);

static void flush_console(void)
{
    fputs(kw_console_text(), stderr);
    kw_console_clear();
}

/* One line of the events file: "<block> <receiver> <value>", or "<block>
 * <receiver> <selector> <value>" for a message; block -1 when none is left. */
struct event {
    long block;
    char receiver[256], selector[256];
    float value;
    int message;
};

static void next_event(FILE *ev, struct event *e)
{
    char line[640];
    e->block = -1;
    if (!ev || !fgets(line, sizeof line, ev)) return;
    e->message = sscanf(line, "%ld %255s %255s %f", &e->block, e->receiver, e->selector, &e->value) == 4;
    if (!e->message && sscanf(line, "%ld %255s %f", &e->block, e->receiver, &e->value) != 3) e->block = -1;
}

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: %s <patch dir> <patch name> <rate> <in.f32> <out.f32> [<events>]\n", argv[0]);
        return 2;
    }
    FILE *in = fopen(argv[4], "rb"), *out = fopen(argv[5], "wb");
    FILE *ev = argc > 6 ? fopen(argv[6], "r") : NULL;
    if (!in || !out || (argc > 6 && !ev)) {
        fprintf(stderr, "cannot open the files\n");
        return 2;
    }
    if (kw_init(atoi(argv[3])) != 0 || kw_open(argv[2], argv[1]) != 0) {
        flush_console();
        fprintf(stderr, "cannot start libpd or open the patch\n");
        return 1;
    }
    flush_console();
    struct event e;
    next_event(ev, &e);
    float *ib = kw_in_buffer(), *ob = kw_out_buffer();
    for (long block = 0;; block++) {
        size_t got = fread(ib, sizeof(float) * 2, 64, in);
        if (got == 0) break;
        memset(ib + got * 2, 0, (64 - got) * 2 * sizeof(float));
        while (e.block >= 0 && e.block <= block) {
            if (e.message) kw_message(e.receiver, e.selector, e.value);
            else kw_float(e.receiver, e.value);
            next_event(ev, &e);
        }
        kw_process(1);
        flush_console();
        fwrite(ob, sizeof(float) * 2, got, out);
    }
    fclose(in);
    if (fclose(out) != 0) return 1;
    return 0;
}
