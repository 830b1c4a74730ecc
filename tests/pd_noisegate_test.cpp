// noisegate~ in a real Pd.
#include <gtest/gtest.h>

#include "pd_test.h"
#include "reference.h"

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
