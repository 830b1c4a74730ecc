// tremolo~_fast.h: tremolo~'s fast path, a vector sine, bracketed, and why
// it gives the bits of the reference loop. A part of tremolo~.cpp, which
// includes it after the record and the per-sample definition it builds on
// (t_tremolo_tilde, tremolo_step, tremolo_rate_change, tremolo_correction,
// tremolo_tilde_reference) and after <cmath> and <cstring>. What it gives
// the class: TREMOLO_FAST, 1 where this build has the path (glibc's or
// MinGW-w64's sin, 32-bit samples); there, tremolo_paths_for(path), the
// routines of a path if this processor runs it, and tremolo_fast_block,
// one channel's block on them.
//
// The path gives the reference loop's output bits (NaN as some NaN) and its fase and
// wraps, with a vector sine, four samples a step, instead of one C library
// sin per sample. Why the bits are the same:
//
// 1. The bracket. tremolo_sine (tremolo~_sine.h) is within 2^-40 of sin
//    (relative; tremolo_sine_error, derived and measured there). The
//    library's m lies within e' |m~| + ea |a| of the kernel's m~ at the
//    argument a, e' = 2^-36 - 2^-39 (the 2^-39 leaves room for the
//    roundings of the ends, below), e = 2^-36:
//    - glibc's sin is within 0.521 ulp (measured against MPFR by
//      tools/tremolo_sine_bound on the kernel's whole range: glibc 2.36 on
//      x86-64 0.5150 ulp for its FMA variant, 0.5209 for the other; on
//      arm64 0.5149, on armv7 0.5198): with the kernel's 2^-40, m is
//      within 2^-39.9 |m~| of m~; ea = 0, 2^3.7 to spare.
//    - MinGW-w64's sin (x86-64 Windows) is the x87 fsin of the argument
//      (below 2^63 fsin reduces by itself), rounded to double. fsin reduces
//      by a pi of 66 bits, so on top of its rounding it is off by
//      k (pi - pi66), about 2^-69.4 |a|, absolute: near k pi that is far
//      beyond an ulp (up to 3.5e17 ulp in the range). Measured under wine64
//      on this machine's processor (tools/tremolo_sine_bound stream/measure,
//      1.33 * 10^8 arguments, dense next to every k pi/2 of the range and
//      random elsewhere, against MPFR; the processor an AMD EPYC, whose
//      x87 wine runs as it is): at most 2^-69.40 |a| beyond half
//      an ulp and 2^-63 |sin a|, 0.000371 of (2^-36 - 2^-47) |sin a| +
//      2^-58 |a|, so at most 0.000457 of (2^-36 - 2^-39 - 2^-40) |sin a| +
//      2^-58 |a|, what the bracket leaves it beside this kernel (ea = 2^-58:
//      2^11.1 to spare). Intel documents that 66-bit pi and an
//      error within an ulp of the extended result for the reduced argument;
//      other makers' fsin (AMD's) need not give the same bits, and they are
//      not specified to the bit. Where the bracket decides, the output does
//      not depend on them: every value within it gives the same float, and
//      the reference loop on that processor gives it too; where it does
//      not, the fast path calls that processor's sin, as the reference
//      does. Only a sin outside the bracket could tell the two apart, which
//      would take an error 2^11 times what the 66-bit pi gives. (The x87
//      precision setting does not touch fsin, and the store to double
//      rounds to nearest, as every other step here.)
//    The ends where ea = 0: with A = amplitude (the pedal's swing), the
//    products lo = m~ Alo and hi = m~ Ahi, Alo = A (1 - e) and
//    Ahi = A (1 + e) each rounded once (by 2^-53, so Alo <= A (1 - e') and
//    Ahi >= A (1 + e') in size). The reference's product p = m A, rounded,
//    with the library's m: since |m| lies within m~ (1 -+ e'), m A lies
//    between m~ Alo and m~ Ahi, and rounding is monotone, so p lies between
//    the rounded ends (all of one sign, that of m~ A, zeros included).
//    Where ea > 0: m~ - (e |m~| + ea amax) and m~ + (the same), amax a
//    bound on every |a| of the block worked out once (tremolo_fast), each
//    rounded by half an ulp of m~ at most, inside the margin, times A. From the
//    product on, F(p) = (float)(p * input), and the pedal's
//    F(p) = (float)((p + bias) * input), each step rounded, is monotone in p
//    (rounding is monotone; adding a fixed bias keeps the order, a product
//    by a fixed number keeps or reverses it, -0 below +0). So when F at the
//    two ends has the same bits and is not NaN, F(p) has those bits:
//    overflow, underflow and signed zeros included (ends of opposite signs,
//    -0 and +0 at a = -0 among them, give F of opposite signs, never the
//    same bits; the library's sin is 0 only at a = +-0). In the plain
//    formula with ea = 0 the two ends' F share the sign of m~ A input, so
//    there an ordered float compare (equal, neither NaN) tells the same
//    bits; the pedal's sum can flip a sign, and with ea > 0 the ends lie on
//    both sides of 0 near a zero of the sine (-0 == +0 would pass a wrong
//    sign), so there the bits are compared.
//    Otherwise (3.5 samples in 10^4 at a player's settings, and every NaN)
//    that sample calls std::sin as the reference does. Out of the kernel's
//    range it returns NaN, so those samples fall back too.
// 2. The phase in closed form. Let fase be a normal float in the binade
//    [2^e, 2^(e+1)), ulp u, fase + period < 2^(e+1) and period > 0. The
//    double sum rounds on the grid 2^(e-52), of which fase is a multiple, so
//    it is fase + q with q the same for every fase of the binade; rounding
//    that to float adds round(q) to the nearest multiple of u, again the same
//    d for every fase, unless q is an odd multiple of u/2 (a tie, decided by
//    the parity of fase). So without a tie, a wrap or the binade's end,
//    fase after j samples is exactly fase + j d, and j d and that sum are
//    exact floats. Binade edges, wraps, ties and anything odd (fase below
//    2^-126, period not positive or not finite) take one ordinary step
//    each, tremolo_step itself.
// 3. Everything else is the reference's own arithmetic, lane by lane: the
//    float product fase * freq, its sum with correction in double, and no
//    fused products (-ffp-contract=off; only the AVX2 path's sine fuses,
//    inside the kernel and within its bound).

