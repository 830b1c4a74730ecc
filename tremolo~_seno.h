// tremolo~_seno.h: the sine of tremolo~'s fast path, eight double
// arguments at a time in GCC's generic vector types (which become SSE2,
// AVX2, NEON or plain scalar code, as the target has). Included by
// tremolo~.cpp only (and by tools/tremolo_sine_bound.cpp, which checks it).
//
// What it must deliver: for every double |a| <= tremolo_limite a value m
// with |m - sin a| <= 2^-46 |sin a|, the same sign of zero as a at a = +-0,
// and NaN outside the range or for NaN and infinities. tremolo~ never
// outputs this m: it only uses it to bracket the C library's sin (see
// tremolo~.cpp), so an error of 2^-46 costs nothing but a wider bracket.
//
// How:
// - Reduction: k = nearest integer to a/pi (the 1.5 * 2^52 trick, exact
//   rounding for |a/pi| < 2^51), r = a - k pi with pi in four parts, the
//   first three of 32 bits, so k * part is an exact double for |k| < 2^21
//   (tremolo_limite / pi < 1.3e6 < 2^21). Each subtraction is exact
//   (Sterbenz) while its result is dominated by the parts still to come, and
//   rounds by at most 2^-53 of r otherwise, so r carries a relative error of
//   about 4 * 2^-53 plus k * (what the four parts miss of pi, 2^-147) / |r|.
//   No double in (0, tremolo_limite] lies closer than 2^-59.4 to a multiple
//   of pi (2^-59.49 at k = 29; tools/tremolo_sine_bound, every k up to
//   1.3e6): that term is below 2^-66 of r.
// - sin a = (-1)^k sin r, with sin r = r + r z h(z), z = r^2, h a degree-6
//   polynomial: Chebyshev interpolation of (sin(sqrt z)/sqrt z - 1)/z on
//   [0, 1.5716^2] (a little beyond pi/2, for the k rounding off by one at
//   the halves). The sign flip is on the bits, exact.
// - Bound, derived: interpolation error below 2^-50 (tool, dense grid),
//   evaluation in double about 5 * 2^-53 of the result, reduction as above:
//   together below 2^-48. Checked: tools/tremolo_sine_bound measures the
//   kernel against MPFR at 128 bits at the doubles nearest every k pi and
//   (k + 1/2) pi with their neighbours and at 10^8 random arguments; the
//   worst seen is given in the comment at tremolo_seno.
// - No fused multiply-add anywhere (the build has -ffp-contract=off), so the
//   kernel gives the same bits on every target: checking it on one checks it.
#pragma once

#include <cstdint>

enum { tremolo_largura = 8 };  // lanes per call
typedef double tremolo_vd __attribute__((vector_size(8 * tremolo_largura)));
typedef float tremolo_vf __attribute__((vector_size(4 * tremolo_largura)));
typedef int64_t tremolo_vl __attribute__((vector_size(8 * tremolo_largura)));
typedef int32_t tremolo_vi __attribute__((vector_size(4 * tremolo_largura)));

// Largest argument the kernel takes (|a| / pi < 2^21 with room).
static const double tremolo_limite = 4.0e6;

// By reference: vectors this wide passed by value change the calling
// convention between targets (and GCC says so).
static inline __attribute__((always_inline)) void tremolo_seno(const tremolo_vd &a, tremolo_vd &m)
{
    const double magico = 0x1.8p52;  // adding it rounds to an integer
    const double um_sobre_pi = 0x1.45f306dc9c883p-2;
    const double pi1 = 0x1.921fb544p+1, pi2 = 0x1.0b4611a6p-33;
    const double pi3 = 0x1.3198a2ep-68, pi4 = 0x1.b839a252049c1p-103;
    const double c[7] = {
        -0x1.555555555554fp-3, 0x1.111111111004dp-7, -0x1.a01a019e67618p-13,
        0x1.71de394d460b6p-19, -0x1.ae63bd836aa42p-26, 0x1.60f6d94161802p-33,
        -0x1.a105d968b5f01p-41,
    };
    tremolo_vd y = a * um_sobre_pi + magico;
    tremolo_vd k = y - magico;
    tremolo_vd r = a - k * pi1;
    r = r - k * pi2;
    r = r - k * pi3;
    r = r - k * pi4;
    tremolo_vd z = r * r;
    tremolo_vd h = tremolo_vd{} + c[6];
    for (int i = 5; i >= 0; i--) h = h * z + c[i];
    tremolo_vd s = r + r * (z * h);
    // sin r has the sign of r (|r z h| < 0.42 |r|); set it on the bits, which
    // also keeps -0 (the sum above gives +0 for r = -0). Then (-1)^k: the low
    // bit of k sits in the lowest bit of y.
    const int64_t signo = INT64_MIN;
    tremolo_vl bits = ((tremolo_vl)s & ~signo) | ((tremolo_vl)r & signo);
    bits ^= (tremolo_vl)y << 63;
    // |a| within the range (false for NaN): else NaN.
    tremolo_vl absA = (tremolo_vl)a & INT64_MAX;
    tremolo_vl dentro = (tremolo_vd)absA <= tremolo_limite;
    const int64_t nan = 0x7ff8000000000000LL;
    m = (tremolo_vd)((bits & dentro) | (nan & ~dentro));
}
