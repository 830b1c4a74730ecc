// What cabinet~'s tests measure it against: a response like a cabinet's, a
// direct convolution in double precision, and the error between them.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "signals.h"

namespace kt {

// Noise under an exponential decay, so that every partition of every
// level carries some of it.
inline std::vector<float> response(int length, uint32_t seed = 99u)
{
    auto v = noise(length, 0.9f, seed);
    for (int i = 0; i < length; i++) v[i] *= (float)std::exp(-3.0 * i / length);
    return v;
}

inline std::vector<double> convolved(const std::vector<float> &in, const std::vector<float> &ir)
{
    std::vector<double> y(in.size(), 0.0);
    for (size_t k = 0; k < ir.size(); k++) {
        const double h = ir[k];
        for (size_t i = k; i < in.size(); i++) y[i] += h * in[i - k];
    }
    return y;
}

// The error's RMS relative to the output's, in dB.
inline double errorDb(const std::vector<float> &got, const std::vector<double> &want)
{
    double e = 0, s = 0;
    for (size_t i = 0; i < want.size(); i++) {
        e += (got[i] - want[i]) * (got[i] - want[i]);
        s += want[i] * want[i];
    }
    return 10 * std::log10(e / s);
}

}  // namespace kt
