// tuner~ in a real Pd: steady tones from E2 to E6 within half a cent and
// in time, plucked strings with stretched partials within two cents,
// nothing on silence and noise, the reference, at most one pitch a block
// at every block size and rate, and a multichannel signal's sum.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "pd_test.h"

using namespace kt;

namespace {

// A note of the input: its MIDI number, the samples it starts and ends at.
struct Note {
    double midi;
    int onset, end;
};

double hzOf(double midi, double reference = 440) { return reference * std::pow(2, (midi - 69) / 12); }

// Notes one after another, each after `gap` seconds of silence, made by
// `make` (samples, frequency).
std::vector<float> notesInput(const std::vector<double> &midi, double seconds, double gap, int sr,
    const std::function<std::vector<float>(int, double)> &make, std::vector<Note> *notes)
{
    std::vector<float> in;
    for (double m : midi) {
        in.resize(in.size() + (size_t)(gap * sr), 0.0f);
        auto tone = make((int)(seconds * sr), hzOf(m));
        notes->push_back({m, (int)in.size(), (int)(in.size() + tone.size())});
        in.insert(in.end(), tone.begin(), tone.end());
    }
    in.resize(in.size() + (size_t)(gap * sr), 0.0f);
    return in;
}

// What the tuner said about one note: its pitches and when they came, the
// 1 and the 0 of its right outlet.
struct Heard {
    std::vector<double> pitch, at;  // MIDI numbers, and the samples after which they came
    double found = -1, lost = -1;   // the samples after which 1 and 0 came
};

Heard heardOf(const std::vector<PdMessage> &messages, double from, double to)
{
    Heard h;
    for (const auto &m : messages) {
        if (m.sample < from || m.sample >= to) continue;
        if (m.outlet == 0) h.pitch.push_back(m.value), h.at.push_back(m.sample);
        if (m.outlet == 1 && m.value == 1 && h.found < 0) h.found = m.sample;
        if (m.outlet == 1 && m.value == 0) h.lost = m.sample;
    }
    return h;
}

PdRun tunerRun(std::vector<float> in, int sr = 44100, int block = 64)
{
    PdRun r;
    r.object = "tuner~";
    r.input = std::move(in);
    r.sampleRate = sr;
    r.blockSize = block;
    r.messageOutlets = {0, 1};
    return r;
}

auto sawLike = [](int h) { return 1.0 / h; };
auto mellow = [](int h) { return 1.0 / (h * h); };
auto strongSecond = [](int h) { return h == 1 ? 0.3 : h == 2 ? 1.0
                                                             : 0.5 / h; };
// No first partial at all: the pitch is still the period's.
auto missingFirst = [](int h) { return h == 1 ? 0.0 : 1.0 / h; };

// E2 to E6, a note every few semitones and each between two (so that no
// pitch falls on a grid of the analysis).
const std::vector<double> steadyNotes = {40, 42.71, 45.5, 47.23, 50.86, 52, 55.37, 57.49, 59.12,
    62.68, 64, 66.3, 69.43, 71.61, 74.05, 76, 78.77, 81.2, 83.55, 85.9, 88};

}  // namespace

// Steady harmonic tones from E2 to E6, after silence: the right outlet's 1
// first, then pitches within half a cent, the first within 100 ms of the
// note's start, at most one a block; a 0 when the note ends.
class TunerSteady : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(TunerSteady, WithinHalfACentAndInTime)
{
    KT_NEEDS("tuner~");
    const auto &[sr, spectrum] = GetParam();
    std::vector<Note> notes;
    auto in = notesInput(
        steadyNotes, 0.6, 0.3, sr, [&](int n, double f) {
            if (spectrum == 0) return harmonicTone(n, f, sr, 0.5f, sawLike, (uint32_t)f);
            if (spectrum == 1) return harmonicTone(n, f, sr, 0.5f, mellow, (uint32_t)f);
            if (spectrum == 2) return harmonicTone(n, f, sr, 0.5f, strongSecond, (uint32_t)f);
            return harmonicTone(n, f, sr, 0.5f, missingFirst, (uint32_t)f);
        },
        &notes);
    auto res = runPd(tunerRun(in, sr));
    ASSERT_TRUE(res.ok) << res.problem;
    double worst = 0, latest = 0;
    for (const auto &n : notes) {
        SCOPED_TRACE("MIDI " + num(n.midi));
        Heard h = heardOf(res.messages, n.onset, n.end + 0.25 * sr);
        ASSERT_FALSE(h.pitch.empty()) << "no pitch";
        EXPECT_GE(h.found, 0) << "no 1 on the right";
        EXPECT_LE(h.found, h.at.front()) << "the 1 came after the first pitch";
        const double delay = (h.at.front() - n.onset) / sr;
        EXPECT_LE(delay, 0.1);
        latest = std::max(latest, delay);
        for (size_t k = 0; k < h.pitch.size(); k++) {
            const double cents = 100 * (h.pitch[k] - n.midi);
            EXPECT_LE(std::fabs(cents), 0.5) << "pitch " << k << " after sample " << h.at[k];
            worst = std::max(worst, std::fabs(cents));
            if (k) {
                EXPECT_GT(h.at[k] - h.at[k - 1], 63.5) << "two pitches in one block";
            }
        }
        // The note ends: lost within 100 ms, no pitch after that.
        EXPECT_GT(h.lost, n.end);
        EXPECT_LE(h.lost, n.end + 0.1 * sr);
        EXPECT_LE(h.at.back(), h.lost);
    }
    std::printf("tuner~ at %d Hz, spectrum %d: worst %.3f cents, first pitch at most %.1f ms after the start\n",
        sr, spectrum, worst, 1000 * latest);
}

