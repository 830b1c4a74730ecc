// cabinet~: convolves the signal with an impulse response (a speaker
// cabinet, a room) read from a Pd array, with no added latency: an
// impulse at sample n gives the response from sample n on, at any block
// size. The array is named by the argument (read when DSP first starts)
// or by "set <array>" (read at once); either way it is copied, so the
// array may change or go afterwards. A new response, or a new "level",
// crossfades over 20 ms. Without a response the input passes unchanged.
//
// How: the first taps of the response are convolved directly where the
// block is shorter than the first partition; the rest is cut into
// partitions whose sizes grow by 4 from one level to the next (the block
// size at the first level, 4 times it at the second ...), each level
// convolved in the frequency domain (overlap-save) from a line of the
// input's spectra that every response shares. A level's first partition
// starts late enough that its transforms can be spread evenly over the
// blocks that pass before its output is due: every block costs about the
// same. Everything a response needs (its copy, its spectra, the lines) is
// made in the message thread or the dsp routine, never while the sound runs.

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "m_pd.h"
#include "kestrum_class.h"
#include "cabinet~_fft.h"

using cabinet::real;

static t_class *cabinet_tilde_class;

extern "C" {

static const int maxLevels = 8;
static const int voiceCount = 3;           // the response playing, the one fading out, one waiting
static const int shortResponse = 32;       // responses this short are convolved directly
static const int firstPartition = 32;      // the smallest partition
static const int largestFirst = 1024;      // the first level's partition at most
static const int largestPartition = 16384; // the last level's partition
static const double maxSeconds = 10;       // the longest response, at the signal's rate
static const double fadeSeconds = 0.02;
static const float minLevel = -100, maxLevel = 24;  // dB

// One response, as read, and laid out for the partitions of the scheme
// it was made for.
typedef struct _cabinet_tilde_ir {
    t_symbol *name;
    int length;                   // taps
    real *taps;                   // the copy of the array
    int head;                     // taps convolved directly
    int levels;                   // partition levels used
    int count[maxLevels];         // partitions at each
    real *spectra[maxLevels];     // count * 2 * bins: re then im of each partition
    size_t spectraBytes[maxLevels];
    int voice;                    // which of the channels' output buffers it plays from
    struct _cabinet_tilde_ir *next;  // in the list of those waiting to be freed
} t_cabinet_tilde_ir;

// One level of one channel: the line of input spectra and the working
// memory of its transforms, in one block.
typedef struct _cabinet_tilde_lane {
    real *block;
    real *fdl;    // cap rows of 2 * bins: the spectra of the last cap input blocks
    real *work;   // 2 * M: the forward transform
    real *inv;    // 2 * M: the inverse transform
    real *acc;    // 2 * bins: the sum of a block's products
    real *play;   // voiceCount * 2 * P: each voice's results, by block parity
} t_cabinet_tilde_lane;

typedef struct _cabinet_tilde_channel {
    real *ring;   // 2 * ringLength: each input sample written twice, so any
                  // stretch of up to ringLength is contiguous
    t_cabinet_tilde_lane lane[maxLevels];
} t_cabinet_tilde_channel;

// A level's job for one block: the forward transform of the input, then
// for each voice the products, the inverse transform and the results.
typedef struct _cabinet_tilde_job {
    long long block;              // the next block to complete
    int step, element;            // where it is
    int started;
    double done, total;           // weighted work done, of
    t_cabinet_tilde_ir *voices[voiceCount];  // the responses it makes results for (null: gone)
    int voiceCount;
} t_cabinet_tilde_job;

typedef struct _cabinet_tilde {
    t_object x_obj;
    t_sample f;
    t_symbol *wanted;             // the argument's array, read when DSP first starts
    float level;                  // dB, as set
    float sampleRate;             // from the dsp routine (the host's until then)
    int silent;                   // memory could not be had: the outlet is silent
    // The partitions, made for one block length: level i has partitions
    // of size[i] from tap start[i]; the first `canonical[i]` of them come
    // before level i + 1 starts (the last level has as many as a response
    // needs). A level's job for block j runs from start + j size - window
    // until its output is due, at start + j size.
    int block;                    // the block length the scheme is for (0: none yet)
    int head;                     // taps before the first level, convolved directly
    int levels;
    int size[maxLevels];
    long long start[maxLevels];
    int canonical[maxLevels];
    int window[maxLevels];
    cabinet::Tables tables[maxLevels];
    void *tableMemory[maxLevels];
    int ringLength;               // of each channel's input ring
    int lanes;                    // levels whose lanes exist (0 .. lanes - 1)
    int cap[maxLevels];           // rows of each level's line
    int used[maxLevels];          // a voice uses the level: its job runs
    t_cabinet_tilde_job job[maxLevels];
    long long level0Done;         // the last first-level block complete
    long long partialBlock, partialEnd;  // a first-level block made from part of its input
    real *scratch;                // 2 * largestFirst: a segment of each voice's output
    long long time;               // samples since the scheme was made
    int channels, channelCapacity;
    t_cabinet_tilde_channel *chans;
    // The responses: `now` plays (null: the input passes), `old` fades
    // out, `pending` waits for the next block (or for a crossfade to end).
    t_cabinet_tilde_ir *now, *old, *pending;
    int hasPending;               // pending holds a change (to null: pass the input)
    t_cabinet_tilde_ir *retired;  // to be freed by the clock, in the message thread
    t_clock *clock;
    double gainNow, gainOld;      // the gains of now and old
    t_kestrum_fade fade;          // 20 ms at the signal's rate
    double *fadeTable;            // the new voice's weight at each of its samples
    int fadeTableLength;
} t_cabinet_tilde;

static inline long long floor_div(long long a, long long b)
{
    long long q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

static inline long long modulo(long long a, long long b)
{
    long long r = a % b;
    return r < 0 ? r + b : r;
}

static inline int bins_of(int M) { return M + 4; }  // M + 1 bins, padded for the vectors

// The new setting's weight at sample `done` of a crossfade L long: the
// library's raised cosine (kestrum_raised_cosine), with a cosine of our
// own, so that a crossfade gives the same bits everywhere.
static inline double fade_gain(int done, int L)
{
    double c, s;
    cabinet::unit_root(4L * (done + 1), 8L * (L + 1), &c, &s);  // cos(pi (done + 1) / (L + 1))
    return 0.5 - 0.5 * c;
}

// ---- the scheme ----

static void cabinet_tilde_free_scheme(t_cabinet_tilde *x);

// The partitions for blocks of n samples. The first level starts with the
// block (n samples, within 32 .. 1024, a power of 2) right at tap `head`: it is made as
// soon as its input block is whole, and with blocks shorter than 32 the
// taps before it are convolved directly. Every later level starts where
// its job has at least its own size less a block to run in.
static int cabinet_tilde_make_scheme(t_cabinet_tilde *x, int n)
{
    x->block = n;
    // A power of 2 (Pd's blocks are; a host of another kind may differ).
    int P = firstPartition;
    while (P * 2 <= n && P * 2 <= largestFirst) P *= 2;
    x->head = n < firstPartition ? firstPartition - n : 0;
    long long S = x->head;
    x->levels = 0;
    for (int i = 0; i < maxLevels && P <= largestPartition; i++, P *= 4) {
        x->size[i] = P;
        x->start[i] = S;
        x->levels = i + 1;
        x->window[i] = 0;
        if (i > 0) {
            long long w = S - P;
            x->window[i] = (int)(w < P ? w : P);
        }
        x->canonical[i] = 0;
        const int next = P * 4;
        if (next > largestPartition) break;
        long long need = 2LL * next - n;
        if (need < next) need = next;
        int c = (int)((need - S + P - 1) / P);
        if (c < 1) c = 1;
        x->canonical[i] = c;
        S += (long long)c * P;
    }
    for (int i = 0; i < x->levels; i++) {
        const int M = x->size[i];
        x->tableMemory[i] = getbytes(cabinet::tables_bytes(M));
        if (!x->tableMemory[i]) return 0;
        cabinet::tables_make(&x->tables[i], M, x->tableMemory[i]);
    }
    x->scratch = (real *)getbytes(2 * largestFirst * sizeof(real));
    if (!x->scratch) return 0;
    x->time = 0;
    x->level0Done = -1;
    x->partialBlock = -1;
    x->lanes = 0;
    x->ringLength = 0;
    for (int i = 0; i < maxLevels; i++) {
        x->cap[i] = 0;
        x->used[i] = 0;
        std::memset(&x->job[i], 0, sizeof x->job[i]);
    }
    return 1;
}

// Work units per sample of a level of partitions of P, and of one
// partition at it, for choosing where a response's partitions end.
static double level_cost(int P)
{
    int bits = 0;
    while ((1 << bits) < P) bits++;
    return bits + 2;
}
static const double partitionCost = 1;

// Lays the response out for the scheme: the head, then the canonical
// partitions of the first levels, then as many as the rest needs at the
// level where that costs least.
static void cabinet_tilde_layout(const t_cabinet_tilde *x, t_cabinet_tilde_ir *ir)
{
    const int L = ir->length;
    for (int i = 0; i < maxLevels; i++) ir->count[i] = 0;
    ir->levels = 0;
    if (L <= shortResponse || L <= x->head) {
        ir->head = L;
        return;
    }
    ir->head = x->head;
    double before = 0, best = 0;
    int bestLevel = -1, bestCount = 0;
    for (int m = 0; m < x->levels && x->start[m] < L; m++) {
        const int P = x->size[m];
        const int c = (int)((L - x->start[m] + P - 1) / P);
        double cost = before + level_cost(P) + c * partitionCost;
        if (bestLevel < 0 || cost < best) {
            best = cost;
            bestLevel = m;
            bestCount = c;
        }
        if (!x->canonical[m]) break;
        before += level_cost(P) + x->canonical[m] * partitionCost;
    }
    ir->levels = bestLevel + 1;
    for (int i = 0; i < bestLevel; i++) ir->count[i] = x->canonical[i];
    ir->count[bestLevel] = bestCount;
}

static void cabinet_tilde_free_spectra(t_cabinet_tilde_ir *ir)
{
    for (int i = 0; i < maxLevels; i++) {
        if (ir->spectra[i]) freebytes(ir->spectra[i], ir->spectraBytes[i]);
        ir->spectra[i] = 0;
        ir->spectraBytes[i] = 0;
    }
    ir->levels = 0;
}

static void cabinet_tilde_free_ir(t_cabinet_tilde_ir *ir)
{
    if (!ir) return;
    cabinet_tilde_free_spectra(ir);
    if (ir->taps) freebytes(ir->taps, ir->length * sizeof(real));
    freebytes(ir, sizeof *ir);
}

// The spectra of every partition, scaled so that the inverse transform
// gives the convolution itself (twist doubles, untwist doubles, the
// inverse transform multiplies by M: 1 / 8M, a power of 2).
static int cabinet_tilde_spectra(t_cabinet_tilde *x, t_cabinet_tilde_ir *ir)
{
    cabinet_tilde_free_spectra(ir);
    cabinet_tilde_layout(x, ir);
    for (int i = 0; i < ir->levels; i++) {
        const int M = x->size[i], B = bins_of(M);
        const cabinet::Tables &t = x->tables[i];
        ir->spectraBytes[i] = (size_t)ir->count[i] * 2 * B * sizeof(real);
        ir->spectra[i] = (real *)getbytes(ir->spectraBytes[i]);
        real *z = (real *)getbytes(2 * M * sizeof(real));
        if (!ir->spectra[i] || !z) {
            if (z) freebytes(z, 2 * M * sizeof(real));
            cabinet_tilde_free_spectra(ir);
            return 0;
        }
        const real scale = (real)(1.0 / (8.0 * M));
        for (int p = 0; p < ir->count[i]; p++) {
            const long long first = x->start[i] + (long long)p * M;
            real *zr = z, *zi = z + M;
            // The partition's M taps, then M zeros, two to a point.
            for (int m = 0; m < M; m++) {
                long long a = first + 2 * m, b = a + 1;
                zr[m] = 2 * m < M && a < ir->length ? ir->taps[a] : 0;
                zi[m] = 2 * m + 1 < M && b < ir->length ? ir->taps[b] : 0;
            }
            for (int h = M / 2; h >= 4; h /= 2) cabinet::forward_stage(zr, zi, t, h, 0, M / 2);
            cabinet::forward_last(zr, zi, 0, M / 4);
            real *hr = ir->spectra[i] + (size_t)p * 2 * B, *hi = hr + B;
            cabinet::twist(zr, zi, t, hr, hi, 0, M / 2 + 1);
            for (int k = 0; k <= M; k++) {
                hr[k] *= scale;
                hi[k] *= scale;
            }
        }
        freebytes(z, 2 * M * sizeof(real));
    }
    return 1;
}

// ---- the lanes ----

static size_t lane_reals(const t_cabinet_tilde *x, int i, int cap)
{
    const int M = x->size[i], B = bins_of(M);
    return (size_t)cap * 2 * B + 4 * (size_t)M + 2 * (size_t)B + (size_t)voiceCount * 2 * M;
}

static void lane_point(const t_cabinet_tilde *x, int i, int cap, t_cabinet_tilde_lane *l)
{
    const int M = x->size[i], B = bins_of(M);
    l->fdl = l->block;
    l->work = l->fdl + (size_t)cap * 2 * B;
    l->inv = l->work + 2 * M;
    l->acc = l->inv + 2 * M;
    l->play = l->acc + 2 * B;
}

static void lane_free(const t_cabinet_tilde *x, int i, t_cabinet_tilde_lane *l)
{
    if (l->block) freebytes(l->block, lane_reals(x, i, x->cap[i]) * sizeof(real));
    l->block = 0;
}

static void channel_free(t_cabinet_tilde *x, t_cabinet_tilde_channel *c)
{
    for (int i = 0; i < x->lanes; i++) lane_free(x, i, &c->lane[i]);
    if (c->ring) freebytes(c->ring, 2 * (size_t)x->ringLength * sizeof(real));
    c->ring = 0;
}

// The ring a set of levels needs: the oldest input a job reads is its
// size and start back from its deadline, plus a block written ahead.
static int ring_needed(const t_cabinet_tilde *x, int lanes)
{
    long long need = 2LL * largestFirst + x->head + shortResponse;
    for (int i = 0; i < lanes; i++) {
        long long n = x->start[i] + 2LL * x->size[i] + largestFirst;
        if (n > need) need = n;
    }
    int R = 1;
    while (R < need) R *= 2;
    return R;
}

// A ring of R holding what the old one held of the last samples.
static real *ring_grown(const t_cabinet_tilde *x, const real *old, int oldR, int R)
{
    real *r = (real *)getbytes(2 * (size_t)R * sizeof(real));
    if (!r || !old) return r;
    const long long keep = oldR < R ? oldR : R;
    for (long long t = x->time - keep; t < x->time; t++) {
        if (t < 0) continue;
        real v = old[modulo(t, oldR)];
        long long p = modulo(t, R);
        r[p] = v;
        r[p + R] = v;
    }
    return r;
}

// Makes the lanes of levels 0 .. lanes - 1 for every channel, and the
// lines at least caps rows long, keeping what they hold. Returns 0,
// changing nothing in use, when memory runs out.
static int cabinet_tilde_grow(t_cabinet_tilde *x, int lanes, const int *caps, int channels)
{
    if (lanes > x->levels) lanes = x->levels;
    if (lanes < x->lanes) lanes = x->lanes;
    int newCap[maxLevels];
    for (int i = 0; i < maxLevels; i++)
        newCap[i] = i < lanes ? (caps[i] > x->cap[i] ? caps[i] : x->cap[i]) : 0;
    for (int i = 0; i < lanes; i++)
        if (newCap[i] < 2) newCap[i] = 2;
    const int R = ring_needed(x, lanes) > x->ringLength ? ring_needed(x, lanes) : x->ringLength;
    // Everything new first, so that a failure leaves the old in place.
    const int chans = channels > 0 ? channels : 1;
    t_cabinet_tilde_channel *made = (t_cabinet_tilde_channel *)getbytes(chans * sizeof *made);
    if (!made) return 0;
    int ok = 1;
    for (int c = 0; c < chans && ok; c++) {
        const t_cabinet_tilde_channel *was = c < x->channels ? &x->chans[c] : 0;
        if (R != x->ringLength || !was) {
            made[c].ring = ring_grown(x, was ? was->ring : 0, x->ringLength, R);
            if (!made[c].ring) ok = 0;
        }
        for (int i = 0; i < lanes && ok; i++) {
            if (was && i < x->lanes && newCap[i] == x->cap[i]) continue;
            made[c].lane[i].block = (real *)getbytes(lane_reals(x, i, newCap[i]) * sizeof(real));
            if (!made[c].lane[i].block) ok = 0;
        }
    }
    if (!ok) {
        for (int c = 0; c < chans; c++) {
            const t_cabinet_tilde_channel *was = c < x->channels ? &x->chans[c] : 0;
            if (made[c].ring && (R != x->ringLength || !was))
                freebytes(made[c].ring, 2 * (size_t)R * sizeof(real));
            for (int i = 0; i < lanes; i++)
                if (made[c].lane[i].block)
                    freebytes(made[c].lane[i].block, lane_reals(x, i, newCap[i]) * sizeof(real));
        }
        freebytes(made, chans * sizeof *made);
        return 0;
    }
    // Then what stays moves over: rings kept, lanes copied where they grew.
    for (int c = 0; c < chans; c++) {
        t_cabinet_tilde_channel *was = c < x->channels ? &x->chans[c] : 0;
        if (!made[c].ring) {
            made[c].ring = was->ring;
            was->ring = 0;
        } else if (was && was->ring) {
            freebytes(was->ring, 2 * (size_t)x->ringLength * sizeof(real));
            was->ring = 0;
        }
        for (int i = 0; i < lanes; i++) {
            t_cabinet_tilde_lane *l = &made[c].lane[i];
            if (!l->block) {
                *l = was->lane[i];
                was->lane[i].block = 0;
                continue;
            }
            lane_point(x, i, newCap[i], l);
            if (!was || i >= x->lanes) continue;
            t_cabinet_tilde_lane o = was->lane[i];
            lane_point(x, i, x->cap[i], &o);
            const int M = x->size[i], B = bins_of(M);
            // The rows of the last blocks, each where its block now goes.
            const long long last = x->job[i].block;
            for (long long j = last - x->cap[i]; j < last; j++)
                std::memcpy(l->fdl + modulo(j, newCap[i]) * 2 * B, o.fdl + modulo(j, x->cap[i]) * 2 * B,
                    2 * B * sizeof(real));
            std::memcpy(l->work, o.work, (4 * (size_t)M + 2 * B + (size_t)voiceCount * 2 * M) * sizeof(real));
            lane_free(x, i, &was->lane[i]);
        }
    }
    for (int c = chans; c < x->channels; c++) channel_free(x, &x->chans[c]);
    if (x->chans) freebytes(x->chans, x->channelCapacity * sizeof *x->chans);
    x->chans = made;
    x->channels = x->channelCapacity = chans;
    for (int i = 0; i < lanes; i++) x->cap[i] = newCap[i];
    for (int i = x->lanes; i < lanes; i++) {
        // A level made now starts with its next block: those before hold zeros.
        const long long S = x->start[i], P = x->size[i];
        long long j = floor_div(x->time - S + x->window[i], P) + 1;
        x->job[i].block = i == 0 ? 0 : (j > 0 ? j : 0);
    }
    x->lanes = lanes;
    x->ringLength = R;
    return 1;
}

// ---- the jobs ----

// The steps of a level's job: load, the forward stages, the twist, then
// for each voice the products, untwist, the inverse stages, the store.
enum { stepLoad,
    stepForward,
    stepForwardLast,
    stepTwist,
    stepMultiply,
    stepUntwist,
    stepInverseFirst,
    stepInverse,
    stepStore };

static int stages_of(int M)
{
    int s = 0;
    for (int h = M / 2; h >= 4; h /= 2) s++;
    return s;
}

static int job_steps(const t_cabinet_tilde *x, int i, int voices)
{
    const int s = stages_of(x->size[i]);
    return 3 + s + voices * (4 + s);
}

// Step `step` of level i's job: its kind, its argument (a stage's half
// size, or the voice), its elements and each one's weight.
static void job_step(const t_cabinet_tilde *x, int i, const t_cabinet_tilde_job *job, int step,
    int *kind, int *arg, int *count, double *weight)
{
    const int M = x->size[i], s = stages_of(M), B = bins_of(M);
    *arg = 0;
    if (step == 0) {
        *kind = stepLoad;
        *count = M;
        *weight = 0.25;
    } else if (step <= s) {
        *kind = stepForward;
        *arg = M >> step;
        *count = M / 2;
        *weight = 1;
    } else if (step == s + 1) {
        *kind = stepForwardLast;
        *count = M / 4;
        *weight = 4;
    } else if (step == s + 2) {
        *kind = stepTwist;
        *count = M / 2 + 1;
        *weight = 1.5;
    } else {
        const int r = step - (s + 3), v = r / (4 + s), k = r % (4 + s);
        *arg = v;
        const t_cabinet_tilde_ir *ir = job->voices[v];
        if (k == 0) {
            *kind = stepMultiply;
            *count = (ir ? ir->count[i] : 0) * B;
            *weight = 0.75;
        } else if (k == 1) {
            *kind = stepUntwist;
            *count = M / 2 + 1;
            *weight = 1.5;
        } else if (k == 2) {
            *kind = stepInverseFirst;
            *count = M / 4;
            *weight = 4;
        } else if (k < 3 + s) {
            *kind = stepInverse;
            *arg = v | ((4 << (k - 3)) << 4);  // voice in the low bits, half size above
            *count = M / 2;
            *weight = 1;
        } else {
            *kind = stepStore;
            *count = M / 2;
            *weight = 0.25;
        }
    }
}

// Elements [e0, e1) of a step of level i's job for block j, on every
// channel; input at or past `limit` reads as silence.
static void job_run(t_cabinet_tilde *x, int i, t_cabinet_tilde_job *job, long long j, int kind,
    int arg, int e0, int e1, long long limit)
{
    const int M = x->size[i], B = bins_of(M), P = M, R = x->ringLength;
    const cabinet::Tables &t = x->tables[i];
    for (int c = 0; c < x->channels; c++) {
        t_cabinet_tilde_lane *l = &x->chans[c].lane[i];
        real *wr = l->work, *wi = l->work + M;
        real *vr = l->inv, *vi = l->inv + M;
        switch (kind) {
        case stepLoad: {
            // Blocks j - 1 and j, two samples to a point.
            const long long first = (j - 1) * P;
            const real *ring = x->chans[c].ring;
            for (int m = e0; m < e1; m++) {
                long long a = first + 2 * m;
                wr[m] = a >= 0 && a < limit ? ring[modulo(a, R)] : 0;
                wi[m] = a + 1 >= 0 && a + 1 < limit ? ring[modulo(a + 1, R)] : 0;
            }
            break;
        }
        case stepForward: cabinet::forward_stage(wr, wi, t, arg, e0, e1); break;
        case stepForwardLast: cabinet::forward_last(wr, wi, e0, e1); break;
        case stepTwist: {
            real *row = l->fdl + modulo(j, x->cap[i]) * 2 * B;
            cabinet::twist(wr, wi, t, row, row + B, e0, e1);
            break;
        }
        case stepMultiply: {
            const t_cabinet_tilde_ir *ir = job->voices[arg];
            if (!ir) break;
            for (int e = e0; e < e1;) {
                const int p = e / B, b0 = e % B;
                const int b1 = e1 - (e - b0) < B ? e1 - (e - b0) : B;
                const real *row = l->fdl + modulo(j - p, x->cap[i]) * 2 * B;
                const real *h = ir->spectra[i] + (size_t)p * 2 * B;
                cabinet::multiply_add(l->acc, l->acc + B, row, row + B, h, h + B, b0, b1, p == 0);
                e += b1 - b0;
            }
            break;
        }
        case stepUntwist:
            if (job->voices[arg]) cabinet::untwist(l->acc, l->acc + B, t, vr, vi, e0, e1);
            break;
        case stepInverseFirst:
            if (job->voices[arg]) cabinet::inverse_first(vr, vi, e0, e1);
            break;
        case stepInverse:
            if (job->voices[arg & 15]) cabinet::inverse_stage(vr, vi, t, arg >> 4, e0, e1);
            break;
        case stepStore: {
            const t_cabinet_tilde_ir *ir = job->voices[arg];
            if (!ir) break;
            // The second half of the inverse: this block's output.
            real *out = l->play + ((size_t)ir->voice * 2 + (j & 1)) * P;
            for (int r = e0; r < e1; r++) {
                out[2 * r] = vr[M / 2 + r];
                out[2 * r + 1] = vi[M / 2 + r];
            }
            break;
        }
        }
    }
}

// Starts level i's job for its next block with the voices that use it.
static void job_start(t_cabinet_tilde *x, int i)
{
    t_cabinet_tilde_job *job = &x->job[i];
    job->voiceCount = 0;
    t_cabinet_tilde_ir *cands[3] = {x->now, x->old, x->hasPending ? x->pending : 0};
    for (t_cabinet_tilde_ir *ir : cands)
        if (ir && ir->levels > i) {
            bool seen = false;
            for (int k = 0; k < job->voiceCount; k++) seen |= job->voices[k] == ir;
            if (!seen) job->voices[job->voiceCount++] = ir;
        }
    job->step = job->element = 0;
    job->done = 0;
    job->total = 0;
    const int steps = job_steps(x, i, job->voiceCount);
    for (int s = 0; s < steps; s++) {
        int kind, arg, count;
        double weight;
        job_step(x, i, job, s, &kind, &arg, &count, &weight);
        job->total += count * weight;
    }
    job->started = 1;
}

// Runs level i's started job until `target` work is done (all of it for
// target < 0).
static void job_advance(t_cabinet_tilde *x, int i, double target, long long limit)
{
    t_cabinet_tilde_job *job = &x->job[i];
    const int steps = job_steps(x, i, job->voiceCount);
    while (job->step < steps && (target < 0 || job->done < target)) {
        int kind, arg, count;
        double weight;
        job_step(x, i, job, job->step, &kind, &arg, &count, &weight);
        int e = count - job->element;
        if (target >= 0) {
            double need = std::ceil((target - job->done) / weight);
            if (need < 1) need = 1;
            if (need < e) e = (int)need;
        }
        if (e > 0) job_run(x, i, job, job->block, kind, arg, job->element, job->element + e, limit);
        job->element += e;
        job->done += e * weight;
        if (job->element >= count) {
            job->step++;
            job->element = 0;
        }
    }
    if (job->step >= steps) {
        job->started = 0;
        job->block++;
    }
}

// The first level's block j made at once (from input before `limit`).
static void job_first_level(t_cabinet_tilde *x, long long j, long long limit)
{
    t_cabinet_tilde_job *job = &x->job[0];
    job->block = j;
    job_start(x, 0);
    job_advance(x, 0, -1, limit);
}

// The later levels' jobs, as far as time b asks: a job runs evenly over
// its window and is whole when its output is due.
static void jobs_to(t_cabinet_tilde *x, long long b)
{
    for (int i = 1; i < x->lanes; i++) {
        t_cabinet_tilde_job *job = &x->job[i];
        const long long P = x->size[i], S = x->start[i], W = x->window[i];
        for (;;) {
            const long long due = job->block * P + S, from = due - W;
            if (b <= from) break;
            if (!x->used[i]) {
                job->block++;  // nothing uses the level: its line rests
                job->started = 0;
                continue;
            }
            if (!job->started) job_start(x, i);
            double target = b > due ? -1 : std::ceil(job->total * (double)(b - from) / (double)W);
            job_advance(x, i, target, LLONG_MAX);
            if (job->started) break;
        }
    }
}

// One voice's results for level i's block j, all at once (in the message
// thread, when a response joins the jobs).
static void voice_results(t_cabinet_tilde *x, int i, t_cabinet_tilde_ir *ir, long long j)
{
    t_cabinet_tilde_job one;
    std::memset(&one, 0, sizeof one);
    one.voices[0] = ir;
    one.voiceCount = 1;
    const int s = stages_of(x->size[i]);
    for (int step = 3 + s; step < job_steps(x, i, 1); step++) {
        int kind, arg, count;
        double weight;
        job_step(x, i, &one, step, &kind, &arg, &count, &weight);
        job_run(x, i, &one, j, kind, arg, 0, count, LLONG_MAX);
    }
}

static void cabinet_tilde_update_used(t_cabinet_tilde *x)
{
    for (int i = 0; i < maxLevels; i++) {
        int u = 0;
        t_cabinet_tilde_ir *cands[3] = {x->now, x->old, x->hasPending ? x->pending : 0};
        for (t_cabinet_tilde_ir *ir : cands)
            if (ir && ir->levels > i) u = 1;
        x->used[i] = u;
    }
}

// Readies a response for the running scheme: its spectra, the lanes and
// lines it needs, and its results for the blocks already in flight, so
// that it can start at the next block. In the message thread or the dsp
// routine.
static int cabinet_tilde_ready(t_cabinet_tilde *x, t_cabinet_tilde_ir *ir, int warm)
{
    if (!x->block) return 1;  // no scheme yet: the dsp routine does this
    if (!cabinet_tilde_spectra(x, ir)) return 0;
    int caps[maxLevels] = {0};
    for (int i = 0; i < ir->levels; i++) caps[i] = ir->count[i] + 2;
    const int wasLanes = x->lanes;
    if (!cabinet_tilde_grow(x, ir->levels, caps, x->channels)) return 0;
    if (!warm) return 1;
    for (int i = 0; i < ir->levels; i++) {
        const long long P = x->size[i], S = x->start[i];
        const int M = x->size[i], B = bins_of(M);
        if (!x->used[i] && i < wasLanes) {
            // A line that rested holds old spectra: silence instead.
            for (int c = 0; c < x->channels; c++)
                std::memset(x->chans[c].lane[i].fdl, 0, (size_t)x->cap[i] * 2 * B * sizeof(real));
            x->job[i].started = 0;
        }
        if (i == 0) {
            // The first level's results of its last whole block, if they still play.
            const long long j = x->level0Done;
            if (j >= 0 && (j + 1) * P + S > x->time) voice_results(x, 0, ir, j);
            continue;
        }
        t_cabinet_tilde_job *job = &x->job[i];
        if (job->started) job_advance(x, i, -1, LLONG_MAX);
        for (long long j = job->block - 2; j < job->block; j++)
            if (j >= 0 && (j + 1) * P + S > x->time) voice_results(x, i, ir, j);
    }
    return 1;
}

// ---- reading a response ----

static void cabinet_tilde_change(t_cabinet_tilde *x, t_cabinet_tilde_ir *ir)
{
    // A response waiting that has not started is dropped for this one.
    if (x->hasPending && x->pending && x->pending != x->now && x->pending != x->old) {
        for (int i = 0; i < maxLevels; i++)
            for (int k = 0; k < x->job[i].voiceCount; k++)
                if (x->job[i].voices[k] == x->pending) x->job[i].voices[k] = 0;
        cabinet_tilde_free_ir(x->pending);
    }
    x->pending = ir;
    x->hasPending = 1;
    cabinet_tilde_update_used(x);
}

static void cabinet_tilde_read(t_cabinet_tilde *x, t_symbol *s)
{
    t_garray *a = (t_garray *)pd_findbyclass(s, garray_class);
    int size = 0;
    t_word *vec = 0;
    if (!a) {
        pd_error(x, "cabinet~: %s: no such array", s->s_name);
        cabinet_tilde_change(x, 0);
        return;
    }
    if (!garray_getfloatwords(a, &size, &vec)) {
        pd_error(x, "cabinet~: %s: bad template", s->s_name);
        cabinet_tilde_change(x, 0);
        return;
    }
    if (size <= 0) {
        pd_error(x, "cabinet~: %s: empty array", s->s_name);
        cabinet_tilde_change(x, 0);
        return;
    }
    const double most = std::floor(maxSeconds * x->sampleRate);
    if (most >= 1 && size > most) {  // (a rate not yet known bounds nothing)
        pd_error(x, "cabinet~: %s: %d samples is longer than 10 s at %g Hz: the first %d are used",
            s->s_name, size, x->sampleRate, (int)most);
        size = (int)most;
    }
    t_cabinet_tilde_ir *ir = (t_cabinet_tilde_ir *)getbytes(sizeof *ir);
    if (ir) ir->taps = (real *)getbytes(size * sizeof(real));
    if (!ir || !ir->taps) {
        if (ir) freebytes(ir, sizeof *ir);
        pd_error(x, "cabinet~: %s: no memory for %d samples", s->s_name, size);
        return;
    }
    ir->name = s;
    ir->length = size;
    int bad = 0;
    for (int k = 0; k < size; k++) {
        t_float v = vec[k].w_float;
        // Not finite: it would ring for ever through the response.
        if (!std::isfinite(v)) {
            v = 0;
            bad++;
        }
        ir->taps[k] = (real)v;
    }
    if (bad)
        pd_error(x, "cabinet~: %s: %d samples not finite, read as 0", s->s_name, bad);
    // A voice no other response uses.
    int v = 0;
    while ((x->now && x->now->voice == v) || (x->old && x->old->voice == v)) v++;
    ir->voice = v;
    if (!cabinet_tilde_ready(x, ir, 1)) {
        pd_error(x, "cabinet~: %s: no memory for its spectra", s->s_name);
        cabinet_tilde_free_ir(ir);
        return;
    }
    cabinet_tilde_change(x, ir);
}

// set <array>: reads the array now (again, if it is the one playing).
void cabinet_tilde_set(t_cabinet_tilde *x, t_symbol *s)
{
    x->wanted = 0;
    if (!s || !*s->s_name) {
        pd_error(x, "cabinet~: set: no array named");
        return;
    }
    cabinet_tilde_read(x, s);
}

// level <dB>: the output's level, -100 .. 24 dB; NaN ignored.
void cabinet_tilde_level(t_cabinet_tilde *x, t_floatarg db)
{
    kestrum_set_within(&x->level, db, minLevel, maxLevel);
}

static double gain_of(float db)
{
    return db == 0 ? 1 : cabinet::exp_same(db * 0.11512925464970229);  // ln 10 / 20
}

static void cabinet_tilde_tick(t_cabinet_tilde *x)
{
    while (x->retired) {
        t_cabinet_tilde_ir *next = x->retired->next;
        cabinet_tilde_free_ir(x->retired);
        x->retired = next;
    }
}

// ---- the sound ----

// One voice's output for [a, b) of channel c, into out.
static void voice_output(t_cabinet_tilde *x, const t_cabinet_tilde_ir *ir, int c, long long a,
    long long b, real *out)
{
    const int m = (int)(b - a), R = x->ringLength;
    const real *ring = x->chans[c].ring;
    if (!ir) {
        const real *in = ring + modulo(a, R);
        for (int k = 0; k < m; k++) out[k] = in[k];
        return;
    }
    const int D = ir->head;
    if (D > 0) {
        // Tap k of sample a + i reads the input at a + i - k: each output
        // sums its taps in order.
        const real *in = ring + modulo(a - (D - 1), R);
        const real *h = ir->taps;
        {
            const real w = h[0];
            const real *src = in + (D - 1);
            for (int k = 0; k < m; k++) out[k] = w * src[k];
        }
        for (int k = 1; k < D; k++) {
            const real w = h[k];
            const real *__restrict src = in + (D - 1 - k);
            real *__restrict dst = out;
            const cabinet::vec wv = w - (cabinet::vec){};
            int i = 0;
            for (; i + cabinet::lanes <= m; i += cabinet::lanes)
                cabinet::store(dst + i, cabinet::load(dst + i) + wv * cabinet::load(src + i));
            for (; i < m; i++) dst[i] = dst[i] + w * src[i];
        }
    } else {
        for (int k = 0; k < m; k++) out[k] = 0;
    }
    for (int i = 0; i < ir->levels; i++) {
        const long long P = x->size[i], S = x->start[i];
        if (a < S) continue;  // its first block plays from S on
        const long long j = floor_div(a - S, P);
        const real *play = x->chans[c].lane[i].play + ((size_t)ir->voice * 2 + (j & 1)) * P +
            (a - (j * P + S));
        for (int k = 0; k < m; k++) out[k] = out[k] + play[k];
    }
}

// The output of [a, b) for every channel: the voices mixed as the
// crossfade says.
static void cabinet_tilde_emit(t_cabinet_tilde *x, long long a, long long b, t_sample *out,
    int n, int offset)
{
    const int m = (int)(b - a);
    real *yn = x->scratch, *yo = x->scratch + largestFirst;
    const int fading = kestrum_fade_running(&x->fade);
    const double gn = x->gainNow, go = x->gainOld;
    const int startDone = x->fade.done, L = x->fade.length;
    for (int c = 0; c < x->channels; c++) {
        t_sample *o = out + (long)c * n + offset;
        voice_output(x, x->now, c, a, b, yn);
        if (fading) {
            // A change of level alone: the same response at two gains.
            if (x->old == x->now)
                for (int k = 0; k < m; k++) yo[k] = yn[k];
            else
                voice_output(x, x->old, c, a, b, yo);
            if (x->old && go != 1)
                for (int k = 0; k < m; k++) yo[k] = (real)(go * yo[k]);
        }
        if (x->now && gn != 1)
            for (int k = 0; k < m; k++) yn[k] = (real)(gn * yn[k]);
        if (!fading) {
            for (int k = 0; k < m; k++) o[k] = yn[k];
            continue;
        }
        const double *fade = x->fadeTable;
        int done = startDone;
        for (int k = 0; k < m; k++, done++)
            o[k] = done < L ? (t_sample)(yo[k] + fade[done] * ((double)yn[k] - yo[k]))
                            : yn[k];
    }
    if (fading) {
        x->fade.done = startDone + m < L ? startDone + m : L;
        if (x->fade.done >= L && x->old != x->now) {
            // The response faded out goes, freed by the clock in the message thread.
            t_cabinet_tilde_ir *gone = x->old;
            if (gone) {
                for (int i = 0; i < maxLevels; i++)
                    for (int k = 0; k < x->job[i].voiceCount; k++)
                        if (x->job[i].voices[k] == gone) x->job[i].voices[k] = 0;
                gone->next = x->retired;
                x->retired = gone;
                clock_delay(x->clock, 0);
            }
        }
        if (x->fade.done >= L) {
            x->old = 0;
            cabinet_tilde_update_used(x);
        }
    }
}

// At the start of a block: a change waiting starts a crossfade (plays at
// once in the first block), unless one is running.
static void cabinet_tilde_block_start(t_cabinet_tilde *x)
{
    const double gain = gain_of(x->level);
    if (!kestrum_fade_take(&x->fade, x->hasPending || gain != x->gainNow)) return;
    if (kestrum_fade_running(&x->fade)) {
        x->old = x->now;
        x->gainOld = x->gainNow;
    } else if (x->hasPending && x->now && x->now != x->pending) {
        // The first block: what was set before it plays at once.
        x->now->next = x->retired;
        x->retired = x->now;
        clock_delay(x->clock, 0);
    }
    if (x->hasPending) {
        x->now = x->pending;
        x->pending = 0;
        x->hasPending = 0;
    }
    x->gainNow = gain;
    cabinet_tilde_update_used(x);
}

t_int *cabinet_tilde_perform(t_int *w)
{
    t_cabinet_tilde *x = (t_cabinet_tilde *)(w[1]);
    t_sample *in = (t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    const int n = (int)(w[4]);
    cabinet_tilde_block_start(x);
    const long long P0 = x->size[0], S0 = x->start[0];
    const int R = x->ringLength;
    int offset = 0;
    while (offset < n) {
        // A piece ends with the first level's input block, or the call.
        const long long t = x->time;
        const long long end = (floor_div(t, P0) + 1) * P0;
        const int m = end - t < n - offset ? (int)(end - t) : n - offset;
        const long long tEnd = t + m;
        for (int c = 0; c < x->channels; c++) {
            real *ring = x->chans[c].ring;
            const t_sample *src = in + (long)c * n + offset;
            for (int k = 0; k < m; k++) {
                const long long p = modulo(t + k, R);
                ring[p] = src[k];
                ring[p + R] = src[k];
            }
        }
        if (tEnd == end) {
            const long long j = floor_div(t, P0);
            if (x->used[0]) job_first_level(x, j, LLONG_MAX);
            x->level0Done = j;
        }
        // The output in segments within which every level plays one block.
        for (long long a = t; a < tEnd;) {
            long long b = tEnd;
            for (int i = 0; i < x->lanes; i++) {
                const long long P = x->size[i], S = x->start[i];
                const long long next = a < S ? S : (floor_div(a - S, P) + 1) * P + S;
                if (next < b) b = next;
            }
            jobs_to(x, b);
            if (x->used[0] && a >= S0) {
                const long long j = floor_div(a - S0, P0);
                if (j > x->level0Done && !(x->partialBlock == j && x->partialEnd == tEnd)) {
                    // Its input block is not whole (a call shorter than the
                    // block): made from what has come, the rest as silence.
                    job_first_level(x, j, tEnd);
                    x->partialBlock = j;
                    x->partialEnd = tEnd;
                }
            }
            cabinet_tilde_emit(x, a, b, out, n, offset + (int)(a - t));
            a = b;
        }
        x->time = tEnd;
        offset += m;
    }
    return (w + 5);
}

static void cabinet_tilde_free_scheme(t_cabinet_tilde *x)
{
    for (int c = 0; c < x->channels; c++) channel_free(x, &x->chans[c]);
    if (x->chans) freebytes(x->chans, x->channelCapacity * sizeof *x->chans);
    x->chans = 0;
    x->channels = x->channelCapacity = 0;
    for (int i = 0; i < maxLevels; i++) {
        if (x->tableMemory[i]) freebytes(x->tableMemory[i], cabinet::tables_bytes(x->size[i]));
        x->tableMemory[i] = 0;
    }
    if (x->scratch) freebytes(x->scratch, 2 * largestFirst * sizeof(real));
    x->scratch = 0;
    x->block = 0;
    x->lanes = 0;
    x->ringLength = 0;
}

void cabinet_tilde_dsp(t_cabinet_tilde *x, t_signal **sp)
{
    // The signal's own rate and block: in a reblocked or resampled
    // subpatch they are not the host's. Pd calls this again whenever they
    // change.
    x->sampleRate = sp[0]->s_sr;
    kestrum_fade_rate(&x->fade, fadeSeconds, x->sampleRate);
    const int channels = kestrum_dsp_channels(sp);
    const int n = sp[0]->s_n;
    int ok = 1;
    const int L = x->fade.length;
    if (x->fadeTableLength != L) {
        if (x->fadeTable) freebytes(x->fadeTable, x->fadeTableLength * sizeof(double));
        x->fadeTable = (double *)getbytes(L * sizeof(double));
        x->fadeTableLength = x->fadeTable ? L : 0;
        for (int d = 0; d < x->fadeTableLength; d++) x->fadeTable[d] = fade_gain(d, L);
        ok = x->fadeTable != 0;
    }
    if (x->block != n) {
        // A new block length: new partitions, the history starts again.
        // A crossfade in progress ends.
        cabinet_tilde_free_scheme(x);
        if (x->old && x->old != x->now) {
            x->old->next = x->retired;
            x->retired = x->old;
            clock_delay(x->clock, 0);
        }
        x->old = 0;
        x->fade.done = x->fade.length;
        ok = ok && cabinet_tilde_make_scheme(x, n);
        int caps[maxLevels] = {0};
        ok = ok && cabinet_tilde_grow(x, 1, caps, channels);
        t_cabinet_tilde_ir *irs[2] = {x->now, x->hasPending ? x->pending : 0};
        for (t_cabinet_tilde_ir *ir : irs)
            if (ok && ir) ok = cabinet_tilde_ready(x, ir, 0);
    } else if (ok && channels != x->channels) {
        int caps[maxLevels] = {0};
        ok = cabinet_tilde_grow(x, x->lanes, caps, channels);
    }
    if (ok && x->wanted) {
        // The argument's array, read when DSP first starts (a patch's
        // loadbang has filled it by then).
        t_symbol *s = x->wanted;
        x->wanted = 0;
        cabinet_tilde_read(x, s);
    }
    cabinet_tilde_update_used(x);
    x->silent = !ok;
    if (x->silent) {
        pd_error(x, "cabinet~: no memory for %d channels of %d-sample blocks: silent", channels, n);
        cabinet_tilde_free_scheme(x);
        kestrum_dsp_silence(sp, channels);
        return;
    }
    dsp_add(cabinet_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, (t_int)n);
}

void cabinet_tilde_free(t_cabinet_tilde *x)
{
    cabinet_tilde_free_scheme(x);
    t_cabinet_tilde_ir *irs[3] = {x->now, x->old, x->hasPending ? x->pending : 0};
    for (int k = 0; k < 3; k++) {
        bool seen = false;
        for (int q = 0; q < k; q++) seen |= irs[q] == irs[k];
        if (!seen) cabinet_tilde_free_ir(irs[k]);
    }
    cabinet_tilde_tick(x);
    if (x->fadeTable) freebytes(x->fadeTable, x->fadeTableLength * sizeof(double));
    if (x->clock) clock_free(x->clock);
}

void *cabinet_tilde_new(t_symbol *, int argc, t_atom *argv)
{
    t_cabinet_tilde *x = (t_cabinet_tilde *)pd_new(cabinet_tilde_class);
    if (!x) return 0;
    outlet_new(&x->x_obj, gensym("signal"));
    // The array named by the argument (a number there is accepted and
    // ignored, as the other classes do).
    x->wanted = argc > 0 && argv[0].a_type == A_SYMBOL ? argv[0].a_w.w_symbol : 0;
    x->level = 0;
    x->gainNow = x->gainOld = 1;
    x->sampleRate = sys_getsr();
    x->clock = clock_new(x, (t_method)cabinet_tilde_tick);
    if (!x->clock) {
        pd_free(&x->x_obj.ob_pd);
        return 0;
    }
    return (x);
}

void cabinet_tilde_setup(void)
{
    // Any atoms: a word names the array.
    cabinet_tilde_class = kestrum_class("cabinet~", cabinet_tilde_new, cabinet_tilde_free,
        cabinet_tilde_dsp, A_GIMME);
    class_addmethod(cabinet_tilde_class, (t_method)cabinet_tilde_set, gensym("set"), A_DEFSYM,
        A_NULL);
    class_addmethod(cabinet_tilde_class, (t_method)cabinet_tilde_level, gensym("level"),
        A_DEFFLOAT, A_NULL);
}
}
