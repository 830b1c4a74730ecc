// flanger~ in a real Pd.
#include <gtest/gtest.h>

#include "measures.h"
#include "pd_test.h"

// Held to 32-bit models and tables; Pd64 has its own tests (pd_pd64_test.cpp).
KT_FILE_NEEDS_32BIT_PD("compares exact 32-bit outputs");

using namespace kt;

namespace {

PdRun flanger(std::vector<float> in, int sr = 44100)
{
    PdRun r;
    r.object = "flanger~";
    r.input = std::move(in);
    r.sampleRate = sr;
    return r;
}

}  // namespace

TEST(Flanger, DefaultsStartFromASilentHistory)
{
    auto r = flanger(noise(20000));  // more than one LFO period (14700)
    auto res = runBothLayouts(r);
    ASSERT_EQ(res.output.size(), r.input.size());
    // Until the swept delay reaches back to sample 0, the delayed copy is
    // silence: exactly half the input.
    for (int i = 0; i < 919; i++)
        ASSERT_EQ(bitsOf(res.output[i]), bitsOf(r.input[i] * 0.5f)) << "sample " << i;
    EXPECT_EQ(bitsOf(res.output[919]), bitsOf((r.input[919] + r.input[0]) * 0.5f));
    EXPECT_TRUE(sameBits(res.output, modelled(r)));
}

TEST(Flanger, DelayInDoublePrecisionAt48k)
{
    // With no sweep the delay is fixed at D samples: 41.5 ms at 48000 Hz
    // is 1992 (1991 if the product were formed in 32 bits).
    std::vector<float> in(4096, 0.0f);
    in[0] = 1;
    auto r = flanger(in, 48000);
    r.before = {{0, "sweep 0"}, {0, "delay 41.5"}};
    auto res = runBothLayouts(r);
    for (size_t i = 0; i < in.size(); i++) {
        float want = i == 0 || i == 1992 ? 0.5f : 0.0f;
        ASSERT_EQ(res.output[i], want) << "sample " << i;
    }
}

