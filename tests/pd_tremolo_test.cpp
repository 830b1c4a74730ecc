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
    KT_NEEDS_NAN_FLAGS();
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

// ---- depth and rate, the pedal's controls --------------------------------------

namespace {

// A plucked riff: sawtooth notes that start at full level and decay, with
// a little hiss, through an eighth-order low-pass at 2.5 kHz (four
// two-pole sections), so that next to nothing of it lies above 8 kHz.
std::vector<float> pluckedRiff(int n, int sr)
{
    const double notes[] = {82.41, 110, 146.83, 123.47, 98, 164.81, 130.81, 110};
    std::vector<double> x(n);
    uint32_t seed = 4242;
    const int noteLength = sr / 4;
    for (int i = 0; i < n; i++) {
        const int k = i / noteLength, j = i % noteLength;
        const double f = notes[k % 8], t = (double)j / sr;
        const double saw = 2 * (f * t - std::floor(f * t + 0.5));
        seed = seed * 1664525u + 1013904223u;
        const double hiss = 0.002 * ((seed >> 8) / 8388608.0 - 1);
        x[i] = 0.6 * std::exp(-3 * t) * saw + hiss;
    }
    // Two-pole Butterworth sections (bilinear), four times.
    const double w = std::tan(M_PI * 2500 / sr), q = std::sqrt(0.5);
    const double a0 = 1 + w / q + w * w;
    const double b0 = w * w / a0, b1 = 2 * b0, b2 = b0;
    const double a1 = 2 * (w * w - 1) / a0, a2 = (1 - w / q + w * w) / a0;
    for (int pass = 0; pass < 4; pass++) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (auto &v : x) {
            double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = y;
            v = y;
        }
    }
    return std::vector<float>(x.begin(), x.end());
}

// The largest magnitude above 8 kHz: a fourth-order Butterworth high-pass
// (two bilinear sections) at 8 kHz, from sample `from` on.
double peakAbove8k(const std::vector<float> &in, int sr, int from)
{
    const double w = std::tan(M_PI * 8000 / sr), q = std::sqrt(0.5);
    const double a0 = 1 + w / q + w * w;
    const double b0 = 1 / a0, b1 = -2 / a0, b2 = 1 / a0;
    const double a1 = 2 * (w * w - 1) / a0, a2 = (1 - w / q + w * w) / a0;
    std::vector<double> x(in.begin(), in.end());
    for (int pass = 0; pass < 2; pass++) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (auto &v : x) {
            double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = y;
            v = y;
        }
    }
    double peak = 0;
    for (size_t i = from; i < x.size(); i++) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

}  // namespace

