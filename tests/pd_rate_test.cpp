// Every object at the rate of its own signal: inside an over- or
// downsampled subpatch it must sound as it does at the top level of a Pd
// running at that rate.
#include <gtest/gtest.h>

#include "pd_test.h"

// Held to 32-bit models and tables; Pd64 has its own tests (pd_pd64_test.cpp).
KT_FILE_NEEDS_32BIT_PD("compares exact 32-bit outputs");

using namespace kt;

namespace {

struct RateCase {
    const char *object;
    std::vector<Message> before;
};

// Settings whose output depends on the rate in every way the objects use
// it: the tremolo's running time, the echo spacing in samples, the
// flanger's delay, sweep and LFO period, the gate's hold and fade (its
// plain rule is rate-free).
const RateCase rateCases[] = {
    {"tremolo~", {{1, "31.4159265"}, {2, "0.9"}}},
    {"eco~", {{1, "20"}, {2, "0.6"}}},
    {"flanger~", {{0, "delay 10"}, {0, "sweep 2"}, {0, "frequenciaLFO 7"}}},
    {"noisegate~", {}},
    {"noisegate~", {{0, "hold 10"}, {0, "fade 2"}}},
};

const float resamplings[] = {2, 4, 0.5};

// A burst, a quiet stretch that closes the gate, and a second burst: long
// enough at every rate here for several echoes and LFO periods.
std::vector<float> rateInput()
{
    auto in = noise(24000, 0.6f);
    for (int i = 9000; i < 15000; i++) in[i] *= 0.01f;
    return in;
}

PdRun atTopLevel(const RateCase &c, int sampleRate)
{
    PdRun r;
    r.object = c.object;
    r.input = rateInput();
    r.sampleRate = sampleRate;
    r.before = c.before;
    return r;
}

std::string label(const RateCase &c, float u)
{
    return std::string(c.object) + " in [block~ 64 1 " + num(u) + "]";
}

}  // namespace

TEST(Rate, InAResampledSubpatchAsAtTheTopLevelAtThatRate)
{
    for (const auto &c : rateCases) {
        if (!built(c.object)) continue;
        for (float u : resamplings) {
            SCOPED_TRACE(label(c, u));
            PdRun top = atTopLevel(c, (int)(44100 * u));
            PdResult want = runBothLayouts(top);
            PdRun sub = atTopLevel(c, 44100);
            sub.upsampling = u;
            PdResult got = runBothLayouts(sub);
            EXPECT_TRUE(sameBits(got.output, want.output));
            EXPECT_TRUE(sameBits(got.flags, want.flags));
        }
    }
}

TEST(Rate, ReblockedAfterCreationFollowsTheNewRate)
{
    // The objects are created while their subpatch runs at Pd's rate; the
    // subpatch is then set to twice that rate before DSP starts.
    for (const auto &c : rateCases) {
        if (!built(c.object)) continue;
        SCOPED_TRACE(label(c, 2));
        PdResult want = runBothLayouts(atTopLevel(c, 88200));
        PdRun sub = atTopLevel(c, 44100);
        sub.upsampling = 2;
        sub.reblock = true;
        PdResult got = runBothLayouts(sub);
        EXPECT_TRUE(sameBits(got.output, want.output));
    }
}

TEST(Rate, FlangerDelayLimitFollowsTheRate)
{
    // At 4 x 44100 Hz the 4410-sample history holds 25 ms: a delay of 80 ms
    // set while the object was made at 44100 Hz is held to the history,
    // exactly as the same message is at the top level of a 176400 Hz Pd.
    KT_NEEDS("flanger~");
    RateCase c{"flanger~", {{0, "sweep 0"}, {0, "delay 80"}}};
    PdRun top = atTopLevel(c, 176400);
    PdResult want = runBothLayouts(top);
    PdRun sub = atTopLevel(c, 44100);
    sub.upsampling = 4;
    sub.reblock = true;
    PdResult got = runBothLayouts(sub);
    EXPECT_TRUE(sameBits(got.output, want.output));
    // With no sweep the output is the average of the input and the input
    // 4410 samples earlier.
    for (size_t i = 4410; i < top.input.size(); i += 997)
        EXPECT_EQ(want.output[i], (top.input[i] + top.input[i - 4410]) * 0.5f) << i;
}
