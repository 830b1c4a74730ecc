// The numbers behind tremolo~'s fast sine (tremolo~_sine.h), from MPFR.
// CMake builds it on demand where MPFR is found, and CTest runs the bound
// check (tremolo.sine_bound, both variants), which fails if the shipped
// kernel's derived or measured bound goes beyond tremolo_sine_error:
//
//   cmake --build build --target kestrum_tremolo_sine_bound
//   cp build/kestrum_tremolo_sine_bound /tmp/tremolo_sine_bound
//   /tmp/tremolo_sine_bound coef       # the reduction constants and the polynomial
//   /tmp/tremolo_sine_bound [millions] [fma]
//       the bounds, over that many random arguments (of the kernel's AVX2
//       and FMA variant with "fma")
//
// Needs Debian's libmpfr-dev. The bounds it prints:
//   - the closest any double in (0, limit] comes to a multiple of pi (every k);
//   - the polynomial's own relative error on a dense grid of [0, pi/2 + margin];
//   - the whole kernel's relative error, against MPFR at 128 bits, at the
//     doubles nearest every k pi and (k + 1/2) pi and their neighbours, and at
//     random arguments (uniform over the range, and of random magnitude);
//   - the C library's sin on the same arguments, in units of the last place.
// Run it again under GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA for glibc's
// other x86-64 variant.
//
// Another processor's C library (arm64, armv7 under qemu), in three steps:
//   /tmp/tremolo_sine_bound args /tmp/args          # arguments, from here
//   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-arm64.cmake
//   cmake --build build-arm64 --target kestrum_tremolo_sine_bound   # without MPFR
//   qemu-aarch64-static -L /usr/aarch64-linux-gnu
//       build-arm64/kestrum_tremolo_sine_bound sin /tmp/args /tmp/vals   # (one line)
//   /tmp/tremolo_sine_bound compare /tmp/args /tmp/vals
// The last step measures that library's sin and checks that the kernel gave
// the same bits there as here. Measured so: glibc 2.36 on arm64 within
// 0.5149 ulp, on armv7 within 0.5198 ulp, the kernel's bits the same.
//
// MinGW-w64's sin (Windows), whose error near multiples of pi is absolute,
// streamed through pipes instead of files (1.33 * 10^8 arguments: 3 GB):
//   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/windows-amd64.cmake
//       -DKESTRUM_PD_DIR=<a Windows Pd tree>                         # (one line)
//   cmake --build build-win --target kestrum_tremolo_sine_bound   # without MPFR
//   cp build-win/kestrum_tremolo_sine_bound.exe /tmp/bound.exe
//   for p in 0 1 2 3; do mkfifo /tmp/f$p; wine64 /tmp/bound.exe stream $p 4 > /tmp/f$p & done
//   /tmp/tremolo_sine_bound measure /tmp/f0 /tmp/f1 /tmp/f2 /tmp/f3
// Each Windows process writes (a, its sin a, the kernel's m) for every
// fourth argument of a set that both sides make alike (next to every
// k pi/2 of the range, then random ones); "measure" checks each stream in a
// thread against MPFR, in ulps and against tremolo~'s bracket for
// MinGW-w64, and exits non-zero unless every value lies within it. About
// 2 to 3 minutes on 4 cores. Measured so (wine 8.0, an AMD EPYC): at most
// 2^-69.40 |a| beyond the rounding, 0.000371 of the bracket.

#ifndef TREMOLO_NO_MPFR
#include <mpfr.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "tremolo~_sine.h"

