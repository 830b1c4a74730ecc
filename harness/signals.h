// Test signals and exact comparisons shared by both test layers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "bits.h"

namespace kt {

inline std::string hexBits(float v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", (unsigned)bitsOf(v));
    return buf;
}

// Deterministic white noise in [-amp, amp].
inline std::vector<float> noise(int n, float amp = 0.8f, uint32_t seed = 12345)
{
    std::vector<float> v(n);
    uint32_t s = seed;
    for (auto &x : v) {
        s = s * 1664525u + 1013904223u;
        x = amp * (float)((double)(s >> 8) / (1 << 23) - 1.0);
    }
    return v;
}

inline std::vector<float> sine(int n, double hz, double sr, float amp = 0.5f)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; i++) v[i] = (float)(amp * std::sin(2 * M_PI * hz * i / sr));
    return v;
}

inline std::vector<float> constant(int n, float value) { return std::vector<float>(n, value); }

// The phase of partial h of a test tone: spread, and the same every run.
inline double partialPhase(int h, uint32_t seed)
{
    uint32_t s = seed * 2654435761u + (uint32_t)h * 40503u;
    s = s * 1664525u + 1013904223u;
    return 2 * M_PI * (double)(s >> 8) / (1 << 24);
}

// A steady harmonic tone of n samples at f0 Hz: every partial below 0.45 of
// the rate, of amplitude weight(h), at a phase of its own; its peak near amp.
template <class Weight>
inline std::vector<float> harmonicTone(int n, double f0, double sr, float amp, Weight weight,
    uint32_t seed = 1)
{
    std::vector<double> v(n, 0.0);
    double sum = 0;
    for (int h = 1; h * f0 < 0.45 * sr; h++) {
        const double a = weight(h), w = 2 * M_PI * f0 * h / sr, ph = partialPhase(h, seed);
        sum += std::fabs(a);
        for (int i = 0; i < n; i++) v[i] += a * std::sin(w * i + ph);
    }
    std::vector<float> out(n);
    for (int i = 0; i < n; i++) out[i] = (float)(amp * v[i] / sum);
    return out;
}

// A plucked string: partial h at h f0 sqrt(1 + B h^2) (stiffness stretches
// them, so that the first lies at f0 sqrt(1 + B)), plucked at a fifth of its
// length, each partial dying away faster the higher it is.
inline std::vector<float> pluckedString(int n, double f0, double B, double sr, float amp,
    uint32_t seed = 1)
{
    std::vector<double> v(n, 0.0);
    double sum = 0;
    for (int h = 1;; h++) {
        const double f = h * f0 * std::sqrt(1 + B * h * h);
        if (f >= 0.45 * sr) break;
        const double a = std::fabs(std::sin(M_PI * h * 0.2)) / (h * h), decay = 1.5 + 0.8 * h + 0.002 * f;
        const double w = 2 * M_PI * f / sr, ph = partialPhase(h, seed);
        sum += a;
        for (int i = 0; i < n; i++) v[i] += a * std::exp(-decay * i / sr) * std::sin(w * i + ph);
    }
    std::vector<float> out(n);
    for (int i = 0; i < n; i++) out[i] = (float)(amp * v[i] / sum);
    return out;
}

// Equal bit for bit; on failure names the first differing samples.
inline ::testing::AssertionResult sameBits(const std::vector<float> &got,
    const std::vector<float> &want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure()
            << "length " << got.size() << " != " << want.size();
    std::ostringstream msg;
    int bad = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (bitsOf(got[i]) != bitsOf(want[i])) {
            if (bad < 5)
                msg << "\n  sample " << i << ": got " << got[i] << " (0x" << std::hex
                    << bitsOf(got[i]) << "), want " << want[i] << " (0x" << bitsOf(want[i])
                    << std::dec << ")";
            bad++;
        }
    }
    if (!bad) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " samples differ:" << msg.str();
}

// x86 and 32-bit ARM Pd's tabwrite~ stores non-finite and extreme samples
// as 0 (PD_BIGORSMALL); this is what an exact signal looks like after it.
inline std::vector<float> zeroBigOrSmall(std::vector<float> v)
{
    for (auto &x : v)
        if (bigOrSmall(x)) x = 0;
    return v;
}

inline std::string num(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

}  // namespace kt
