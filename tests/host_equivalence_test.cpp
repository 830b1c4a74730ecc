// The performance-minded perform routines against the step-by-step
// models: the same messages, rate changes and blocks to both must give
// the same bits, at every block length and in either memory layout.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "classes.h"
#include "twin.h"

using namespace kt;

namespace {

// A row of the test table. With random false, the messages in start are the only ones sent and the
// rate is left alone, so the blocks differ only in their noise and its level.
struct Settings {
    std::string cls;
    std::string name;
    std::vector<Message> start;  // before the first block
    bool random;  // controls and the rate changed between blocks
};

// Keeps only the rows whose class is in this build. The list can come out empty, and then no test
// is generated at all.
std::vector<Settings> settings()
{
    const std::vector<Settings> all = {
        {"flanger~", "Defaults", {}, false},
        {"flanger~", "LongDelayFastLfo", {{2, "90"}, {1, "40"}, {3, "17"}}, false},
        {"flanger~", "LfoAboveTheRate", {{3, "100000"}}, false},
        {"flanger~", "Random", {}, true},
        {"eco~", "Spacing250Decay09", {{1, "250"}, {2, "0.9"}}, false},
        {"eco~", "SpacingZeroDecay1", {{2, "1"}}, false},
        {"eco~", "Random", {}, true},
        {"noisegate~", "Defaults", {}, false},
        {"noisegate~", "Random", {}, true},
        {"noisegate~", "HoldAndFade", {{0, "threshold 0.05"}, {0, "hold 12"}, {0, "fade 2.5"}},
            false},
        {"noisegate~", "RandomMessages", {}, true},
    };
    std::vector<Settings> out;
    for (const auto &s : all)
        if (built(s.cls)) out.push_back(s);
    return out;
}

// GoogleTest finds this by argument-dependent lookup and uses it to print the row when a test
// fails.
void PrintTo(const Settings &s, std::ostream *os) { *os << s.cls << " " << s.name; }

// 0 stands for a random length from 1 to 2048 for every block.
const int blockLengths[] = {1, 2, 63, 64, 100, 1024, 4096, 0};

using Param = std::tuple<Settings, int, Memory>;

class Equivalence : public kt::HostTest<::testing::TestWithParam<Param>> {};

float uniform(std::mt19937 &rng, double lo, double hi)
{
    return (float)std::uniform_real_distribution<double>(lo, hi)(rng);
}

}  // namespace

TEST_P(Equivalence, SameBitsAsTheModel)
{
    const auto &[s, length, memory] = GetParam();
    // Seeded from the length alone, so a failure repeats exactly, and the InPlace and Separate
    // runs of a row get the same messages, rates and noise.
    std::mt19937 rng(20261222 + length);
    // Shares rng with every other draw: adding, removing or reordering one changes everything
    // drawn after it.
    auto coin = [&](double p) { return std::bernoulli_distribution(p)(rng); };
    Twin twin(s.cls);
    ASSERT_TRUE(twin.created());
    for (const auto &m : s.start) twin.message(m.inlet, m.text);
    const auto ctls = controlsOf(s.cls);
    // A quiet stretch in the middle closes the gate.
    const int total = 60000;
    int done = 0;
    for (int b = 0; done < total; b++) {
        if (s.random) {
            for (const auto &c : ctls) {
                if (!coin(0.2)) continue;
                // Mostly within a player's range, sometimes well past it.
                double span = c.high - c.low;
                // The wide draw reaches half a span past each end: for a control from 0 to 10, it
                // runs from -5 to 15.
                float v = coin(0.8) ? uniform(rng, c.low, c.high)
                                    : uniform(rng, c.low - span / 2, c.high + span / 2);
                twin.message(c.inlet, num(v));
            }
            if (s.cls == "flanger~" && coin(0.05)) twin.message(0, "bang");
            if ((s.cls == "flanger~" || s.cls == "eco~") && coin(0.1)) {
                // A player's additions, now and then far out or not finite.
                static const char *const flangerSel[] = {"mix", "feedback", "interpolate"};
                static const char *const ecoSel[] = {"dry", "wet", "clear"};
                int k = std::uniform_int_distribution<int>(0, 2)(rng);
                std::string sel = s.cls == "eco~" ? ecoSel[k] : flangerSel[k];
                // About 85% finite, 7.5% infinite of either sign and 7.5% NaN. The value is drawn
                // even for clear, which is then sent without it.
                std::string v = coin(0.85) ? num(uniform(rng, -1.2, 1.2))
                    : coin(0.5)            ? std::string(coin(0.5) ? "inf" : "-inf")
                                           : "nan";
                twin.message(0, sel == "clear" ? sel : sel + " " + v);
            }
            if (s.name == "RandomMessages" && coin(0.3)) {
                // The gate's messages, now and then far out or not finite.
                static const char *const sel[] = {"threshold", "hold", "fade"};
                static const double high[] = {0.2, 100, 20};
                int k = std::uniform_int_distribution<int>(0, 2)(rng);
                // The low end is a tenth of the high one below zero, so hold is drawn from -10 to
                // 100 and negative values are covered too.
                std::string v = coin(0.9) ? num(uniform(rng, -0.1 * high[k], high[k]))
                    : coin(0.5)           ? std::string(coin(0.5) ? "inf" : "-inf")
                                          : "nan";
                twin.message(0, std::string(sel[k]) + " " + v);
            }
            if (coin(0.05)) fake::setSampleRate(coin(0.5) ? 44100 : uniform(rng, 8000, 200000));
        }
        int n = length ? length : std::uniform_int_distribution<int>(1, 2048)(rng);
        // Cuts the last block to end exactly at total: at 4096, fourteen full blocks make 57344
        // samples and the last has 2656.
        n = std::min(n, total - done);
        // Judged once, at the block's start, so long blocks overshoot the stretch: at 4096 the
        // quiet blocks start at 20480, 24576 and 28672, and the last runs to 32768.
        bool quiet = s.random ? coin(0.3) : (done > 20000 && done < 30000);
        auto in = noise(n, quiet ? 0.01f : 0.8f, rng());
        // A mismatch ends the test here, since the blocks after it would start from states that
        // already differ.
        ASSERT_TRUE(twin.block(in, memory)) << "block " << b << " from sample " << done;
        done += n;
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, Equivalence,
    ::testing::Combine(::testing::ValuesIn(settings()), ::testing::ValuesIn(blockLengths),
        ::testing::Values(Memory::InPlace, Memory::Separate)),
    [](const ::testing::TestParamInfo<Param> &info) {
        const Settings &s = std::get<0>(info.param);
        const int length = std::get<1>(info.param);
        const Memory memory = std::get<2>(info.param);
        // Drops the trailing ~, which a GoogleTest name can't hold, giving names such as
        // eco_Random_Block64_InPlace.
        std::string cls = s.cls.substr(0, s.cls.size() - 1);
        return cls + "_" + s.name + "_" + (length ? "Block" + std::to_string(length) : "RandomBlocks") +
            (memory == Memory::InPlace ? "_InPlace" : "_Separate");
    });
// Without this, GoogleTest reports a failure when settings() is empty, as in a build with none of
// these classes.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Equivalence);
