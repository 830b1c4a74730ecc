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
