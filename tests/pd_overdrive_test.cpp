// overdrive~ in a real Pd.
#include <gtest/gtest.h>

#include <complex>
#include <cstdio>
#include <map>

#include "measures.h"
#include "overdrive_model.h"
#include "pd_test.h"
#include "tables.h"

// Held to 32-bit models and tables; Pd64 has its own tests (pd_pd64_test.cpp).
KT_FILE_NEEDS_32BIT_PD("compares exact 32-bit outputs");

using namespace kt;

namespace {

PdRun overdrive(std::vector<float> in, std::vector<Message> before)
{
    PdRun r;
    r.object = "overdrive~";
    r.input = std::move(in);
    r.before = std::move(before);
    return r;
}

}  // namespace

TEST(Overdrive, NewObjectOutputsZero)
{
    auto res = runBothLayouts(overdrive(noise(1024), {}));
    for (float v : res.output) ASSERT_EQ(v, 0.0f);
}

TEST(Overdrive, AgainstItsTable)
{
    for (const auto &c : table::overdrive()) {
        // A message box holds no infinity; those settings are tested in-process.
        if (!std::isfinite(c.limiar) || !std::isfinite(c.fator)) continue;
        SCOPED_TRACE(c.what);
        std::vector<float> in, want;
        for (uint32_t b : c.in) in.push_back(fromBits(b));
        for (uint32_t b : c.out) want.push_back(fromBits(b));
        auto res = runBothLayouts(overdrive(in, {{1, num(c.limiar)}, {2, num(c.fator)}}));
        EXPECT_TRUE(sameBits(res.output, asRecorded(want)));
    }
}

