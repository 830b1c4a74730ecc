// octaverup~ in a real Pd.
#include <gtest/gtest.h>

#include "pd_test.h"
#include "reference.h"

// Held to 32-bit models and tables; Pd64 has its own tests (pd_pd64_test.cpp).
KT_FILE_NEEDS_32BIT_PD("compares exact 32-bit outputs");

using namespace kt;

TEST(OctaverUp, RectifiesEverySample)
{
    PdRun r;
    r.object = "octaverup~";
    r.input = noise(5000);
    r.input[10] = -0.0f;
    r.input[11] = -1e-30f;
    r.input[12] = -3e38f;
    auto res = runBothLayouts(r);
    EXPECT_TRUE(sameBits(res.output, asRecorded(ref::octave(r.input))));
}

TEST(OctaverUp, NonFiniteSamplesLoseOnlyTheirSign)
{
    KT_NEEDS_NAN_FLAGS();
    PdRun r;
    r.object = "octaverup~";
    r.input = {-INFINITY, INFINITY, NAN, -NAN, fromBits(0xFFC12345), 1.0f, -2e30f};
    auto res = runBothLayouts(r);
    std::vector<float> want = {PlusInf, PlusInf, NaN, NaN, NaN, Ordinary, Huge};
    EXPECT_TRUE(sameBits(res.flags, want));
}

TEST(OctaverUp, DoublesTheFundamental)
{
    // |A sin(2 pi F t)| has period 1 / 2F and mean 2A / pi.
    const int sr = 48000;
    PdRun r;
    r.object = "octaverup~ 1";
    r.sampleRate = sr;
    r.input = sine(sr, 100, sr, 0.8f);
    auto res = runPd(r);
    ASSERT_TRUE(res.ok) << res.problem;
    double mean = 0;
    for (float v : res.output) mean += v;
    mean /= res.output.size();
    EXPECT_NEAR(mean, 2 * 0.8 / M_PI, 1e-4);
    for (int i = 0; i + 240 < sr; i += 97) EXPECT_NEAR(res.output[i], res.output[i + 240], 1e-5);
}
