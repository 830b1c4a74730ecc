// kt_tap~: the renderer's recorder inside the Pd a render starts (never a player's).
// Writes only into the ring it is given; reads no file but the ring.
//
// Loaded with -lib kestrum_render_tap. It copies its inlets, block by block,
// into the ring the renderer mapped (ring.h) and waits when the ring is
// full, so the render's output reaches the renderer without a file write.
//
//   [kt_tap~ <channels> <ring file> <socket fd>]
//
// A bang starts it at the next block. Any other message (the objects'
// own, as a tuner's pitches) is said on the console with the frames
// written so far: "kt_tap~ said <frame> <message>". It writes the ring's frame count,
// then, past it, the tail the ring asks for (until the output has been
// quiet long enough, or the most), then bangs its outlet. Waiting is a sleep on the socket (the
// renderer sends a byte when it has taken enough): its end of file, or a
// parent that changed, means the renderer is gone, and Pd exits.
//
// Blocking in a perform routine is what this object is for: Pd here runs
// in batch mode for a render, never for a player.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "m_pd.h"
#include "ring.h"

static t_class *kt_tap_tilde_class;

extern "C" {

typedef struct _kt_tap_tilde {
    t_object x_obj;
    t_sample f;
    int channels;
    kt_ring::Header *ring;
    size_t mapped;
    int sock;  // a byte each way wakes the other side; its end of file: the renderer is gone
    pid_t parent;
    int running, finished;
    uint64_t head, frames, capacity, tail, quietFrames, quietRun;
    float quietLevel;
    t_sample **in;
    t_clock *done;
    t_outlet *out;
} t_kt_tap_tilde;

// The renderer is gone: nobody is left to read the render.
static void kt_tap_tilde_orphaned(void) { _exit(3); }

// Sleeps until the renderer's tail has reached `tail`.
static void kt_tap_tilde_wait(t_kt_tap_tilde *x, uint64_t tail)
{
    kt_ring::Header *r = x->ring;
    r->writerWants.store(tail);
    while (r->tail.load() < tail) {
        pollfd p = {x->sock, POLLIN, 0};
        int k = poll(&p, 1, 1000);
        if (k < 0 && errno != EINTR) kt_tap_tilde_orphaned();
        if (k == 0 && getppid() != x->parent) kt_tap_tilde_orphaned();
        if (k > 0) {
            char b[64];
            ssize_t got = recv(x->sock, b, sizeof b, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) kt_tap_tilde_orphaned();
        }
    }
    r->writerWants.store(0);
}

// Whether the render ends before frame `at`: past the recording, once
// the output has been quiet for long enough, or at the most the tail may be.
static int kt_tap_tilde_ends(const t_kt_tap_tilde *x, uint64_t at)
{
    return at >= x->frames && (x->quietRun >= x->quietFrames || at >= x->frames + x->tail);
}

t_int *kt_tap_tilde_perform(t_int *w)
{
    t_kt_tap_tilde *x = (t_kt_tap_tilde *)(w[1]);
    const int n = (int)(w[2]);
    if (!x->running || x->finished) return w + 3;
    kt_ring::Header *r = x->ring;
    const uint64_t most = x->frames + x->tail;
    const uint64_t take = most - x->head < (uint64_t)n ? most - x->head : (uint64_t)n;
    const uint64_t cap = x->capacity;
    if (x->head + take - r->tail.load(std::memory_order_acquire) > cap) {
        // Full: sleep until half the ring is free (or, with a ring of one
        // block, until this block fits), not once a block.
        uint64_t tail = x->head + take - cap / 2;
        if (tail > x->head) tail = x->head + take - cap;
        kt_tap_tilde_wait(x, tail);
    }
    float *data = kt_ring::samples(r);
    const int ch = x->channels;
    // As Pd's own recorder (tabwrite~) stores them, so a render keeps the
    // bits it always had: denormals, -0, the huge, infinities and NaN
    // become 0.
    auto store = [&](uint64_t i) {
        float *frame = data + ((x->head + i) & (cap - 1)) * ch;
        for (int c = 0; c < ch; c++) {
            t_sample f = x->in[c][i];
            if (PD_BIGORSMALL(f)) f = 0;
            frame[c] = f;
        }
        return frame;
    };
    // Until the last stretch that could end the render, a plain copy: the
    // quiet before it never counts.
    const uint64_t watchFrom = x->frames > x->quietFrames ? x->frames - x->quietFrames : 0;
    const uint64_t plain = x->head >= watchFrom ? 0 : (take < watchFrom - x->head ? take : watchFrom - x->head);
    uint64_t i = 0;
    for (; i < plain; i++) store(i);
    for (; i < take && !kt_tap_tilde_ends(x, x->head + i); i++) {
        const float *frame = store(i);
        x->quietRun = kt_ring::quiet(frame, (uint32_t)ch, x->quietLevel) ? x->quietRun + 1 : 0;
    }
    x->head += i;
    x->finished = kt_tap_tilde_ends(x, x->head);
    if (x->finished) r->end.store(x->head);
    r->head.store(x->head);  // sequentially consistent: a release, and before the mark is read
    // The renderer is woken when the ring holds what it waits for, and at the end.
    if (kt_ring::claimWake(r->readerWants, x->finished ? ~0ull : x->head)) {
        ssize_t k;
        while ((k = send(x->sock, "w", 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
        if (k < 0) kt_tap_tilde_orphaned();
    }
    if (x->finished) clock_delay(x->done, 0);
    return w + 3;
}

static void kt_tap_tilde_dsp(t_kt_tap_tilde *x, t_signal **sp)
{
    for (int c = 0; c < x->channels; c++) x->in[c] = sp[c]->s_vec;
    dsp_add(kt_tap_tilde_perform, 2, x, (t_int)sp[0]->s_n);
}

static void kt_tap_tilde_bang(t_kt_tap_tilde *x)
{
    x->running = 1;
}

static void kt_tap_tilde_tick(t_kt_tap_tilde *x) { outlet_bang(x->out); }

// Every number with the digits that give back its float.
static void kt_tap_tilde_said(t_kt_tap_tilde *x, t_symbol *s, int argc, t_atom *argv)
{
    char line[1000];
    int n = snprintf(line, sizeof line, "kt_tap~ said %llu %s", (unsigned long long)x->head, s->s_name);
    for (int i = 0; i < argc && n > 0 && n < (int)sizeof line - 40; i++) {
        if (argv[i].a_type == A_FLOAT)
            n += snprintf(line + n, sizeof line - n, " %.9g", (double)argv[i].a_w.w_float);
        else if (argv[i].a_type == A_SYMBOL)
            n += snprintf(line + n, sizeof line - n, " %.200s", argv[i].a_w.w_symbol->s_name);
    }
    post("%s", line);
}

static void kt_tap_tilde_unmap(t_kt_tap_tilde *x)
{
    if (x->ring) munmap(x->ring, x->mapped);
    x->ring = 0;
}

static void *kt_tap_tilde_new(t_symbol *, int argc, t_atom *argv)
{
    const int channels = (int)atom_getfloatarg(0, argc, argv);
    t_symbol *file = atom_getsymbolarg(1, argc, argv);
    const int sock = (int)atom_getfloatarg(2, argc, argv);
    if (argc != 3 || channels < 1 || channels > 64 || !*file->s_name || sock < 0) {
        pd_error(0, "kt_tap~: bad arguments (channels, ring file, socket)");
        return 0;
    }
    int fd = open(file->s_name, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        pd_error(0, "kt_tap~: %s: %s", file->s_name, strerror(errno));
        return 0;
    }
    // The whole ring must be there before it is mapped: touching a page
    // past the file's end would kill Pd (SIGBUS).
    struct stat st;
    kt_ring::Header h;
    const bool header = fstat(fd, &st) == 0 && (uint64_t)st.st_size >= kt_ring::headerBytes &&
        pread(fd, &h, sizeof h, 0) == (ssize_t)sizeof h;
    if (!header || h.magic != kt_ring::magic || h.version != kt_ring::version ||
        (int)h.channels != channels || h.capacity < 64 || (h.capacity & (h.capacity - 1)) ||
        (uint64_t)st.st_size < kt_ring::fileBytes(h.capacity, h.channels)) {
        pd_error(0, "kt_tap~: %s: not a ring of %d channels (%lld bytes)", file->s_name, channels,
            (long long)st.st_size);
        close(fd);
        return 0;
    }
    const size_t bytes = (size_t)kt_ring::fileBytes(h.capacity, h.channels);
    void *m = mmap(0, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        pd_error(0, "kt_tap~: %s: %s", file->s_name, strerror(errno));
        return 0;
    }
    t_kt_tap_tilde *x = (t_kt_tap_tilde *)pd_new(kt_tap_tilde_class);
    x->channels = channels;
    x->ring = (kt_ring::Header *)m;
    x->mapped = bytes;
    x->sock = sock;
    x->parent = getppid();
    x->capacity = h.capacity;
    x->frames = h.frames;
    x->tail = h.tailFrames;
    x->quietFrames = h.quietFrames;
    x->quietLevel = h.quietLevel;
    x->head = x->ring->head.load();
    x->in = (t_sample **)getbytes(channels * sizeof(t_sample *));
    for (int c = 1; c < channels; c++) inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_signal, &s_signal);
    x->done = clock_new(x, (t_method)(void (*)(void))kt_tap_tilde_tick);
    x->out = outlet_new(&x->x_obj, &s_bang);
    return x;
}

static void kt_tap_tilde_free(t_kt_tap_tilde *x)
{
    clock_free(x->done);
    freebytes(x->in, x->channels * sizeof(t_sample *));
    kt_tap_tilde_unmap(x);
}

void kestrum_render_tap_setup(void)
{
    kt_tap_tilde_class = class_new(gensym("kt_tap~"), (t_newmethod)(void (*)(void))kt_tap_tilde_new,
        (t_method)(void (*)(void))kt_tap_tilde_free, sizeof(t_kt_tap_tilde), CLASS_DEFAULT, A_GIMME, 0);
    CLASS_MAINSIGNALIN(kt_tap_tilde_class, t_kt_tap_tilde, f);
    class_addmethod(kt_tap_tilde_class, (t_method)(void (*)(void))kt_tap_tilde_dsp, gensym("dsp"), A_CANT, 0);
    class_addbang(kt_tap_tilde_class, (t_method)(void (*)(void))kt_tap_tilde_bang);
    class_addanything(kt_tap_tilde_class, (t_method)(void (*)(void))kt_tap_tilde_said);
}

}  // extern "C"
