#!/usr/bin/env python3
# Makes the speaker cabinets' impulse responses for cabinet~ from the
# responses stated in cabinets/cabinets.txt: a high-pass at the low cut, the
# box's low resonance and the presence as peaks, the cone's roll-off as a
# fourth-order low-pass, an open back's delayed back wave, all applied to an
# impulse, faded out over the last third and scaled to unit energy (white
# noise goes through at its own level). Written as 32-bit float WAVs,
# <name>-44100.wav and <name>-48000.wav.
#   scripts/cabinets.py [output folder]     (default: cabinets/)
import math
import os
import struct
import sys

RATES = {"44100": 44100, "48000": 48000}


def biquad(kind, f, sr, q=0.7071, db=0.0):
    """The RBJ cookbook's coefficients (b0, b1, b2, a1, a2), a0 = 1."""
    w = 2 * math.pi * f / sr
    c, s = math.cos(w), math.sin(w)
    alpha = s / (2 * q)
    a = 10 ** (db / 40)
    if kind == "highpass":
        b = [(1 + c) / 2, -(1 + c), (1 + c) / 2]
        d = [1 + alpha, -2 * c, 1 - alpha]
    elif kind == "lowpass":
        b = [(1 - c) / 2, 1 - c, (1 - c) / 2]
        d = [1 + alpha, -2 * c, 1 - alpha]
    else:  # peak
        b = [1 + alpha * a, -2 * c, 1 - alpha * a]
        d = [1 + alpha / a, -2 * c, 1 - alpha / a]
    return [b[0] / d[0], b[1] / d[0], b[2] / d[0], d[1] / d[0], d[2] / d[0]]


def filtered(x, coef):
    b0, b1, b2, a1, a2 = coef
    y, x1, x2, y1, y2 = [], 0.0, 0.0, 0.0, 0.0
    for v in x:
        out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
        x2, x1, y2, y1 = x1, v, y1, out
        y.append(out)
    return y


def cabinet(row, sr):
    n = int(round(row["air"] / 1000 * sr))
    x = [0.0] * n
    x[0] = 1.0
    back = int(round(row["back_ms"] / 1000 * sr))
    if back:
        x[back] += row["back_gain"]
    for stage in [
        biquad("highpass", row["low_cut"], sr, 0.7071),
        biquad("peak", row["res_hz"], sr, row["res_q"], row["res_db"]),
        biquad("peak", row["pres_hz"], sr, row["pres_q"], row["pres_db"]),
        # Fourth order: two stages of Butterworth's Q.
        biquad("lowpass", row["rolloff"], sr, 0.5412),
        biquad("lowpass", row["rolloff"], sr, 1.3066),
    ]:
        x = filtered(x, stage)
    fade = n // 3
    for i in range(fade):
        x[n - fade + i] *= 0.5 + 0.5 * math.cos(math.pi * (i + 1) / fade)
    energy = math.sqrt(sum(v * v for v in x))
    return [v / energy for v in x]


def wav(path, samples, sr):
    data = b"".join(struct.pack("<f", v) for v in samples)
    fmt = struct.pack("<HHIIHH", 3, 1, sr, sr * 4, 4, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def rows(table):
    out = []
    with open(table) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            words = line.split()
            keys = ["low_cut", "res_hz", "res_db", "res_q", "pres_hz", "pres_db", "pres_q",
                    "rolloff", "back_ms", "back_gain", "air"]
            row = {"name": words[0]}
            row.update({k: float(v) for k, v in zip(keys, words[1:])})
            out.append(row)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    table = os.path.join(here, "..", "cabinets", "cabinets.txt")
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "cabinets")
    os.makedirs(folder, exist_ok=True)
    for row in rows(table):
        for tag, sr in RATES.items():
            wav(os.path.join(folder, "%s-%s.wav" % (row["name"], tag)), cabinet(row, sr), sr)


if __name__ == "__main__":
    main()