#pragma once

#include <cfloat>

#if defined(__GNUC__) && defined(__GLIBC__) && FLT_EVAL_METHOD == 0 && PD_FLOATSIZE == 32
#define TREMOLO_FAST 1
static const double tremolo_absolute_error = 0;
#elif defined(__GNUC__) && defined(__MINGW64__) && defined(__x86_64__) && FLT_EVAL_METHOD == 0 && \
    PD_FLOATSIZE == 32
// 64-bit Windows with MinGW-w64's own sin. The AVX2 clone and its choice
// at load work there too (libgcc's processor check is linked in); the
// build makes the assembler write every vector move unaligned, as Windows
// aligns stacks to 16 bytes only.
#define TREMOLO_FAST 1
static const double tremolo_absolute_error = 0x1p-58;  // fsin's reduction, see 1.
#else
// Elsewhere the C library's sin has no bound measured here (or, with x87
// arithmetic, float and double steps carry extra precision the vector lanes
// would not), and Pd64's 64-bit samples would need a bracket 2^29 times
// narrower than the kernel's: the reference loop only.
#define TREMOLO_FAST 0
#endif

#if TREMOLO_FAST
#include <cstdint>
#include <new>
#include <type_traits>

#include "tremolo~_sine.h"

// Samples computed by std::sin, and ordinary steps taken, by a fast block.
struct tremolo_tally {
    long long fallbacks, steps;
};

