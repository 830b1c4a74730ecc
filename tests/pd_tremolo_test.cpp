// tremolo~ in a real Pd.
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>

#include "pd_test.h"
#include "tables.h"

// Held to 32-bit models and tables; Pd64 has its own tests (pd_pd64_test.cpp).
KT_FILE_NEEDS_32BIT_PD("compares exact 32-bit outputs");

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

// The table's samples of a run, as tabwrite~ records them.
::testing::AssertionResult matches(const PdResult &res, const table::Tremolo &c)
{
    for (auto [i, bits] : c.samples) {
        float want = asRecorded({fromBits(bits)})[0];
        if (bitsOf(res.output.at(i)) != bitsOf(want))
            return ::testing::AssertionFailure() << "sample " << i << ": got "
                                                 << hexBits(res.output[i]) << ", want "
                                                 << hexBits(want);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Tremolo, NewObjectIsSilent)
{
    PdRun r;
    r.object = "tremolo~";
    r.input = noise(2048);
    auto res = runBothLayouts(r);
    // freq 0 and amplitude 0: the sine is +0, so each output is a zero with
    // the sign of its input.
    std::vector<float> want;
    for (float v : r.input) want.push_back(std::copysign(0.0f, v));
    EXPECT_TRUE(sameBits(res.output, asRecorded(want)));
    EXPECT_EQ(std::count_if(res.output.begin(), res.output.end(), [](float v) { return v != 0; }), 0);
}

TEST(Tremolo, AgainstItsTableAtSeveralBlockSizes)
{
    const int blocks[] = {64, 1, 256, 64, 2048};
    int k = 0;
    for (const auto &c : table::tremolo()) {
        SCOPED_TRACE(c.what);
        auto r = tremolo(constant(c.samples.back().first + 1, c.input), c.freq, c.amplitude,
            c.sampleRate);
        r.blockSize = blocks[k++ % 5];
        auto res = runBothLayouts(r);
        EXPECT_TRUE(matches(res, c)) << "block " << r.blockSize;
    }
}

TEST(Tremolo, TwoSidedSineAtTheSetRate)
{
    // freq 10 pi rad/s: five cycles a second; amplitude 1 swings the gain
    // between -1 and +1.
    const float freq = 31.4159265f;
    auto res = runPd(tremolo(constant(44100, 1.0f), freq, 1));
    ASSERT_TRUE(res.ok) << res.problem;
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

// The first wrap of the running time: across it the modulator goes on
// as the unwrapped time would give, with no step larger than the sine's
// own slope.
TEST(Tremolo, NoClickWhenTheRunningTimeWraps)
{
    const float freq = 7.3f;  // not a whole number: a phase jump would show
    for (const auto &c : table::tremoloWrap()) {
        SCOPED_TRACE(c.sampleRate);
        auto res = runPd(tremolo(constant(c.wrap + 2000, 1.0f), freq, 1, c.sampleRate));
        ASSERT_TRUE(res.ok) << res.problem;
        for (auto [i, want] : c.samples) EXPECT_NEAR(res.output[i], want, 2e-5) << "sample " << i;
        double step = 0;
        for (int k = c.wrap - 500; k < c.wrap + 500; k++)
            step = std::max(step, (double)std::fabs(res.output[k] - res.output[k - 1]));
        EXPECT_LT(step, 2.0 * freq / c.sampleRate);
    }
}

// A change of freq keeps the sine's phase, in a real Pd: the output
// against the hand calculation around each change (tests/tables/derive.py;
// NaN cannot come from a message box, so that row stays in-process), and
// an infinite freq: NaN while it lasts (tabwrite~ flags it), then the
// phase freq * running time.
TEST(Tremolo, ChangeOfRateKeepsThePhase)
{
    for (const auto &c : table::tremoloChanges()) {
        bool typable = true;
        for (auto [b, f] : c.schedule) typable &= !std::isnan(f);
        if (!typable) continue;
        SCOPED_TRACE(c.what);
        PdRun r = tremolo(constant(c.samples.back().first + 1, 1.0f), 0, 1, c.sampleRate);
        for (auto [b, f] : c.schedule) {
            std::string v = std::isinf(f) ? (f > 0 ? "1e+39" : "-1e+39") : num(f);
            if (b == 0) r.before.push_back({1, v});
            else r.during.push_back({b, 1, v});
        }
        auto res = runBothLayouts(r);
        ASSERT_TRUE(res.ok) << res.problem;
        for (auto [i, want] : c.samples) {
            if (std::isnan(want)) EXPECT_EQ(res.flags[i], NaN) << "sample " << i;
            else EXPECT_NEAR(res.output[i], want, 2e-5) << "sample " << i;
        }
    }
}

// The rate slider moved in 40 steps from 12 to 60 rad/s over 1.3 s: no
// output step is larger than the largest at rest at the top rate after it.
TEST(Tremolo, MovingTheRateInStepsGivesNoLargerStepThanAtRest)
{
    const int sr = 44100, moveFrom = 20, every = 22, steps = 40;
    const int restFrom = (moveFrom + every * steps + 10) * 64, n = restFrom + sr;
    PdRun r = tremolo(constant(n, 1.0f), 12, 1, sr);
    for (int k = 0; k < steps; k++)
        r.during.push_back({moveFrom + every * k, 1, num(12 + 48.0 * (k + 1) / steps)});
    auto res = runBothLayouts(r);
    ASSERT_TRUE(res.ok) << res.problem;
    double moving = 0, rest = 0;
    for (int i = 1; i < n; i++) {
        double step = std::fabs(res.output[i] - res.output[i - 1]);
        (i < restFrom ? moving : rest) = std::max(i < restFrom ? moving : rest, step);
    }
    std::printf("largest step while the rate moves %.6g, at rest at 60 rad/s %.6g\n", moving, rest);
    EXPECT_GT(rest, 0.9 * 60.0 / sr);
    EXPECT_LE(moving, rest);
}
