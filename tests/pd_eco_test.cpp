// eco~ in a real Pd.
#include <gtest/gtest.h>

#include "measures.h"
#include "pd_test.h"

// Held to 32-bit models and tables; Pd64 has its own tests (pd_pd64_test.cpp).
KT_FILE_NEEDS_32BIT_PD("compares exact 32-bit outputs");

using namespace kt;

namespace {

PdRun eco(std::vector<float> in, float atraso, float decaimento, int sr = 44100)
{
    PdRun r;
    r.object = "eco~";
    r.input = std::move(in);
    r.sampleRate = sr;
    r.before = {{1, num(atraso)}, {2, num(decaimento)}};
    return r;
}

std::vector<float> impulse(int n, int at = 0)
{
    std::vector<float> v(n, 0.0f);
    v[at] = 1;
    return v;
}

}  // namespace

TEST(Eco, NewObjectPassesItsInput)
{
    PdRun r;
    r.object = "eco~";
    r.input = noise(4096);
    auto res = runBothLayouts(r);
    EXPECT_TRUE(sameBits(res.output, asRecorded(r.input)));
}

TEST(Eco, ThreeEchoesAtHalfWeight)
{
    auto res = runBothLayouts(eco(impulse(16000), 100, 0.5f));
    for (int i = 0; i < 16000; i++) {
        float want = i == 0 ? 1 : (i == 4410 ? 0.5f : (i == 8820 ? 0.25f : (i == 13230 ? 0.125f : 0)));
        ASSERT_EQ(res.output[i], want) << "sample " << i;
    }
}

TEST(Eco, SpacingFromWholeMillisecondsInDouble)
{
    struct Case {
        float atraso;
        int sr;
        int spacing;
    } cases[] = {
        {100.9f, 44100, 4410},     // the fraction of a millisecond is dropped
        {3050, 44100, 134505},     // 134504 if the product were rounded to 32 bits
        {1, 48000, 48},
        {7, 22050, 154},           // 154.35 truncated
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.atraso);
        auto r = eco(impulse(c.spacing + 200, 100), c.atraso, 0.3f, c.sr);
        auto res = runPd(r);
        ASSERT_TRUE(res.ok) << res.problem;
        for (int i = 0; i < (int)res.output.size(); i++) {
            float want = i == 100 ? 1 : (i == 100 + c.spacing ? 0.3f : 0);
            ASSERT_EQ(res.output[i], want) << "sample " << i;
        }
    }
}

TEST(Eco, SettingsAgainstTheModel)
{
    struct Case {
        float atraso, decaimento;
    } cases[] = {
        {0, 0.9f},       // every echo on the dry sample: gain 1 + d + d^2 + ...
        {0, 0.5f},
        {0, 0.1f},       // 0.1f lies just above the double 0.1: one echo
        {5000, 0.9f},    // a whole turn of the line reaches nothing it holds
        {240, 0.9f},     // long trains that run out of line
        {10, 0.9f},
        {3, 0.99f},
        {20, -0.8f},     // a negative decay adds nothing
        {-50, 0.5f},     // a negative spacing counts as 0
        {6000, 0.5f},    // past the line: no echo
        {1e30f, 0.5f},
        {2, 1.0f},       // would ring for ever: the train stops at 4096 echoes
        {0, 2.0f},
    };
    const auto in = noise(30000, 0.5f, 3);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.atraso) + " ms, " + std::to_string(c.decaimento));
        auto r = eco(in, c.atraso, c.decaimento);
        auto res = runPd(r);
        ASSERT_TRUE(res.ok) << res.problem;
        EXPECT_TRUE(sameBits(res.output, modelled(r)));
    }
}

TEST(Eco, InPlaceLongTrainsAndOtherBlocks)
{
    for (int block : {64, 1, 512}) {
        SCOPED_TRACE(block);
        auto r = eco(noise(40000, 0.5f, 11), 200, 0.95f);
        r.blockSize = block;
        auto res = runBothLayouts(r);
        EXPECT_TRUE(sameBits(res.output, modelled(r)));
    }
}

TEST(Eco, AtrasoZeroScalesTheInput)
{
    auto r = eco(noise(1000), 0, 0.5f);
    auto res = runPd(r);
    ASSERT_TRUE(res.ok) << res.problem;
    // 1 + 0.5 + 0.25 + 0.125: the weight 0.0625 ends the sum.
    for (int i = 0; i < 1000; i++)
        ASSERT_NEAR(res.output[i], r.input[i] * 1.875f, 1e-6) << i;
}