// Samples after fase that follow fase + j d exactly (see 2. above), or 0.
static inline int tremolo_run_length(float fase, double period, float &d)
{
    if (!(fase >= 0x1p-126f) || !(period > 0) || !(period < 1e30))
        return 0;
    uint32_t bits;
    std::memcpy(&bits, &fase, 4);
    uint32_t topBits = ((bits >> 23) + 1) << 23;  // 2^(e+1), a float too
    float topF;
    std::memcpy(&topF, &topBits, 4);
    const double top = topF, u = top * 0x1p-24;
    double s = (double)fase + period;
    float f1 = (float)s;
    if (!(f1 < top) || !(f1 < twoPi) || std::fabs(s - (double)f1) == 0.5 * u)
        return 0;
    d = f1 - fase;  // exact: both in the binade
    if (d == 0)
        return 1 << 30;  // fase stays where it is
    // Samples j = 0 .. L-1 need fase + j d + period < 2^(e+1) and
    // fase + L d < 2 pi: L <= floor(q1) + 1 and L <= floor(q2), where the
    // margin covers the rounding of these quotients (below 2^24, off by
    // less than 2^-27).
    double q1 = (top - fase - period) / d - 0x1p-20;
    double q2 = (twoPi - fase) / d - 0x1p-20;
    if (!(q1 >= 0) || !(q2 >= 1))
        return 0;
    int l1 = q1 < (1 << 29) ? (int)q1 + 1 : 1 << 30;
    int l2 = q2 < (1 << 29) ? (int)q2 : 1 << 30;
    return l1 < l2 ? l1 : l2;
}

// float to double and back, four lanes. GCC 12 widens a generic float
// vector in two halves and a merge (four instructions); on the AVX2 path one
// vcvtps2pd does it. Same values: every float is a double.
#if TREMOLO_SINE_FMA
#include <immintrin.h>
__attribute__((target("avx2"))) static inline void tremolo_widen_avx2(const tremolo_vf &f,
    tremolo_vd &d)
{
    d = (tremolo_vd)_mm256_cvtps_pd((__m128)f);
}
#endif
template <bool FMA>
static inline __attribute__((always_inline)) void tremolo_widen(const tremolo_vf &f,
    tremolo_vd &d)
{
#if TREMOLO_SINE_FMA
    if constexpr (FMA) {
        tremolo_widen_avx2(f, d);
        return;
    }
#endif
    d = __builtin_convertvector(f, tremolo_vd);
}

// Whether every argument between a1 and a2 lies so far from the sine's
// zeros (the multiples of pi) that the library's absolute error, at most
// absoluteTerm = ea amax, is below 2^-38 |m~| there: the relative bracket
// then holds the library's sin (2^-40 of the kernel, 0.000457 (2^-36 -
// 2^-39 - 2^-40) |sin a| of MinGW's relative error and these 2^-38 come to
// less than e' = 2^-36 - 2^-39). Distance D = (pi / 2) 2^39 absoluteTerm
// from every multiple of pi gives |sin a| >= (2 / pi) D = 2^39 ea amax,
// |m~| >= 2^38 ea amax with room for the kernel and for the roundings of
// the quotients below (relative, below 2^-50, against the 2^-20 of amax
// that D leaves about every argument). False wherever that does not hold
// or anything is not finite.
static inline bool tremolo_far_from_zeros(double a1, double a2, double absoluteTerm)
{
    const double reach = 1.5707963267948966 * 0x1p39 * absoluteTerm;
    const double lo = (a1 < a2 ? a1 : a2) - reach, hi = (a1 < a2 ? a2 : a1) + reach;
    if (!(reach < 1) || !(lo > -1e7) || !(hi < 1e7))
        return false;
    const double oneOverPi = 0x1.45f306dc9c883p-2;
    const double qLo = lo * oneOverPi, kLo = std::floor(qLo), kHi = std::floor(hi * oneOverPi);
    return kLo == kHi && kLo != qLo;
}

