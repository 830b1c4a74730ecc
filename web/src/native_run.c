/* The native side of the web build's checks: runs a patch in a native
 * libpd, the same layer (kestrum_web.c) and the same classes as the
 * WebAssembly build, on a file of interleaved 32-bit float frames (two
 * channels) and writes what the patch sends to dac~ the same way.
 *
 *   kestrum_web_native <patch dir> <patch name> <rate> <in.f32> <out.f32>
 *                      [<events> [<names> <heard>]]
 *
 * events: one "<block> <receiver> <value>" (a float), "<block> <receiver>
 * <selector> <value>" (a message) or "<block> ; <text>" (messages in Pd's
 * text, "cab set cab-1x12") a line, sent before that 64-frame block is
 * processed (lines in block order). names: the names whose messages are
 * written to heard (comma-separated), a line each: "<block> <name>
 * <selector>" and its atoms, "f <the float's bits in hex>" or "s <symbol>".
 * The console goes to stderr.
 *
 * Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE). */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int kw_init(int rate);
int kw_open(const char *name, const char *dir);
int kw_float(const char *receiver, float value);
int kw_message(const char *receiver, const char *selector, float value);
void kw_text(const char *text);
int kw_bind(const char *name);
const int *kw_heard_words(void);
int kw_heard_length(void);
int kw_heard_lost(void);
void kw_heard_clear(void);
const char *kw_name(int n);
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
    char receiver[256], selector[256], text[640];
    float value;
    int message;   /* 0 a float, 1 a message with a float, 2 text */
};

static void next_event(FILE *ev, struct event *e)
{
    char line[640];
    e->block = -1;
    if (!ev || !fgets(line, sizeof line, ev)) return;
    int at = 0;
    if (sscanf(line, "%ld ;%n", &e->block, &at) == 1 && at > 0) {
        e->message = 2;
        snprintf(e->text, sizeof e->text, "%s", line + at);
        return;
    }
    e->message = sscanf(line, "%ld %255s %255s %f", &e->block, e->receiver, e->selector, &e->value) == 4;
    if (!e->message && sscanf(line, "%ld %255s %f", &e->block, e->receiver, &e->value) != 3) e->block = -1;
}

/* The messages heard since the last call, as lines of text. */
static void write_heard(FILE *heard, char names[][256])
{
    const int *w = kw_heard_words();
    for (int i = 0, n = kw_heard_length(); i < n;) {
        fprintf(heard, "%d %s %s", w[i], names[w[i + 1]], kw_name(w[i + 2]));
        int argc = w[i + 3];
        for (int a = 0; a < argc; a++) {
            if (w[i + 4 + 2 * a] == 0) fprintf(heard, " f %08x", (unsigned)w[i + 5 + 2 * a]);
            else fprintf(heard, " s %s", kw_name(w[i + 5 + 2 * a]));
        }
        fputc('\n', heard);
        i += 4 + 2 * argc;
    }
    if (kw_heard_lost()) fprintf(heard, "lost %d\n", kw_heard_lost());
    kw_heard_clear();
}

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: %s <patch dir> <patch name> <rate> <in.f32> <out.f32> [<events>]\n", argv[0]);
        return 2;
    }
    FILE *in = fopen(argv[4], "rb"), *out = fopen(argv[5], "wb");
    FILE *ev = argc > 6 ? fopen(argv[6], "r") : NULL;
    FILE *heard = argc > 8 ? fopen(argv[8], "w") : NULL;
    if (!in || !out || (argc > 6 && !ev) || (argc > 8 && !heard)) {
        fprintf(stderr, "cannot open the files\n");
        return 2;
    }
    static char names[8][256];
    if (kw_init(atoi(argv[3])) != 0) {
        fprintf(stderr, "cannot start libpd\n");
        return 1;
    }
    if (heard) {
        char list[2048];
        snprintf(list, sizeof list, "%s", argv[7]);
        for (char *name = strtok(list, ","); name; name = strtok(0, ",")) {
            int n = kw_bind(name);
            if (n < 0) {
                fprintf(stderr, "cannot bind %s\n", name);
                return 1;
            }
            snprintf(names[n], sizeof names[n], "%s", name);
        }
    }
    if (kw_open(argv[2], argv[1]) != 0) {
        flush_console();
        fprintf(stderr, "cannot open the patch\n");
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
            if (e.message == 2) kw_text(e.text);
            else if (e.message) kw_message(e.receiver, e.selector, e.value);
            else kw_float(e.receiver, e.value);
            next_event(ev, &e);
        }
        if (heard) write_heard(heard, names);
        kw_process(1);
        flush_console();
        fwrite(ob, sizeof(float) * 2, got, out);
    }
    if (heard) {
        write_heard(heard, names);
        if (fclose(heard) != 0) return 1;
    }
    fclose(in);
    if (fclose(out) != 0) return 1;
    return 0;
}