TEST(Overdrive, SettersThroughInletsAndMessages)
{
    const std::vector<float> in = {0.3f, -0.7f, 0.46f, -0.2f};
    struct Case {
        const char *what;
        std::vector<Message> before;
        std::vector<float> out;
    } cases[] = {
        {"fator 100 doubles", {{1, "0.9"}, {2, "100"}}, {0.6f, -0.9f, 0.9f, -0.4f}},
        {"fator -100 gives gain 0", {{1, "0.9"}, {2, "-100"}}, {0, -0.0f, 0, -0.0f}},
        {"fator -200 inverts", {{1, "0.9"}, {2, "-200"}}, {-0.3f, 0.7f, -0.46f, 0.2f}},
        {"limiar -3 sets 0", {{1, "-3"}}, {0, -0.0f, 0, -0.0f}},
        {"messages at the left inlet", {{0, "limiar 0.4"}, {0, "fator 250"}},
            {0.4f, -0.4f, 0.4f, -0.4f}},
        {"no argument acts as 0", {{1, "0.4"}, {2, "50"}, {0, "fator"}}, {0.3f, -0.4f, 0.4f, -0.2f}},
        {"limiar alone", {{1, "0.4"}, {0, "limiar"}}, {0, -0.0f, 0, -0.0f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto res = runPd(overdrive(in, c.before));
        ASSERT_TRUE(res.ok) << res.problem;
        EXPECT_TRUE(sameBits(res.output, asRecorded(c.out)));
    }
}

TEST(Overdrive, ThresholdChangesAtTheNextBlock)
{
    // 0.6 and -0.06 in turn under limiar 1; limiar 0.1 from block 2 on,
    // and fator 100 (doubling) from block 4 on.
    std::vector<float> in, want;
    for (int i = 0; i < 64 * 6; i++) {
        int b = i / 64;
        float x = i % 2 ? -0.06f : 0.6f;
        in.push_back(x);
        want.push_back(b < 2 ? x : (i % 2 == 0 ? 0.1f : (b < 4 ? -0.06f : -0.1f)));
    }
    auto r = overdrive(in, {{1, "1"}});
    r.during = {{2, 1, "0.1"}, {4, 2, "100"}};
    auto res = runBothLayouts(r);
    EXPECT_TRUE(sameBits(res.output, want));
}

namespace {

// The model of harness/overdrive_model.h through a run's input, its
// messages at the inlets before and during the run as the object gets them.
std::vector<double> oversampleModel(const PdRun &r, double sr)
{
    ref::OverdriveModel m;
    auto deliver = [&](const Message &msg) {
        auto p = parseMessage(msg.text);
        if (msg.inlet == 1 && p.isFloat) m.setLimiar(p.value);
        if (msg.inlet == 2 && p.isFloat) m.setFator(p.value);
        if (msg.inlet == 0 && p.sel == "oversample") m.setOversample(p.value);
        if (msg.inlet == 0 && p.sel == "limiar") m.setLimiar(p.value);
        if (msg.inlet == 0 && p.sel == "fator") m.setFator(p.value);
    };
    for (const auto &msg : r.before) deliver(msg);
    m.dsp(sr);
    std::vector<double> out;
    for (size_t s = 0, b = 0; s < r.input.size(); s += r.blockSize, b++) {
        for (const auto &t : r.during)
            if (t.block == (int)b) deliver({t.inlet, t.text});
        size_t n = std::min((size_t)r.blockSize, r.input.size() - s);
        auto y = m.block(std::vector<double>(r.input.begin() + s, r.input.begin() + s + n));
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

// Mean square over one exact period of the 2637 Hz tone at 44.1 kHz (4900
// samples, 293 cycles: every partial and every alias lies on a bin), in
// the bins below 20 kHz that are not a multiple of 2637 Hz.
double inharmonicBelow20k(const std::vector<float> &x, size_t from)
{
    const int n = 4900, cycles = 293;
    double sum = 0;
    for (int k = 1; k * 44100.0 / n < 20000; k++) {
        if (k % cycles == 0) continue;
        std::complex<double> acc = 0;
        for (int i = 0; i < n; i++) acc += (double)x[from + i] * std::polar(1.0, -2 * M_PI * k * (double)i / n);
        sum += 2 * std::norm(acc) / ((double)n * n);
    }
    return sum;
}

}  // namespace

// E7 hard-clipped: what folds back at the signal's own rate is at least
// 20 dB weaker at oversample 4.
TEST(Overdrive, OversamplingKeepsTheFoldedHarmonicsDown)
{
    const auto in = sine(4900 * 3, 2637, 44100, 0.5f);
    std::map<int, double> level;
    for (int factor : {1, 2, 4, 8}) {
        auto r = overdrive(in, {{1, "0.25"}, {2, "400"}, {0, "oversample " + std::to_string(factor)}});
        auto res = runBothLayouts(r);
        ASSERT_EQ(res.output.size(), in.size());
        level[factor] = dB(inharmonicBelow20k(res.output, 4900));
        RecordProperty("inharmonic_dB_" + std::to_string(factor), std::to_string(level[factor]));
        std::printf("oversample %d: inharmonic energy below 20 kHz %.1f dB\n", factor, level[factor]);
    }
    EXPECT_GE(level[1] - level[4], 20.0);
    EXPECT_LT(level[2], level[1]);
    EXPECT_LE(level[8], level[4] + 1);
}

// In the real host at several rates and block lengths, in place and with
// separate memory, with a fade during the run: the model's output within
// its rounding.
TEST(Overdrive, OversampleAgainstTheModel)
{
    struct Case {
        int sr, block;
        float upsampling;
        std::vector<Message> before;
        std::vector<TimedMessage> during;
    } cases[] = {
        {44100, 64, 1, {{0, "oversample 4"}}, {{40, 0, "oversample 8"}, {60, 0, "oversample 1"}}},
        {48000, 16, 1, {{0, "oversample 2"}}, {{100, 0, "oversample 4"}}},
        {96000, 256, 1, {{0, "oversample 8"}}, {{10, 0, "oversample 2"}, {11, 2, "100"}}},
        {44100, 64, 2, {}, {{20, 0, "oversample 4"}}},
        // Back to factors used before, whose filters start again from silence.
        {44100, 64, 1, {{0, "oversample 4"}},
            {{40, 0, "oversample 8"}, {60, 0, "oversample 4"}, {90, 0, "oversample 2"},
                {120, 0, "oversample 4"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sr << " Hz, block " << c.block << ", x" << c.upsampling);
        auto in = noise(12000, 0.3f);
        const auto tone = sine(12000, 1500, c.sr * c.upsampling, 0.5f);
        for (size_t i = 0; i < in.size(); i++) in[i] += tone[i];
        auto r = overdrive(in, c.before);
        r.before.insert(r.before.begin(), {{1, "0.3"}, {2, "300"}});
        r.during = c.during;
        r.sampleRate = c.sr;
        r.blockSize = c.block;
        r.upsampling = c.upsampling;
        auto res = runBothLayouts(r);
        ASSERT_EQ(res.output.size(), in.size());
        const auto want = oversampleModel(r, c.sr * c.upsampling);
        double most = 0;
        for (size_t i = 0; i < in.size(); i++) most = std::max(most, std::fabs(res.output[i] - want[i]));
        EXPECT_LT(most, 2e-6);
        // And not merely today's object.
        auto plain = runPd(overdrive(in, {{1, "0.3"}, {2, "300"}}));
        EXPECT_FALSE(sameBits(plain.output, res.output));
    }
}
