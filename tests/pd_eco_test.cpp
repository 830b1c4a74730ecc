// eco~ in a real Pd.
#include <gtest/gtest.h>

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
        float want = i == 0 ? 1 : i == 4410 ? 0.5f : i == 8820 ? 0.25f : i == 13230 ? 0.125f : 0;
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
            float want = i == 100 ? 1 : i == 100 + c.spacing ? 0.3f : 0;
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
