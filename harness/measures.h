// measures.h: what a listener hears in a recording, measured: steps
// (clicks), blocks muted under a sounding note, energy by frequency.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstddef>
#include <vector>

namespace kt {

// Output steps: sample-to-sample differences larger than `size`, and the
// largest difference, from sample `from` up to `to`.
inline int stepsAbove(const std::vector<float> &x, float size)
{
    int n = 0;
    for (size_t i = 1; i < x.size(); i++) n += std::fabs(x[i] - x[i - 1]) > size;
    return n;
}

inline float largestStep(const std::vector<float> &x, size_t from, size_t to)
{
    float most = 0;
    for (size_t i = std::max<size_t>(from, 1); i < std::min(to, x.size()); i++)
        most = std::max(most, std::fabs(x[i] - x[i - 1]));
    return most;
}

// Blocks of 64 samples that are all zero in `gated` while a note of `dry`
// still sounds: its RMS over the 1024 samples before the block (two
// periods of the riff's lowest note) is above `level`. A block's own RMS
// is no measure of a low note: near a sawtooth's zero crossing it falls
// far below the note's level.
inline int mutedWhileSounding(const std::vector<float> &gated, const std::vector<float> &dry, double level)
{
    int muted = 0;
    size_t n = std::min(gated.size(), dry.size());
    for (size_t b = 1024; b + 64 <= n; b += 64) {
        bool silent = true;
        for (size_t i = b; i < b + 64 && silent; i++) silent = gated[i] == 0.0f;
        double sum = 0;
        for (size_t i = b - 1024; i < b; i++) sum += (double)dry[i] * dry[i];
        muted += silent && std::sqrt(sum / 1024) > level;
    }
    return muted;
}

// Mean square of a signal, in all and below two frequencies, from its
// discrete Fourier transform (Parseval: the bins below f carry the energy
// below f). Only the low bins are needed, so they are summed directly.
struct Energy {
    double total = 0, below20 = 0, below30 = 0;
};

inline Energy energyOf(const std::vector<float> &x, int sampleRate)
{
    Energy e;
    size_t n = x.size();
    for (float v : x) e.total += (double)v * v;
    e.total /= n;
    double seconds = (double)n / sampleRate;
    int k30 = (int)std::ceil(30 * seconds), k20 = (int)std::ceil(20 * seconds);
    for (int k = 0; k < k30; k++) {
        std::complex<double> sum = 0, w = 1, step = std::polar(1.0, -2 * M_PI * k / n);
        for (size_t i = 0; i < n; i++) {
            sum += (double)x[i] * w;
            w *= step;
        }
        double p = std::norm(sum) / ((double)n * n) * (k == 0 ? 1 : 2);
        e.below30 += p;
        if (k < k20) e.below20 += p;
    }
    return e;
}

inline double dB(double meanSquare) { return 10 * std::log10(meanSquare); }

// An eighth-order Butterworth filter (four biquads from the bilinear
// transform) at `hz`, low- or high-pass, in double.
inline std::vector<double> butterworth8(const std::vector<double> &x, double sr, double hz,
    bool highpass)
{
    std::vector<double> y = x;
    const double w = 2 * M_PI * hz / sr, c = std::cos(w), sn = std::sin(w);
    for (int k = 0; k < 4; k++) {
        const double q = 1 / (2 * std::sin((2 * k + 1) * M_PI / 16));
        const double alpha = sn / (2 * q), a0 = 1 + alpha;
        const double b1 = (highpass ? -(1 + c) : 1 - c) / a0, b0 = (highpass ? -b1 : b1) / 2;
        const double a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double &v : y) {
            const double out = b0 * v + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = out, v = out;
        }
    }
    return y;
}

// A plucked riff with a little hiss, low-passed at 2.5 kHz: a guitar's
// notes (decaying sawtooths, one every 200 ms, E2 to B3), nothing of
// its own above 8 kHz but the filter's far skirt.
inline std::vector<float> pluckedRiff(int n, double sr)
{
    static const double notes[] = {82.41, 123.47, 164.81, 110.0, 196.0, 146.83, 246.94, 98.0};
    std::vector<double> x(n);
    uint32_t seed = 2026;
    const int every = (int)(0.2 * sr);
    for (int i = 0; i < n; i++) {
        const int note = i / every, t = i % every;
        const double f = notes[note % 8], phase = std::fmod(f * t / sr, 1.0);
        x[i] = 0.3 * std::exp(-t / (0.25 * sr)) * (2 * phase - 1);
        seed = seed * 1664525u + 1013904223u;
        x[i] += 0.002 * ((seed >> 8) / 8388608.0 - 1);
    }
    x = butterworth8(x, sr, 2500, false);
    return std::vector<float>(x.begin(), x.end());
}

// A click as a listener hears it: the peak of a signal above 8 kHz, from
// sample `from` on (past the filter's own start).
inline double peakAbove8k(const std::vector<float> &x, double sr, size_t from = 4096)
{
    std::vector<double> y = butterworth8(std::vector<double>(x.begin(), x.end()), sr, 8000, true);
    double peak = 0;
    for (size_t i = from; i < y.size(); i++) peak = std::max(peak, std::fabs(y[i]));
    return peak;
}

}  // namespace kt
