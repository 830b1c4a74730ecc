// A float's bit pattern and back: the exact comparisons of the tests and
// of the tools (which do not link GoogleTest).
#pragma once

#include <cstdint>
#include <cstring>

namespace kt {

inline uint32_t bitsOf(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

inline float fromBits(uint32_t b)
{
    float v;
    std::memcpy(&v, &b, 4);
    return v;
}

// Pd's PD_BIGORSMALL: NaN, infinities and magnitudes below about 2^-63 or
// above 2^64, which x86 and 32-bit ARM Pd's tabwrite~ store as 0.
inline bool bigOrSmall(float v)
{
    uint32_t u = bitsOf(v);
    return (u & 0x20000000) == ((u >> 1) & 0x20000000);
}

}  // namespace kt