std::string steadyName(const ::testing::TestParamInfo<std::tuple<int, int>> &info)
{
    static const char *names[] = {"SawLike", "Mellow", "StrongSecond", "MissingFirst"};
    return std::to_string(std::get<0>(info.param)) + "Hz" + names[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Tuner, TunerSteady,
    ::testing::Combine(::testing::Values(44100, 48000, 96000, 32000, 22050), ::testing::Values(0, 1, 2, 3)),
    steadyName);

// A plucked string, whose upper partials are stretched by its stiffness:
// the pitch is its first partial's, within two cents from 200 ms on.
TEST(Tuner, PluckedStringsWithinTwoCentsAfter200ms)
{
    KT_NEEDS("tuner~");
    const int sr = 44100;
    for (double B : {1e-4, 4e-4}) {
        SCOPED_TRACE("B " + num(B));
        std::vector<Note> notes;
        auto in = notesInput(
            {40, 45, 50, 55, 59, 64, 69, 76}, 2.0, 0.3, sr,
            [&](int n, double f) { return pluckedString(n, f, B, sr, 0.6f, (uint32_t)f); }, &notes);
        auto res = runPd(tunerRun(in, sr));
        ASSERT_TRUE(res.ok) << res.problem;
        for (const auto &n : notes) {
            SCOPED_TRACE("MIDI " + num(n.midi));
            // The first partial lies at f0 sqrt(1 + B).
            const double first = n.midi + 12 * std::log2(std::sqrt(1 + B));
            Heard h = heardOf(res.messages, n.onset + 0.2 * sr, n.end);
            ASSERT_GT(h.pitch.size(), 20u) << "a pluck heard for less than a quarter of a second";
            for (size_t k = 0; k < h.pitch.size(); k++)
                EXPECT_LE(std::fabs(100 * (h.pitch[k] - first)), 2) << "after sample " << h.at[k];
        }
    }
}

// Silence and white noise at any level: nothing on either outlet.
TEST(Tuner, NothingOnSilenceOrWhiteNoise)
{
    KT_NEEDS("tuner~");
    std::vector<float> in(2 * 44100, 0.0f);
    uint32_t seed = 7;
    for (float level : {0.001f, 0.01f, 0.1f, 0.5f, 1.0f}) {
        auto n = noise(2 * 44100, level, seed++);
        in.insert(in.end(), n.begin(), n.end());
    }
    auto res = runPd(tunerRun(in));
    ASSERT_TRUE(res.ok) << res.problem;
    EXPECT_TRUE(res.messages.empty()) << ::testing::PrintToString(res.messages);
}

// The reference moves A4: as a message, clamped to 400 .. 480, and as the
// creation argument.
TEST(Tuner, TheReferenceIsA4)
{
    KT_NEEDS("tuner~");
    const int sr = 44100;
    auto tone = harmonicTone(sr, 442, sr, 0.5f, sawLike);
    struct Case {
        const char *object;
        std::vector<Message> before;
        double reference;
    } cases[] = {
        {"tuner~", {}, 440},
        {"tuner~", {{0, "reference 442"}}, 442},
        {"tuner~", {{0, "reference 300"}}, 400},
        {"tuner~", {{0, "reference 1e+39"}}, 480},
        {"tuner~ 432", {}, 432},
        {"tuner~ 432", {{0, "reference 450"}}, 450},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.object) + " " + (c.before.empty() ? "" : c.before[0].text));
        PdRun r = tunerRun(tone, sr);
        r.object = c.object;
        r.before = c.before;
        auto res = runPd(r);
        ASSERT_TRUE(res.ok) << res.problem;
        Heard h = heardOf(res.messages, 0, tone.size());
        ASSERT_FALSE(h.pitch.empty());
        const double want = 69 + 12 * std::log2(442 / c.reference);
        for (double p : h.pitch) EXPECT_NEAR(p, want, 0.005);
    }
}

