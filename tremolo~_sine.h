// tremolo~_sine.h: the sine of tremolo~'s fast path, four double
// arguments at a time in GCC's generic vector types (which become SSE2,
// AVX2, NEON or plain scalar code, as the target has). Included by
// tremolo~_fast.h only (and by tools/tremolo_sine_bound.cpp, which checks it,
// tools/tremolo_equivalence.cpp, which searches hard cases with it, and
// harness/tremolo_equivalence.h, which aims settings at its range).
//
// What it must deliver: for every double |a| <= tremolo_sine_limit a value m
// with |m - sin a| <= tremolo_sine_error |sin a| (2^-40), the sign of a at
// a = +-0, and NaN out of the range and for NaN and infinities. tremolo~
// never outputs this m: it only brackets the C library's sin with it (see
// tremolo~_fast.h), and the bracket, 2^-36 wide, needs no more: a kernel more
// accurate than that costs operations and buys nothing.
//
// How:
// - Reduction: k = nearest integer to a/pi (adding 1.5 * 2^52 rounds, for
//   |a/pi| < 2^51), r = a - k pi with pi in three parts, the first two of
//   32 bits, so k * part is an exact double for |k| < 2^21
//   (tremolo_sine_limit / pi < 1.3e6 < 2^21), the third a full double.
//   a - k pi1 is exact (Sterbenz); the second subtraction is exact while its
//   result is dominated by k pi3 and rounds by at most 2^-53 of r otherwise;
//   the last rounds by 2^-53 of r. On top of these, r misses a - k pi by
//   k (pi - pi1 - pi2 - pi3), below 2^-122 k, and (unfused) by the rounding
//   of k pi3, below 2^-53 |k pi3| <= 2^-100.4. These are absolute, so they
//   weigh most where r is smallest: no double in (0, tremolo_sine_limit]
//   lies closer than 2^-59.49 to a multiple of pi (at k = 29), and taking
//   each k's own closest double against its own terms
//   (tools/tremolo_sine_bound, every k up to 1.3e6) they stay below
//   2^-47.03 of r (at k = 1081409; fused, 2^-48.73).
// - sin a = (-1)^k sin r, sin r = r (1 + z h(z)), z = r^2, h of degree 5
//   (a sine of degree 13): Chebyshev interpolation of (sin(sqrt z)/sqrt z -
//   1)/z on [0, 1.5716^2], a little beyond pi/2 for the k that rounds off
//   by one at the halves. The sign flip is on the bits, exact. (Degree 4
//   would miss by about 2^-33.7, beyond the bracket.)
// - Bound, derived: the polynomial as evaluated (interpolation and its
//   roundings, r exact) within 2^-41.63 on a dense grid of [0, pi/2 + 4e-4];
//   the reduction as above and the two roundings of r: below 2^-41.59
//   together, so within 2^-40. Measured by tools/tremolo_sine_bound against
//   MPFR (128 bits) at the doubles nearest every k pi and (k + 1/2) pi with
//   two neighbours each side, that grid and 3 * 10^6 random arguments: at
//   most 2^-41.63, with or without FMA. The tool fails if either goes
//   beyond tremolo_sine_error.
// - Only tremolo_sine_piece_fma, the AVX2 path's, may fuse (see there);
//   elsewhere the build's -ffp-contract=off holds, so the generic kernel
//   gives the same bits on every target and checking it here checks it.
#pragma once

#include <cstdint>

enum { tremolo_lanes = 4 };  // lanes per call
typedef double tremolo_vd __attribute__((vector_size(8 * tremolo_lanes)));
typedef float tremolo_vf __attribute__((vector_size(4 * tremolo_lanes)));
typedef uint64_t tremolo_vu __attribute__((vector_size(8 * tremolo_lanes)));
typedef int32_t tremolo_vi __attribute__((vector_size(4 * tremolo_lanes)));

// Largest argument the kernel takes (|a| / pi < 2^21 with room).
static const double tremolo_sine_limit = 4.0e6;

// The kernel's relative error bound (derived and measured by
// tools/tremolo_sine_bound, which fails beyond it); tremolo~_fast.h's bracket
// must hold it with room.
static const double tremolo_sine_error = 0x1p-40;

