// looper~: records a loop and plays it under the dry signal, which always
// passes. "record" starts a take and a second "record" (or "play") ends
// it and plays the loop from its start at once, its length what was
// recorded, to the sample; "overdub" layers the input onto it while it
// plays, "undo" takes the last layer away, "stop", "play" and "clear" do
// what they say; "write" and "read" keep a loop in a 32-bit float WAV
// file. The creation argument is the longest loop in seconds (60 unless
// given).
//
// What plays is what was recorded, bit for bit, but for crossfades of
// 5 ms: at the seam each pass fades from what followed the loop's end
// when it was recorded (its tail, recorded 5 ms past the end) into the
// loop's start; every start fades in and every stop fades out; a layer
// punches in and out with one, and an undo crossfades to the loop before
// it. The loop keeps time: its position counts samples and wraps at the
// loop's length.
//
// Nothing in the perform routine allocates or waits. An overdub keeps a
// copy of each sample it changes (the undo buffer) the first time it
// passes it; an undo puts them back a large piece per block, the samples
// not yet put back read from the copy meanwhile. A write copies the loop
// into a buffer of its own a large piece per block, ahead of the play
// position, so that what it writes is the loop when it was asked for; a
// thread of the object's own then writes the file. A read loads the file
// in that thread into buffers the object swaps in whole.

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "m_pd.h"
#include "kestrum_class.h"  // and, through multichannel.h on Windows, windows.h

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

static t_class *looper_tilde_class;

