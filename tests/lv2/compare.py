#!/usr/bin/env python3
# Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE).
# compare.py <reference.wav> <plugin output.wav> <latency>: the plugin's
# output, <latency> samples late, against a render of the same take in
# real Pd, bit for bit. The render's recorder stores samples as Pd's
# tabwrite~ does (PD_BIGORSMALL: a value below 2^-63 in magnitude, -0,
# one of 2^64 or more, an infinity or NaN becomes 0), so the plugin's
# samples are read through the same rule; the first <latency> samples of
# the plugin's output must be silent. Exit 0 when they agree.
import array
import struct
import sys


def floats(path):
    b = open(path, "rb").read()
    at = 12
    fmt = None
    while at + 8 <= len(b):
        tag, size = b[at:at + 4], struct.unpack("<I", b[at + 4:at + 8])[0]
        if tag == b"fmt ":
            fmt = struct.unpack("<HH", b[at + 8:at + 12])
        if tag == b"data":
            data = array.array("I")
            data.frombytes(b[at + 8:at + 8 + size])
            if fmt is None or fmt[1] != 1 or fmt[0] not in (3, 0xFFFE):
                sys.exit("%s: not a mono 32-bit float WAV" % path)
            return data
        at += 8 + size + (size & 1)
    sys.exit("%s: no data chunk" % path)


def stored(u):
    return 0 if (u & 0x60000000) in (0, 0x60000000) else u


ref, got, latency = floats(sys.argv[1]), floats(sys.argv[2]), int(sys.argv[3])
if len(got) != len(ref):
    sys.exit("%d samples from the plugin, %d from the render" % (len(got), len(ref)))
lead = [i for i in range(min(latency, len(got))) if got[i] & 0x7FFFFFFF]
if lead:
    sys.exit("sample %d of the plugin's output, before its latency, is not 0" % lead[0])
n = len(ref) - latency
for i in range(n):
    if stored(got[i + latency]) != ref[i]:
        f = lambda u: struct.unpack("<f", struct.pack("<I", u))[0]
        sys.exit("sample %d differs: %r from the plugin, %r from the render (%d compared)"
                 % (i, f(got[i + latency]), f(ref[i]), n))
print("%d samples alike (the plugin %d samples late)" % (n, latency))