// Every block size, both memory layouts: the same pitches within half a
// cent, never two in one block, the first as soon as a block ends after
// the note has lasted long enough; in place and with separate memory the
// same messages.
TEST(Tuner, AnyBlockSizeAtMostOnePitchABlock)
{
    KT_NEEDS("tuner~");
    const int sr = 44100;
    std::vector<Note> notes;
    auto in = notesInput(
        {45, 64}, 0.8, 0.3, sr,
        [&](int n, double f) { return harmonicTone(n, f, sr, 0.5f, sawLike); }, &notes);
    for (int block : {1, 16, 64, 256, 2048}) {
        SCOPED_TRACE("block " + std::to_string(block));
        PdRun r = tunerRun(in, sr, block);
        auto res = runBothLayouts(r);
        r.memory = Memory::Separate;
        auto other = runPd(r);
        EXPECT_EQ(other.messages, res.messages);
        for (const auto &n : notes) {
            Heard h = heardOf(res.messages, n.onset, n.end + 0.2 * sr);
            ASSERT_FALSE(h.pitch.empty());
            const int step = block > 64 ? block : 64;  // messages come on Pd's 64-sample ticks
            EXPECT_LE(h.at.front() - n.onset, 0.1 * sr + step);
            for (size_t k = 0; k < h.pitch.size(); k++) {
                EXPECT_LE(std::fabs(100 * (h.pitch[k] - n.midi)), 0.5);
                if (k) {
                    EXPECT_GT(h.at[k] - h.at[k - 1], step - 0.5);
                }
            }
        }
    }
}

// A new note played straight after the last (no silence between): the
// pitch follows it within 150 ms and stays within half a cent of it.
TEST(Tuner, FollowsANewNote)
{
    KT_NEEDS("tuner~");
    const int sr = 44100;
    auto a = harmonicTone(sr, hzOf(45), sr, 0.5f, sawLike), e = harmonicTone(sr, hzOf(52.2), sr, 0.5f, sawLike, 9);
    std::vector<float> in = a;
    in.insert(in.end(), e.begin(), e.end());
    auto res = runPd(tunerRun(in, sr));
    ASSERT_TRUE(res.ok) << res.problem;
    Heard h = heardOf(res.messages, sr + 0.15 * sr, 2 * sr);
    ASSERT_GT(h.pitch.size(), 50u);
    for (double p : h.pitch) EXPECT_NEAR(p, 52.2, 0.005);
}

// In an over- or downsampled subpatch it gives what it gives at the top
// level of a Pd at that rate: the same pitches after the same samples.
TEST(Tuner, InAResampledSubpatchAsAtTheTopLevelAtThatRate)
{
    KT_NEEDS("tuner~");
    for (float u : {2.0f, 4.0f, 0.5f}) {
        SCOPED_TRACE(u);
        const int rate = (int)(44100 * u);
        std::vector<Note> notes;
        auto in = notesInput(
            {47, 66}, 0.5, 0.2, rate,
            [&](int n, double f) { return harmonicTone(n, f, rate, 0.5f, mellow); }, &notes);
        PdRun top = tunerRun(in, rate);
        auto want = runPd(top);
        ASSERT_TRUE(want.ok) << want.problem;
        PdRun sub = tunerRun(in, 44100);
        sub.upsampling = u;
        auto got = runPd(sub);
        ASSERT_TRUE(got.ok) << got.problem;
        ASSERT_FALSE(want.messages.empty());
        // The same messages; downsampled, Pd runs the subpatch's block one
        // of its own ticks earlier than the top level's, so the times may
        // differ by that tick.
        ASSERT_EQ(got.messages.size(), want.messages.size());
        for (size_t k = 0; k < got.messages.size(); k++) {
            EXPECT_EQ(got.messages[k].outlet, want.messages[k].outlet) << k;
            EXPECT_EQ(bitsOf(got.messages[k].value), bitsOf(want.messages[k].value)) << k;
            EXPECT_LE(std::fabs(got.messages[k].sample - want.messages[k].sample), u < 1 ? 64 * u + 0.5 : 0.5) << k;
        }
    }
}