extern "C" {

enum { looperEmpty,
    looperRecording,
    looperPlaying,
    looperStopped };

// What every channel shares, and each channel's pass through a block
// starts from and ends at.
typedef struct _looper_tilde_state {
    int mode;        // looperEmpty ... looperStopped
    int length;      // frames of the loop; 0: none
    int recorded;    // while recording: frames so far
    int pos;         // the next position to play
    int firstPass;   // the pass a start began: no seam crossfade in it
    int startFade;   // frames done of the fade-in after a start (fade: none left)
    int tailAt;      // the next frame of the tail to record (fade: none left)
    int fadeOutAt;   // the next frame of fadeOut to play (fade: none left)
    int dub;         // layering the input
    int dubLevel;    // the punch's fade, 0 (out) .. fade (in)
    int undoable;    // the last layer can be undone: positions w0 .. w0 + wc
    int w0, wc;
    int restoring;   // an undo under way: positions r0 .. r0 + rc put back
    int r0, rc;
    int undoFade;    // frames done of the crossfade after an undo (fade: none left)
} t_looper_tilde_state;

// The file work, shared with the object's thread. It outlives the object
// when the object goes while a write runs: the thread finishes the file,
// then frees this.
typedef struct _looper_tilde_io {
#ifdef _WIN32
    SRWLOCK lock;
    CONDITION_VARIABLE wake;
#else
    pthread_mutex_t lock;
    pthread_cond_t wake;
#endif
    int threaded;      // a thread does the jobs; 0: the Pd thread does them
    int job;           // ioNone .. ioQuit: what the thread is asked to do
    int result;        // 1 done, -1 failed, 0 not yet
    int orphaned;      // the object is gone
    char path[MAXPDSTRING];
    char error[MAXPDSTRING + 100];
    // A write: frames (and tail frames after them) of channels, interleaved.
    float *data;
    size_t dataBytes;
    int frames, tail, channels;
    double rate;
    // A read: what the header said, then the blocks the loop is read into.
    long readOffset, readTailOffset;
    int readFrames, readChannels, readTailFrames;
    double readRate;
    t_sample **blocks;
    int blockCount, capacity, fade;
    size_t blockBytes;
} t_looper_tilde_io;

enum { ioNone,
    ioWrite,
    ioReadHeader,
    ioReadData,
    ioQuit };

typedef struct _looper_tilde {
    t_object x_obj;
    t_sample f;
    t_outlet *status;        // what it is doing, as words
    t_canvas *canvas;        // for file names relative to the patch
    t_float seconds;         // the longest loop
    // Memory: per channel the loop (capacity frames: the longest loop
    // and its tail) and the undo copy; a fade's worth of fadeOut per
    // channel and the fade's gains. Made for bufferRate.
    double bufferRate;
    int maxFrames, capacity, fade;
    int channels, bufferChannels;  // of the signal; with buffers
    int usable;                    // memory for every channel: 0 lets the dry signal pass alone
    t_sample *loop0, *undo0;       // channel 0's
    t_sample **loops, **undos;     // channels 1, 2, ...
    int extraLoops, extraUndos;    // entries of those
    t_sample *fadeOut;             // fade frames per channel, one channel after another
    double *gains;                 // the fade's rising gains, fade of them
    size_t fadeOutBytes;
    t_looper_tilde_state s;
    // A write under way: the loop copied into io->data from snapFrom on.
    int snapping, snapFrom, snapDone;
    t_looper_tilde_io *io;
    char pendingPath[MAXPDSTRING];  // the file of the job under way
    int pendingJob;
    long performs, performsSeen;   // perform calls, and as the clock last saw them
    int ended;                     // the take ended in perform (the longest loop reached)
    t_clock *clock;                // reports, and polls the file work
} t_looper_tilde;

static const t_float defaultSeconds = 60, longestSeconds = 3600;
static const double longestFrames = 134217728;  // 2^27: 512 MB of 32-bit samples
static const double fadeSeconds = 0.005;
static const int pieceFrames = 16384;  // of an undo or a write copy, a block at least

#ifndef _WIN32
// Writes under way in any object, waited for as the process exits.
static std::atomic<int> looper_tilde_writes(0);
#endif

static inline t_sample *looper_tilde_loop_of(const t_looper_tilde *x, int c)
{
    return c ? x->loops[c - 1] : x->loop0;
}

static inline t_sample *looper_tilde_undo_of(const t_looper_tilde *x, int c)
{
    return c ? x->undos[c - 1] : x->undo0;
}

// Whether position j lies in the arc of count positions from start.
static inline int looper_tilde_in(int j, int start, int count, int length)
{
    int d = j - start;
    if (d < 0)
        d += length;
    return d < count;
}

// What the loop holds at position j of channel c (or its tail, with tail):
// from the undo copy where an undo has not yet put it back.
static inline t_sample looper_tilde_read(const t_looper_tilde *x, const t_looper_tilde_state *s,
    int c, int j, int tail)
{
    const int at = tail ? s->length + j : j;
    if (s->restoring && looper_tilde_in(j, s->w0, s->wc, s->length) &&
        !looper_tilde_in(j, s->r0, s->rc, s->length))
        return looper_tilde_undo_of(x, c)[at];
    return looper_tilde_loop_of(x, c)[at];
}

// The loop's voice at position j of channel c: the seam's crossfade in
// the first frames of a pass, the undo's and a start's fades.
static double looper_tilde_voice(const t_looper_tilde *x, const t_looper_tilde_state *s, int c,
    int j)
{
    const int F = x->fade;
    const double *g = x->gains;
    double v = looper_tilde_read(x, s, c, j, 0);
    const int seam = j < F && !s->firstPass;
    if (seam)
        v = (1 - g[j]) * looper_tilde_read(x, s, c, j, 1) + g[j] * v;
    if (s->undoFade < F) {
        // Before the undo: the loop as it held the layer (an undo puts
        // nothing back where its crossfade plays).
        const t_sample *loop = looper_tilde_loop_of(x, c);
        double was = loop[j];
        if (seam)
            was = (1 - g[j]) * loop[s->length + j] + g[j] * was;
        v = (1 - g[s->undoFade]) * was + g[s->undoFade] * v;
    }
    if (s->startFade < F)
        v *= g[s->startFade];
    return v;
}

// The next fade of what plays now, added to what may still be fading
// from before: the loop is about to stop, or be replaced.
static void looper_tilde_fade_out(t_looper_tilde *x)
{
    t_looper_tilde_state *s = &x->s;
    const int F = x->fade;
    if (!x->usable)
        return;
    for (int c = 0; c < x->channels; c++) {
        t_sample *o = x->fadeOut + (size_t)c * F;
        // What remains of an earlier fade, to the front.
        int k = 0;
        for (int i = s->fadeOutAt; i < F; i++)
            o[k++] = o[i];
        for (; k < F; k++)
            o[k] = 0;
        if (s->mode != looperPlaying)
            continue;
        t_looper_tilde_state v = *s;
        for (k = 0; k < F; k++) {
            o[k] += (t_sample)(looper_tilde_voice(x, &v, c, v.pos) * x->gains[F - 1 - k]);
            if (v.startFade < F)
                v.startFade++;
            if (v.undoFade < F)
                v.undoFade++;
            if (++v.pos == v.length)
                v.pos = 0, v.firstPass = 0;
        }
    }
    s->fadeOutAt = 0;
}

// Puts back up to `most` positions of the layer an undo takes away (all
// of them: -1), from where the sweep stands; the crossfade's own frames
// last, once it has played.
static void looper_tilde_restore(t_looper_tilde *x, long most)
{
    t_looper_tilde_state *s = &x->s;
    const int L = s->length, F = x->fade;
    const int limit = s->undoFade < F ? L - F : L;
    while (s->restoring && s->rc < limit && most != 0) {
        int j = s->r0 + s->rc;
        if (j >= L)
            j -= L;
        // A run to the end of the loop, of the piece or of the sweep.
        long run = L - j;
        if (run > limit - s->rc)
            run = limit - s->rc;
        if (most > 0 && run > most)
            run = most;
        for (int c = 0; c < x->channels; c++) {
            t_sample *loop = looper_tilde_loop_of(x, c);
            const t_sample *undo = looper_tilde_undo_of(x, c);
            for (int i = j; i < j + run; i++)
                if (looper_tilde_in(i, s->w0, s->wc, L)) {
                    loop[i] = undo[i];
                    if (i < F)
                        loop[L + i] = undo[L + i];
                }
        }
        s->rc += (int)run;
        if (most > 0)
            most -= run;
    }
    if (s->restoring && s->rc >= L) {
        s->restoring = 0;
        s->undoable = 0;
    }
}

// Copies up to `most` positions of the loop for a write (all: -1).
static void looper_tilde_snap(t_looper_tilde *x, long most)
{
    const t_looper_tilde_state *s = &x->s;
    const int L = s->length, C = x->io->channels;
    float *data = x->io->data;
    while (x->snapping && x->snapDone < L && most != 0) {
        int j = x->snapFrom + x->snapDone;
        if (j >= L)
            j -= L;
        long run = L - j;
        if (run > L - x->snapDone)
            run = L - x->snapDone;
        if (most > 0 && run > most)
            run = most;
        for (int c = 0; c < C; c++)
            for (int i = j; i < j + run; i++)
                data[(size_t)i * C + c] = (float)looper_tilde_read(x, s, c, i, 0);
        x->snapDone += (int)run;
        if (most > 0)
            most -= run;
    }
}

// --- the object's thread -------------------------------------------------

static void looper_tilde_lock(t_looper_tilde_io *io)
{
#ifdef _WIN32
    AcquireSRWLockExclusive(&io->lock);
#else
    pthread_mutex_lock(&io->lock);
#endif
}

static void looper_tilde_unlock(t_looper_tilde_io *io)
{
#ifdef _WIN32
    ReleaseSRWLockExclusive(&io->lock);
#else
    pthread_mutex_unlock(&io->lock);
#endif
}

static void looper_tilde_signal(t_looper_tilde_io *io)
{
#ifdef _WIN32
    WakeConditionVariable(&io->wake);
#else
    pthread_cond_signal(&io->wake);
#endif
}

static void looper_tilde_wait(t_looper_tilde_io *io)
{
#ifdef _WIN32
    SleepConditionVariableSRW(&io->wake, &io->lock, INFINITE, 0);
#else
    pthread_cond_wait(&io->wake, &io->lock);
#endif
}

static void put16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

static void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

static uint32_t get32(const unsigned char *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

static unsigned get16(const unsigned char *p)
{
    return p[0] | p[1] << 8;
}

// Little-endian floats, as WAV files hold them, from and to this machine's.
static void looper_tilde_float_bytes(unsigned char *to, float v)
{
    uint32_t u;
    std::memcpy(&u, &v, 4);
    put32(to, u);
}

// The WAV file of a write: the loop in "data" (32-bit float), and the
// frames that followed its end in a chunk "tail" of the same format,
// which a reader that does not know it skips.
static int looper_tilde_write_file(t_looper_tilde_io *io)
{
    const size_t frameBytes = 4 * (size_t)io->channels;
    const size_t dataBytes = frameBytes * io->frames, tailBytes = frameBytes * io->tail;
    if (36 + 8 + dataBytes + 8 + tailBytes > 0xFFFFFFF0u) {
        std::snprintf(io->error, sizeof io->error, "%s: too long for a WAV file", io->path);
        return 0;
    }
    unsigned char head[44];
    std::memcpy(head, "RIFF", 4);
    put32(head + 4, (uint32_t)(36 + dataBytes + (io->tail ? 8 + tailBytes : 0)));
    std::memcpy(head + 8, "WAVEfmt ", 8);
    put32(head + 16, 16);
    put16(head + 20, 3);  // IEEE float
    put16(head + 22, (unsigned)io->channels);
    const uint32_t rate = (uint32_t)std::lround(io->rate);
    put32(head + 24, rate);
    put32(head + 28, (uint32_t)(rate * frameBytes));
    put16(head + 32, (unsigned)frameBytes);
    put16(head + 34, 32);
    std::memcpy(head + 36, "data", 4);
    put32(head + 40, (uint32_t)dataBytes);
    FILE *f = sys_fopen(io->path, "wb");
    if (!f) {
        std::snprintf(io->error, sizeof io->error, "%s: can't open: %s", io->path,
            std::strerror(errno));
        return 0;
    }
    int ok = std::fwrite(head, 1, 44, f) == 44;
    unsigned char buf[4096];
    const size_t count = (size_t)io->channels * ((size_t)io->frames + io->tail);
    for (size_t i = 0, k = 0; ok && i < count; i++) {
        if (i == (size_t)io->channels * io->frames && io->tail) {
            unsigned char chunk[8];
            std::memcpy(chunk, "tail", 4);
            put32(chunk + 4, (uint32_t)tailBytes);
            ok = std::fwrite(buf, 1, k, f) == k && std::fwrite(chunk, 1, 8, f) == 8;
            k = 0;
        }
        looper_tilde_float_bytes(buf + k, io->data[i]);
        k += 4;
        if (k == sizeof buf || i + 1 == count) {
            ok = ok && std::fwrite(buf, 1, k, f) == k;
            k = 0;
        }
    }
    ok = std::fflush(f) == 0 && ok;
    ok = sys_fclose(f) == 0 && ok;
    if (!ok)
        std::snprintf(io->error, sizeof io->error, "%s: can't write: %s", io->path,
            std::strerror(errno));
    return ok;
}

// The header of a file to read: 32-bit float WAV, its frames, channels,
// rate and where its data and its tail (if it has one) start.
static int looper_tilde_read_header(t_looper_tilde_io *io)
{
    FILE *f = sys_fopen(io->path, "rb");
    if (!f) {
        std::snprintf(io->error, sizeof io->error, "%s: can't open: %s", io->path,
            std::strerror(errno));
        return 0;
    }
    unsigned char b[40];
    int ok = std::fread(b, 1, 12, f) == 12 && !std::memcmp(b, "RIFF", 4) &&
        !std::memcmp(b + 8, "WAVE", 4);
    int format = 0, bits = 0;
    io->readChannels = 0;
    io->readOffset = io->readTailOffset = -1;
    io->readTailFrames = 0;
    long at = 12;
    while (ok && std::fread(b, 1, 8, f) == 8) {
        const uint32_t size = get32(b + 4);
        at += 8;
        if (!std::memcmp(b, "fmt ", 4) && size >= 16) {
            ok = std::fread(b + 8, 1, 16, f) == 16;
            format = (int)get16(b + 8);
            io->readChannels = (int)get16(b + 10);
            io->readRate = get32(b + 12);
            bits = (int)get16(b + 22);
            if (format == 0xFFFE && size >= 40) {  // WAVE_FORMAT_EXTENSIBLE, as Pd writes
                ok = ok && std::fread(b, 1, 24, f) == 24;
                format = (int)get16(b + 8);
                ok = ok && std::fseek(f, at + size + (size & 1), SEEK_SET) == 0;
            } else {
                ok = ok && std::fseek(f, at + size + (size & 1), SEEK_SET) == 0;
            }
        } else {
            const size_t frame = 4 * (size_t)(io->readChannels > 0 ? io->readChannels : 1);
            if (!std::memcmp(b, "data", 4) && io->readOffset < 0) {
                io->readOffset = at;
                io->readFrames = (int)(size / frame > 0x7FFFFFFF ? 0x7FFFFFFF : size / frame);
            } else if (!std::memcmp(b, "tail", 4)) {
                io->readTailOffset = at;
                io->readTailFrames = (int)(size / frame > 0x7FFFFF ? 0x7FFFFF : size / frame);
            }
            ok = std::fseek(f, at + size + (size & 1), SEEK_SET) == 0;
        }
        at += size + (size & 1);
    }
    sys_fclose(f);
    if (!ok || format != 3 || bits != 32 || io->readChannels < 1 || io->readOffset < 0) {
        std::snprintf(io->error, sizeof io->error, "%s: not a WAV file of 32-bit floats", io->path);
        return 0;
    }
    return 1;
}

// Reads n frames from `offset` into the blocks at frame `to`: file
// channel k into block k, a one-channel file into every block, blocks
// past the file's channels silent.
static int looper_tilde_read_frames(t_looper_tilde_io *io, FILE *f, long offset, int n, int to)
{
    if (std::fseek(f, offset, SEEK_SET) != 0)
        return 0;
    const int C = io->readChannels;
    unsigned char buf[4096];
    const int perBuf = (int)(sizeof buf / (4 * (size_t)C));
    for (int done = 0; done < n;) {
        int m = n - done < perBuf ? n - done : perBuf;
        if (m < 1)
            return 0;
        if (std::fread(buf, 1, (size_t)m * 4 * C, f) != (size_t)m * 4 * C)
            return 0;
        for (int i = 0; i < m; i++)
            for (int b = 0; b < io->blockCount; b++) {
                const int k = C == 1 ? 0 : b;
                float v = 0;
                if (k < C) {
                    uint32_t u = get32(buf + 4 * ((size_t)i * C + k));
                    std::memcpy(&v, &u, 4);
                }
                io->blocks[b][to + done + i] = v;
            }
        done += m;
    }
    return 1;
}

// The loop and its tail from the file into the blocks: without a tail of
// its own, the loop's start stands for it (the seam then plays as the
// file does, joined end to start).
static int looper_tilde_read_data(t_looper_tilde_io *io)
{
    FILE *f = sys_fopen(io->path, "rb");
    if (!f) {
        std::snprintf(io->error, sizeof io->error, "%s: can't open: %s", io->path,
            std::strerror(errno));
        return 0;
    }
    const int L = io->readFrames;
    int ok = looper_tilde_read_frames(io, f, io->readOffset, L, 0);
    int tail = io->readTailOffset >= 0 ? io->readTailFrames : 0;
    tail = tail < io->fade ? tail : io->fade;
    if (ok && tail)
        ok = looper_tilde_read_frames(io, f, io->readTailOffset, tail, L);
    for (int b = 0; ok && b < io->blockCount; b++)
        for (int j = tail; j < io->fade; j++)
            io->blocks[b][L + j] = io->blocks[b][j < L ? j : j % L];
    sys_fclose(f);
    if (!ok)
        std::snprintf(io->error, sizeof io->error, "%s: can't read its samples", io->path);
    return ok;
}

static void looper_tilde_free_io(t_looper_tilde_io *io);

// Does one job, in the object's thread (or in Pd's where there is none).
static int looper_tilde_do(t_looper_tilde_io *io, int job)
{
    const int ok = job == ioWrite ? looper_tilde_write_file(io)
        : job == ioReadHeader     ? looper_tilde_read_header(io)
                                  : looper_tilde_read_data(io);
#ifndef _WIN32
    if (job == ioWrite)
        looper_tilde_writes--;
#endif
    return ok;
}

#ifdef _WIN32
static DWORD WINAPI looper_tilde_thread(LPVOID arg)
#else
static void *looper_tilde_thread(void *arg)
#endif
{
    t_looper_tilde_io *io = (t_looper_tilde_io *)arg;
    looper_tilde_lock(io);
    for (;;) {
        while (io->job == ioNone && !io->orphaned)
            looper_tilde_wait(io);
        if (io->job == ioQuit || (io->job == ioNone && io->orphaned))
            break;
        const int job = io->job;
        looper_tilde_unlock(io);
        const int ok = looper_tilde_do(io, job);
        looper_tilde_lock(io);
        io->job = ioNone;
        io->result = ok ? 1 : -1;
    }
    looper_tilde_unlock(io);
    // The object is gone, or asked this to end: nothing else holds io now.
    if (io->orphaned)
        looper_tilde_free_io(io);
    return 0;
}

static void looper_tilde_free_io(t_looper_tilde_io *io)
{
    if (io->data)
        freebytes(io->data, io->dataBytes);
    if (io->blocks) {
        for (int b = 0; b < io->blockCount; b++)
            if (io->blocks[b])
                freebytes(io->blocks[b], io->blockBytes);
        freebytes(io->blocks, io->blockCount * sizeof *io->blocks);
    }
#ifdef _WIN32
#else
    pthread_mutex_destroy(&io->lock);
    pthread_cond_destroy(&io->wake);
#endif
    freebytes(io, sizeof *io);
}

// The file work's state, made at the first write or read; its thread too,
// where one can be started (not in a WebAssembly build without threads:
// there the Pd thread does the work in the clock).
static t_looper_tilde_io *looper_tilde_io(t_looper_tilde *x)
{
    if (x->io)
        return x->io;
    t_looper_tilde_io *io = (t_looper_tilde_io *)getbytes(sizeof *io);
    if (!io)
        return 0;
#ifdef _WIN32
    InitializeSRWLock(&io->lock);
    InitializeConditionVariable(&io->wake);
    HANDLE h = CreateThread(0, 0, looper_tilde_thread, io, 0, 0);
    io->threaded = h != 0;
    if (h)
        CloseHandle(h);
#else
    pthread_mutex_init(&io->lock, 0);
    pthread_cond_init(&io->wake, 0);
    pthread_t thread;
    io->threaded = pthread_create(&thread, 0, looper_tilde_thread, io) == 0;
    if (io->threaded)
        pthread_detach(thread);
#endif
    x->io = io;
    return io;
}

// Hands a job to the thread, or does it here where there is none.
static void looper_tilde_hand(t_looper_tilde *x, int job)
{
    t_looper_tilde_io *io = x->io;
    x->pendingJob = job;
#ifndef _WIN32
    if (job == ioWrite)
        looper_tilde_writes++;
#endif
    if (!io->threaded) {
        io->result = looper_tilde_do(io, job) ? 1 : -1;
        return;
    }
    looper_tilde_lock(io);
    io->result = 0;
    io->job = job;
    looper_tilde_signal(io);
    looper_tilde_unlock(io);
}

static int looper_tilde_result(t_looper_tilde *x)
{
    t_looper_tilde_io *io = x->io;
    if (!io->threaded)
        return io->result;
    looper_tilde_lock(io);
    const int r = io->result;
    looper_tilde_unlock(io);
    return r;
}

// --- reports ------------------------------------------------------------

static void looper_tilde_say(t_looper_tilde *x, const char *word)
{
    outlet_anything(x->status, gensym(word), 0, 0);
}

static void looper_tilde_say_mode(t_looper_tilde *x)
{
    static const char *const words[] = {"empty", "recording", "playing", "stopped"};
    if (x->s.mode == looperPlaying && x->s.dub)
        looper_tilde_say(x, "overdubbing");
    else
        looper_tilde_say(x, words[x->s.mode]);
}

static void looper_tilde_say_length(t_looper_tilde *x)
{
    t_atom a;
    SETFLOAT(&a, (t_float)(x->s.length / x->bufferRate));
    outlet_anything(x->status, gensym("length"), 1, &a);
}

// --- the loop's moves, shared by the messages ----------------------------

// A write copying the loop must finish before the loop changes all at
// once or the play position jumps (rare: a write's copy takes a small
// fraction of a second).
static void looper_tilde_settle(t_looper_tilde *x)
{
    if (x->snapping)
        looper_tilde_snap(x, -1);
}

// The take ends: the loop is what was recorded; its tail is recorded
// over the next fade of input, whatever comes next.
static int looper_tilde_end_take(t_looper_tilde *x, int play)
{
    t_looper_tilde_state *s = &x->s;
    s->length = s->recorded;
    if (s->length < x->fade) {
        s->length = 0;
        s->mode = looperEmpty;
        pd_error(x, "looper~: a take shorter than %g ms is not kept", 1000 * fadeSeconds);
        return 0;
    }
    s->tailAt = 0;
    s->undoable = 0;
    s->mode = play ? looperPlaying : looperStopped;
    s->pos = 0;
    s->firstPass = 1;
    s->startFade = 0;
    return 1;
}

static void looper_tilde_start(t_looper_tilde *x)
{
    t_looper_tilde_state *s = &x->s;
    looper_tilde_settle(x);
    s->mode = looperPlaying;
    s->pos = 0;
    s->firstPass = 1;
    s->startFade = 0;
    s->dubLevel = 0;
}

// A new layer from the play position on: the one before it can no longer
// be undone.
static void looper_tilde_new_layer(t_looper_tilde *x)
{
    t_looper_tilde_state *s = &x->s;
    if (s->restoring) {
        s->undoFade = x->fade;
        looper_tilde_restore(x, -1);
    }
    s->dub = 1;
    if (s->dubLevel > 0)
        return;  // still punching out: the same layer goes on
    s->undoable = 1;
    s->w0 = s->pos;
    s->wc = 0;
}

// --- messages -----------------------------------------------------------

void looper_tilde_record(t_looper_tilde *x)
{
    t_looper_tilde_state *s = &x->s;
    if (!x->usable)
        return;
    if (s->mode == looperRecording) {
        if (looper_tilde_end_take(x, 1))
            looper_tilde_say_length(x);
        looper_tilde_say_mode(x);
        return;
    }
    looper_tilde_settle(x);
    looper_tilde_fade_out(x);
    s->mode = looperRecording;
    s->recorded = 0;
    s->length = 0;
    s->dub = 0;
    s->dubLevel = 0;
    s->undoable = s->restoring = 0;
    s->undoFade = x->fade;
    s->tailAt = x->fade;
    looper_tilde_say_mode(x);
}

void looper_tilde_play(t_looper_tilde *x)
{
    t_looper_tilde_state *s = &x->s;
    if (s->mode == looperRecording) {
        looper_tilde_record(x);
    } else if (s->mode == looperStopped) {
        looper_tilde_start(x);
        looper_tilde_say_mode(x);
    } else if (s->mode == looperPlaying && s->dub) {
        s->dub = 0;
        looper_tilde_say_mode(x);
    }
}

// overdub: layers the input onto the loop while it plays; alone it
// toggles, 1 or 0 turns it on or off. When recording, it ends the take
// and layers over it at once; when stopped, it plays from the start.
void looper_tilde_overdub(t_looper_tilde *x, t_symbol *, int argc, t_atom *argv)
{
    t_looper_tilde_state *s = &x->s;
    const int on = argc > 0 ? atom_getfloat(argv) != 0 : !(s->mode == looperPlaying && s->dub);
    if (s->mode == looperEmpty || (!on && !(s->mode == looperPlaying && s->dub)))
        return;
    if (!on) {
        s->dub = 0;
        looper_tilde_say_mode(x);
        return;
    }
    if (s->mode == looperRecording) {
        if (!looper_tilde_end_take(x, 1)) {
            looper_tilde_say_mode(x);
            return;
        }
        looper_tilde_say_length(x);
    } else if (s->mode == looperStopped) {
        looper_tilde_start(x);
    } else if (s->dub) {
        return;
    }
    looper_tilde_new_layer(x);
    looper_tilde_say_mode(x);
}

void looper_tilde_stop(t_looper_tilde *x)
{
    t_looper_tilde_state *s = &x->s;
    if (s->mode == looperRecording) {
        looper_tilde_end_take(x, 0);
        if (s->length)
            looper_tilde_say_length(x);
    } else if (s->mode == looperPlaying) {
        looper_tilde_fade_out(x);
        s->mode = looperStopped;
        s->dub = 0;  // a punch-out still fades over the positions after this
    } else {
        return;
    }
    looper_tilde_say_mode(x);
}

void looper_tilde_clear(t_looper_tilde *x)
{
    t_looper_tilde_state *s = &x->s;
    if (s->mode == looperEmpty)
        return;
    looper_tilde_settle(x);
    looper_tilde_fade_out(x);
    s->mode = looperEmpty;
    s->length = 0;
    s->dub = s->dubLevel = 0;
    s->undoable = s->restoring = 0;
    s->undoFade = x->fade;
    s->tailAt = x->fade;
    looper_tilde_say_mode(x);
}

// undo: the loop before the last layer, bit for bit; once (a layer
// before that is part of the loop).
void looper_tilde_undo(t_looper_tilde *x)
{
    t_looper_tilde_state *s = &x->s;
    if (!s->undoable || s->restoring || s->mode == looperRecording || s->mode == looperEmpty)
        return;
    looper_tilde_settle(x);
    const int playing = s->mode == looperPlaying;
    s->dub = 0;
    s->dubLevel = 0;
    s->restoring = 1;
    s->rc = 0;
    s->r0 = playing ? (s->pos + x->fade) % s->length : s->pos;
    s->undoFade = playing ? 0 : x->fade;
    looper_tilde_say(x, "undone");
}

void looper_tilde_write(t_looper_tilde *x, t_symbol *file)
{
    t_looper_tilde_state *s = &x->s;
    if (!*file->s_name) {
        pd_error(x, "looper~: write needs a file name");
        return;
    }
    if (x->pendingJob != ioNone || x->snapping) {
        pd_error(x, "looper~: %s: still busy with %s", file->s_name, x->pendingPath);
        return;
    }
    if (!s->length || s->mode == looperRecording || !x->usable) {
        pd_error(x, "looper~: %s: no loop to write", file->s_name);
        return;
    }
    t_looper_tilde_io *io = looper_tilde_io(x);
    const size_t bytes = sizeof(float) * x->channels * ((size_t)s->length + x->fade);
    if (io && io->dataBytes < bytes) {
        if (io->data)
            freebytes(io->data, io->dataBytes);
        io->data = (float *)getbytes(bytes);
        io->dataBytes = io->data ? bytes : 0;
    }
    if (!io || !io->data) {
        pd_error(x, "looper~: %s: no memory to write it", file->s_name);
        return;
    }
    canvas_makefilename(x->canvas, file->s_name, io->path, MAXPDSTRING);
    std::snprintf(x->pendingPath, sizeof x->pendingPath, "%s", file->s_name);
    io->frames = s->length;
    io->tail = x->fade;
    io->channels = x->channels;
    io->rate = x->bufferRate;
    // The tail now, the loop a piece a block from the play position on.
    for (int c = 0; c < x->channels; c++)
        for (int j = 0; j < x->fade; j++)
            io->data[((size_t)s->length + j) * x->channels + c] =
                (float)looper_tilde_read(x, s, c, j, 1);
    x->snapping = 1;
    x->snapFrom = s->mode == looperPlaying ? s->pos : 0;
    x->snapDone = 0;
    // The clock's first look comes after some blocks have run, if DSP runs.
    x->performsSeen = x->performs;
    clock_delay(x->clock, 10);
}

void looper_tilde_read_file(t_looper_tilde *x, t_symbol *file)
{
    if (!*file->s_name) {
        pd_error(x, "looper~: read needs a file name");
        return;
    }
    if (x->pendingJob != ioNone || x->snapping) {
        pd_error(x, "looper~: %s: still busy with %s", file->s_name, x->pendingPath);
        return;
    }
    if (!x->usable) {
        pd_error(x, "looper~: %s: no memory for a loop", file->s_name);
        return;
    }
    t_looper_tilde_io *io = looper_tilde_io(x);
    if (!io) {
        pd_error(x, "looper~: %s: no memory to read it", file->s_name);
        return;
    }
    canvas_makefilename(x->canvas, file->s_name, io->path, MAXPDSTRING);
    std::snprintf(x->pendingPath, sizeof x->pendingPath, "%s", file->s_name);
    looper_tilde_hand(x, ioReadHeader);
    clock_delay(x->clock, 0);
}

// --- the clock: reports, and the file work's steps -----------------------

// The read's samples are in: the loop they hold replaces this one, stopped.
static void looper_tilde_install(t_looper_tilde *x)
{
    t_looper_tilde_io *io = x->io;
    t_looper_tilde_state *s = &x->s;
    if (io->blockCount != x->channels || io->capacity != x->capacity || !x->usable) {
        pd_error(x, "looper~: %s: the signal changed while it was read: read it again",
            x->pendingPath);
        return;
    }
    looper_tilde_fade_out(x);
    for (int c = 0; c < x->channels; c++) {
        t_sample **mine = c ? &x->loops[c - 1] : &x->loop0;
        t_sample *old = *mine;
        *mine = io->blocks[c];
        io->blocks[c] = old;  // freed with the blocks, below
    }
    const int mode = s->mode;
    s->mode = looperStopped;
    s->length = io->readFrames;
    s->dub = s->dubLevel = 0;
    s->undoable = s->restoring = 0;
    s->undoFade = s->startFade = x->fade;
    s->tailAt = x->fade;
    if (mode == looperRecording)
        s->recorded = 0;
    if (std::lround(io->readRate) != std::lround(x->bufferRate))
        post("looper~: %s was recorded at %g Hz; it plays at %g Hz", x->pendingPath,
            io->readRate, x->bufferRate);
    looper_tilde_say_length(x);
    looper_tilde_say_mode(x);
}

static void looper_tilde_free_blocks(t_looper_tilde_io *io)
{
    if (!io->blocks)
        return;
    for (int b = 0; b < io->blockCount; b++)
        if (io->blocks[b])
            freebytes(io->blocks[b], io->blockBytes);
    freebytes(io->blocks, io->blockCount * sizeof *io->blocks);
    io->blocks = 0;
    io->blockCount = 0;
}

void looper_tilde_tick(t_looper_tilde *x)
{
    t_looper_tilde_io *io = x->io;
    if (x->ended) {
        x->ended = 0;
        looper_tilde_say_length(x);
        looper_tilde_say_mode(x);
    }
    // With no perform call since the last look (DSP off, or a switched-off
    // subpatch) no audio waits: the copy for a write is made here at once.
    if (x->snapping && x->performs == x->performsSeen)
        looper_tilde_snap(x, -1);
    if (x->snapping && x->snapDone >= x->s.length) {
        x->snapping = 0;
        looper_tilde_hand(x, ioWrite);
    }
    x->performsSeen = x->performs;
    if (x->pendingJob != ioNone && looper_tilde_result(x) != 0) {
        const int job = x->pendingJob, ok = looper_tilde_result(x) > 0;
        x->pendingJob = ioNone;
        if (!ok) {
            pd_error(x, "looper~: %s", io->error);
            looper_tilde_free_blocks(io);
            looper_tilde_say(x, job == ioWrite ? "unwritten" : "unread");
        } else if (job == ioWrite) {
            t_atom a;
            SETSYMBOL(&a, gensym(x->pendingPath));
            outlet_anything(x->status, gensym("written"), 1, &a);
        } else if (job == ioReadHeader) {
            // Blocks for the loop, made here, in Pd's thread, and filled by
            // the object's thread.
            const int frames = io->readFrames;
            if (frames > x->maxFrames)
                post("looper~: %s is longer than %g s: its first %g s are read", x->pendingPath,
                    x->seconds, x->seconds);
            io->readFrames = frames > x->maxFrames ? x->maxFrames : frames;
            if (io->readFrames < x->fade) {
                pd_error(x, "looper~: %s: shorter than %g ms", x->pendingPath, 1000 * fadeSeconds);
                looper_tilde_say(x, "unread");
            } else {
                io->blockCount = x->channels;
                io->capacity = x->capacity;
                io->fade = x->fade;
                io->blockBytes = sizeof(t_sample) * (size_t)x->capacity;
                io->blocks = (t_sample **)getbytes(io->blockCount * sizeof *io->blocks);
                int ok = io->blocks != 0;
                for (int b = 0; ok && b < io->blockCount; b++)
                    ok = (io->blocks[b] = (t_sample *)getbytes(io->blockBytes)) != 0;
                if (!ok) {
                    pd_error(x, "looper~: %s: no memory to read it", x->pendingPath);
                    looper_tilde_free_blocks(io);
                    looper_tilde_say(x, "unread");
                } else {
                    looper_tilde_hand(x, ioReadData);
                }
            }
        } else {
            looper_tilde_install(x);
            looper_tilde_free_blocks(io);
            t_atom a;
            SETSYMBOL(&a, gensym(x->pendingPath));
            outlet_anything(x->status, gensym("read"), 1, &a);
        }
    }
    if (x->snapping || x->pendingJob != ioNone)
        clock_delay(x->clock, 10);
}

// --- signal --------------------------------------------------------------

// One channel's block, from the shared state s, which it moves on.
static void looper_tilde_channel(t_looper_tilde *x, t_looper_tilde_state *s, int c,
    const t_sample *in, t_sample *out, int n)
{
    const int F = x->fade;
    const double *g = x->gains;
    t_sample *loop = looper_tilde_loop_of(x, c), *undo = looper_tilde_undo_of(x, c);
    const t_sample *fadeOut = x->fadeOut + (size_t)c * F;
    for (int i = 0; i < n; i++) {
        const t_sample dry = in[i];
        const int playing = s->mode == looperPlaying;
        const int j = s->pos;
        if (playing || s->fadeOutAt < F) {
            double v = playing ? looper_tilde_voice(x, s, c, j) : 0;
            if (s->fadeOutAt < F)
                v += fadeOut[s->fadeOutAt];
            out[i] = dry + (t_sample)v;
        } else {
            out[i] = dry;
        }
        if (s->mode == looperRecording) {
            loop[s->recorded] = dry;
            if (++s->recorded == x->maxFrames) {
                looper_tilde_end_take(x, 1);
                x->ended = 1;
            }
        } else if (s->tailAt < F) {
            // Into the undo copy as well: an undo puts back a tail frame
            // that a layer reached while the tail was still recorded.
            loop[s->length + s->tailAt] = undo[s->length + s->tailAt] = dry;
            s->tailAt++;
        }
        // The layer, at the position just played; its first pass over a
        // position keeps what was there for an undo.
        const int layering = s->length && (s->dub || s->dubLevel > 0) && s->mode != looperRecording;
        if (layering) {
            const int L = s->length, twin = j < F && s->tailAt >= F;
            if (s->dub && s->dubLevel < F)
                s->dubLevel++;
            else if (!s->dub && s->dubLevel > 0)
                s->dubLevel--;
            if (s->undoable && !looper_tilde_in(j, s->w0, s->wc, L)) {
                undo[j] = loop[j];
                if (twin)
                    undo[L + j] = loop[L + j];
                s->wc++;
            }
            const double gain = s->dubLevel >= F ? 1 : s->dubLevel > 0 ? g[s->dubLevel - 1]
                                                                       : 0;
            const t_sample add = s->dubLevel >= F ? dry : (t_sample)(gain * dry);
            loop[j] = loop[j] + add;
            if (twin)
                loop[L + j] = loop[L + j] + add;
        }
        if (s->fadeOutAt < F)
            s->fadeOutAt++;
        if (playing) {
            if (s->startFade < F)
                s->startFade++;
            if (s->undoFade < F)
                s->undoFade++;
        }
        if (playing || layering)
            if (++s->pos >= s->length)
                s->pos = 0, s->firstPass = 0;
    }
}

t_int *looper_tilde_perform(t_int *w)
{
    t_looper_tilde *x = (t_looper_tilde *)(w[1]);
    const t_sample *in = (const t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    const int n = (int)(w[4]);
    const int channels = x->channels;
    x->performs++;
    if (!x->usable) {
        if (in != out)
            for (long i = 0; i < (long)n * channels; i++)
                out[i] = in[i];
        return (w + 5);
    }
    // The undo's and the write's pieces first: both keep ahead of the
    // play position, whose samples they leave as they read.
    const long piece = n * 8L > pieceFrames ? n * 8L : pieceFrames;
    if (x->s.restoring)
        looper_tilde_restore(x, piece);
    if (x->snapping) {
        looper_tilde_snap(x, piece);
        if (x->snapDone >= x->s.length)
            clock_delay(x->clock, 0);
    }
    // Channel k is n samples at k * n; each runs from the block's state.
    const t_looper_tilde_state start = x->s;
    for (int k = 0; k < channels; k++) {
        x->s = start;
        looper_tilde_channel(x, &x->s, k, in + (long)k * n, out + (long)k * n, n);
    }
    if (x->ended)
        clock_delay(x->clock, 0);
    return (w + 5);
}

// --- memory ----------------------------------------------------------------

static void looper_tilde_free_memory(t_looper_tilde *x)
{
    const size_t bytes = sizeof(t_sample) * (size_t)x->capacity;
    if (x->loop0)
        freebytes(x->loop0, bytes);
    if (x->undo0)
        freebytes(x->undo0, bytes);
    x->loop0 = x->undo0 = 0;
    if (x->loops)
        kestrum_free_extra_buffers(x->loops, x->extraLoops, bytes);
    if (x->undos)
        kestrum_free_extra_buffers(x->undos, x->extraUndos, bytes);
    x->loops = x->undos = 0;
    x->extraLoops = x->extraUndos = 0;
    if (x->fadeOut)
        freebytes(x->fadeOut, x->fadeOutBytes);
    if (x->gains)
        freebytes(x->gains, sizeof(double) * x->fade);
    x->fadeOut = 0;
    x->gains = 0;
    x->bufferChannels = 0;
}

// Memory for one channel at a rate: the loop and its undo copy, the
// fade's gains and fadeOut. A new rate loses the loop.
static int looper_tilde_memory(t_looper_tilde *x, double rate)
{
    looper_tilde_free_memory(x);
    x->bufferRate = rate;
    double frames = std::ceil((double)x->seconds * rate);
    frames = frames < 1 ? 1 : frames > longestFrames ? longestFrames
                                                     : frames;
    x->maxFrames = (int)frames;
    x->fade = kestrum_fade_samples(fadeSeconds, rate);
    x->capacity = x->maxFrames + x->fade;
    const size_t bytes = sizeof(t_sample) * (size_t)x->capacity;
    x->loop0 = (t_sample *)getbytes(bytes);
    x->undo0 = x->loop0 ? (t_sample *)getbytes(bytes) : 0;
    x->gains = x->undo0 ? (double *)getbytes(sizeof(double) * x->fade) : 0;
    x->fadeOutBytes = sizeof(t_sample) * x->fade;
    x->fadeOut = x->gains ? (t_sample *)getbytes(x->fadeOutBytes) : 0;
    if (!x->fadeOut) {
        looper_tilde_free_memory(x);
        return 0;
    }
    // The library's raised cosine: its smooth ends add no edge of their
    // own; gains[k] and gains[fade - 1 - k] add up to 1.
    for (int k = 0; k < x->fade; k++)
        x->gains[k] = kestrum_fade_gain(kestrum_raised_cosine, k, x->fade);
    x->bufferChannels = 1;
    std::memset(&x->s, 0, sizeof x->s);
    x->s.mode = looperEmpty;
    x->s.startFade = x->s.tailAt = x->s.fadeOutAt = x->s.undoFade = x->fade;
    return 1;
}

// Every channel's memory: channel 0's made with the object (or again for
// a new rate), the others' here, kept while their channel remains.
static int looper_tilde_channels(t_looper_tilde *x, int channels)
{
    const size_t bytes = sizeof(t_sample) * (size_t)x->capacity;
    if (!x->loop0)
        return 0;
    if (!kestrum_extra_buffers(&x->loops, &x->extraLoops, channels, bytes) ||
        !kestrum_extra_buffers(&x->undos, &x->extraUndos, channels, bytes))
        return 0;
    if (channels != x->bufferChannels) {
        const size_t fadeBytes = sizeof(t_sample) * x->fade * (size_t)channels;
        t_sample *f = (t_sample *)getbytes(fadeBytes);
        if (!f)
            return 0;
        for (int c = 0; c < channels && c < x->bufferChannels; c++)
            for (int k = 0; k < x->fade; k++)
                f[(size_t)c * x->fade + k] = x->fadeOut[(size_t)c * x->fade + k];
        freebytes(x->fadeOut, x->fadeOutBytes);
        x->fadeOut = f;
        x->fadeOutBytes = fadeBytes;
        x->bufferChannels = channels;
    }
    return 1;
}

void looper_tilde_dsp(t_looper_tilde *x, t_signal **sp)
{
    // A write's copy is finished before any channel's memory may go.
    looper_tilde_settle(x);
    x->channels = kestrum_dsp_channels(sp);
    // The signal's own rate: in an over- or downsampled subpatch it is not
    // the host's. The loop is kept in samples, so a new rate starts afresh.
    if (sp[0]->s_sr != x->bufferRate) {
        if (x->s.mode != looperEmpty)
            post("looper~: the sample rate changed: the loop is cleared");
        looper_tilde_memory(x, sp[0]->s_sr);
    }
    x->usable = looper_tilde_channels(x, x->channels);
    if (!x->usable)
        pd_error(x, "looper~: no memory for a loop of %g s on %d channels: the input passes alone",
            x->seconds, x->channels);
    dsp_add(looper_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, (t_int)sp[0]->s_n);
}

void looper_tilde_free(t_looper_tilde *x)
{
    clock_free(x->clock);
    t_looper_tilde_io *io = x->io;
    if (io) {
        // A write whose copy was not finished writes nothing; one the
        // thread has is finished by it, which then frees io.
        if (x->snapping)
            post("looper~: deleted before %s was written", x->pendingPath);
        if (io->threaded) {
            looper_tilde_lock(io);
            io->orphaned = 1;
            looper_tilde_signal(io);
            looper_tilde_unlock(io);
        } else {
            looper_tilde_free_io(io);
        }
    }
    looper_tilde_free_memory(x);
}

// The argument: the longest loop in seconds, 60 without one (or with 0),
// up to an hour.
void *looper_tilde_new(t_floatarg seconds)
{
    t_looper_tilde *x = (t_looper_tilde *)pd_new(looper_tilde_class);
    if (!x)
        return 0;
    outlet_new(&x->x_obj, gensym("signal"));
    x->status = outlet_new(&x->x_obj, 0);
    x->canvas = canvas_getcurrent();
    x->seconds = !(seconds > 0) ? defaultSeconds : seconds > longestSeconds ? longestSeconds
                                                                            : (t_float)seconds;
    x->channels = 1;
    x->pendingJob = ioNone;
    x->clock = clock_new(x, (t_method)looper_tilde_tick);
    if (!looper_tilde_memory(x, sys_getsr())) {
        // No loop, no looper: the host reports it could not create one.
        pd_free(&x->x_obj.ob_pd);
        return 0;
    }
    x->usable = 1;
    return (x);
}

#ifndef _WIN32
// As Pd exits (pd quit): a write under way finishes first, for up to
// ten seconds. (On Windows the process ends its threads before a
// library's exit handlers run.)
static void looper_tilde_exit(void)
{
    for (int k = 0; k < 10000 && looper_tilde_writes > 0; k++)
        usleep(1000);
}
#endif

void looper_tilde_setup(void)
{
    looper_tilde_class = kestrum_class("looper~", looper_tilde_new, looper_tilde_free,
        looper_tilde_dsp, A_DEFFLOAT);
    class_addmethod(looper_tilde_class, (t_method)looper_tilde_record, gensym("record"), A_NULL);
    class_addmethod(looper_tilde_class, (t_method)looper_tilde_play, gensym("play"), A_NULL);
    class_addmethod(looper_tilde_class, (t_method)looper_tilde_overdub, gensym("overdub"),
        A_GIMME, A_NULL);
    class_addmethod(looper_tilde_class, (t_method)looper_tilde_undo, gensym("undo"), A_NULL);
    class_addmethod(looper_tilde_class, (t_method)looper_tilde_stop, gensym("stop"), A_NULL);
    class_addmethod(looper_tilde_class, (t_method)looper_tilde_clear, gensym("clear"), A_NULL);
    class_addmethod(looper_tilde_class, (t_method)looper_tilde_write, gensym("write"),
        A_DEFSYMBOL, A_NULL);
    class_addmethod(looper_tilde_class, (t_method)looper_tilde_read_file, gensym("read"),
        A_DEFSYMBOL, A_NULL);
#ifndef _WIN32
    static int once = 0;
    if (!once++)
        std::atexit(looper_tilde_exit);
#endif
}
}
