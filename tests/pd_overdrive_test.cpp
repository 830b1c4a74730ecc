// overdrive~ in a real Pd.
#include <gtest/gtest.h>

#include "pd_test.h"
#include "reference.h"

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

TEST(Overdrive, LimitsBothSidesAtTheThreshold)
{
    const std::vector<std::pair<float, float>> table = {
        {0.3f, 0.3f}, {-0.3f, -0.3f}, {0.5f, 0.5f}, {-0.5f, -0.5f}, {0.7f, 0.5f},
        {-0.7f, -0.5f}, {0.49f, 0.49f}, {-1000, -0.5f}, {0, 0}, {NAN, 0.5f},
        {INFINITY, 0.5f}, {-INFINITY, -0.5f},
    };
    std::vector<float> in, want;
    for (auto [x, y] : table) {
        in.push_back(x);
        want.push_back(y);
    }
    auto res = runBothLayouts(overdrive(in, {{1, "0.5"}, {2, "0"}}));
    EXPECT_TRUE(sameBits(res.output, want));
}

TEST(Overdrive, SettersThroughInletsAndMessages)
{
    struct Case {
        const char *what;
        std::vector<Message> before;
        float limiar, fator;
    } cases[] = {
        {"fator 100 doubles", {{1, "0.9"}, {2, "100"}}, 0.9f, 100},
        {"fator -100 gives gain 0", {{1, "0.9"}, {2, "-100"}}, 0.9f, -100},
        {"fator -200 inverts", {{1, "0.9"}, {2, "-200"}}, 0.9f, -200},
        {"limiar -3 sets 0", {{1, "-3"}}, -3, 0},
        {"messages at the left inlet", {{0, "limiar 0.4"}, {0, "fator 250"}}, 0.4f, 250},
        {"no argument acts as 0", {{1, "0.4"}, {2, "50"}, {0, "fator"}}, 0.4f, 0},
        {"limiar alone", {{1, "0.4"}, {0, "limiar"}}, 0, 0},
        {"a boost that clips hard", {{1, "0.2"}, {2, "900"}}, 0.2f, 900},
    };
    const auto in = noise(4000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto res = runPd(overdrive(in, c.before));
        ASSERT_TRUE(res.ok) << res.problem;
        ref::Overdrive m;
        m.setLimiar(c.limiar);
        m.setFator(c.fator);
        EXPECT_TRUE(sameBits(res.output, asRecorded(ref::run(m, in))));
    }
}

TEST(Overdrive, ThresholdChangesAtTheNextBlock)
{
    auto r = overdrive(noise(64 * 6), {{1, "1"}});
    r.during = {{2, 1, "0.1"}, {4, 2, "100"}};
    auto res = runBothLayouts(r);
    ref::Overdrive m;
    m.setLimiar(1);
    auto want = ref::run(m, r.input, 64, [&](int b) {
        if (b == 2) m.setLimiar(0.1f);
        if (b == 4) m.setFator(100);
    });
    EXPECT_TRUE(sameBits(res.output, asRecorded(want)));
}