// On a multichannel signal (Pd 0.54 and later) it tunes the channels'
// sum: the pitches a tuner~ fed [+~] of them gives, bit for bit.
TEST(Tuner, TunesTheSumOfAMultichannelSignal)
{
    KT_NEEDS("tuner~");
    KT_NEEDS_MULTICHANNEL();
    const int sr = 44100, N = 2 * sr;
    auto left = harmonicTone(N, hzOf(50.3), sr, 0.4f, sawLike, 3);
    auto right = harmonicTone(N, hzOf(50.3), sr, 0.2f, mellow, 4);
    Canvas dut("#N canvas 0 0 600 600 kt_dut 0;");
    int go = dut.obj("r kt_go");
    int l = dut.obj("tabplay~ kt_l"), r = dut.obj("tabplay~ kt_r");
    int snake = dut.obj("snake~ in 2");
    int multi = dut.obj("tuner~");
    int sum = dut.obj("+~");
    int single = dut.obj("tuner~");
    const char *tables[] = {"kt_mp", "kt_mf", "kt_sp", "kt_sf"};
    int rec[4];
    for (int k = 0; k < 4; k++) rec[k] = dut.obj(std::string("tabwrite~ ") + tables[k]);
    for (int o : {l, r}) dut.connect(go, 0, o, 0);
    for (int k = 0; k < 4; k++) dut.connect(go, 0, rec[k], 0);
    dut.connect(l, 0, snake, 0);
    dut.connect(r, 0, snake, 1);
    dut.connect(snake, 0, multi, 0);
    dut.connect(l, 0, sum, 0);
    dut.connect(r, 0, sum, 1);
    dut.connect(sum, 0, single, 0);
    dut.connect(multi, 0, rec[0], 0);
    dut.connect(multi, 1, rec[1], 0);
    dut.connect(single, 0, rec[2], 0);
    dut.connect(single, 1, rec[3], 0);
    Canvas top("#N canvas 0 0 600 600 12;");
    for (const char *t : {"kt_l", "kt_r", "kt_mp", "kt_mf", "kt_sp", "kt_sf"})
        top.obj(std::string("table ") + t + " " + std::to_string(N));
    int load = top.obj("loadbang");
    int seq = top.obj("t b b");
    int read = top.msg("read in.wav kt_l kt_r");
    int sf = top.obj("soundfiler");
    int start = top.msg("\\; pd dsp 1 \\; kt_go bang");
    int goTop = top.obj("r kt_go");
    int end = top.obj("delay " + num((N + 256) * 1000.0 / sr));
    int write = top.msg("write -bytes 4 -wave out.wav kt_mp kt_mf kt_sp kt_sf");
    int sfw = top.obj("soundfiler");
    int quit = top.msg("\\; pd quit");
    top.sub(dut, "kt_dut");
    top.connect(load, 0, seq, 0);
    top.connect(seq, 1, read, 0);
    top.connect(read, 0, sf, 0);
    top.connect(seq, 0, start, 0);
    top.connect(goTop, 0, end, 0);
    top.connect(end, 0, write, 0);
    top.connect(write, 0, sfw, 0);
    top.connect(sfw, 0, quit, 0);
    std::vector<float> both;
    for (int i = 0; i < N; i++) both.push_back(left[i]), both.push_back(right[i]);
    std::string dir;
    PatchOptions opt;
    opt.keepDir = &dir;
    opt.files = {{"in.wav", floatWavBytes(both, sr, 2)}};
    std::string console = runPatch(top.str(), opt);
    EXPECT_FALSE(consoleHasError(console)) << console;
    auto out = readFloatWav(dir + "/out.wav");
    removeRunDir(dir);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_TRUE(sameBits(out[0], out[2])) << "the pitches";
    EXPECT_TRUE(sameBits(out[1], out[3])) << "found and lost";
    // And it did tune: the pitch within half a cent from 100 ms on.
    for (int i = sr / 10; i < N; i += 997) EXPECT_NEAR(out[0][i], 50.3, 0.005) << i;
}
