// overdrive~ in a real Pd.
#include <gtest/gtest.h>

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
        want.push_back(b < 2 ? x : i % 2 == 0 ? 0.1f : b < 4 ? -0.06f : -0.1f);
    }
    auto r = overdrive(in, {{1, "1"}});
    r.during = {{2, 1, "0.1"}, {4, 2, "100"}};
    auto res = runBothLayouts(r);
    EXPECT_TRUE(sameBits(res.output, want));
}
