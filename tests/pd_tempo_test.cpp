// "tempo <bpm> [<beats>]" on eco~, tremolo~ and flanger~ in a real Pd: at
// load and during the run, each gives exactly the bits that the control it
// stands for (atraso, rate, frequenciaLFO), sent with the value worked out
// by hand at the same moment, gives, in both memory layouts.
#include <gtest/gtest.h>

#include "measures.h"
#include "pd_test.h"

using namespace kt;

TEST(Tempo, GivesTheBitsOfTheControlItStandsFor)
{
    struct Case {
        const char *cls;
        std::vector<Message> setup;
        std::string tempo;  // at the left inlet
        Message same;       // what it stands for
    } cases[] = {
        // 60000 / bpm * beats ms, to the nearest whole ms.
        {"eco~", {{1, "300"}, {2, "0.5"}}, "tempo 120 0.75", {1, "375"}},      // a dotted eighth
        {"eco~", {{1, "300"}, {2, "0.5"}}, "tempo 100 0.333333", {1, "200"}},  // an eighth triplet
        {"eco~", {{1, "300"}, {2, "0.5"}}, "tempo 90", {1, "667"}},            // 666.67: a quarter
        {"eco~", {{1, "300"}, {2, "0.5"}}, "tempo 140 0", {1, "429"}},         // 0 beats: a quarter
        {"eco~", {{1, "300"}, {2, "0.5"}}, "tempo 0", {1, "1e+39"}},           // infinite: no echo
        // bpm / 60 / beats Hz, as "rate" holds it.
        {"tremolo~", {{0, "depth 0.6"}, {0, "rate 5"}}, "tempo 120", {0, "rate 2"}},
        {"tremolo~", {{0, "depth 0.6"}, {0, "rate 5"}}, "tempo 90 0.5", {0, "rate 3"}},
        {"tremolo~", {{0, "depth 0.6"}, {0, "rate 5"}}, "tempo 100 0.75", {0, "rate 2.2222222222222223"}},
        {"tremolo~", {{0, "depth 0.6"}, {0, "rate 5"}}, "tempo 1e+39", {0, "rate 100000"}},
        {"tremolo~", {{1, "31.4"}, {2, "0.8"}}, "tempo 150 2", {0, "rate 1.25"}},  // the plain formula
        // One LFO cycle every beats, as frequenciaLFO holds it (1 Hz at least).
        {"flanger~", {{0, "interpolate 1"}}, "tempo 180 0.5", {0, "frequenciaLFO 6"}},
        {"flanger~", {}, "tempo 150 0.75", {3, "3.3333333333333335"}},
        {"flanger~", {{0, "interpolate 1"}}, "tempo 60 4", {0, "frequenciaLFO 1"}},
    };
    const auto in = pluckedRiff(64 * 830, 44100);  // 1.2 s: a quarter at 90 bpm echoes
    for (const auto &c : cases) {
        if (!built(c.cls)) continue;
        SCOPED_TRACE(std::string(c.cls) + " " + c.tempo);
        auto run = [&](std::vector<Message> before, std::vector<TimedMessage> during) {
            PdRun r;
            r.object = c.cls;
            r.input = in;
            r.before = c.setup;
            r.before.insert(r.before.end(), before.begin(), before.end());
            r.during = std::move(during);
            return runBothLayouts(r);
        };
        // At load, and at block 100 of a run.
        auto atLoad = run({{0, c.tempo}}, {});
        auto sameAtLoad = run({c.same}, {});
        EXPECT_TRUE(sameBits(atLoad.output, sameAtLoad.output)) << "at load";
        auto moved = run({}, {{100, 0, c.tempo}});
        auto sameMoved = run({}, {{100, c.same.inlet, c.same.text}});
        EXPECT_TRUE(sameBits(moved.output, sameMoved.output)) << "during the run";
        // And the tempo did change the sound.
        auto still = run({}, {});
        EXPECT_FALSE(sameBits(still.output, moved.output));
    }
}
