// noisegate~ in a real Pd.
#include <gtest/gtest.h>

#include "pd_test.h"
#include "reference.h"

// Held to 32-bit models and tables; Pd64 has its own tests (pd_pd64_test.cpp).
KT_FILE_NEEDS_32BIT_PD("compares exact 32-bit outputs");

using namespace kt;

namespace {

PdRun gate(std::vector<float> in)
{
    PdRun r;
    r.object = "noisegate~";
    r.input = std::move(in);
    return r;
}

}  // namespace

TEST(NoiseGate, BurstAfterSilencePassesFromItsSecondBlockInPlaceToo)
{
    std::vector<float> in(64 * 8, 0.0f);
    auto burst = noise(64 * 4, 0.5f);
    std::copy(burst.begin(), burst.end(), in.begin() + 64 * 3);
    auto res = runBothLayouts(gate(in));
    for (int i = 0; i < 64 * 8; i++) {
        float want = i >= 64 * 4 && i < 64 * 7 ? in[i] : 0.0f;
        ASSERT_EQ(bitsOf(res.output[i]), bitsOf(want)) << "sample " << i;
    }
}

TEST(NoiseGate, ConsoleReportsEveryBlock)
{
    auto in = noise(64 * 6, 0.5f);
    std::fill(in.begin() + 64, in.begin() + 128, 0.0f);  // block 1 silent: block 2 closed
    auto r = gate(in);
    auto res = runPd(r);
    ASSERT_TRUE(res.ok) << res.problem;
    ref::NoiseGate m;
    auto want = ref::run(m, in);
    EXPECT_TRUE(sameBits(res.output, want));
    // One level line per block, and "não" (Latin-1) before the closed one.
    auto lines = gateLines(res.console);
    ASSERT_GE(lines.size(), m.console.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + m.console.size()),
        m.console);
    EXPECT_EQ(lines[2], "n\xe3o");
}

