// volumepedal~ in a real Pd.
#include <gtest/gtest.h>

#include "measures.h"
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

// A change during the run glides from the old gain to the new one over
// 20 ms (882 samples at 44.1 kHz), in a straight line, from the block it
// arrives at; from the end of the glide on, the plain product.
TEST_P(VolumePedal, AChangeGlidesOverTwentyMilliseconds)
{
    const auto in = constant(64 * 20, 0.5f);
    auto r = pedal(in, GetParam());
    r.before = {{1, "1"}};
    r.during = {{3, 1, "-0.5"}};
    auto res = runPd(r);
    ASSERT_TRUE(res.ok) << res.problem;
    const int at = 3 * 64, length = 882;
    for (int i = 0; i < at; i++) ASSERT_EQ(res.output[i], 0.5f) << i;
    // Sample k of the glide: 0.5 times 1 - 1.5 (k + 1) / 883, by hand at
    // its first, middle and last samples.
    EXPECT_FLOAT_EQ(res.output[at], 0.5f * (1 - 1.5f / 883));
    EXPECT_NEAR(res.output[at + 441], 0.5 * (1 - 1.5 * 442 / 883), 1e-7);
    EXPECT_NEAR(res.output[at + length - 1], 0.5 * (1 - 1.5 * 882 / 883), 1e-7);
    for (int i = at + 1; i < at + length; i++) ASSERT_LT(res.output[i], res.output[i - 1]) << i;
    for (int i = at + length; i < (int)in.size(); i++) ASSERT_EQ(res.output[i], -0.25f) << i;
}

// A gain sent during a glide glides on from where the gain is, and one
// that reaches infinity or comes from it plays at once: no line between.
TEST_P(VolumePedal, GlidesAgainstTheirEnds)
{
    const auto in = noise(64 * 60);
    struct Case {
        const char *what;
        std::vector<TimedMessage> during;
        int settled;  // the block from which the plain product holds
        float gain;   // ... with this gain
    } cases[] = {
        {"a second change during the first glide", {{2, 1, "2"}, {8, 1, "0.25"}}, 8 + 14, 0.25f},
        {"to infinity and back", {{2, 1, "1e+39"}, {4, 1, "0.5"}}, 4, 0.5f},
        {"at a DSP rate of 22050 Hz", {{2, 1, "0.3"}}, 2 + 7, 0.3f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = pedal(in, GetParam());
        r.before = {{1, "1"}};
        r.during = c.during;
        if (std::string(c.what).find("22050") != std::string::npos) r.sampleRate = 22050;
        auto res = runPd(r);
        ASSERT_TRUE(res.ok) << res.problem;
        for (size_t i = 0; i < 128; i++) ASSERT_EQ(res.output[i], in[i]) << i;
        for (size_t i = c.settled * 64; i < in.size(); i++)
            ASSERT_EQ(res.output[i], in[i] * c.gain) << i;
        for (size_t i = 0; i < in.size(); i++)
            ASSERT_TRUE(std::isfinite(res.output[i]) || i / 64 == 2 || i / 64 == 3) << i;
    }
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

// As a player meets it: a slider dragged over the gain (a new value every
// 10 or 20 ms) puts no more above 8 kHz than the riff held still at the
// louder end; a jump from 1 to 0 on a sine steps no more than the sine
// itself does.
TEST(VolumePedalAsPlayed, ADraggedSliderAndAJumpDoNotZipper)
{
    const int sr = 44100;
    const auto riff = pluckedRiff((int)(2.8 * sr), sr);
    auto peak = [&](std::vector<Message> before, std::vector<TimedMessage> during, Memory m) {
        auto r = pedal(riff, m);
        r.before = std::move(before);
        r.during = std::move(during);
        auto res = runPd(r);
        EXPECT_TRUE(res.ok) << res.problem;
        return peakAbove8k(res.output, sr);
    };
    for (Memory m : {Memory::InPlace, Memory::Separate}) {
        const double still = std::max(peak({{1, "1"}}, {}, m), peak({{1, "0.2"}}, {}, m));
        for (double every : {0.01, 0.02}) {
            // A straight line from 1 to 0.2 over 2 s from 0.4 s on, a value
            // every `every` seconds, each before the block it falls in.
            std::vector<TimedMessage> moves;
            const int steps = (int)std::lround(2 / every);
            for (int k = 1; k <= steps; k++)
                moves.push_back({(int)std::lround((0.4 + k * every) * sr / 64), 1, num(1 - 0.8 * k / steps)});
            const double moving = peak({{1, "1"}}, moves, m);
            std::printf("volumepedal~ dragged 1 -> 0.2, a value every %.0f ms: peak above 8 kHz "
                        "%.3g moving, %.3g held still\n",
                every * 1000, moving, still);
            EXPECT_LE(moving, 1.5 * still) << "every " << every;
        }
    }
    // The jump, on a 110 Hz sine at full scale.
    const auto tone = sine(sr, 110, sr, 1.0f);
    const float own = largestStep(tone, 0, tone.size());
    for (Memory m : {Memory::InPlace, Memory::Separate}) {
        auto r = pedal(tone, m);
        r.before = {{1, "1"}};
        r.during = {{(int)(0.5 * sr / 64), 1, "0"}};
        auto res = runPd(r);
        ASSERT_TRUE(res.ok) << res.problem;
        const float step = largestStep(res.output, 0, res.output.size());
        std::printf("volumepedal~ 1 -> 0 on a sine: largest step %.4f, the sine's own %.4f\n", step, own);
        EXPECT_LE(step, 1.2f * own);
        EXPECT_EQ(res.output.back(), 0.0f);
    }
}