// Samples j = 0 .. L-1 of a run, at fase + j d, in pieces of up to 64: the
// arguments, the sine (its two halves), then the bracket and the outputs,
// each a loop over the piece with few live values, whose iterations the
// processor overlaps. ampLo and ampHi are amplitude (1 - e) and
// amplitude (1 + e), rounded outward (see 1.); absoluteTerm bounds the
// library's absolute error over the block (0 where it has none).
template <bool FMA, bool PEDAL>
static inline __attribute__((always_inline)) void tremolo_run(const t_sample *in,
    t_sample *out, int L, float fase, float d, float freq, double amplitude, double ampLo,
    double ampHi, double bias, double correction, double absoluteTerm, tremolo_tally &tally)
{
    const int W = tremolo_lanes, P = 64;
    const double e = 0x1p-36;
    tremolo_vf lane;
    for (int l = 0; l < W; l++) lane[l] = (float)l;
    // The arguments (then the sines), the kernel's scratch, the inputs and
    // the bracket's verdicts, placed on 32-byte boundaries by hand: 64-bit Windows
    // aligns stacks to 16 bytes only, and there every other access of the
    // AVX2 path would straddle two cache lines (about 6 % slower here).
    struct Scratch {
        tremolo_vd m[P / W], r[P / W];
        tremolo_vu q[P / W];
        tremolo_vf inputs[P / W];
        tremolo_vi agrees[P / W];
    };
    alignas(16) unsigned char raw[sizeof(Scratch) + 16];
    Scratch *scratch = new (raw + (-(uintptr_t)raw & 31)) Scratch;
    tremolo_vd *m = scratch->m, *r = scratch->r;
    tremolo_vu *q = scratch->q;
    tremolo_vf *inputs = scratch->inputs;
    tremolo_vi *agrees = scratch->agrees;
    for (int j0 = 0; j0 < L; j0 += P) {
        const int c = L - j0 < P ? L - j0 : P;
        const int full = c / W, cw = (c + W - 1) / W;
        // The sample numbers j0 + v W + l as floats, stepped by W: small
        // whole numbers, exact.
        tremolo_vf j = lane + (float)j0;
        for (int v = 0; v < cw; v++, j += (float)W) {  // the arguments
            tremolo_vf f = fase + j * d;  // exact, see 2.
            tremolo_vd wide;
            tremolo_widen<FMA>(f * freq, wide);
            m[v] = wide + correction;
        }
        // The first and the last argument bound those of the whole piece
        // (they are monotone in j). Where the library's sin has an absolute
        // error (see 1.), a piece whose arguments all lie far from the
        // sine's zeros does not need it: there ea |a| <= ea amax is below
        // 2^-38 |m~| (see tremolo_far_from_zeros), which the relative
        // bracket holds with room. A piece whose arguments all lie within
        // the kernel's range lets it skip its range test, with the same
        // bits (see tremolo_sine_reduce). The lanes past the piece's end in
        // its last vector are computed and not used.
        const double first = m[0][0], last = m[(c - 1) / W][(c - 1) % W];
        const bool relativeOnly =
            tremolo_absolute_error > 0 && tremolo_far_from_zeros(first, last, absoluteTerm);
        const bool inRange =
            std::fabs(first) <= tremolo_sine_limit && std::fabs(last) <= tremolo_sine_limit;
#if TREMOLO_SINE_FMA
        if (FMA) {
            if (inRange)
                tremolo_sine_piece_fma<false>(m, r, q, cw);
            else
                tremolo_sine_piece_fma<true>(m, r, q, cw);
        } else
#endif
        {
            if (inRange)
                tremolo_sine_piece<false>(m, r, q, cw);
            else
                tremolo_sine_piece<true>(m, r, q, cw);
        }
        // Inputs are read (and kept, for in-place blocks) before the
        // outputs of their vector are written; the last, partial vector
        // through a copy.
        const t_sample *inP = in + j0;
        t_sample *outP = out + j0;
        tremolo_vf lastIn = {}, lastOut;
        if (full < cw)
            for (int l = 0; full * W + l < c; l++) lastIn[l] = inP[full * W + l];
        tremolo_vi allAgree = ~tremolo_vi{};
        // One vector: its input kept, the bracket's ends (see 1.), whether
        // they agree; returns the output.
        auto one = [&](auto absoluteTag, int v, const tremolo_vf &inVec)
            __attribute__((always_inline))
        {
            constexpr bool withAbsolute = decltype(absoluteTag)::value;
            (void)absoluteTag;
            inputs[v] = inVec;
            tremolo_vd x;
            tremolo_widen<FMA>(inVec, x);
            tremolo_vf lo, hi;
            if (withAbsolute) {
                const uint64_t absMask = ~(1ULL << 63);  // |.|: the sign bit cleared
                tremolo_vd delta = e * (tremolo_vd)((tremolo_vu)m[v] & absMask) + absoluteTerm;
                tremolo_vd l = (m[v] - delta) * amplitude, h = (m[v] + delta) * amplitude;
                if (PEDAL) l = l + bias, h = h + bias;
                lo = __builtin_convertvector(l * x, tremolo_vf);
                hi = __builtin_convertvector(h * x, tremolo_vf);
            } else {
                tremolo_vd l = m[v] * ampLo, h = m[v] * ampHi;
                if (PEDAL) l = l + bias, h = h + bias;
                lo = __builtin_convertvector(l * x, tremolo_vf);
                hi = __builtin_convertvector(h * x, tremolo_vf);
            }
            // The same bits, not NaN. In the plain formula without an
            // absolute term lo and hi have the same sign (that of
            // m~ amplitude input, zeros included), so there an ordered float
            // compare says just that; with one, the ends may lie on both
            // sides of 0 (near a zero of the sine) and -0 == +0 would pass.
            tremolo_vi agree;
            if (PEDAL || withAbsolute)
                agree = ((tremolo_vi)lo == (tremolo_vi)hi) & (lo == lo);
            else
                agree = (tremolo_vi)(lo == hi);
            agrees[v] = agree;
            allAgree &= agree;
            return lo;
        };
        // The whole vectors straight from and to the buffers, the last,
        // partial one through copies.
        auto bracket = [&](auto absoluteTag) __attribute__((always_inline))
        {
            for (int v = 0; v < full; v++) {
                tremolo_vf inVec;
                std::memcpy(&inVec, inP + v * W, sizeof inVec);
                tremolo_vf lo = one(absoluteTag, v, inVec);
                std::memcpy(outP + v * W, &lo, sizeof lo);
            }
            if (full < cw)
                lastOut = one(absoluteTag, full, lastIn);
        };
        if (tremolo_absolute_error > 0 && !relativeOnly)
            bracket(std::true_type());
        else
            bracket(std::false_type());
        if (full < cw)
            for (int l = 0; full * W + l < c; l++) outP[full * W + l] = lastOut[l];
        // Every lane all ones (each is 0 or ~0; four lanes of 32 bits).
        static_assert(sizeof(tremolo_vi) == 16, "four lanes");
        uint64_t halves[2];
        std::memcpy(halves, &allAgree, sizeof halves);
        if ((halves[0] & halves[1]) != ~0ULL) {
            // The same float and double steps as the vector lanes.
            for (int j = 0; j < c; j++) {
                if (agrees[j / W][j % W]) continue;
                float f = fase + (float)(j0 + j) * d;
                double a = (double)(f * freq) + correction;
                double g = std::sin(a) * amplitude;
                if (PEDAL) g = g + bias;
                out[j0 + j] = (float)(g * (double)inputs[j / W][j % W]);
                tally.fallbacks++;
            }
        }
    }
}