// atraso and decaimento moved as a slider moves them, against the same
// run held still at either end (the louder): each change crossfades from
// the old train to the new one.
TEST(Eco, ControlsMoveWithoutAClick)
{
    const int sr = 44100;
    const auto riff = pluckedRiff((int)(2.8 * sr), sr);
    auto click = [&](std::vector<Message> before, std::vector<TimedMessage> during) {
        PdRun r = eco(riff, 0, 0, sr);
        r.before = std::move(before);
        r.during = std::move(during);
        auto res = runPd(r);
        EXPECT_TRUE(res.ok) << res.problem;
        return peakAbove8k(res.output, sr);
    };
    struct Case {
        const char *what;
        std::vector<Message> start, end;
        std::vector<TimedMessage> moves;
    } cases[] = {
        {"atraso 300 -> 600 ms", {{1, "300"}, {2, "0.5"}}, {{1, "600"}, {2, "0.5"}},
            dragged(1, "", 300, 600, 0.4, 2, sr)},
        {"decaimento 0.2 -> 0.8", {{1, "300"}, {2, "0.2"}}, {{1, "300"}, {2, "0.8"}},
            dragged(2, "", 0.2, 0.8, 0.4, 2, sr)},
        {"wet 1 -> 0.2, dry 1 -> 0.5", {{1, "300"}, {2, "0.5"}},
            {{1, "300"}, {2, "0.5"}, {0, "wet 0.2"}, {0, "dry 0.5"}}, [&] {
                auto v = dragged(0, "wet", 1, 0.2, 0.4, 2, sr), d = dragged(0, "dry", 1, 0.5, 0.4, 2, sr);
                v.insert(v.end(), d.begin(), d.end());
                return v;
            }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const double still = std::max(click(c.start, {}), click(c.end, {}));
        const double moving = click(c.start, c.moves);
        std::printf("eco~ %s: peak above 8 kHz %.6f moving, %.6f held still\n", c.what, moving, still);
        EXPECT_LE(moving, 1.5 * still);
    }
}

// The gains and a change during the run against the model, at several
// rates and blocks, in place and with separate memory: the crossfade's
// samples, and every bit once it is over.
TEST(Eco, GainsAndChangesAgainstTheModel)
{
    struct Case {
        const char *what;
        int sr, block;
        std::vector<Message> before;
        std::vector<TimedMessage> during;
    } cases[] = {
        {"a send: dry 0", 44100, 64, {{1, "20"}, {2, "0.6"}, {0, "dry 0"}}, {}},
        {"gains past their range, NaN ignored", 48000, 64,
            {{1, "15"}, {2, "0.5"}, {0, "wet 1e+39"}, {0, "dry -1e+39"}}, {}},
        {"gains, blocks of 1", 44100, 1, {{1, "2"}, {2, "0.7"}, {0, "wet -0.5"}}, {}},
        {"atraso and decaimento moved", 44100, 64, {{1, "10"}, {2, "0.7"}},
            {{10, 1, "25"}, {11, 1, "3"}, {30, 2, "0.2"}, {60, 1, "7000"}, {80, 2, "0.9"}}},
        {"gains moved at 22050 Hz", 22050, 64, {{1, "5"}, {2, "0.5"}},
            {{3, 0, "wet 0.3"}, {4, 0, "dry -1"}, {40, 0, "wet 1"}, {41, 0, "dry 1"}}},
        {"long blocks at 96 kHz", 96000, 2048, {{1, "4"}, {2, "0.8"}},
            {{2, 1, "9"}, {3, 0, "wet 0.5"}, {5, 1, "1"}}},
        {"clear during the run", 44100, 64, {{1, "30"}, {2, "0.9"}}, {{40, 0, "clear"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = eco(noise(12000, 0.5f, 5), 0, 0, c.sr);
        r.blockSize = c.block;
        r.before = c.before;
        r.during = c.during;
        auto res = runBothLayouts(r);
        EXPECT_TRUE(sameBits(res.output, modelled(r)));
    }
}

// By hand: a change of atraso moves each sample from the old echo to the
// new one along the crossfade, and after it the new echo alone, exact.
TEST(Eco, AChangeCrossfadesOverTwentyMilliseconds)
{
    // A constant 1 with one echo at weight 0.2 (0.04 ends the train);
    // dry 0: only the echo, 0.2 once it has arrived, at any spacing.
    auto r = eco(constant(8000, 1), 1, 0.2f);
    r.before.push_back({0, "dry 0"});
    r.during = {{10, 1, "100"}};  // from 44 to 4410 samples, at sample 640
    auto res = runBothLayouts(r);
    EXPECT_EQ(res.output[43], 0.0f);
    EXPECT_EQ(res.output[44], 0.2f);
    EXPECT_EQ(res.output[639], 0.2f);
    // The new echo reaches back before sample 0, where the line holds
    // zeros: the crossfade takes the output from 0.2 down to 0 over 882
    // samples, halfway at the middle.
    EXPECT_GT(res.output[640], 0.199f);
    EXPECT_NEAR(res.output[640 + 441], 0.1f, 5e-4);
    EXPECT_LT(res.output[640 + 881], 1e-5f);
    EXPECT_EQ(res.output[640 + 882], 0.0f);
    EXPECT_EQ(res.output[4409], 0.0f);
    EXPECT_EQ(res.output[4410], 0.2f);  // the new echo, exact
}
