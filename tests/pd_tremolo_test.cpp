// tremolo~ in a real Pd.
#include <gtest/gtest.h>

#include <algorithm>

#include "pd_test.h"
#include "reference.h"

using namespace kt;

namespace {

PdRun tremolo(std::vector<float> in, float freq, float amplitude, int sr = 44100)
{
    PdRun r;
    r.object = "tremolo~";
    r.input = std::move(in);
    r.sampleRate = sr;
    r.before = {{1, num(freq)}, {2, num(amplitude)}};
    return r;
}

std::vector<float> expected(const PdRun &r, float freq, float amplitude)
{
    ref::Tremolo t;
    t.sr = (float)r.sampleRate;
    t.freq = freq;
    t.amplitude = amplitude;
    return asRecorded(ref::run(t, r.input, r.blockSize));
}

}  // namespace

TEST(Tremolo, NewObjectIsSilent)
{
    PdRun r;
    r.object = "tremolo~";
    r.input = noise(2048);
    auto res = runBothLayouts(r);
    // Amplitude 0: zeros, each with the sign of its input times the sine's.
    EXPECT_TRUE(sameBits(res.output, expected(r, 0, 0)));
    EXPECT_EQ(std::count_if(res.output.begin(), res.output.end(), [](float v) { return v != 0; }), 0);
}

TEST(Tremolo, TwoSidedSineAtTheSetRate)
{
    // freq 10 pi rad/s: five cycles a second; amplitude 1 swings the gain
    // between -1 and +1.
    const float freq = 31.4159265f;
    auto r = tremolo(constant(44100, 1.0f), freq, 1);
    auto res = runBothLayouts(r);
    EXPECT_TRUE(sameBits(res.output, expected(r, freq, 1)));
    float lo = 0, hi = 0;
    int crossings = 0;
    for (size_t i = 1; i < res.output.size(); i++) {
        lo = std::min(lo, res.output[i]);
        hi = std::max(hi, res.output[i]);
        if ((res.output[i - 1] < 0) != (res.output[i] < 0)) crossings++;
    }
    EXPECT_LT(lo, -0.9999f);
    EXPECT_GT(hi, 0.9999f);
    EXPECT_NEAR(crossings, 10, 1);
}

TEST(Tremolo, SettingsRatesAndBlocks)
{
    struct Case {
        float freq, amplitude;
        int sr, block;
    } cases[] = {
        {20, 0.7f, 44100, 64}, {3, 2, 48000, 64}, {100, 1, 96000, 256},
        {-15, 0.5f, 22050, 1}, {0, 1, 44100, 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.freq) + " at " + std::to_string(c.sr));
        auto r = tremolo(noise(10000, 0.7f, c.sr), c.freq, c.amplitude, c.sr);
        r.blockSize = c.block;
        auto res = runPd(r);
        ASSERT_TRUE(res.ok) << res.problem;
        EXPECT_TRUE(sameBits(res.output, expected(r, c.freq, c.amplitude)));
    }
}

// The first wrap of the running time: up to it the output is the plain
// sin(fase * freq); across it the modulator's phase goes on smoothly.
TEST(Tremolo, NoClickWhenTheRunningTimeWraps)
{
    struct Case {
        int sr;
        int wrap;  // first sample computed with the wrapped time
    } cases[] = {{44100, 276329}, {48000, 301148}};
    const float freq = 7.3f;  // not a whole number: the old phase jump would show
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sr);
        auto r = tremolo(constant(c.wrap + 2000, 1.0f), freq, 1, c.sr);
        auto res = runPd(r);
        ASSERT_TRUE(res.ok) << res.problem;
        EXPECT_TRUE(sameBits(res.output, expected(r, freq, 1)));
        // Where the time wraps: the 32-bit running sum first reaches 2 pi.
        float fase = 0;
        int i = 0;
        for (; (double)fase < ref::twoPi; i++) fase = (float)(fase + 1.0 / c.sr);
        EXPECT_EQ(i, c.wrap);
        // The largest step of the output anywhere near the wrap is what
        // the sine's own slope gives, about freq / sr.
        double step = 0;
        for (int k = c.wrap - 500; k < c.wrap + 500; k++)
            step = std::max(step, (double)std::fabs(res.output[k] - res.output[k - 1]));
        EXPECT_LT(step, 2.0 * freq / c.sr);
        // And the phase after the wrap is the one the running time would
        // give had it not wrapped (fase holds that time here).
        EXPECT_NEAR(res.output[c.wrap], std::sin((double)fase * freq), 1e-4);
        // The old behaviour, a drop of 2 pi * freq, lands far from it.
        EXPECT_GT(std::fabs(std::sin((double)fase * freq) -
                      std::sin(((double)fase - ref::twoPi) * freq)), 0.1);
    }
}
