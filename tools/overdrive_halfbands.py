#!/usr/bin/env python3
"""Designs the anti-aliasing filters of overdrive~'s `oversample`: one
half-band elliptic lowpass per doubling of the rate, each the sum of two
chains of first-order allpass sections in z^-2 (the polyphase form of
Valenzuela and Constantinides), so that each branch runs at the lower
rate. Prints the coefficients as overdrive~.cpp holds them, and each
stage's measured passband deviation and stopband attenuation, and the
latency of every factor. Standard library only; not run by the build:

    python3 tools/overdrive_halfbands.py

Each stage has as few sections as keep the fold-back low enough: 4
coefficients at 2x (52 dB), 2 at 4x (58 dB) and 2 at 8x (90 dB). For a
hard-clipped E7 (limiar 0.25, fator 400, 44.1 kHz) oversample 4 then
leaves about 30 dB less inharmonic energy below 20 kHz than the plain
clip (the 104/109 dB design of 8 and 4 coefficients left 31.6 dB less),
at about half the allpass sections per sample.

A stage is fixed by its transition band, given as a fraction of the
higher rate on each side of a quarter of it:
  2x (rate r -> 2r):  passband to 0.4535 r (20 kHz at 44.1 kHz),
                      stopband from 0.5465 r: transition 0.0232 of 2r;
  4x (2r -> 4r):      passband to 0.5465 r (where the first stage's
                      stopband begins), stopband from 1.4535 r: 0.1134;
  8x (4r -> 8r):      passband to 0.5465 r, stopband from 3.4535 r: 0.1817.
"""
import cmath
import math

STAGES = [  # (name, transition, coefficients)
    ("stage1", 0.25 - 20.0 / 88.2, 4),
    ("stage2", (44.1 - 24.1) / 176.4, 2),
    ("stage3", (88.2 - 24.1) / 352.8, 2),
]


def design(tb, n):
    """The n allpass coefficients of an order 2n+1 elliptic half-band
    lowpass with passband edge (0.25 - tb) and stopband edge (0.25 + tb)
    of the sampling rate, ascending: theta-function series for the
    Jacobi elliptic functions of the poles."""
    wp = 2 * math.pi * (0.25 - tb)
    k = math.tan(wp / 2) ** 2            # selectivity: tan(wp/2) / tan(ws/2)
    kp4 = (1 - k * k) ** 0.25            # fourth root of the complementary modulus
    e = 0.5 * (1 - kp4) / (1 + kp4)
    q = e + 2 * e**5 + 15 * e**9 + 150 * e**13  # the nome
    order = 2 * n + 1
    out = []
    for i in range(1, n + 1):
        num = sum((-1)**m * q**(m * (m + 1)) * math.sin((2 * m + 1) * i * math.pi / order)
                  for m in range(30))
        den = 1 + 2 * sum((-1)**m * q**(m * m) * math.cos(2 * m * i * math.pi / order)
                          for m in range(1, 30))
        w2 = (2 * q**0.25 * num / den) ** 2
        x = math.sqrt((1 - w2 * k) * (1 - w2 / k)) / (1 + w2)
        out.append((1 - x) / (1 + x))
    return sorted(out)


def response(c, w):
    """H(e^jw) = (A0(z^2) + z^-1 A1(z^2)) / 2; A0 takes c[0], c[2], ...,
    A1 c[1], c[3], ..."""
    z = cmath.exp(1j * w)
    a0 = a1 = 1
    for i, a in enumerate(c):
        s = (a + z**-2) / (1 + a * z**-2)
        if i % 2 == 0:
            a0 *= s
        else:
            a1 *= s
    return (a0 + a1 / z) / 2


def delay(c, w, h=1e-6):
    """Group delay in samples of the higher rate at w."""
    p = lambda v: cmath.phase(response(c, v))
    d = p(w + h) - p(w - h)
    return -d / (2 * h)


def main():
    coefs = {}
    for name, tb, n in STAGES:
        c = design(tb, n)
        coefs[name] = c
        wp, ws = 2 * math.pi * (0.25 - tb), 2 * math.pi * (0.25 + tb)
        grid = 4000
        stop = max(abs(response(c, ws + (math.pi - ws) * j / grid)) for j in range(grid + 1))
        ripple = max(abs(1 - abs(response(c, wp * j / grid))) for j in range(grid + 1))
        print("// %s: %d coefficients, transition %.4f of the higher rate; stopband %.1f dB,"
              " passband within %.1e" % (name, n, tb, 20 * math.log10(stop), ripple))
        print("static const double %sCoefficients[%d] = {" % (name, n))
        for a in c:
            print("    %.17g," % a)
        print("};")
    # Latency of factor N at low frequencies, in samples of the signal's
    # own rate: each stage's delay, up and down, at its own rate, less the
    # one sample of the higher rate that overdrive~'s way down takes early
    # (each output is formed from the later sample of its pair).
    for factor, used in ((2, 1), (4, 2), (8, 3)):
        for hz in (0.0, 1000.0, 5000.0):
            total = 0.0
            for s in range(used):
                rate = 44100.0 * 2 ** (s + 1)
                w = 2 * math.pi * max(hz, 1e-3) / rate
                total += (2 * delay(coefs[STAGES[s][0]], w) - 1) / 2 ** (s + 1)
            print("// oversample %d: delay %.3f samples at %g Hz (44.1 kHz)" % (factor, total, hz))


main()