// In the pedal's formula only once its glide is over (swing and bias fixed).
template <bool FMA, bool PEDAL>
static inline __attribute__((always_inline)) void tremolo_fast(t_tremolo_tilde *x,
    const t_sample *in, t_sample *out, int n, double period, tremolo_tally &tally)
{
    tremolo_rate_change(x);  // as the reference loop does
    double correction = tremolo_correction(x);
    const float freq = x->freq;
    const double amplitude = PEDAL ? x->swing : (double)x->amplitude;
    const double bias = x->bias;
    // amplitude (1 -+ e), each rounded: see 1. for why these ends hold.
    const double e = 0x1p-36;
    const double ampLo = amplitude * (1 - e), ampHi = amplitude * (1 + e);
    // The absolute term of the library's sin (see 1.), for every argument
    // of the block at once: |fase| < 2 pi, so every |argument| is below
    // 6.3 |freq| + 1.001 |correction| (the factors above 2 pi and 1 cover
    // the roundings of the float product, the double sum and this bound).
    // 0 at freq 0, so a stopped tremolo keeps a bracket of width 0 there.
    // Not finite where freq is not: then every sample falls back, as the
    // kernel's NaN would make it.
    const double absoluteTerm = tremolo_absolute_error *
        (6.3 * std::fabs((double)freq) + 1.001 * std::fabs(correction));
    int i = 0;
    while (i < n) {
        // A run goes on over many blocks (up to the binade's end or the
        // wrap): the rest of the last one is kept, and a run's rest is a run
        // from where it stands, so this is tremolo_run_length's count or less.
        float d = 0;
        int whole;
        if (x->runLeft > 0 && x->fase == x->runFase && period == x->runPeriod)
            whole = x->runLeft, d = x->runD;
        else
            whole = tremolo_run_length(x->fase, period, d);
        int L = whole < n - i ? whole : n - i;
        if (L < 4) {
            tremolo_step<PEDAL>(x, in, out, i, period, correction);
            tally.steps++;
            i++;
            continue;
        }
        tremolo_run<FMA, PEDAL>(in + i, out + i, L, x->fase, d, freq, amplitude, ampLo, ampHi,
            bias, correction, absoluteTerm, tally);
        x->fase = x->fase + (float)L * d;  // exact, see 2.
        i += L;
        x->runLeft = whole - L;
        x->runFase = x->fase, x->runD = d, x->runPeriod = period;
    }
}

