// volumepedal~ in a real Pd.
#include <gtest/gtest.h>

#include "pd_test.h"

// Held to 32-bit models and tables; Pd64 has its own tests (pd_pd64_test.cpp).
KT_FILE_NEEDS_32BIT_PD("compares exact 32-bit outputs");

using namespace kt;

namespace {

// Sends noise through volumepedal~ in a Pd run and compares the recorded output, bit for bit, with
// the input multiplied in plain float arithmetic. Each test starts from the run built here, adds
// gain messages for inlet 1 where it needs them, and gives up on a failed run before looking at
// its samples. The parameterized tests repeat in both Memory modes; the creation tests use
// InPlace.
PdRun pedal(std::vector<float> input, Memory memory)
{
    PdRun r;
    r.object = "volumepedal~";
    r.input = std::move(input);
    r.memory = memory;
    return r;
}

std::vector<float> scaled(const std::vector<float> &in, float gain)
{
    std::vector<float> out(in.size());
    for (size_t i = 0; i < in.size(); i++) out[i] = in[i] * gain;
    return out;
}

class VolumePedal : public ::testing::TestWithParam<Memory> {};

}  // namespace

TEST_P(VolumePedal, SilentUntilAGainArrives)
{
    const auto in = noise(640);
    auto res = runPd(pedal(in, GetParam()));
    ASSERT_TRUE(res.ok) << res.problem;
    // Gain 0: each sample times +0, a zero with the input's sign.
    EXPECT_TRUE(sameBits(res.output, asRecorded(scaled(in, 0.0f))));
}

TEST_P(VolumePedal, MultipliesByTheGainInSinglePrecision)
{
    const auto in = noise(1000);
    // 0.3 has no exact binary form, so a gain held in double would round some products
    // differently.
    for (float gain : {1.0f, 2.5f, -1.0f, 0.0f, 0.3f}) {
        SCOPED_TRACE(gain);
        auto r = pedal(in, GetParam());
        r.before = {{1, num(gain)}};
        auto res = runPd(r);
        ASSERT_TRUE(res.ok) << res.problem;
        EXPECT_TRUE(sameBits(res.output, asRecorded(scaled(in, gain))));
    }
}

TEST_P(VolumePedal, FloatAtTheLeftInletLeavesTheGainAlone)
{
    const auto in = noise(512);
    auto r = pedal(in, GetParam());
    // The 7 comes after the 2, so if the left inlet set the gain, the output would be scaled by 7.
    r.before = {{1, "2"}, {0, "7"}};
    auto res = runPd(r);
    ASSERT_TRUE(res.ok) << res.problem;
    EXPECT_TRUE(sameBits(res.output, scaled(in, 2)));
}

TEST_P(VolumePedal, GainChangesAtTheNextBlock)
{
    const auto in = noise(64 * 8);
    auto r = pedal(in, GetParam());
    r.before = {{1, "1"}};
    r.during = {{3, 1, "-0.5"}};
    auto res = runPd(r);
    ASSERT_TRUE(res.ok) << res.problem;
    auto want = in;
    // Blocks count from 0, so samples 0 to 191 keep gain 1 and sample 192 is the first at -0.5.
    for (size_t i = 3 * 64; i < in.size(); i++) want[i] = in[i] * -0.5f;
    EXPECT_TRUE(sameBits(res.output, want));
}

INSTANTIATE_TEST_SUITE_P(Memory, VolumePedal,
    ::testing::Values(Memory::InPlace, Memory::Separate),
    [](const auto &p) { return p.param == Memory::InPlace ? "InPlace" : "Separate"; });

TEST(VolumePedalCreation, ArgumentIsAcceptedAndIgnored)
{
    // Had either argument become the gain, the output would not be the zeros expected below.
    for (const char *object : {"volumepedal~ 5", "volumepedal~ -3.5"}) {
        auto r = pedal(noise(256), Memory::InPlace);
        r.object = object;
        auto res = runPd(r);  // fails on "couldn't create"
        ASSERT_TRUE(res.ok) << res.problem;
        EXPECT_TRUE(sameBits(res.output, asRecorded(scaled(r.input, 0.0f)))) << object;
    }
}

TEST(VolumePedalCreation, LargerBlocksAndOtherRates)
{
    const auto in = noise(2048);
    // 2048 is a multiple of each size, so every run ends on a whole block.
    for (int block : {1, 16, 256, 1024}) {
        auto r = pedal(in, Memory::InPlace);
        r.blockSize = block;
        r.sampleRate = 96000;
        r.before = {{1, "0.75"}};
        auto res = runPd(r);
        ASSERT_TRUE(res.ok) << res.problem;
        EXPECT_TRUE(sameBits(res.output, scaled(in, 0.75f))) << "block " << block;
    }
}
