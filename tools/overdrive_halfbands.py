#!/usr/bin/env python3
"""Designs the anti-aliasing filters of overdrive~'s `oversample`, one
pair per doubling of the rate, and measures them:

- up: an elliptic half-band lowpass, the sum of two chains of
  first-order allpass sections in z^-2 (the polyphase form of Valenzuela
  and Constantinides), so that each branch runs at the lower rate: cheap,
  and nearly no latency. Its ringing does not reach the output: the clip
  comes after it.
- down: a linear-phase half-band FIR (a windowed sinc, Kaiser window),
  every second tap zero but the centre's 0.5, run in the polyphase form.
  An elliptic filter here rang: a hard-clipped E7 came out up to 1.7 times
  the clip level (+4.6 dB), and a DAC or a 24-bit file clipping that again
  folded back most of what the oversampling had taken out. A linear-phase
  filter's overshoot is that of the band-limited wave itself (the Gibbs
  overshoot of its few partials: up to 1.19 times the clip level for
  tones up to 2.7 kHz, measured below), so overdrive~ clips at 0.84 times
  `limiar` inside the oversampled domain and its output stays within
  `limiar`. The clip there is averaged along the line between two values
  (first-order antiderivative anti-aliasing), which folds back far less
  than the clip of the values themselves: oversample 2 alone then keeps
  more than 20 dB of the fold-back out.

Prints the coefficients as overdrive~.cpp holds them, each stage's
measured passband deviation and stopband attenuation, the latency of
every factor, and the peak and the inharmonic energy of a hard-clipped E7
(2637 Hz at 44.1 kHz, boost 400 %, limiar 1, at -6 and 0 dBFS) behind a
ceiling at the clip level. Standard library only; not run by the build:

    python3 tools/overdrive_halfbands.py

A stage is fixed by its transition band, given as a fraction of the
higher rate on each side of a quarter of it:
  2x (rate r -> 2r):  passband to 0.4535 r (20 kHz at 44.1 kHz),
                      stopband from 0.5465 r: transition 0.0232 of 2r;
  4x (2r -> 4r):      passband to 0.5465 r (where the first stage's
                      stopband begins), stopband from 1.4535 r: 0.1134;
  8x (4r -> 8r):      passband to 0.5465 r, stopband from 3.4535 r: 0.1817.
The elliptic stages have 4, 2 and 2 coefficients (52, 58 and 90 dB); the
FIR stages 71, 15 and 11 taps (about 54, 51 and 53 dB down): as few as
keep what folds back far below what the plain clip folds.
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


# The down filters: (half-width M, Kaiser beta) per stage; 2M + 1 taps.
FIR_STAGES = [(35, 5.0), (7, 4.55), (5, 3.4)]
ROOM = 0.84  # the clip level inside the oversampled domain, times limiar


def bessel_i0(x):
    s, t = 1.0, 1.0
    for k in range(1, 60):
        t *= (x / 2) / k
        s += t * t
    return s


def kaiser_halfband(m, beta):
    """The 2m + 1 taps of a half-band lowpass: the sinc of a quarter of
    the rate (0.5 at the centre, 0 at every even distance from it) under
    a Kaiser window."""
    h = []
    for n in range(-m, m + 1):
        s = 0.5 if n == 0 else math.sin(math.pi * n / 2) / (math.pi * n)
        r = n / m
        h.append(s * bessel_i0(beta * math.sqrt(max(0.0, 1 - r * r))) / bessel_i0(beta))
    return h


def fir_response(h, w):
    return sum(a * cmath.exp(-1j * w * k) for k, a in enumerate(h))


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


def clipped_e7(amp, factor):
    """A 2637 Hz sine of amplitude amp at 44.1 kHz, boosted 5 times and
    clipped at ROOM (averaged along the line between two values) between
    these filters at factor 2, 4 or 8 (1: the plain clip at 1), behind a
    ceiling at 1; returns (peak, inharmonic dB)."""
    n = 4900 * 3
    x = [amp * math.sin(2 * math.pi * 2637 * i / 44100.0) for i in range(n)]
    stages = {1: 0, 2: 1, 4: 2, 8: 3}[factor]
    if stages == 0:
        y = [max(-1.0, min(1.0, 5 * v)) for v in x]
    else:
        ups = [Elliptic(design(tb, k)) for _, tb, k in STAGES[:stages]]
        downs = [Fir(kaiser_halfband(m, b)) for m, b in FIR_STAGES[:stages]]
        y, state = [], [0.0]
        for v in x:
            u = [v]
            for s in range(stages):
                u = [w for a in u for w in (2 * ups[s].step(a), 2 * ups[s].step(0.0))]
            u = [averaged_clip(state, 5 * a, ROOM) for a in u]
            for s in reversed(range(stages)):
                u = [downs[s].step(u[j], u[j + 1]) for j in range(0, len(u), 2)]
            y.append(u[0])
    peak = max(abs(v) for v in y[4900:])
    y = [max(-1.0, min(1.0, v)) for v in y]
    total = 0.0
    for k in range(1, 2223):  # the bins below 20 kHz of one exact period
        if k % 293 == 0:
            continue
        acc = sum(y[4900 + i] * cmath.exp(-2j * math.pi * k * i / 4900) for i in range(4900))
        total += 2 * abs(acc) ** 2 / 4900.0 ** 2
    return peak, 10 * math.log10(total)


def averaged_clip(state, v, level):
    """The clip at `level` of the line from the last value (state[0]) to
    v, averaged along it: its antiderivative differenced over v - last."""
    p, state[0] = state[0], v
    if (v >= level and p >= level) or (v <= -level and p <= -level):
        return level if v > 0 else -level
    F = lambda t: t * t / 2 if abs(t) <= level else level * abs(t) - level * level / 2
    y = (F(v) - F(p)) / (v - p) if abs(v - p) > 1e-6 * (abs(v) + level) else (v + p) / 2
    return max(-level, min(level, y))


class Elliptic:
    """The up filter at the higher rate, one sample in, one out."""
    def __init__(self, c):
        self.b = [c[0::2], c[1::2]]
        self.s = [[[0.0] * 4 for _ in b] for b in self.b]  # x1, x2, y1, y2 per section
        self.d = 0.0

    def branch(self, k, x):
        for a, st in zip(self.b[k], self.s[k]):
            y = a * x + st[1] - a * st[3]
            st[1], st[0], st[3], st[2] = st[0], x, st[2], y
            x = y
        return x

    def step(self, x):
        y = 0.5 * (self.branch(0, x) + self.branch(1, self.d))
        self.d = x
        return y


class Fir:
    """The down filter: two samples of the higher rate in, one out."""
    def __init__(self, h):
        self.h, self.x = h, [0.0] * len(h)

    def step(self, early, late):
        self.x = [late, early] + self.x[:-2]
        return sum(a * v for a, v in zip(self.h, self.x))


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
    for (m, beta), (name, tb, _) in zip(FIR_STAGES, STAGES):
        h = kaiser_halfband(m, beta)
        wp, ws = 2 * math.pi * (0.25 - tb), 2 * math.pi * (0.25 + tb)
        grid = 4000
        stop = max(abs(fir_response(h, ws + (math.pi - ws) * j / grid)) for j in range(grid + 1))
        ripple = max(abs(1 - abs(fir_response(h, wp * j / grid))) for j in range(grid + 1))
        print("// %s down: %d taps (M %d, Kaiser %.2f); stopband %.1f dB, passband within %.1e"
              % (name, 2 * m + 1, m, beta, 20 * math.log10(stop), ripple))
        print("static const double %sDown[%d] = {  // taps 0, 2, ..., %d" % (name, (m + 1) // 2, m - 1))
        for a in h[0:m:2]:
            print("    %.17g," % a)
        print("};")
    # Latency of factor N at low frequencies, in samples of the signal's
    # own rate: each up stage's delay at its own rate, less the one sample
    # of the higher rate that overdrive~'s pairs take early, each down
    # stage's M samples at its higher rate, and the half sample of the top
    # rate that the clip's averaging over the line between two values takes.
    for factor, used in ((2, 1), (4, 2), (8, 3)):
        for hz in (0.0, 1000.0, 5000.0):
            total = 0.0
            for s in range(used):
                rate = 44100.0 * 2 ** (s + 1)
                w = 2 * math.pi * max(hz, 1e-3) / rate
                total += (delay(coefs[STAGES[s][0]], w) - 1 + FIR_STAGES[s][0]) / 2 ** (s + 1)
            total += 0.5 / factor
            print("// oversample %d: delay %.3f samples at %g Hz (44.1 kHz)" % (factor, total, hz))
    for amp in (0.5, 1.0):
        plain = clipped_e7(amp, 1)[1]
        for factor in (2, 4, 8):
            peak, level = clipped_e7(amp, factor)
            print("// E7 at %g, oversample %d: peak %.3f, behind a ceiling at 1 inharmonic %.1f dB"
                  " (oversample 1: %.1f dB, %.1f dB less)" % (amp, factor, peak, level, plain, plain - level))

main()
