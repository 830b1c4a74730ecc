#!/usr/bin/env python3
"""Works out the input -> output tables of tests/tables.h for overdrive~
and tremolo~ from their definitions, independently of the C++ code:
32-bit values are rounded with ctypes' float, double arithmetic is
Python's, and sin is taken at 200 bits with mpmath and rounded to the
nearest double. Not run by the suite; run it to re-derive the numbers:

    python3 tests/tables/derive.py
"""
import ctypes
import math
import struct

import mpmath

mpmath.mp.prec = 200
TWO_PI = 6.283185307179586  # the double the wrap compares with


def f32(x):
    return ctypes.c_float(x).value


def bits(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def from_bits(b):
    return struct.unpack('<f', struct.pack('<I', b))[0]


def sin(x):
    if x == 0:
        return x  # sin keeps the sign of a zero, which mpmath does not carry
    return float(mpmath.sin(mpmath.mpf(x)))


# overdrive~: fator = 1 + boost% * 0.01 in double, stored in 32 bits;
# y = fator * x in 32 bits; y passes when limiar - |y| > 1e-15 in double,
# otherwise it becomes limiar with the sign of y; NaN gives +limiar.
def overdrive(limiar, boost, x):
    limiar = 0.0 if limiar < 0 else limiar
    fator = f32(boost * 0.01 + 1)
    y = f32(fator * x)
    if limiar - abs(y) > 1e-15:
        return y
    if y != y:
        return limiar
    return math.copysign(limiar, y)


# tremolo~: the argument is the 32-bit product fase * freq plus the phase
# the wraps took away, in double: 2 pi * frac(wraps * freq), the fraction
# taken exactly (fmod, the sign of wraps * freq kept) and -0 before the
# first wrap, which leaves every double as it is, -0 included;
# m = sin in double; out = (m * amplitude) * x in double, stored in 32
# bits; fase += 1 / sr in double, stored in 32 bits, and when it reaches
# the double 2 pi it loses 2 pi (in double, stored in 32 bits) and wraps
# counts one more. rates[i] is the rate of the dsp call in force for
# sample i.
def tremolo(rates, freq, amplitude, inputs):
    fase, wraps = 0.0, 0
    correction = -0.0
    out = []
    for sr, x in zip(rates, inputs):
        arg = f32(fase * freq) + correction
        m = sin(arg)
        out.append(f32((m * amplitude) * x))
        fase = f32(fase + 1.0 / sr)
        if fase >= TWO_PI:
            fase = f32(fase - TWO_PI)
            wraps += 1
            correction = TWO_PI * math.fmod(float(wraps) * freq, 1.0)
    return out


# The modulator near the first wrap, to within the 32-bit argument's
# rounding: sin of freq times the running time the object would have had
# without the wrap, 32-bit sums of 1 / sr before and after it.
def tremolo_unwrapped(sr, freq, indices):
    fase, wraps, out, want = 0.0, 0, {}, set(indices)
    for i in range(max(indices) + 1):
        if i in want:
            t = mpmath.mpf(fase) + wraps * mpmath.mpf(TWO_PI)
            out[i] = float(mpmath.sin(t * mpmath.mpf(f32(freq))))
        fase = f32(fase + 1.0 / sr)
        if fase >= TWO_PI:
            fase = f32(fase - TWO_PI)
            wraps += 1
    return out


def hexf(x):
    return '0x%08x' % bits(x)


def overdrive_case(name, limiar, boost, inputs):
    limiar, boost = f32(limiar), f32(boost)
    inputs = [f32(x) for x in inputs]
    outs = [overdrive(limiar, boost, x) for x in inputs]
    print('    {"%s", %s, %s,' % (name, repr_f(limiar), repr_f(boost)))
    print('        {%s},' % ', '.join(hexf(x) for x in inputs))
    print('        {%s}},' % ', '.join(hexf(y) for y in outs))


def repr_f(x):
    if math.isinf(x):
        return '-inf' if x < 0 else 'inf'
    return '%.9g' % x


print('// overdrive~ (limiar, fator, input bits, output bits)')
NAN, NEG_NAN = from_bits(0x7fc00000), from_bits(0xffc00000)
INF = float('inf')
overdrive_case('limiar 0.5 at unity gain; a NaN of either sign gives +limiar', 0.5, 0,
               [0.3, -0.3, 0.5, -0.5, 0.7, -0.7, 0.49, -1000, 0.0, -0.0, NAN, NEG_NAN, INF, -INF])
overdrive_case('limiar 1e-16: within the 1e-15 margin every sample is clipped', 1e-16, 0,
               [0.0, -0.0, 5e-17, -5e-17, 2e-16, 1e-15, -1e-15, 1e-14])
overdrive_case('just above 1e-7 the margin no longer matters', 1e-7, 0,
               [from_bits(bits(f32(1e-7)) - 1), f32(1e-7), -from_bits(bits(f32(1e-7)) - 1)])
overdrive_case('gain 0: an infinite sample gives NaN, then +limiar', 0.5, -100,
               [INF, -INF, 0.7, -3e38])
overdrive_case('fator 100 doubles', 0.9, 100, [0.3, -0.44, 0.46, -0.46, 0.5])
overdrive_case('fator -200 inverts', 0.9, -200, [0.3, -0.5, 1.0, -1.0])
overdrive_case('limiar -3 sets 0', -3, 0, [0.3, -0.3, 0.0])
overdrive_case('fator 30 is the 32-bit 1.3', 2, 30, [1.0, 1.5, 1.6, -1.6])
overdrive_case('infinite threshold passes every finite sample', INF, 10, [1.0, -3e38, INF, NAN])
overdrive_case('infinite negative boost', 0.3, -INF, [1.0, -1.0, 0.0])
overdrive_case('a boost that clips hard', 0.2, 900, [0.01, 0.02, 0.019, -0.5])
overdrive_case('fator 60: the gain 1.6 formed in double, then stored in 32 bits', 10, 60,
               [1.0, -3.0])
overdrive_case('fator -290: the gain -1.9 formed in double', 10, -290, [1.0, -3.0])


def tremolo_case(name, sr, freq, amplitude, x, indices):
    freq, amplitude, x = f32(freq), f32(amplitude), f32(x)
    n = max(indices) + 1
    out = tremolo([sr] * n, freq, amplitude, [x] * n)
    print('    {"%s", %d, %s, %s, %s,' % (name, sr, repr_f(freq), repr_f(amplitude), repr_f(x)))
    print('        {%s}},' % ', '.join('{%d, %s}' % (i, hexf(out[i])) for i in indices))


print('// tremolo~ (rate, freq, amplitude, constant input, {sample, output bits})')
tremolo_case('(m * amplitude) * in, not m * (amplitude * in)', 44100, 9.31540203, 0.816768229,
             0.228478789, [0, 1, 2, 3])
tremolo_case('five cycles a second', 44100, 31.4159265, 1, 1, [0, 1, 2205, 4410, 8820, 22050, 44099])
tremolo_case('48 kHz', 48000, 3, 2, 1, [0, 1, 1000, 9999])
tremolo_case('96 kHz, negative input', 96000, 100, 1, -0.5, [1, 777, 9999])
tremolo_case('negative freq: -0 first, then the sine below zero', 22050, -15, 0.5, 1,
             [0, 1, 5000, 9999])
tremolo_case('freq 0 is silent', 44100, 0, 1, 1, [0, 5000])
tremolo_case('20 rad/s at 0.7', 44100, 20, 0.7, -1, [3, 3000, 9999])
# Past the wraps of the running time (every 6.28 s or so): the phase the
# wraps took away comes back exactly, fraction by fraction.
tremolo_case('five cycles a second after one wrap', 44100, 31.4159265, 1, 1,
             [276329, 276330, 300000, 413910, 413911, 500000])
tremolo_case('after three wraps at 48 kHz', 48000, 100, 0.9, 0.5,
             [301148, 602296, 903444, 903445, 950000])
tremolo_case('negative freq after two wraps', 22050, -7.3, 1, -1,
             [138546, 138547, 277093, 277094, 300000])

# The rate of each dsp call: blocks of 3 at 44100, 48000, 48000, 44100 Hz.
rates = [44100] * 3 + [48000] * 6 + [44100] * 3
out = tremolo(rates, f32(12.5), f32(0.8), [f32(0.5)] * 12)
print('// tremolo~ at 12.5 rad/s, 0.8, input 0.5, blocks of 3 at 44100, 48000, 48000, 44100 Hz')
print('    {%s}' % ', '.join(hexf(y) for y in out))

print('// tremolo~ at 7.3 rad/s and amplitude 1 around the first wrap')
for sr, wrap in ((44100, 276329), (48000, 301148)):
    idx = [wrap - 2, wrap - 1, wrap, wrap + 1, wrap + 1000]
    vals = tremolo_unwrapped(sr, 7.3, idx)
    print('    {%d, %d, {%s}},' % (sr, wrap, ', '.join('{%d, %.9f}' % (i, vals[i]) for i in idx)))


# tremolo~ whose freq changes at block edges (blocks of 64): the sine's
# phase goes on from where it was, advancing by freq * (step of the
# running time) each sample, freq being the one that sample uses; the
# running time is the unwrapped one (32-bit sums of 1 / sr and the
# wraps). While freq is not finite the modulator is NaN; after that the
# phase is freq * (running time), as if freq had been set all along.
def tremolo_changes(sr, schedule, indices):
    freqs = dict(schedule)
    fase, wraps, phase, freq, out, want = 0.0, 0, mpmath.mpf(0), 0.0, {}, set(indices)
    broken = False
    for i in range(max(indices) + 1):
        t = mpmath.mpf(fase) + wraps * mpmath.mpf(TWO_PI)
        if i % 64 == 0 and i // 64 in freqs:
            freq = f32(freqs[i // 64])
            if math.isfinite(freq) and broken:
                phase = t * mpmath.mpf(freq)
            broken = not math.isfinite(freq)
        if i in want:
            out[i] = float('nan') if broken else float(mpmath.sin(phase))
        fase_next = f32(fase + 1.0 / sr)
        wraps_next = wraps
        if fase_next >= TWO_PI:
            fase_next = f32(fase_next - TWO_PI)
            wraps_next += 1
        if not broken:
            t_next = mpmath.mpf(fase_next) + wraps_next * mpmath.mpf(TWO_PI)
            phase += mpmath.mpf(freq) * (t_next - t)
        fase, wraps = fase_next, wraps_next
    return out


def repr_sched(x):
    if math.isnan(x):
        return 'NAN'
    if math.isinf(x):
        return '-INFINITY' if x < 0 else 'INFINITY'
    return '%.9g' % f32(x)


print('// tremolo~ with amplitude 1 and input 1, freq changed at blocks of 64')
NAN_F = float('nan')
for name, sr, schedule, idx in (
        ('three rates in turn', 44100, [(0, 31.4159265), (300, 12.5), (600, 50)],
         [19199, 19200, 19201, 38399, 38400, 38401, 51000]),
        ('a change before the first wrap, then the wrap', 48000, [(0, 7.3), (4000, 20)],
         [255999, 256000, 256001, 301147, 301148, 301149, 310000]),
        ('a wrap, then a change: the wrap phase of the new rate', 44100,
         [(0, 7.3), (4400, 20)], [281599, 281600, 281601, 300000]),
        ('NaN for ten blocks, then 15 rad/s', 44100, [(0, 10), (100, NAN_F), (110, 15)],
         [6399, 6400, 7039, 7040, 7041, 9000]),
        ('infinite for two blocks, then 15 rad/s', 44100, [(0, 10), (100, INF), (102, 15)],
         [6399, 6400, 6527, 6528, 6529, 9000])):
    vals = tremolo_changes(sr, schedule, idx)
    print('    {"%s", %d, {%s},' % (name, sr, ', '.join('{%d, %s}' % (b, repr_sched(f))
                                                      for b, f in schedule)))
    print('        {%s}},' % ', '.join('{%d, %s}' % (i, 'NAN' if math.isnan(vals[i])
                                                    else '%.9f' % vals[i]) for i in idx))