TEST(Flanger, SettersClampAsTheyShould)
{
    struct Case {
        const char *what;
        std::vector<Message> before;
    } cases[] = {
        {"sweep -2 gives a fixed delay", {{1, "-2"}}},
        {"sweep 40 with delay 25 sets 25", {{0, "sweep 40"}}},
        {"delay 2 with sweep 3 sets 3", {{2, "2"}}},
        {"delay 500 sets the longest, 100", {{0, "delay 500"}, {1, "60"}}},
        {"frequenciaLFO 0.5 sets 1", {{3, "0.5"}}},
        {"frequenciaLFO alone sets 1", {{0, "frequenciaLFO"}}},
        {"a fast LFO", {{3, "2000"}, {1, "10"}}},
        {"frequenciaLFO equal to the rate", {{3, "44100"}}},
        {"an LFO above twice the rate", {{3, "100000"}}},
        {"no delay at all", {{1, "0"}, {2, "0"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = flanger(noise(6000, 0.8f, 7));
        r.before = c.before;
        auto res = runPd(r);
        ASSERT_TRUE(res.ok) << res.problem;
        EXPECT_TRUE(sameBits(res.output, modelled(r)));
    }
    // The clamps are visible: sweep -2 leaves a plain delay of D = 1102.
    std::vector<float> impulse(2048, 0.0f);
    impulse[5] = 1;
    auto r = flanger(impulse);
    r.before = {{1, "-2"}};
    auto res = runPd(r);
    ASSERT_TRUE(res.ok) << res.problem;
    EXPECT_EQ(res.output[5 + 1102], 0.5f);
}

TEST(Flanger, BangTogglesAndSaysSo)
{
    auto r = flanger(noise(256));
    r.before = {{0, "bang"}, {0, "bang"}};
    auto res = runPd(r);
    ASSERT_TRUE(res.ok) << res.problem;
    auto lines = consoleLines(res.console);
    std::vector<std::string> posted;
    for (const auto &l : lines)
        if (l.rfind("flanger", 0) == 0) posted.push_back(l);
    EXPECT_EQ(posted, (std::vector<std::string>{"flanger desativado", "flanger ativado"}));
    EXPECT_TRUE(sameBits(res.output, modelled(r)));
}

TEST(Flanger, SwitchedOffPassesTheInputInBothLayouts)
{
    auto r = flanger(noise(2048));
    r.before = {{0, "bang"}};
    auto res = runBothLayouts(r);
    EXPECT_TRUE(sameBits(res.output, r.input));
}

TEST(Flanger, StateRestsWhileOffAndResumes)
{
    auto r = flanger(noise(64 * 80));
    r.during = {{20, 0, "bang"}, {45, 0, "bang"}, {50, 0, "delay 3"}, {60, 3, "40"},
        {70, 2, "30"}};
    auto res = runBothLayouts(r);
    EXPECT_TRUE(sameBits(res.output, modelled(r)));
}

TEST(Flanger, ShorterDelaysRestartTheWritePosition)
{
    struct Case {
        const char *what;
        std::vector<TimedMessage> during;
    } cases[] = {
        // Ten blocks at delay 100 leave the write position at 640, and
        // 14.52 ms is D = 640 samples: the position equals the new end.
        {"position equal to the new delay", {{10, 0, "delay 14.52"}}},
        {"position past the new delay", {{20, 2, "5"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = flanger(noise(64 * 40, 0.8f, 21));
        r.before = {{0, "delay 100"}};
        r.during = c.during;
        auto res = runBothLayouts(r);
        EXPECT_TRUE(sameBits(res.output, modelled(r)));
    }
}

TEST(Flanger, RatesAndBlockSizes)
{
    struct Case {
        int sr, block;
    } cases[] = {{192000, 64}, {22050, 1}, {48000, 256}, {96000, 2048}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sr) + " Hz, block " + std::to_string(c.block));
        auto r = flanger(noise(8192, 0.5f, c.sr), c.sr);
        r.blockSize = c.block;
        auto res = runPd(r);
        ASSERT_TRUE(res.ok) << res.problem;
        EXPECT_TRUE(sameBits(res.output, modelled(r)));
    }
}

namespace {

// The pedalboard's flanger, fed the riff for 2.6 s.
PdRun riffThroughTheFlanger(std::vector<Message> extra = {})
{
    PdRun r = flanger(pluckedRiff((int)(2.6 * 44100), 44100));
    r.before = {{0, "sweep 2.5"}, {0, "delay 6"}, {0, "frequenciaLFO 1"}};
    for (auto &m : extra) r.before.push_back(m);
    return r;
}

double clickOf(const PdRun &r)
{
    auto res = runPd(r);
    EXPECT_TRUE(res.ok) << res.problem;
    return peakAbove8k(res.output, r.sampleRate);
}

}  // namespace

// Each control moved as a slider moves it, against the same run held
// still at either end of the move (the louder of the two): a change
// crossfades, so the moves add no click.
TEST(Flanger, ControlsMoveWithoutAClick)
{
    std::vector<TimedMessage> bangs;
    for (int k = 1; k <= 8; k++)
        bangs.push_back({(int)std::lround((0.3 + 0.25 * k) * 44100 / 64), 0, "bang"});
    struct Case {
        const char *what;
        std::vector<TimedMessage> moves;
        Message end;  // the setting the move ends at
    } cases[] = {
        {"delay 6 -> 20 ms", dragged(0, "delay", 6, 20, 0.3, 2, 44100), {0, "delay 20"}},
        {"sweep 2.5 -> 0.5 ms", dragged(1, "", 2.5, 0.5, 0.3, 2, 44100), {1, "0.5"}},
        {"frequenciaLFO 1 -> 11 Hz", dragged(3, "", 1, 11, 0.3, 2, 44100), {3, "11"}},
        {"bang on and off", bangs, {0, "bang"}},
    };
    // The plain flanger, then reading between samples, then with feedback
    // as well (the sliders only: see the help on the bang with feedback).
    for (int round : {0, 1, 2}) {
        std::vector<Message> extra;
        if (round >= 1) extra.push_back({0, "interpolate 1"});
        if (round == 2) extra.push_back({0, "feedback 0.5"});
        const char *how = round == 0 ? "" : round == 1 ? " (interpolate 1)"
                                                       : " (interpolate 1, feedback 0.5)";
        const double start = clickOf(riffThroughTheFlanger(extra));
        for (const auto &c : cases) {
            if (round == 2 && c.end.text == "bang") continue;
            SCOPED_TRACE(std::string(c.what) + how);
            auto atEnd = extra;
            atEnd.push_back(c.end);
            const double still = std::max(start, clickOf(riffThroughTheFlanger(atEnd)));
            PdRun r = riffThroughTheFlanger(extra);
            r.during = c.moves;
            const double moving = clickOf(r);
            std::printf("flanger~ %s%s: peak above 8 kHz %.6f moving, %.6f held still\n", c.what,
                how, moving, still);
            // Below -80 dB of full scale (1e-4) there is nothing to hear: the
            // interpolated read at rest lies near -98 dB, where a crossfade
            // between two reads leaves a trace of the same order.
            EXPECT_LE(moving, std::max(1.5 * still, 1e-4));
        }
    }
}

// Reading between samples smooths the sweep's steps: at the pedalboard's
// settings, at rest, at most a third of the whole-sample read's grit.
TEST(Flanger, InterpolateTakesTheGritOutOfTheSweep)
{
    const double whole = clickOf(riffThroughTheFlanger());
    const double between = clickOf(riffThroughTheFlanger({{0, "interpolate 1"}}));
    std::printf("flanger~ at rest: peak above 8 kHz %.5f whole samples, %.5f interpolated\n",
        whole, between);
    EXPECT_LE(between, whole / 3);
}

// By hand, with no sweep and a delay of 441 samples (10 ms): an impulse
// comes back every 441 samples, each time the feedback times the last.
TEST(Flanger, FeedbackAndMixByHand)
{
    std::vector<float> in(2000, 0.0f);
    in[0] = 1;
    struct Case {
        std::vector<Message> extra;
        float at0, at441, at882, at1323;
    } cases[] = {
        {{{0, "feedback 0.5"}}, 0.5f, 0.5f, 0.25f, 0.125f},
        {{{0, "feedback -0.5"}, {0, "mix 1"}}, 0, 1, -0.5f, 0.25f},
        {{{0, "feedback 7"}, {0, "mix 0"}}, 1, 0, 0, 0},           // dry only, whatever comes back
        {{{0, "feedback 1e+39"}, {0, "mix 0.25"}}, 0.75f, 0.25f, 0.2375f, 0.225625f},  // 0.95
        {{{0, "mix -3"}, {0, "interpolate 1"}}, 1, 0, 0, 0},       // no sweep: a whole-sample read
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra.back().text);
        auto r = flanger(in);
        r.before = {{0, "sweep 0"}, {0, "delay 10"}};
        for (const auto &m : c.extra) r.before.push_back(m);
        auto res = runBothLayouts(r);
        for (int i = 0; i < 2000; i++) {
            float want = i == 0 ? c.at0
                : i == 441      ? c.at441
                : i == 882      ? c.at882
                : i == 1323     ? c.at1323
                : i == 1764     ? res.output[i]
                                : 0;
            ASSERT_NEAR(res.output[i], want, 1e-7) << "sample " << i;
        }
    }
}

// The fed-back tail of an impulse at feedback +-0.95 (no sweep, 44
// samples of delay, mix 1: each pass is what the history holds) dies out
// without a denormal, which costs a processor many times an ordinary
// number (Windows Pd keeps them; Linux Pds flush them themselves): the
// history takes a tail below 1e-20 as 0. From 1e-18 down, a tail that
// falls by 0.95 a pass reaches 1e-20 within ln 100 / ln(1 / 0.95) = 89.8
// passes, and then stops.
TEST(Flanger, FeedbackTailEndsWithoutDenormals)
{
    std::vector<float> in(44 * 2200, 0.0f);  // past 1.4e-45, the smallest denormal
    in[0] = 1;
    for (const char *feedback : {"feedback 0.95", "feedback -0.95"})
        for (const char *interpolate : {"interpolate 0", "interpolate 1"}) {
            SCOPED_TRACE(std::string(feedback) + ", " + interpolate);
            auto r = flanger(in);
            r.before = {{0, "sweep 0"}, {0, "delay 1"}, {0, "mix 1"}, {0, feedback},
                {0, interpolate}};
            auto res = runBothLayouts(r);
            int tiny = 0, last = 0;
            for (size_t i = 0; i < in.size(); i++) {
                ASSERT_NE(res.flags[i], Denormal) << "sample " << i;
                if (res.flags[i] == Tiny) tiny++;
                if (res.flags[i] != Ordinary || res.output[i] != 0) last = (int)i;
            }
            EXPECT_GE(tiny, 85) << "the tail came down to 1e-18 and below";
            EXPECT_LE(tiny, 90) << "passes below 1e-18";
            EXPECT_LT(last, 44 * 1000) << "the tail went on below 1e-20";
        }
}

// The new controls and changes during the run against the model, at
// several rates and blocks, in place and with separate memory.
TEST(Flanger, NewControlsAndChangesAgainstTheModel)
{
    struct Case {
        const char *what;
        int sr, block;
        std::vector<Message> before;
        std::vector<TimedMessage> during;
    } cases[] = {
        {"the pedalboard's, interpolated with feedback", 44100, 64,
            {{0, "sweep 2.5"}, {0, "delay 6"}, {0, "frequenciaLFO 1"}, {0, "interpolate 1"},
                {0, "feedback 0.6"}, {0, "mix 0.7"}},
            {}},
        {"the sweep wrapping, interpolated", 48000, 256,
            {{0, "delay 3"}, {0, "sweep 3"}, {0, "interpolate 1"}, {0, "feedback -0.95"}}, {}},
        {"every control moved", 44100, 64, {},
            {{5, 0, "delay 8"}, {6, 1, "4"}, {20, 3, "9"}, {30, 0, "bang"}, {31, 0, "bang"},
                {50, 0, "interpolate 1"}, {60, 0, "feedback 0.8"}, {70, 0, "mix 0.2"},
                {90, 0, "bang"}, {95, 2, "40"}, {120, 0, "interpolate 0"}}},
        {"blocks of 1 at 22050 Hz", 22050, 1,
            {{0, "interpolate 1"}, {0, "feedback 0.3"}, {0, "delay 4"}, {0, "sweep 1"}}, {}},
        {"long blocks at 96 kHz, moved", 96000, 2048, {{0, "interpolate 1"}},
            {{2, 0, "feedback 0.5"}, {3, 3, "17"}, {5, 0, "bang"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = flanger(noise(64 * 160, 0.5f, 9), c.sr);
        r.blockSize = c.block;
        r.before = c.before;
        r.during = c.during;
        auto res = runBothLayouts(r);
        EXPECT_TRUE(sameBits(res.output, modelled(r)));
    }
}