TEST(NoiseGate, DecisionAtTheThreshold)
{
    struct Case {
        const char *what;
        float level;   // a constant block of this value has this RMS
        bool closes;
    } cases[] = {
        {"exactly 0.03 closes (its 32-bit value lies below)", 0.03f, true},
        {"just above passes", 0.0301f, false},
        {"silence closes", 0.0f, true},
        {"loud passes", 0.5f, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> in(64 * 3, c.level);
        auto tail = noise(64 * 2, 0.5f);
        std::copy(tail.begin(), tail.end(), in.begin() + 64);
        auto res = runPd(gate(in));
        ASSERT_TRUE(res.ok) << res.problem;
        ref::NoiseGate m;
        EXPECT_TRUE(sameBits(res.output, ref::run(m, in)));
        EXPECT_EQ(res.output[64 + 5] == 0.0f, c.closes);
    }
}

TEST(NoiseGate, NaNLevelLetsTheNextBlockPass)
{
    KT_NEEDS_NAN_FLAGS();
    std::vector<float> in(64 * 3, 0.0f);
    in[10] = NAN;
    auto tail = noise(64, 0.01f);  // quiet, but the NaN block before decides
    std::copy(tail.begin(), tail.end(), in.begin() + 64);
    auto res = runBothLayouts(gate(in));
    EXPECT_EQ(res.flags[10], NaN);
    EXPECT_TRUE(sameBits(std::vector<float>(res.output.begin() + 64, res.output.begin() + 128), tail));
    // The quiet block then closes the third.
    EXPECT_EQ(res.output[130], 0.0f);
}

TEST(NoiseGate, OtherBlockSizes)
{
    for (int block : {1, 256}) {
        SCOPED_TRACE(block);
        auto in = noise(4096, 0.2f);
        for (int i = 1024; i < 2048; i++) in[i] *= 0.01f;
        auto r = gate(in);
        r.blockSize = block;
        auto res = runBothLayouts(r);
        ref::NoiseGate m;
        EXPECT_TRUE(sameBits(res.output, ref::run(m, in, block)));
    }
}

TEST(NoiseGate, VerboseSilencesTheConsoleAndLeavesTheOutput)
{
    // Blocks 1 and 4 are silent, so blocks 2 and 5 are closed: both
    // kinds of line occur while reporting is on and while it is off.
    const int B = 64, blocks = 8;
    auto in = noise(B * blocks, 0.5f);
    std::fill(in.begin() + B, in.begin() + 2 * B, 0.0f);
    std::fill(in.begin() + 4 * B, in.begin() + 5 * B, 0.0f);

    // The model's lines, block by block, and its output.
    ref::NoiseGate m;
    std::vector<float> want(in.size());
    std::vector<std::vector<std::string>> linesOf(blocks);
    for (int b = 0; b < blocks; b++) {
        size_t from = m.console.size();
        m.block(in.data() + b * B, want.data() + b * B, B);
        linesOf[b].assign(m.console.begin() + from, m.console.end());
    }

    struct Case {
        const char *what;
        std::vector<Message> before;
        std::vector<TimedMessage> during;
        bool onAt[blocks];  // reporting during each block
        bool onAfter;       // reporting in the blocks after the input
    } cases[] = {
        {"a new gate reports", {}, {}, {1, 1, 1, 1, 1, 1, 1, 1}, true},
        {"verbose 0 silences both lines", {{0, "verbose 0"}}, {}, {0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"verbose 1 restores them", {{0, "verbose 0"}, {0, "verbose 1"}}, {},
            {1, 1, 1, 1, 1, 1, 1, 1}, true},
        {"any nonzero number restores them", {{0, "verbose 0"}, {0, "verbose -2.5"}}, {},
            {1, 1, 1, 1, 1, 1, 1, 1}, true},
        {"off from block 2, on from block 5", {}, {{2, 0, "verbose 0"}, {5, 0, "verbose 1"}},
            {1, 1, 0, 0, 0, 1, 1, 1}, true},
        {"off from block 3 to the end", {}, {{3, 0, "verbose 0"}}, {1, 1, 1, 0, 0, 0, 0, 0},
            false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = gate(in);
        r.before = c.before;
        r.during = c.during;
        auto res = runBothLayouts(r);
        ASSERT_TRUE(res.ok) << res.problem;
        EXPECT_TRUE(sameBits(res.output, want));

        std::vector<std::string> expected;
        for (int b = 0; b < blocks; b++)
            if (c.onAt[b]) expected.insert(expected.end(), linesOf[b].begin(), linesOf[b].end());
        auto lines = gateLines(res.console);
        if (c.onAfter) {
            // Pd runs a few blocks past the input; those report too.
            ASSERT_GT(lines.size(), expected.size());
            lines.resize(expected.size());
        }
        EXPECT_EQ(lines, expected);
    }
}

namespace {

// Loud blocks of noise, then quiet ones a gate at 0.03 closes on, then
// loud again: `blocks` blocks of the run's size each, one third each.
std::vector<float> burstQuietBurst(int blockSize, int blocks)
{
    const int third = blocks / 3;
    auto in = noise(blockSize * blocks, 0.5f, 41);
    for (int i = blockSize * third; i < blockSize * 2 * third; i++) in[i] *= 0.02f;
    return in;
}

// The first muted block of the quiet stretch, counting its blocks from 1;
// 0 if none is.
int firstMuted(const std::vector<float> &out, int blockSize, int from, int to)
{
    for (int b = from; b < to; b++) {
        bool silent = true;
        for (int i = 0; i < blockSize; i++) silent &= bitsOf(out[b * blockSize + i]) == 0;
        if (silent) return b - from + 1;
    }
    return 0;
}

}  // namespace

// hold, fade and threshold in a real Pd at several rates and block sizes,
// in both memory layouts, against the model; and where the hold ends,
// worked out by hand: 10 ms is 441 samples at 44.1 kHz (7 blocks of 64,
// 2 of 256), 480 at 48 kHz (8 of 64), 960 at 96 kHz (15 of 64, 4 of 256).
TEST(NoiseGate, HoldFadeAndThresholdAtEveryRateAndBlockSize)
{
    struct Case {
        int sampleRate, blockSize;
        std::vector<Message> before;
        int muted;  // first muted quiet block; 0 for none
    } cases[] = {
        {44100, 64, {}, 2},
        {44100, 64, {{0, "hold 10"}}, 8},
        {48000, 64, {{0, "hold 10"}}, 9},
        {96000, 64, {{0, "hold 10"}}, 16},
        {44100, 256, {{0, "hold 10"}}, 3},
        {96000, 256, {{0, "hold 10"}}, 5},
        {48000, 32, {{0, "hold 1e+39"}}, 0},  // infinite: once open, stays open
        {44100, 64, {{0, "hold -4"}}, 2},     // negative counts as 0
        // 132.3 samples: blocks 2 and 3 and 4 samples of 4 fade, 5 is silent
        {44100, 64, {{0, "fade 3"}}, 5},
        // closes at block 3 (480 samples: 2 of 256); 144 samples of fade
        {48000, 256, {{0, "fade 3"}, {0, "hold 10"}}, 4},
        {96000, 64, {{0, "fade 0.5"}}, 3},    // 48 samples: the second quiet block ends silent
        {44100, 64, {{0, "threshold 0.001"}}, 0},  // the quiet stretch is above it
        // 240 samples of hold (4 blocks): closes at block 5; 96 of fade
        {48000, 64, {{0, "threshold 0.2"}, {0, "hold 5"}, {0, "fade 2"}}, 7},
    };
    for (const auto &c : cases) {
        std::string what = std::to_string(c.sampleRate) + " Hz, blocks of " +
            std::to_string(c.blockSize);
        for (const auto &m : c.before) what += ", " + m.text;
        SCOPED_TRACE(what);
        const int blocks = 3 * 24;
        PdRun r = gate(burstQuietBurst(c.blockSize, blocks));
        r.sampleRate = c.sampleRate;
        r.blockSize = c.blockSize;
        r.before = c.before;
        auto res = runBothLayouts(r);
        ASSERT_TRUE(res.ok) << res.problem;
        EXPECT_TRUE(sameBits(res.output, modelled(r)));
        EXPECT_EQ(firstMuted(res.output, c.blockSize, 24, 48), c.muted);
    }
}

// A fade of 3 ms ends where the hand count says: 132.3 samples at 44.1
// kHz, so the closing ramp's samples 0 to 131 sound and 132 on are 0.
TEST(NoiseGate, FadeEndsAfterItsTime)
{
    auto in = burstQuietBurst(64, 72);
    PdRun r = gate(in);
    r.before = {{0, "fade 3"}};
    auto res = runBothLayouts(r);
    ASSERT_TRUE(res.ok) << res.problem;
    const int start = 25 * 64;  // the second quiet block closes
    for (int k = 0; k < 200; k++)
        EXPECT_EQ(res.output[start + k] != 0, k < 132) << "sample " << k;
    EXPECT_TRUE(sameBits(res.output, modelled(r)));
}

// Messages while it runs, and the console: "não" for every block the
// gate decides to close, faded or not, and the level every block.
TEST(NoiseGate, MessagesDuringTheRunAndTheConsole)
{
    auto in = burstQuietBurst(64, 60);
    PdRun r = gate(in);
    r.before = {{0, "hold 20"}};
    r.during = {{30, 0, "fade 4"}, {32, 0, "hold 0"}, {45, 0, "threshold 0.6"}};
    auto res = runBothLayouts(r);
    ASSERT_TRUE(res.ok) << res.problem;
    ref::NoiseGate m;
    m.dsp(44100);
    for (const auto &msg : r.before) m.message(msg.inlet, msg.text);
    auto want = ref::run(m, r.input, 64, [&](int b) {
        for (const auto &t : r.during)
            if (t.block == b) m.message(t.inlet, t.text);
    });
    EXPECT_TRUE(sameBits(res.output, want));
    auto lines = gateLines(res.console);
    ASSERT_GE(lines.size(), m.console.size());
    lines.resize(m.console.size());
    EXPECT_EQ(lines, m.console);
}
