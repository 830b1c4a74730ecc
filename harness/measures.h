// measures.h: what a listener hears in a recording, measured: steps
// (clicks), blocks muted under a sounding note, energy by frequency.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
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

}  // namespace kt