namespace {

std::vector<double> readDoubles(const char *name)
{
    std::vector<double> v;
    FILE *f = std::fopen(name, "rb");
    if (!f) return v;
    double b[4096];
    size_t n;
    while ((n = std::fread(b, sizeof(double), 4096, f)) > 0) v.insert(v.end(), b, b + n);
    std::fclose(f);
    return v;
}

void writeDoubles(const char *name, const std::vector<double> &v)
{
    FILE *f = std::fopen(name, "wb");
    std::fwrite(v.data(), sizeof(double), v.size(), f);
    std::fclose(f);
}

// The C library's sin and the kernel at every argument: pairs.
int sines(const char *args, const char *vals)
{
    std::vector<double> a = readDoubles(args), out;
    for (size_t s = 0; s < a.size(); s += tremolo_lanes) {
        tremolo_vd v = {}, m;
        for (int l = 0; l < tremolo_lanes && s + l < a.size(); l++) v[l] = a[s + l];
        tremolo_sine(v, m);
        for (int l = 0; l < tremolo_lanes && s + l < a.size(); l++) {
            out.push_back(std::sin(a[s + l]));
            out.push_back(m[l]);
        }
    }
    writeDoubles(vals, out);
    std::printf("%zu arguments\n", a.size());
    return 0;
}

// ---- A stream of arguments, the same on every machine -------------------
// For a C library that runs elsewhere (MinGW-w64's under wine): the
// arguments come from integer arithmetic alone (no MPFR, no library
// distributions), part p of P taking every P-th item, so that the other
// machine computes its sin where it runs and this one measures it.
//   near k pi/2, k = 1 .. limit/(pi/2): the nearest double (k * pi/2 in four
//     exact parts, summed), 4 neighbours each side, and 4 at random
//     distances 2^-1 .. 2^-52 of it, random signs;
//   then 10^8 random ones: a third uniform over the range, a third over
//     [-7, 7], a third of random magnitude 2^-60 .. 2^21.9.
uint64_t mix(uint64_t z)  // splitmix64
{
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double unit(uint64_t b) { return (double)(b >> 11) * 0x1p-53; }  // [0, 1)

const long long randomCount = 100000000;

long long halfPiMultiples() { return (long long)(tremolo_sine_limit / 1.5707963267948966); }

// Calls f(a) for every argument of part p of P.
template <class F>
void argumentStream(int p, int P, F f)
{
    const double pi1 = 0x1.921fb544p+1, pi2 = 0x1.0b4611a6p-33;
    const double pi3 = 0x1.3198a2ep-68, pi4 = 0x1.b839a252049c1p-103;  // pi in four parts
    const long long K = halfPiMultiples();
    for (long long k = 1 + p; k <= K; k += P) {
        double h = 0.5 * (double)k;  // k pi/2 = h pi, h * pi1 .. pi3 exact
        double near = h * pi1 + (h * pi2 + (h * pi3 + h * pi4));
        if (!(near <= tremolo_sine_limit)) continue;
        uint64_t r = mix((uint64_t)k);
        double s = r & 1 ? -1 : 1;
        f(s * near);
        double lo = near, hi = near;
        for (int j = 0; j < 4; j++) {
            lo = std::nextafter(lo, 0.0), hi = std::nextafter(hi, 1e300);
            f(s * lo), f(-s * hi);
        }
        for (int j = 0; j < 4; j++) {
            r = mix(r);
            double d = std::ldexp(near, -1 - (int)(r % 52)) * unit(mix(r));
            double a = (r >> 8) & 1 ? near + d : near - d;
            if (std::fabs(a) <= tremolo_sine_limit) f((r >> 9) & 1 ? -a : a);
        }
    }
    for (long long i = p; i < randomCount; i += P) {
        uint64_t r = mix(0x5eed0000000000ULL + (uint64_t)i);
        double u = unit(mix(r)), a;
        switch (i % 3) {
        case 0: a = (2 * u - 1) * tremolo_sine_limit; break;
        case 1: a = (2 * u - 1) * 7; break;
        default: a = std::exp2(-60 + 81.9 * u); break;
        }
        f(r & 1 ? -a : a);
    }
}

// Writes (a, sin a, the kernel's m) as doubles to standard output, in
// batches, for "measure" on the measuring machine.
int stream(int p, int P)
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::vector<double> a, out;
    auto flush = [&]() {
        for (size_t s = 0; s < a.size(); s += tremolo_lanes) {
            tremolo_vd v = {}, m;
            for (int l = 0; l < tremolo_lanes && s + l < a.size(); l++) v[l] = a[s + l];
            tremolo_sine(v, m);
            for (int l = 0; l < tremolo_lanes && s + l < a.size(); l++) {
                out.push_back(a[s + l]);
                out.push_back(std::sin(a[s + l]));
                out.push_back(m[l]);
            }
        }
        std::fwrite(out.data(), sizeof(double), out.size(), stdout);
        a.clear(), out.clear();
    };
    argumentStream(p, P, [&](double x) {
        a.push_back(x);
        if (a.size() == 1 << 14) flush();
    });
    flush();
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

#ifdef TREMOLO_NO_MPFR
int main(int argc, char **argv)
{
    if (argc == 4 && !std::strcmp(argv[1], "sin")) return sines(argv[2], argv[3]);
    if (argc == 4 && !std::strcmp(argv[1], "stream")) return stream(std::atoi(argv[2]), std::atoi(argv[3]));
    std::fprintf(stderr, "usage: %s sin <arguments> <values> | stream <part> <parts>\n", argv[0]);
    return 2;
}
#else
namespace {

uint64_t bitsOf(double v)
{
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

const mpfr_prec_t prec = 128;
bool useFma = false;  // check the kernel's AVX2 and FMA variant

// Chebyshev interpolation of h(z) = (sin(sqrt z)/sqrt z - 1)/z on [0, zmax]
// with n nodes, as monomial coefficients, so that sin r = r + r z h(z),
// z = r^2.
void fit(int n, double rmax)
{
    std::vector<mpfr_t> A(n * n), b(n);
    for (auto &v : A) mpfr_init2(v, prec);
    for (auto &v : b) mpfr_init2(v, prec);
    mpfr_t zmax, z, t, s, pi;
    mpfr_inits2(prec, zmax, z, t, s, pi, (mpfr_ptr)0);
    mpfr_const_pi(pi, MPFR_RNDN);
    mpfr_set_d(zmax, rmax, MPFR_RNDN);
    mpfr_sqr(zmax, zmax, MPFR_RNDN);
    for (int i = 0; i < n; i++) {
        // node z_i = zmax (1 + cos((2i+1) pi / 2n)) / 2
        mpfr_mul_ui(t, pi, 2 * i + 1, MPFR_RNDN);
        mpfr_div_ui(t, t, 2 * n, MPFR_RNDN);
        mpfr_cos(t, t, MPFR_RNDN);
        mpfr_add_ui(t, t, 1, MPFR_RNDN);
        mpfr_mul(z, t, zmax, MPFR_RNDN);
        mpfr_div_ui(z, z, 2, MPFR_RNDN);
        mpfr_sqrt(t, z, MPFR_RNDN);
        mpfr_sin(s, t, MPFR_RNDN);
        mpfr_div(s, s, t, MPFR_RNDN);
        mpfr_sub_ui(s, s, 1, MPFR_RNDN);
        mpfr_div(b[i], s, z, MPFR_RNDN);
        mpfr_set_ui(t, 1, MPFR_RNDN);
        for (int j = 0; j < n; j++) {
            mpfr_set(A[i * n + j], t, MPFR_RNDN);
            mpfr_mul(t, t, z, MPFR_RNDN);
        }
    }
    // Gaussian elimination (the system is small and well inside 128 bits).
    for (int c = 0; c < n; c++) {
        for (int r = c + 1; r < n; r++) {
            mpfr_div(t, A[r * n + c], A[c * n + c], MPFR_RNDN);
            for (int j = c; j < n; j++) {
                mpfr_mul(s, t, A[c * n + j], MPFR_RNDN);
                mpfr_sub(A[r * n + j], A[r * n + j], s, MPFR_RNDN);
            }
            mpfr_mul(s, t, b[c], MPFR_RNDN);
            mpfr_sub(b[r], b[r], s, MPFR_RNDN);
        }
    }
    for (int c = n - 1; c >= 0; c--) {
        for (int j = c + 1; j < n; j++) {
            mpfr_mul(s, A[c * n + j], b[j], MPFR_RNDN);
            mpfr_sub(b[c], b[c], s, MPFR_RNDN);
        }
        mpfr_div(b[c], b[c], A[c * n + c], MPFR_RNDN);
    }
    std::printf("polynomial, %d coefficients (sine of degree %d), fitted on [0, %.6f]:\n", n,
        2 * n + 1, rmax);
    for (int i = 0; i < n; i++) std::printf("    %a,\n", mpfr_get_d(b[i], MPFR_RNDN));
    for (auto &v : A) mpfr_clear(v);
    for (auto &v : b) mpfr_clear(v);
    mpfr_clears(zmax, z, t, s, pi, (mpfr_ptr)0);
}

// pi in three parts, as the kernel's reduction takes it: two of 32 bits
// (times any k below 2^21 exactly a double) and a full double.
void parts()
{
    mpfr_t pi, p, rest;
    mpfr_inits2(prec, pi, rest, (mpfr_ptr)0);
    mpfr_init2(p, 32);
    mpfr_const_pi(pi, MPFR_RNDN);
    mpfr_set(rest, pi, MPFR_RNDN);
    std::printf("pi in parts:\n");
    for (int i = 0; i < 3; i++) {
        if (i == 2) mpfr_set_prec(p, 53);
        mpfr_set(p, rest, MPFR_RNDN);
        std::printf("    %a,\n", mpfr_get_d(p, MPFR_RNDN));
        mpfr_sub(rest, rest, p, MPFR_RNDN);
    }
    std::printf("    left over: %g\n", mpfr_get_d(rest, MPFR_RNDN));
    std::printf("1/pi: %a\n", 1 / 3.14159265358979323846);
    mpfr_clears(pi, p, rest, (mpfr_ptr)0);
}

// The reduction's error bound, derived for every k of the range: r = a - k pi
// is computed as ((a - k pi1) - k pi2) - k pi3, where a - k pi1 and the
// second subtraction are exact (Sterbenz) or round by 2^-53 of r, and the
// last rounds by 2^-53 of r (counted with the evaluation's roundings); on top
// of these, k (pi - pi1 - pi2 - pi3) and, unfused, the rounding of k pi3
// (half an ulp: 2^-53 |k pi3|). Relative to r that is largest where r is
// smallest: at the double nearest k pi. Returns the largest over k of that
// error over the distance, and prints where.
double reductionBound(bool fused)
{
    const double pi1 = 0x1.921fb544p+1, pi2 = 0x1.0b4611a6p-33;
    const double pi3 = 0x1.3198a2e037073p-68;  // as tremolo~_sine.h
    mpfr_t pi, miss, kp, d;
    mpfr_inits2(prec, pi, miss, kp, d, (mpfr_ptr)0);
    mpfr_const_pi(pi, MPFR_RNDN);
    mpfr_sub_d(miss, pi, pi1, MPFR_RNDN);
    mpfr_sub_d(miss, miss, pi2, MPFR_RNDN);
    mpfr_sub_d(miss, miss, pi3, MPFR_RNDN);
    const double missPi = std::fabs(mpfr_get_d(miss, MPFR_RNDN));
    const long kmax = (long)(tremolo_sine_limit / M_PI) + 2;
    double worst = 0;
    long at = 0;
    for (long k = 1; k <= kmax; k++) {
        mpfr_mul_si(kp, pi, k, MPFR_RNDN);
        double near = mpfr_get_d(kp, MPFR_RNDN);
        mpfr_sub_d(d, kp, near, MPFR_RNDN);
        const double dist = std::fabs(mpfr_get_d(d, MPFR_RNDN));
        const double err = k * missPi * (1 + 0x1p-50) + (fused ? 0 : 0x1p-53 * k * pi3);
        if (err / dist > worst) worst = err / dist, at = k;
    }
    mpfr_clears(pi, miss, kp, d, (mpfr_ptr)0);
    std::printf("reduction, derived: pi - (pi1 + pi2 + pi3) = %a; k pi3 %s; at most 2^%.2f of "
                "r (k = %ld)\n",
        missPi, fused ? "fused" : "rounded", std::log2(worst), at);
    return worst;
}

// Relative error of the kernel and the library's sin at the argument a.
struct Error {
    double kernel = 0, ulps = 0;
    double worstKernelAt = 0, worstUlpAt = 0;
    long long n = 0, nan = 0;
};

struct Checker {
    mpfr_t x, y, t;
    Checker() { mpfr_inits2(prec, x, y, t, (mpfr_ptr)0); }
    ~Checker() { mpfr_clears(x, y, t, (mpfr_ptr)0); }

    void batch(const double *a, int count, Error &e)
    {
        for (int s = 0; s < count; s += tremolo_lanes) {
            tremolo_vd v;
            for (int l = 0; l < tremolo_lanes; l++) v[l] = a[s + (l < count - s ? l : 0)];
            tremolo_vd m = v, r;
            tremolo_vu q;
            if (useFma)
                tremolo_sine_piece_fma(&m, &r, &q, 1);
            else
                tremolo_sine_piece(&m, &r, &q, 1);
            for (int l = 0; l < tremolo_lanes && s + l < count; l++) one(v[l], m[l], e);
        }
    }

    void one(double a, double m, Error &e)
    {
        e.n++;
        if (std::isnan(m)) {
            e.nan++;
            return;
        }
        mpfr_set_d(x, a, MPFR_RNDN);
        mpfr_sin(y, x, MPFR_RNDN);
        if (mpfr_zero_p(y)) return;
        // kernel: |m - sin a| / |sin a|
        mpfr_set_d(t, m, MPFR_RNDN);
        mpfr_sub(t, t, y, MPFR_RNDN);
        mpfr_div(t, t, y, MPFR_RNDN);
        double rel = std::fabs(mpfr_get_d(t, MPFR_RNDN));
        if (rel > e.kernel) e.kernel = rel, e.worstKernelAt = a;
        // library: |sin(a) - sin a| in units of 2^(exponent - 52)
        double g = std::sin(a);
        mpfr_set_d(t, g, MPFR_RNDN);
        mpfr_sub(t, t, y, MPFR_RNDN);
        long ex = mpfr_get_exp(y);  // y = f * 2^ex, f in [1/2, 1)
        mpfr_mul_2si(t, t, 53 - ex, MPFR_RNDN);
        double u = std::fabs(mpfr_get_d(t, MPFR_RNDN));
        if (u > e.ulps) e.ulps = u, e.worstUlpAt = a;
    }
};

// The doubles nearest k pi and (k + 1/2) pi for every k of the range, and
// random ones, for another machine's library.
int writeArguments(const char *name)
{
    std::vector<double> a;
    mpfr_t kp;
    mpfr_init2(kp, prec);
    const long kmax = (long)(tremolo_sine_limit / M_PI) + 2;
    for (long k = 1; k <= kmax; k++) {
        for (int half = 0; half < 2; half++) {
            mpfr_const_pi(kp, MPFR_RNDN);
            mpfr_mul_d(kp, kp, k + 0.5 * half, MPFR_RNDN);
            double near = mpfr_get_d(kp, MPFR_RNDN);
            if (std::fabs(near) <= tremolo_sine_limit) a.push_back(near);
        }
    }
    mpfr_clear(kp);
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> all(-tremolo_sine_limit, tremolo_sine_limit), turn(-7, 7);
    for (int i = 0; i < 500000; i++) a.push_back(all(rng)), a.push_back(turn(rng));
    writeDoubles(name, a);
    std::printf("%zu arguments\n", a.size());
    return 0;
}

int compare(const char *args, const char *vals)
{
    std::vector<double> a = readDoubles(args), v = readDoubles(vals);
    if (v.size() != 2 * a.size()) {
        std::printf("sizes differ\n");
        return 1;
    }
    mpfr_t x, y, t;
    mpfr_inits2(prec, x, y, t, (mpfr_ptr)0);
    double ulps = 0, at = 0;
    long long otherBits = 0;
    for (size_t i = 0; i < a.size(); i++) {
        tremolo_vd w = {}, m;
        w[0] = a[i];
        tremolo_sine(w, m);
        if (bitsOf(m[0]) != bitsOf(v[2 * i + 1])) otherBits++;
        mpfr_set_d(x, a[i], MPFR_RNDN);
        mpfr_sin(y, x, MPFR_RNDN);
        if (mpfr_zero_p(y)) continue;
        mpfr_set_d(t, v[2 * i], MPFR_RNDN);
        mpfr_sub(t, t, y, MPFR_RNDN);
        mpfr_mul_2si(t, t, 53 - mpfr_get_exp(y), MPFR_RNDN);
        double u = std::fabs(mpfr_get_d(t, MPFR_RNDN));
        if (u > ulps) ulps = u, at = a[i];
    }
    mpfr_clears(x, y, t, (mpfr_ptr)0);
    std::printf("%zu arguments: that library's sin within %.4f ulp (at %a); kernel bits "
                "other than here: %lld\n",
        a.size(), ulps, at, otherBits);
    return 0;
}

// What "measure" finds in one stream.
struct Measure {
    long long n = 0, otherBits = 0, nan = 0;
    double ulps = 0, ulpsAt = 0;        // the library's error in ulps of sin a
    double relative = 0, relAt = 0;     // ... where |sin a| >= 2^-20 |a|: off the multiples
    double absolute = 0, absAt = 0;     // ... beyond its rounding, in units of |a|
    double used = 0, usedAt = 0;        // ... in units of the bracket (below)
    double kernel = 0;                  // the kernel's relative error
};

// The bracket tremolo~_fast.h builds on MinGW-w64 around the kernel's m,
// here around sin a itself less the kernel's own bound (tremolo_sine_error)
// and the room the ends' roundings take (2^-39): the library's value must
// lie within e_r |m| + e_a |a| of m.
const double bracketRelative = 0x1p-36 - 0x1p-39 - tremolo_sine_error,
             bracketAbsolute = 0x1p-58;

void measureOne(FILE *f, Measure &r)
{
    mpfr_t x, y, t;
    mpfr_inits2(prec, x, y, t, (mpfr_ptr)0);
    std::vector<double> b(3 << 14);
    size_t n;
    while ((n = std::fread(b.data(), sizeof(double), b.size(), f)) >= 3) {
        for (size_t i = 0; i + 3 <= n; i += 3) {
            const double a = b[i], g = b[i + 1], m = b[i + 2];
            r.n++;
            tremolo_vd w = {}, mk;
            w[0] = a;
            tremolo_sine(w, mk);
            if (bitsOf(mk[0]) != bitsOf(m)) r.otherBits++;
            if (std::isnan(g)) {
                r.nan++;
                continue;
            }
            mpfr_set_d(x, a, MPFR_RNDN);
            mpfr_sin(y, x, MPFR_RNDN);
            if (mpfr_zero_p(y)) continue;
            const double s = mpfr_get_d(y, MPFR_RNDN);
            mpfr_set_d(t, m, MPFR_RNDN);
            mpfr_sub(t, t, y, MPFR_RNDN);
            double k = std::fabs(mpfr_get_d(t, MPFR_RNDN) / s);
            if (k > r.kernel) r.kernel = k;
            mpfr_set_d(t, g, MPFR_RNDN);
            mpfr_sub(t, t, y, MPFR_RNDN);
            const double err = std::fabs(mpfr_get_d(t, MPFR_RNDN));
            mpfr_mul_2si(t, t, 53 - mpfr_get_exp(y), MPFR_RNDN);
            const double u = std::fabs(mpfr_get_d(t, MPFR_RNDN));
            if (u > r.ulps) r.ulps = u, r.ulpsAt = a;
            if (std::fabs(s) >= 0x1p-20 * std::fabs(a) && u > r.relative) r.relative = u, r.relAt = a;
            // Beyond the half ulp of rounding to double and an ulp of the
            // extended result (2^-63 |sin a|): what an inexact reduction adds.
            const double ab = std::fmax(0, err - std::ldexp(1.0, (int)mpfr_get_exp(y) - 54) - 0x1p-63 * std::fabs(s)) / std::fabs(a);
            if (ab > r.absolute) r.absolute = ab, r.absAt = a;
            const double us = err / (bracketRelative * std::fabs(s) + bracketAbsolute * std::fabs(a));
            if (us > r.used) r.used = us, r.usedAt = a;
        }
        if (n % 3) break;
    }
    mpfr_clears(x, y, t, (mpfr_ptr)0);
}

// Measures the streams that "stream" wrote (files or pipes, one thread each)
// against MPFR, and checks that they hold all the arguments.
int measure(int count, char **names)
{
    std::vector<Measure> r(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; i++)
        threads.emplace_back([&, i]() {
            FILE *f = std::fopen(names[i], "rb");
            if (f) measureOne(f, r[i]), std::fclose(f);
        });
    for (auto &t : threads) t.join();
    Measure z;
    for (const auto &m : r) {
        z.n += m.n, z.otherBits += m.otherBits, z.nan += m.nan;
        if (m.ulps > z.ulps) z.ulps = m.ulps, z.ulpsAt = m.ulpsAt;
        if (m.relative > z.relative) z.relative = m.relative, z.relAt = m.relAt;
        if (m.absolute > z.absolute) z.absolute = m.absolute, z.absAt = m.absAt;
        if (m.used > z.used) z.used = m.used, z.usedAt = m.usedAt;
        if (m.kernel > z.kernel) z.kernel = m.kernel;
    }
    long long expected = 0;
    for (int p = 0; p < count; p++) argumentStream(p, count, [&](double) { expected++; });
    std::printf("%lld arguments (%lld expected), %lld NaN from that library\n", z.n, expected, z.nan);
    std::printf("that library's sin: at most %.4g ulp (at %a); %.4f ulp where |sin a| >= 2^-20 |a| "
                "(at %a)\n",
        z.ulps, z.ulpsAt, z.relative, z.relAt);
    std::printf("  beyond half an ulp and 2^-63 |sin a|: at most 2^%.2f |a| (at %a)\n",
        std::log2(z.absolute), z.absAt);
    std::printf("  of the bracket (2^-36 - 2^-39 - 2^%.0f) |sin a| + 2^-58 |a|: at most %.3g used "
                "(at %a), margin 2^%.2f\n",
        std::log2(tremolo_sine_error), z.used, z.usedAt,
        -std::log2(z.used));
    std::printf("kernel: at most 2^%.2f; its bits other than here: %lld\n", std::log2(z.kernel),
        z.otherBits);
    return z.n == expected && z.otherBits == 0 && z.nan == 0 && z.used < 1 ? 0 : 1;
}

void report(const char *what, const Error &e)
{
    std::printf("%-44s %11lld args: kernel 2^%.2f (at %a), library %.4f ulp (at %a)%s\n", what,
        e.n, e.kernel > 0 ? std::log2(e.kernel) : -INFINITY, e.worstKernelAt, e.ulps,
        e.worstUlpAt, e.nan ? " NAN SEEN" : "");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && !std::strcmp(argv[1], "coef")) {
        parts();
        for (int n = 5; n <= 8; n++) fit(n, 1.5716);
        return 0;
    }
    if (argc > 2 && !std::strcmp(argv[1], "args")) return writeArguments(argv[2]);
    if (argc > 3 && !std::strcmp(argv[1], "compare")) return compare(argv[2], argv[3]);
    if (argc > 3 && !std::strcmp(argv[1], "sin")) return sines(argv[2], argv[3]);
    if (argc > 3 && !std::strcmp(argv[1], "stream")) return stream(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc > 2 && !std::strcmp(argv[1], "measure")) return measure(argc - 2, argv + 2);
    useFma = argc > 2 && !std::strcmp(argv[2], "fma");
    if (useFma && !__builtin_cpu_supports("fma")) {
        std::printf("this processor has no FMA\n");
        return 77;  // skipped, for CTest
    }
    std::printf("kernel: %s\n", useFma ? "AVX2 and FMA variant" : "generic vectors, no FMA");
    const double millions = argc > 1 ? std::atof(argv[1]) : 4;
    const double limit = tremolo_sine_limit;
    const long kmax = (long)(limit / M_PI) + 2;
    Checker v;
    int wrongRange = 0;

    // Closest approach of a double to k pi, k = 1 .. kmax.
    {
        mpfr_t kp, d;
        mpfr_inits2(prec, kp, d, (mpfr_ptr)0);
        double closest = 1;
        long at = 0;
        for (long k = 1; k <= kmax; k++) {
            mpfr_const_pi(kp, MPFR_RNDN);
            mpfr_mul_si(kp, kp, k, MPFR_RNDN);
            double near = mpfr_get_d(kp, MPFR_RNDN);
            mpfr_sub_d(d, kp, near, MPFR_RNDN);
            double dist = std::fabs(mpfr_get_d(d, MPFR_RNDN));
            if (dist < closest) closest = dist, at = k;
        }
        std::printf("closest double to k pi, 1 <= k <= %ld: 2^%.2f (k = %ld)\n", kmax,
            std::log2(closest), at);
        mpfr_clears(kp, d, (mpfr_ptr)0);
    }
    const double reduction = reductionBound(useFma);
    double grid = 0, measured = 0;

    // Polynomial alone on [0, pi/2 + margin], evaluated as the kernel does.
    {
        Error e;
        std::vector<double> a;
        const int N = 2000000;
        for (int i = 1; i <= N; i++) a.push_back(1.5716 * i / N);
        v.batch(a.data(), (int)a.size(), e);
        report("grid of [0, pi/2 + 4e-4]", e);
        grid = e.kernel;
        if (e.nan) wrongRange = 1;
        measured = std::fmax(measured, e.kernel);
    }

    // Doubles nearest k pi and (k + 1/2) pi, with two neighbours each side.
    {
        Error e0, e1;
        mpfr_t kp;
        mpfr_init2(kp, prec);
        std::vector<double> a0, a1;
        for (long k = 1; k <= kmax; k++) {
            for (int half = 0; half < 2; half++) {
                mpfr_const_pi(kp, MPFR_RNDN);
                mpfr_mul_d(kp, kp, k + 0.5 * half, MPFR_RNDN);
                double near = mpfr_get_d(kp, MPFR_RNDN);
                if (std::fabs(near) > limit) continue;
                double lo = near, hi = near;
                auto &dst = half ? a1 : a0;
                dst.push_back(near);
                dst.push_back(-near);
                for (int s = 0; s < 2; s++) {
                    lo = std::nextafter(lo, 0.0), hi = std::nextafter(hi, 1e300);
                    dst.push_back(lo);
                    dst.push_back(hi);
                }
            }
            if (a0.size() > 1 << 16) v.batch(a0.data(), (int)a0.size(), e0), a0.clear();
            if (a1.size() > 1 << 16) v.batch(a1.data(), (int)a1.size(), e1), a1.clear();
        }
        v.batch(a0.data(), (int)a0.size(), e0);
        v.batch(a1.data(), (int)a1.size(), e1);
        mpfr_clear(kp);
        report("nearest k pi and neighbours", e0);
        report("nearest (k + 1/2) pi and neighbours", e1);
        measured = std::fmax(measured, std::fmax(e0.kernel, e1.kernel));
        if (e0.nan || e1.nan) wrongRange = 1;
    }

    // Random arguments: uniform over the range, over one turn (what a
    // modulator at ordinary rates meets), and of random magnitude.
    {
        std::mt19937_64 rng(16);
        std::uniform_real_distribution<double> all(-limit, limit), turn(-7, 7), mag(-60, 21.9);
        Error eu, et, em;
        const long total = (long)(millions * 1e6 / 3);
        std::vector<double> a(1 << 16);
        for (long done = 0; done < total; done += (long)a.size()) {
            for (auto &x : a) x = all(rng);
            v.batch(a.data(), (int)a.size(), eu);
            for (auto &x : a) x = turn(rng);
            v.batch(a.data(), (int)a.size(), et);
            for (auto &x : a) x = std::exp2(mag(rng)) * (rng() & 1 ? 1 : -1);
            v.batch(a.data(), (int)a.size(), em);
        }
        report("random, uniform in the range", eu);
        report("random, uniform in [-7, 7]", et);
        report("random magnitude 2^-60 .. 2^21.9", em);
        measured = std::fmax(measured, std::fmax(eu.kernel, std::fmax(et.kernel, em.kernel)));
        if (eu.nan || et.nan || em.nan) wrongRange = 1;
    }

    // Outside the range and non-finite: NaN, so that the caller falls back;
    // and the sign of zero kept.
    auto kernel = [](double a) {
        tremolo_vd m = {}, r;
        tremolo_vu q;
        m[0] = a;
        if (useFma)
            tremolo_sine_piece_fma(&m, &r, &q, 1);
        else
            tremolo_sine_piece(&m, &r, &q, 1);
        return m[0];
    };
    double out[] = {std::nextafter(limit, 1e300), -std::nextafter(limit, 1e300), 1e300, INFINITY,
        -INFINITY, NAN};
    int wrong = 0;
    for (double a : out)
        if (!std::isnan(kernel(a))) std::printf("NOT NaN outside the range: %a\n", a), wrong++;
    if (bitsOf(kernel(0.0)) != 0 || bitsOf(kernel(-0.0)) != (uint64_t)INT64_MIN)
        std::printf("WRONG: sin(+-0) = %a, %a\n", kernel(0.0), kernel(-0.0)), wrong++;
    std::printf("NaN out of the range, signed zeros: %s\n", wrong ? "WRONG" : "right");
    // The bound tremolo~_fast.h's bracket relies on: the polynomial on the grid
    // (its interpolation and evaluation, with r exact), the reduction's
    // error relative to r and the two roundings of r's subtractions, below
    // tremolo_sine_error; and so every error measured here.
    const double derived = grid + reduction + 2 * 0x1p-53;
    const bool within = derived < tremolo_sine_error && measured < tremolo_sine_error;
    std::printf("kernel bound: derived 2^%.2f, measured 2^%.2f, claimed 2^%.2f: %s\n",
        std::log2(derived), std::log2(measured), std::log2(tremolo_sine_error),
        within ? "within" : "BEYOND");
    return wrong || wrongRange || !within ? 1 : 0;
}
#endif  // TREMOLO_NO_MPFR