// In two halves, so that a caller can run each over a whole buffer (shorter
// chains of dependent operations per loop iteration, which the processor
// overlaps better); tremolo_sine is the two in a row.
// By reference: vectors passed by value change the calling convention
// between targets (and GCC says so).
//
// First half: r = a - k pi, and in q the sign flip (-1)^k, or for |a| out
// of the range all bits set. A caller that knows every |a| of its vectors
// to be within the range (or not finite) may leave out that test (CHECKED
// false): in the range q is the sign flip either way, and the same bits
// follow; infinities and NaN make r NaN by themselves.
template <bool CHECKED = true>
static inline __attribute__((always_inline)) void tremolo_sine_reduce(const tremolo_vd &a,
    tremolo_vd &r, tremolo_vu &q)
{
    const double magic = 0x1.8p52;  // adding it rounds to an integer
    const double one_over_pi = 0x1.45f306dc9c883p-2;
    const double pi1 = 0x1.921fb544p+1, pi2 = 0x1.0b4611a6p-33;
    const double pi3 = 0x1.3198a2e037073p-68;
    const uint64_t signBit = 1ULL << 63;
    tremolo_vd y = a * one_over_pi + magic;
    tremolo_vd k = y - magic;
    tremolo_vd t = a - k * pi1;
    t = t - k * pi2;
    r = t - k * pi3;
    // (-1)^k: the low bit of k sits in the lowest bit of y. (A NaN a needs
    // no flag: it makes r, and so the sine, NaN.)
    q = (tremolo_vu)y << 63;
    if (CHECKED) {
        tremolo_vu absA = (tremolo_vu)a & ~signBit;
        q |= (tremolo_vu)((tremolo_vd)absA > tremolo_sine_limit);
    }
}

// Second half: sin a from r and q (NaN where q has all bits set).
template <bool CHECKED = true>
static inline __attribute__((always_inline)) void tremolo_sine_poly(const tremolo_vd &r,
    const tremolo_vu &q, tremolo_vd &m)
{
    const double c[6] = {
        -0x1.55555555549b9p-3,
        0x1.1111110fbe919p-7,
        -0x1.a01a00101ddeep-13,
        0x1.71dd8d5c6ad54p-19,
        -0x1.ae20a1d80509ep-26,
        0x1.54e437073c237p-33,
    };
    tremolo_vd z = r * r;
    // h(z) in Estrin's order: independent pairs, a shorter chain.
    tremolo_vd z2 = z * z;
    tremolo_vd h01 = c[1] * z + c[0], h23 = c[3] * z + c[2], h45 = c[5] * z + c[4];
    tremolo_vd h = (h45 * z2 + h23) * z2 + h01;
    // r (1 + z h) rather than r + r z h: a product keeps the sign of r, -0
    // included; 1 + z h lies in [0.63, 1], so its rounding costs 2^-53.
    tremolo_vd s = r * (1 + z * h);
    // In the range q is the sign flip alone; out of it all ones, and the
    // second term sets every exponent and fraction bit: a NaN.
    if (CHECKED)
        m = (tremolo_vd)(((tremolo_vu)s ^ q) | (q & ~(1ULL << 63)));
    else
        m = (tremolo_vd)((tremolo_vu)s ^ q);
}

static inline __attribute__((always_inline)) void tremolo_sine(const tremolo_vd &a, tremolo_vd &m)
{
    tremolo_vd r;
    tremolo_vu q;
    tremolo_sine_reduce(a, r, q);
    tremolo_sine_poly(r, q, m);
}

// The sine of a piece of nv vectors in place, each half over the whole
// piece (shorter chains of dependent operations per loop iteration, which
// the processor overlaps better).
template <bool CHECKED = true>
static inline __attribute__((always_inline)) void tremolo_sine_piece(tremolo_vd *m,
    tremolo_vd *r, tremolo_vu *q, int nv)
{
    for (int v = 0; v < nv; v++)
        tremolo_sine_reduce<CHECKED>(m[v], r[v], q[v]);
    for (int v = 0; v < nv; v++)
        tremolo_sine_poly<CHECKED>(r[v], q[v], m[v]);
}

#if defined(__x86_64__) || defined(__i386__)
#define TREMOLO_SINE_FMA 1
// The same for processors with AVX2 and FMA, the only place where products
// and sums may fuse. Every k * pi1, pi2 is exact, so a fused
// a - k * pi_i rounds once, as the separate steps do; the fused k * pi3 and
// the fused polynomial steps round less. The bound above holds as derived,
// and tools/tremolo_sine_bound checks this variant too. (clang has no
// per-function contraction switch: there it stays unfused, also within the
// bound.)
#if defined(__clang__)
#define TREMOLO_FUSE
#else
#define TREMOLO_FUSE __attribute__((optimize("fp-contract=fast")))
#endif
template <bool CHECKED = true>
__attribute__((target("avx2,fma"), noinline, unused)) TREMOLO_FUSE static void tremolo_sine_piece_fma(
    tremolo_vd *m, tremolo_vd *r, tremolo_vu *q, int nv)
{
    tremolo_sine_piece<CHECKED>(m, r, q, nv);
}
#else
#define TREMOLO_SINE_FMA 0
#endif
