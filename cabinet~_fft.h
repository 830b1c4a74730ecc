// cabinet~'s transform: a complex FFT on separate real and imaginary
// arrays, with the steps a real signal's convolution needs, each runnable
// over any part of its range so that a long transform can be spread over
// many blocks. Everything is +, -, * and / of IEEE numbers in a fixed
// order, the tables included (sines of our own, not the C library's, whose
// last bits differ between platforms): the same bits everywhere.
//
// The forward transform takes natural order and leaves bit-reversed order
// (decimation in frequency); the inverse takes bit-reversed order and
// leaves natural order (decimation in time). The twist steps that turn a
// complex transform of M points into the spectrum of 2M real samples read
// and write through the bit-reversal table, so no pass reorders the data.
#pragma once

#include <cstddef>
#include <cstring>

#include "m_pd.h"

namespace cabinet {

typedef t_sample real;  // double in Pd64

// Vectors of 16 bytes, read and written at any alignment; GCC and clang
// lower them to whatever the target has (scalar code where it has none),
// each lane computed as the scalar code would.
typedef real vec __attribute__((vector_size(16), aligned(sizeof(real))));
const int lanes = (int)(16 / sizeof(real));

inline vec load(const real *p)
{
    vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(real *p, vec v) { std::memcpy(p, &v, sizeof v); }

// sin and cos of x for 0 <= x <= pi/4 by their series, to full double
// precision, in the same operations everywhere.
inline void sincos_quarter(double x, double *s, double *c)
{
    const double x2 = x * x;
    double ts = x, tc = 1, ss = x, sc = 1;
    for (int k = 1; k <= 12; k++) {
        ts = -ts * x2 / ((2 * k) * (2 * k + 1));
        tc = -tc * x2 / ((2 * k - 1) * (2 * k));
        ss += ts;
        sc += tc;
    }
    *s = ss;
    *c = sc;
}

// cos and sin of 2 pi k / n for 0 <= k < n (n a multiple of 8), from the
// octant k falls in: exact 0, 1 and 1/sqrt 2 where they belong.
inline void unit_root(long k, long n, double *c, double *s)
{
    const double twoPi = 6.283185307179586;
    const long eighth = n / 8;
    const long oct = k / eighth, r = k % eighth;
    // Within the octant, the angle from its nearer edge.
    double a, b;  // sin and cos of the angle r (or eighth - r) steps
    const bool odd = oct & 1;
    const long steps = odd ? eighth - r : r;
    sincos_quarter(twoPi * (double)steps / (double)n, &a, &b);
    if (steps == 0) {
        a = 0;
        b = 1;
    }
    // The first octant's cos and sin: (b, a) for even octants, (a, b)
    // mirrored about pi/4 for odd ones.
    double c0 = odd ? a : b, s0 = odd ? b : a;
    if (odd && steps == eighth) c0 = s0 = 0.7071067811865476;
    switch (oct) {
    case 0:
        *c = c0;
        *s = s0;
        break;    // [0, pi/4)
    case 1:
        *c = c0;
        *s = s0;
        break;    // [pi/4, pi/2)
    case 2:
        *c = -s0;
        *s = c0;
        break;   // [pi/2, 3pi/4)
    case 3:
        *c = -s0;
        *s = c0;
        break;
    case 4:
        *c = -c0;
        *s = -s0;
        break;  // [pi, 5pi/4)
    case 5:
        *c = -c0;
        *s = -s0;
        break;
    case 6:
        *c = s0;
        *s = -c0;
        break;   // [3pi/2, 7pi/4)
    default:
        *c = s0;
        *s = -c0;
        break;
    }
}

// e^x for a player's range of x, in the same operations everywhere: x =
// k ln 2 + r with |r| <= ln 2 / 2, the series of e^r, then 2^k exactly.
inline double exp_same(double x)
{
    const double ln2hi = 0.693145751953125, ln2lo = 1.4286068203094172e-06;
    double kf = x / 0.6931471805599453;
    long k = (long)(kf < 0 ? kf - 0.5 : kf + 0.5);
    double r = (x - k * ln2hi) - k * ln2lo;
    double term = 1, sum = 1;
    for (int i = 1; i <= 20; i++) {
        term = term * r / i;
        sum += term;
    }
    for (; k > 0; k--) sum *= 2;
    for (; k < 0; k++) sum *= 0.5;
    return sum;
}

// The tables of one transform size M (complex points; the real signal
// is 2M long): per stage h (half-size h = 1 .. M/2) the twiddles
// e^(-2 pi i k / 2h), k < h, at offset h; the twist's e^(-pi i k / M),
// k <= M/2; the bit-reversal of every index.
struct Tables {
    int M;
    real *wr, *wi;    // M entries each (entry 0 unused)
    real *tr, *ti;    // M/2 + 1 entries each
    int *rev;         // M entries
};

inline size_t tables_bytes(int M)
{
    return (2 * (size_t)M + 2 * (size_t)(M / 2 + 1)) * sizeof(real) + (size_t)M * sizeof(int);
}

// Fills the tables in memory of tables_bytes(M) bytes.
inline void tables_make(Tables *t, int M, void *memory)
{
    char *p = (char *)memory;
    t->M = M;
    t->wr = (real *)p;
    t->wi = t->wr + M;
    t->tr = t->wi + M;
    t->ti = t->tr + (M / 2 + 1);
    t->rev = (int *)(t->ti + (M / 2 + 1));
    t->wr[0] = 1;
    t->wi[0] = 0;
    for (int h = 1; h < M; h *= 2)
        for (int k = 0; k < h; k++) {
            double c, s;
            unit_root(k * (long)(M / h), 2L * M, &c, &s);  // e^(-2 pi i k / 2h)
            t->wr[h + k] = (real)c;
            t->wi[h + k] = (real)-s;
        }
    for (int k = 0; k <= M / 2; k++) {
        double c, s;
        unit_root(k, 2L * M, &c, &s);  // e^(-pi i k / M)
        t->tr[k] = (real)c;
        t->ti[k] = (real)-s;
    }
    int bits = 0;
    while ((1 << bits) < M) bits++;
    for (int i = 0; i < M; i++) {
        int r = 0;
        for (int b = 0; b < bits; b++)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        t->rev[i] = r;
    }
}

// Butterflies [b0, b1) of M/2 of a stage of half-size h >= 4 (butterfly
// b is k = b % h of group b / h), each given its two points and twiddle,
// four (or two) at a time as vectors and the rest one by one.
template <class Vector, class Scalar>
inline void stage(real *re, real *im, const Tables &t, int h, int b0, int b1, Vector four,
    Scalar one)
{
    const real *wr = t.wr + h, *wi = t.wi + h;
    int g = b0 / h, k = b0 % h;
    for (int b = b0; b < b1; g++, k = 0) {
        const int end = k + (b1 - b) < h ? k + (b1 - b) : h;
        b += end - k;
        real *__restrict r0 = re + 2 * h * g, *__restrict i0 = im + 2 * h * g;
        real *__restrict r1 = r0 + h, *__restrict i1 = i0 + h;
        int j = k;
        for (; j + lanes <= end; j += lanes) four(r0 + j, i0 + j, r1 + j, i1 + j, wr + j, wi + j);
        for (; j < end; j++) one(r0 + j, i0 + j, r1 + j, i1 + j, wr[j], wi[j]);
    }
}

// One forward stage: a + c, and (a - c) times the twiddle.
inline void forward_stage(real *re, real *im, const Tables &t, int h, int b0, int b1)
{
    stage(
        re, im, t, h, b0, b1,
        [](real *r0, real *i0, real *r1, real *i1, const real *wr, const real *wi) {
            vec ar = load(r0), ai = load(i0), cr = load(r1), ci = load(i1);
            vec xr = load(wr), xi = load(wi);
            store(r0, ar + cr);
            store(i0, ai + ci);
            vec dr = ar - cr, di = ai - ci;
            store(r1, dr * xr - di * xi);
            store(i1, dr * xi + di * xr);
        },
        [](real *r0, real *i0, real *r1, real *i1, real wr, real wi) {
            real ar = *r0, ai = *i0, cr = *r1, ci = *i1;
            *r0 = ar + cr;
            *i0 = ai + ci;
            real dr = ar - cr, di = ai - ci;
            *r1 = dr * wr - di * wi;
            *i1 = dr * wi + di * wr;
        });
}

// The forward transform's last two stages (h = 2, then 1) over groups of
// four [g0, g1) of M/4: their twiddles are 1 and -i.
inline void forward_last(real *re, real *im, int g0, int g1)
{
    for (int g = g0; g < g1; g++) {
        real *r = re + 4 * g, *i = im + 4 * g;
        real t0r = r[0] + r[2], t0i = i[0] + i[2], t2r = r[0] - r[2], t2i = i[0] - i[2];
        real t1r = r[1] + r[3], t1i = i[1] + i[3];
        real t3r = i[1] - i[3], t3i = r[3] - r[1];  // (a1 - a3) times -i
        r[0] = t0r + t1r;
        i[0] = t0i + t1i;
        r[1] = t0r - t1r;
        i[1] = t0i - t1i;
        r[2] = t2r + t3r;
        i[2] = t2i + t3i;
        r[3] = t2r - t3r;
        i[3] = t2i - t3i;
    }
}

// The inverse transform's first two stages (h = 1, then 2) over groups
// of four [g0, g1): twiddles 1 and +i.
inline void inverse_first(real *re, real *im, int g0, int g1)
{
    for (int g = g0; g < g1; g++) {
        real *r = re + 4 * g, *i = im + 4 * g;
        real t0r = r[0] + r[1], t0i = i[0] + i[1], t1r = r[0] - r[1], t1i = i[0] - i[1];
        real t2r = r[2] + r[3], t2i = i[2] + i[3];
        real cr = i[3] - i[2], ci = r[2] - r[3];  // (a2 - a3) times +i
        r[0] = t0r + t2r;
        i[0] = t0i + t2i;
        r[2] = t0r - t2r;
        i[2] = t0i - t2i;
        r[1] = t1r + cr;
        i[1] = t1i + ci;
        r[3] = t1r - cr;
        i[3] = t1i - ci;
    }
}

// One inverse stage: b times the conjugate twiddle, then a + that, a - that.
inline void inverse_stage(real *re, real *im, const Tables &t, int h, int b0, int b1)
{
    stage(
        re, im, t, h, b0, b1,
        [](real *r0, real *i0, real *r1, real *i1, const real *wr, const real *wi) {
            vec ar = load(r0), ai = load(i0), br = load(r1), bi = load(i1);
            vec xr = load(wr), xi = load(wi);
            vec cr = br * xr + bi * xi, ci = bi * xr - br * xi;
            store(r0, ar + cr);
            store(i0, ai + ci);
            store(r1, ar - cr);
            store(i1, ai - ci);
        },
        [](real *r0, real *i0, real *r1, real *i1, real wr, real wi) {
            real ar = *r0, ai = *i0, br = *r1, bi = *i1;
            real cr = br * wr + bi * wi, ci = bi * wr - br * wi;
            *r0 = ar + cr;
            *i0 = ai + ci;
            *r1 = ar - cr;
            *i1 = ai - ci;
        });
}

// From the forward transform Z of M points (bit-reversed, in zr, zi) of
// 2M real samples packed two to a point, twice their spectrum X[k],
// k = 0 .. M, in natural order (xr, xi), for the pairs k, M - k with k in
// [k0, k1) of 0 .. M/2.
inline void twist(const real *zr, const real *zi, const Tables &t, real *xr, real *xi, int k0,
    int k1)
{
    const int M = t.M;
    for (int k = k0; k < k1; k++) {
        if (k == 0) {
            real r = zr[0], i = zi[0];
            xr[0] = (r + i) * 2;
            xi[0] = 0;
            xr[M] = (r - i) * 2;
            xi[M] = 0;
            continue;
        }
        const int a = t.rev[k], b = t.rev[M - k];
        // E = Z[k] + conj Z[M-k]; O = -i (Z[k] - conj Z[M-k]); T = W^k O.
        real er = zr[a] + zr[b], ei = zi[a] - zi[b];
        real or_ = zi[a] + zi[b], oi = zr[b] - zr[a];
        real tr = t.tr[k] * or_ - t.ti[k] * oi, ti = t.tr[k] * oi + t.ti[k] * or_;
        xr[k] = er + tr;
        xi[k] = ei + ti;
        xr[M - k] = er - tr;
        xi[M - k] = ti - ei;
    }
}

// The inverse of twist (up to a power of 2): from a spectrum Y[k], k = 0
// .. M, the M points whose inverse transform is the real signal packed two
// to a point, written bit-reversed for the inverse transform.
inline void untwist(const real *yr, const real *yi, const Tables &t, real *zr, real *zi, int k0,
    int k1)
{
    const int M = t.M;
    for (int k = k0; k < k1; k++) {
        if (k == 0) {
            real a = yr[0], b = yr[M];
            zr[0] = a + b;
            zi[0] = a - b;
            continue;
        }
        const int a = t.rev[k], b = t.rev[M - k];
        // E = Y[k] + conj Y[M-k]; O = (Y[k] - conj Y[M-k]) conj W^k;
        // Z[k] = E + i O, Z[M-k] = conj E + i conj O.
        real er = yr[k] + yr[M - k], ei = yi[k] - yi[M - k];
        real dr = yr[k] - yr[M - k], di = yi[k] + yi[M - k];
        real or_ = dr * t.tr[k] + di * t.ti[k], oi = di * t.tr[k] - dr * t.ti[k];
        zr[a] = er - oi;
        zi[a] = ei + or_;
        zr[b] = er + oi;
        zi[b] = or_ - ei;
    }
}

// acc (+)= x * h over bins [b0, b1) (complex, separate arrays); `first`
// writes instead of adding, so a sum starts without a pass of zeros.
inline void multiply_add(real *__restrict ar, real *__restrict ai, const real *__restrict xr,
    const real *__restrict xi, const real *__restrict hr, const real *__restrict hi, int b0, int b1,
    bool first)
{
    int k = b0;
    if (first) {
        for (; k + lanes <= b1; k += lanes) {
            vec a = load(xr + k), b = load(xi + k), c = load(hr + k), d = load(hi + k);
            store(ar + k, a * c - b * d);
            store(ai + k, a * d + b * c);
        }
        for (; k < b1; k++) {
            ar[k] = xr[k] * hr[k] - xi[k] * hi[k];
            ai[k] = xr[k] * hi[k] + xi[k] * hr[k];
        }
        return;
    }
    for (; k + lanes <= b1; k += lanes) {
        vec a = load(xr + k), b = load(xi + k), c = load(hr + k), d = load(hi + k);
        store(ar + k, load(ar + k) + (a * c - b * d));
        store(ai + k, load(ai + k) + (a * d + b * c));
    }
    for (; k < b1; k++) {
        ar[k] = ar[k] + (xr[k] * hr[k] - xi[k] * hi[k]);
        ai[k] = ai[k] + (xr[k] * hi[k] + xi[k] * hr[k]);
    }
}

}  // namespace cabinet