static void tremolo_fast_generic(t_tremolo_tilde *x, const t_sample *in, t_sample *out,
    int n, double period, tremolo_tally &tally)
{
    tremolo_fast<false, false>(x, in, out, n, period, tally);
}

static void tremolo_fast_generic_pedal(t_tremolo_tilde *x, const t_sample *in, t_sample *out,
    int n, double period, tremolo_tally &tally)
{
    tremolo_fast<false, true>(x, in, out, n, period, tally);
}

#if TREMOLO_SINE_FMA
#define TREMOLO_AVX2 1
// The same code for processors with AVX2 (and FMA, in the sine only),
// chosen when the library loads.
__attribute__((target("avx2"))) static void tremolo_fast_avx2(t_tremolo_tilde *x,
    const t_sample *in, t_sample *out, int n, double period, tremolo_tally &tally)
{
    tremolo_fast<true, false>(x, in, out, n, period, tally);
}

__attribute__((target("avx2"))) static void tremolo_fast_avx2_pedal(t_tremolo_tilde *x,
    const t_sample *in, t_sample *out, int n, double period, tremolo_tally &tally)
{
    tremolo_fast<true, true>(x, in, out, n, period, tally);
}
#else
#define TREMOLO_AVX2 0
#endif

// A fast path: its routine for the plain formula and for the pedal's.
typedef void (*tremolo_path_t)(t_tremolo_tilde *, const t_sample *, t_sample *, int, double,
    tremolo_tally &);
struct tremolo_paths {
    tremolo_path_t plain, pedal;
};

// Path 1 (generic vectors) or 2 (AVX2), or nulls where this build or
// processor lacks it.
static tremolo_paths tremolo_paths_for(int path)
{
    if (path == 1)
        return {tremolo_fast_generic, tremolo_fast_generic_pedal};
#if TREMOLO_AVX2
    __builtin_cpu_init();
    if (path == 2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {tremolo_fast_avx2, tremolo_fast_avx2_pedal};
#endif
    return {nullptr, nullptr};
}

// One channel's block on a path's routines. In the pedal's formula the
// glide, if one runs, goes a sample at a time (the reference loop), the
// rest of the block bracketed.
static void tremolo_fast_block(const tremolo_paths &path, t_tremolo_tilde *x,
    const t_sample *in, t_sample *out, int n, double period, tremolo_tally &tally)
{
    if (!x->pedal) {
        path.plain(x, in, out, n, period, tally);
        return;
    }
    int g = x->glideLeft < n ? x->glideLeft : n;
    if (g > 0)
        tremolo_tilde_reference(x, in, out, g, period);
    if (g < n)
        path.pedal(x, in + g, out + g, n - g, period, tally);
}
#endif  // TREMOLO_FAST
