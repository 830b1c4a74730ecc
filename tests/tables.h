// Input -> output tables for overdrive~ and tremolo~, worked out from
// their definitions and the README's deliberate differences by a
// separate calculation (tests/tables/derive.py: 32-bit rounding by
// ctypes, sin at 200 bits with mpmath), not from the library's code.
// Both test layers check the objects against them.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// The rows as derive.py prints them, pasted in: clang-format leaves them.
// clang-format off
namespace kt {
namespace table {

// overdrive~ with limiar and fator (boost in %) set: each input sample
// (as bits) gives the output sample beside it.
struct Overdrive {
    const char *what;
    float limiar, fator;
    std::vector<uint32_t> in, out;
};

inline const std::vector<Overdrive> &overdrive()
{
    static const std::vector<Overdrive> t = {
    {"limiar 0.5 at unity gain; a NaN of either sign gives +limiar", 0.5, 0,
        {0x3e99999a, 0xbe99999a, 0x3f000000, 0xbf000000, 0x3f333333, 0xbf333333, 0x3efae148, 0xc47a0000, 0x00000000, 0x80000000, 0x7fc00000, 0xffc00000, 0x7f800000, 0xff800000},
        {0x3e99999a, 0xbe99999a, 0x3f000000, 0xbf000000, 0x3f000000, 0xbf000000, 0x3efae148, 0xbf000000, 0x00000000, 0x80000000, 0x3f000000, 0x3f000000, 0x3f000000, 0xbf000000}},
    {"limiar 1e-16: within the 1e-15 margin every sample is clipped", 1.00000002e-16, 0,
        {0x00000000, 0x80000000, 0x24669595, 0xa4669595, 0x25669595, 0x26901d7d, 0xa6901d7d, 0x283424dc},
        {0x24e69595, 0xa4e69595, 0x24e69595, 0xa4e69595, 0x24e69595, 0x24e69595, 0xa4e69595, 0x24e69595}},
    {"just above 1e-7 the margin no longer matters", 1.00000001e-07, 0,
        {0x33d6bf94, 0x33d6bf95, 0xb3d6bf94},
        {0x33d6bf94, 0x33d6bf95, 0xb3d6bf94}},
    {"gain 0: an infinite sample gives NaN, then +limiar", 0.5, -100,
        {0x7f800000, 0xff800000, 0x3f333333, 0xff61b1e6},
        {0x3f000000, 0x3f000000, 0x00000000, 0x80000000}},
    {"fator 100 doubles", 0.899999976, 100,
        {0x3e99999a, 0xbee147ae, 0x3eeb851f, 0xbeeb851f, 0x3f000000},
        {0x3f19999a, 0xbf6147ae, 0x3f666666, 0xbf666666, 0x3f666666}},
    {"fator -200 inverts", 0.899999976, -200,
        {0x3e99999a, 0xbf000000, 0x3f800000, 0xbf800000},
        {0xbe99999a, 0x3f000000, 0xbf666666, 0x3f666666}},
    {"limiar -3 sets 0", -3, 0,
        {0x3e99999a, 0xbe99999a, 0x00000000},
        {0x00000000, 0x80000000, 0x00000000}},
    {"fator 30 is the 32-bit 1.3", 2, 30,
        {0x3f800000, 0x3fc00000, 0x3fcccccd, 0xbfcccccd},
        {0x3fa66666, 0x3ff99999, 0x40000000, 0xc0000000}},
    {"infinite threshold passes every finite sample", INFINITY, 10,
        {0x3f800000, 0xff61b1e6, 0x7f800000, 0x7fc00000},
        {0x3f8ccccd, 0xff7843b1, 0x7f800000, 0x7f800000}},
    {"infinite negative boost", 0.300000012, -INFINITY,
        {0x3f800000, 0xbf800000, 0x00000000},
        {0xbe99999a, 0x3e99999a, 0x3e99999a}},
    {"a boost that clips hard", 0.200000003, 900,
        {0x3c23d70a, 0x3ca3d70a, 0x3c9ba5e3, 0xbf000000},
        {0x3dcccccc, 0x3e4ccccc, 0x3e428f5c, 0xbe4ccccd}},
    {"fator 60: the gain 1.6 formed in double, then stored in 32 bits", 10, 60,
        {0x3f800000, 0xc0400000},
        {0x3fcccccd, 0xc099999a}},
    {"fator -290: the gain -1.9 formed in double", 10, -290,
        {0x3f800000, 0xc0400000},
        {0xbff33333, 0x40b66666}},
    };
    return t;
}

// tremolo~ at one rate with freq and amplitude set and a constant input:
// the output bits at some samples, before and after its running time wraps.
struct Tremolo {
    const char *what;
    int sampleRate;
    float freq, amplitude, input;
    std::vector<std::pair<int, uint32_t>> samples;
};

inline const std::vector<Tremolo> &tremolo()
{
    static const std::vector<Tremolo> t = {
    {"(m * amplitude) * in, not m * (amplitude * in)", 44100, 9.31540203, 0.816768229, 0.228478789,
        {{0, 0x00000000}, {1, 0x38255609}, {2, 0x38a55609}, {3, 0x38f8010e}}},
    {"five cycles a second", 44100, 31.415926, 1, 1,
        {{0, 0x00000000}, {1, 0x3a3abef6}, {2205, 0x3f800000}, {4410, 0x393be888}, {8820, 0x38c35ddf}, {22050, 0xbadc96a4}, {44099, 0xbc8b6b72}}},
    {"48 kHz", 48000, 3, 2, 1,
        {{0, 0x00000000}, {1, 0x3903126e}, {1000, 0x3dffd5ef}, {9999, 0x3f95c3a0}}},
    {"96 kHz, negative input", 96000, 100, 1, -0.5,
        {{1, 0xba088886}, {777, 0xbeb94ee2}, {9999, 0x3ed60dd9}}},
    {"negative freq: -0 first, then the sine below zero", 22050, -15, 0.5, 1,
        {{0, 0x80000000}, {1, 0xb9b25449}, {5000, 0x3e0364d9}, {9999, 0xbe7dfe62}}},
    {"freq 0 is silent", 44100, 0, 1, 1,
        {{0, 0x00000000}, {5000, 0x00000000}}},
    {"20 rad/s at 0.7", 44100, 20, 0.699999988, -1,
        {{3, 0xba79a92f}, {3000, 0xbf2f40d6}, {9999, 0x3f30620c}}},
    {"five cycles a second after one wrap", 44100, 31.415926, 1, 1,
        {{276329, 0x3f00f3f7}, {276330, 0x3f00cba0}, {300000, 0x3f163f1f}, {413910, 0x350a9bf1}, {413911, 0x3a3a22a6}, {500000, 0xbf707681}}},
    {"after three wraps at 48 kHz", 48000, 100, 0.899999976, 0.5,
        {{301148, 0x3a4c8ffd}, {602296, 0x3acd792e}, {903444, 0x3b18ed1b}, {903445, 0x3b565d70}, {950000, 0x3e163783}}},
    {"negative freq after two wraps", 22050, -7.30000019, 1, -1,
        {{138546, 0x3f76a1f6}, {138547, 0x3f769c21}, {277093, 0xbf044907}, {277094, 0xbf045b6f}, {300000, 0xbf7680cd}}},
    };
    return t;
}

// tremolo~ at 12.5 rad/s and amplitude 0.8 on a constant 0.5, in blocks
// of 3 samples at 44100, 48000, 48000 and 44100 Hz, each block's rate
// taken by a dsp call before it.
inline const std::vector<uint32_t> &tremoloRatePerDspCall()
{
    static const std::vector<uint32_t> t =
    {0x00000000, 0x38edc5b8, 0x396dc5b7, 0x39b25449, 0x39e8f14b, 0x3a0fc726, 0x3a2b15a6, 0x3a466425, 0x3a61b2a3, 0x3a7d0120, 0x3a8d5ce9, 0x3a9c3940};
    return t;
}

// tremolo~ at 7.3 rad/s, amplitude 1, constant input 1, around the first
// wrap of its running time (the sample computed with the wrapped time
// first): sin(7.3 t) with t the running time had it not wrapped, which
// the output follows to within the rounding of its 32-bit argument.
struct TremoloWrap {
    int sampleRate;
    int wrap;
    std::vector<std::pair<int, double>> samples;
};

inline const std::vector<TremoloWrap> &tremoloWrap()
{
    static const std::vector<TremoloWrap> t = {
    {44100, 276329, {{276327, 0.951134245}, {276328, 0.951082640}, {276329, 0.951031008}, {276330, 0.950979830}, {277329, 0.887098629}}},
    {48000, 301148, {{301146, 0.951111671}, {301147, 0.951064357}, {301148, 0.951017020}, {301149, 0.950969994}, {302148, 0.893205592}}},
    };
    return t;
}

// tremolo~ with amplitude 1 on a constant 1, freq changed before some
// blocks of 64 ({block, freq}): the modulator, sin of a phase that goes on
// from where it was at each change and advances by freq times each step
// of the running time (unwrapped); NaN while freq is not finite, then
// freq times the running time. The output follows it to within the
// rounding of its 32-bit argument.
struct TremoloChange {
    const char *what;
    int sampleRate;
    std::vector<std::pair<int, float>> schedule;
    std::vector<std::pair<int, double>> samples;
};

inline const std::vector<TremoloChange> &tremoloChanges()
{
    static const std::vector<TremoloChange> t = {
    {"three rates in turn", 44100, {{0, 31.415926}, {300, 12.5}, {600, 50}},
        {{19199, 0.896560207}, {19200, 0.896875561}, {19201, 0.897000909}, {38399, 0.263057455}, {38400, 0.263330595}, {38401, 0.264422944}, {51000, 0.921581588}}},
    {"a change before the first wrap, then the wrap", 48000, {{0, 7.30000019}, {4000, 20}},
        {{255999, 0.950002332}, {256000, 0.950050144}, {256001, 0.950181022}, {301147, 0.975344280}, {301148, 0.975436799}, {301149, 0.975528497}, {310000, -0.947834109}}},
    {"a wrap, then a change: the wrap phase of the new rate", 44100, {{0, 7.30000019}, {4400, 20}},
        {{281599, 0.374873788}, {281600, 0.374720346}, {281601, 0.374299903}, {300000, -0.994280882}}},
    {"NaN for ten blocks, then 15 rad/s", 44100, {{0, 10}, {100, NAN}, {110, 15}},
        {{6399, 0.992827900}, {6400, NAN}, {7039, NAN}, {7040, 0.679508553}, {7041, 0.679258925}, {9000, 0.080226985}}},
    {"infinite for two blocks, then 15 rad/s", 44100, {{0, 10}, {100, INFINITY}, {102, 15}},
        {{6399, 0.992827900}, {6400, NAN}, {6527, NAN}, {6528, 0.796371370}, {6529, 0.796165572}, {9000, 0.080226985}}},
    };
    return t;
}

}  // namespace table
}  // namespace kt
// clang-format on
