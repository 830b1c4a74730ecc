// Non-finite values never stick, in a real Pd: every class fed one NaN,
// one +inf and one -inf sample, at its defaults and at extreme but finite
// settings, gives finite output again within a bound that is its memory
// (a delay line's length, a filter's, a block), and no class gives NaN
// from finite input at any of those settings.
#include <gtest/gtest.h>

#include <cmath>

#include "pd_test.h"

using namespace kt;

namespace {

struct Row {
    const char *what;
    const char *cls;
    std::vector<Message> settings;
    int bound;        // samples after the bad one by which the output is finite again
    bool quiet;       // the input around the bad sample is silence (a runaway train)
    int length;       // of the run, in samples
};

bool finiteFlag(float flag) { return flag != NaN && flag != PlusInf && flag != MinusInf; }

}  // namespace

TEST(NonFinite, NeverSticks)
{
    const int history = 4410 + 1;  // flanger~'s history, read up to its length back
    const int line = 220500 + 1;   // eco~'s line: 5 s
    const int lineAt44k = 220500;
    const Row rows[] = {
        {"volumepedal~ at unity", "volumepedal~", {{1, "1"}}, 1, false, 8192},
        {"volumepedal~ at 3e38, gliding there", "volumepedal~", {{1, "0.001"}}, 1, false, 8192},
        {"octaverup~", "octaverup~", {}, 1, false, 8192},
        {"overdrive~ at its defaults", "overdrive~", {}, 1, false, 8192},
        {"overdrive~ boost 1e38, clip 3e38", "overdrive~", {{2, "1e+38"}, {1, "3e+38"}}, 1, false, 8192},
        {"overdrive~ oversample 4", "overdrive~", {{1, "0.5"}, {2, "400"}, {0, "oversample 4"}}, 256, false, 8192},
        {"overdrive~ oversample 8, boost 1e38", "overdrive~", {{1, "1"}, {2, "1e+38"}, {0, "oversample 8"}}, 256,
            false, 8192},
        {"noisegate~ at its defaults", "noisegate~", {{0, "verbose 0"}}, 128, false, 8192},
        {"noisegate~ threshold, hold and fade at 1e38", "noisegate~",
            {{0, "verbose 0"}, {0, "threshold 1e+38"}, {0, "hold 1e+38"}, {0, "fade 1e+38"}}, 128, false, 8192},
        {"noisegate~ fade 1e-38", "noisegate~", {{0, "verbose 0"}, {0, "fade 1e-38"}, {0, "threshold 0.2"}}, 128,
            false, 8192},
        {"tremolo~ at 1e38 rad/s, past 3.4 s", "tremolo~", {{1, "1e+38"}, {2, "1"}}, 1, false, 4 * 44100},
        {"tremolo~ amplitude 3e38", "tremolo~", {{1, "31.4"}, {2, "3e+38"}}, 1, false, 8192},
        {"tremolo~ as a pedal at 1e38 Hz", "tremolo~", {{0, "depth 1"}, {0, "rate 1e+38"}}, 1, false, 8192},
        // The history: 4410 samples, then a crossfade's worth.
        {"flanger~ at its defaults", "flanger~", {}, history, false, 12000},
        {"flanger~ fed back and read between samples", "flanger~",
            {{0, "feedback 0.95"}, {0, "interpolate 1"}, {0, "mix 1"}}, history, false, 12000},
        {"flanger~ LFO at 1e38 Hz, delay and sweep 1e38 ms", "flanger~",
            {{3, "1e+38"}, {2, "1e+38"}, {1, "1e+38"}, {0, "feedback -0.95"}}, history, false, 12000},
        // cabinet~: its response, 2048 samples, and a partition.
        {"cabinet~ with a response", "cabinet~ kt_ir", {}, 2048 + 4096, false, 16384},
        {"cabinet~ at +24 dB", "cabinet~ kt_ir", {{0, "level 24"}}, 2048 + 4096, false, 16384},
        // looper~: a take, then its loop played back, with the bad sample
        // in the take (and again while it overdubs): the loop keeps it as 0.
        {"looper~ recording and playing", "looper~ 1", {{0, "record"}}, 1, false, 3 * 22050},
        // The line: 5 s.
        {"eco~ at its defaults", "eco~", {}, 1, false, 8192},
        {"eco~ atraso 300, decaimento 0.9", "eco~", {{1, "300"}, {2, "0.9"}}, line, false, lineAt44k + 8192},
        {"eco~ decaimento 1.2 at 10 ms", "eco~", {{1, "10"}, {2, "1.2"}}, line, true, lineAt44k + 8192},
        {"eco~ decaimento 1.5 at 0 ms", "eco~", {{1, "0"}, {2, "1.5"}}, line, true, lineAt44k + 8192},
        {"eco~ decaimento 1.5 at 0 ms, wet 0", "eco~", {{1, "0"}, {2, "1.5"}, {0, "wet 0"}}, line, true,
            lineAt44k + 8192},
        {"eco~ decaimento 3e38 at 1 ms, dry and wet 10", "eco~", {{1, "1"}, {2, "3e+38"}, {0, "dry 10"}, {0, "wet 10"}},
            line, true, lineAt44k + 8192},
    };
    const int at = 2000;  // the bad sample
    for (const auto &row : rows) {
        if (!built(std::string(row.cls).substr(0, std::string(row.cls).find(' ')))) continue;
        SCOPED_TRACE(row.what);
        // The C libraries' sin of arguments near 10^38 differ far beyond
        // their last bit (Windows' x87 fsin reduces by a 66-bit pi): those
        // runs are made by the build machine's own Pd alone.
        if (std::string(row.cls) == "tremolo~" && std::string(row.what).find("1e38") != std::string::npos &&
            !hostEmulator().empty())
            continue;
        auto input = [&](float bad) {
            std::vector<float> x = row.quiet ? std::vector<float>(row.length, 0.0f) : noise(row.length, 0.3f);
            x[at] = bad;
            return x;
        };
        PdRun r;
        r.object = row.cls;
        if (r.object == "cabinet~ kt_ir") {
            // A decaying noise of 2048 samples: a small room.
            std::vector<float> ir = noise(2048, 0.3f, 99);
            for (size_t i = 0; i < ir.size(); i++) ir[i] *= std::exp(-(double)i / 300);
            r.arrays = {{"kt_ir", ir, {}}};
        }
        if (r.object == "looper~ 1")  // the take ends at 0.25 s, an overdub from 0.5 s
            r.during = {{(int)(0.25 * 44100 / 64), 0, "record"}, {(int)(0.5 * 44100 / 64), 0, "overdub"}};
        r.before = row.settings;
        if (std::string(row.what).find("gliding") != std::string::npos) r.during = {{10, 1, "3e+38"}};
        // Finite input: never NaN (never infinite but where a runaway train
        // or an infinite gain overflows).
        r.input = row.quiet ? std::vector<float>(row.length, 0.0f) : noise(row.length, 0.3f);
        auto clean = runBothLayouts(r);
        ASSERT_EQ(clean.flags.size(), r.input.size());
        int nan = 0, first = -1;
        for (size_t i = 0; i < clean.flags.size(); i++)
            if (clean.flags[i] == NaN && nan++ == 0) first = (int)i;
        EXPECT_EQ(nan, 0) << "NaN from finite input, from sample " << first;
        for (float bad : {NAN, INFINITY, -INFINITY}) {
            SCOPED_TRACE(bad);
            r.input = input(bad);
            auto res = runBothLayouts(r);
            ASSERT_EQ(res.flags.size(), r.input.size());
            for (int i = 0; i < at; i++)
                if (!finiteFlag(res.flags[i]) && finiteFlag(clean.flags[i])) {
                    ADD_FAILURE() << "not finite before the bad sample, at " << i;
                    break;
                }
            int last = -1;
            for (int i = 0; i < (int)res.flags.size(); i++)
                if (!finiteFlag(res.flags[i])) last = i;
            EXPECT_LT(last, at + row.bound) << "not finite " << last - at << " samples after the bad one";
        }
    }
}

// tuner~ sends floats, not a signal: on a steady 220 Hz tone with one NaN
// or infinite sample at 0.5 s, every pitch it sends is finite, and it
// tunes the note again within 0.4 s of the bad sample (its analysis holds
// about 0.1 s of signal).
TEST(NonFinite, TheTunerTunesAgain)
{
    KT_NEEDS("tuner~");
    const int sr = 44100;
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        SCOPED_TRACE(bad);
        PdRun r;
        r.object = "tuner~";
        r.input = harmonicTone(
            int(1.5 * sr), 220, sr, 0.5f, [](int h) { return 1.0 / h; }, 7u);
        r.input[sr / 2] = bad;
        r.messageOutlets = {0, 1};
        auto res = runPd(r);
        ASSERT_TRUE(res.ok) << res.problem;
        int again = 0;
        for (const auto &m : res.messages) {
            if (m.outlet != 0) continue;
            EXPECT_TRUE(std::isfinite(m.value)) << "at sample " << m.sample;
            if (m.sample > 0.9 * sr && std::fabs(m.value - 57) < 0.05) again++;
        }
        EXPECT_GT(again, 0) << "no pitch after the bad sample";
    }
}