// With the rate at 0 the pedal's gain is 1 - depth/2 once its 20 ms glide
// is over, exactly: depth 0 passes the input bit for bit, depth 1 halves
// it; during the glide sample j has j/N of the gain (from the new object's
// silence). Several sample and block sizes, both layouts.
TEST(Tremolo, DepthGlidesToThePedalsGain)
{
    struct Case {
        int sampleRate, block;
        float depth;
    } cases[] = {{44100, 64, 0}, {48000, 1, 1}, {22050, 256, 0.4f}, {96000, 64, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, block " + std::to_string(c.block));
        const int glide = (int)(0.02 * c.sampleRate + 0.5);
        PdRun r;
        r.object = "tremolo~";
        r.sampleRate = c.sampleRate;
        r.blockSize = c.block;
        r.input = noise(glide + 4000, 0.9f, 31);
        r.before = {{0, "depth " + num(c.depth)}};
        auto res = runBothLayouts(r);
        ASSERT_TRUE(res.ok) << res.problem;
        const double gain = 1 - c.depth / 2.0;
        for (int j = 1; j <= glide; j += 5)
            ASSERT_NEAR(res.output[j - 1], r.input[j - 1] * gain * j / glide, 1e-6) << j - 1;
        std::vector<float> want, got(res.output.begin() + glide, res.output.end());
        for (size_t i = glide; i < r.input.size(); i++) want.push_back((float)(gain * r.input[i]));
        EXPECT_TRUE(sameBits(got, asRecorded(want)));
    }
}

// At a rate in Hz the gain is 1 - depth (1 - sin(2 pi rate t)) / 2, t the
// 32-bit running time; a later float at the third inlet (amplitude) goes
// back to the plain formula: from there on the output is that of an object
// that was never given a depth.
TEST(Tremolo, DepthAndRateInARealPd)
{
    struct Case {
        int sampleRate, block;
        float rate, depth;
    } cases[] = {{44100, 64, 5, 0.7f}, {48000, 16, 3.5f, 1}, {32000, 512, 8, 0.3f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, rate " + num(c.rate));
        const int n = c.sampleRate, back = 40 * 64;  // amplitude 0.8 at block 40... of 64
        PdRun r;
        r.object = "tremolo~";
        r.sampleRate = c.sampleRate;
        r.blockSize = c.block;
        r.input = constant(n, 1.0f);
        r.before = {{0, "rate " + num(c.rate)}, {0, "depth " + num(c.depth)}};
        // Timed messages count blocks of the subpatch.
        const int at = back / c.block;
        r.during = {{at, 2, "0.8"}};
        auto res = runBothLayouts(r);
        ASSERT_TRUE(res.ok) << res.problem;
        const int glide = (int)(0.02 * c.sampleRate + 0.5), change = at * c.block;
        float t = 0;
        for (int i = 0; i < change; i++) {
            if (i >= glide) {
                double want = 1 - c.depth * (1 - std::sin(2 * M_PI * c.rate * t)) / 2;
                ASSERT_NEAR(res.output[i], want, 2e-5) << "sample " << i;
            }
            t = (float)(t + 1.0 / c.sampleRate);
        }
        PdRun plain = r;
        plain.before = {{1, num((float)(2 * M_PI * c.rate))}, {2, "0.8"}};
        plain.during = {};
        auto p = runPd(plain);
        ASSERT_TRUE(p.ok) << p.problem;
        std::vector<float> a(res.output.begin() + change, res.output.end()),
            b(p.output.begin() + change, p.output.end());
        EXPECT_TRUE(sameBits(a, b));
    }
}

// depth and rate dragged as sliders move them (a new value every 14 blocks,
// 20.3 ms) over a plucked riff low-passed at 2.5 kHz: the peak above
// 8 kHz while they move is at most 1.5 times its value with them held
// still (at either end of the move, the larger of the two).
TEST(Tremolo, DepthAndRateMovedAsSlidersDoNotClick)
{
    const int sr = 44100, blocks = 14 * 100 + 200, n = blocks * 64;
    const auto riff = pluckedRiff(n, sr);
    struct Move {
        const char *what, *sel;
        double from, to;
    } moves[] = {{"depth", "depth", 0.1, 1.0}, {"depth down", "depth", 1.0, 0.0},
        {"rate", "rate", 1, 9}};
    for (const auto &m : moves) {
        SCOPED_TRACE(m.what);
        auto run = [&](std::vector<TimedMessage> during, double value) {
            PdRun r;
            r.object = "tremolo~";
            r.input = riff;
            r.before = {{0, "rate 5"}, {0, "depth 0.8"}, {0, std::string(m.sel) + " " + num(value)}};
            r.during = std::move(during);
            auto res = runPd(r);
            EXPECT_TRUE(res.ok) << res.problem;
            return peakAbove8k(res.output, sr, 4096);
        };
        std::vector<TimedMessage> slider;
        for (int k = 1; k <= 100; k++)
            slider.push_back({100 + 14 * k, 0,
                std::string(m.sel) + " " + num(m.from + (m.to - m.from) * k / 100)});
        const double moving = run(slider, m.from);
        const double still = std::max(run({}, m.from), run({}, m.to));
        std::printf("%s: peak above 8 kHz %.3g moving, %.3g held still\n", m.what, moving, still);
        EXPECT_GT(still, 0);
        EXPECT_LE(moving, 1.5 * still);
    }
}
