// cabinet~ in a real Pd: the convolution against a double-precision one,
// no latency at any block size or rate, crossfades without a click, and
// arrays that are missing, changed or gone.
#include <gtest/gtest.h>

#include <cmath>

#include "convolution.h"
#include "pd_test.h"

// Held to 32-bit outputs; Pd64 has its own tests (pd_pd64_test.cpp).
KT_FILE_NEEDS_32BIT_PD("compares 32-bit outputs");

using namespace kt;

namespace {

PdRun cabinet(std::vector<float> in, std::vector<float> ir, int block = 64)
{
    PdRun r;
    r.object = "cabinet~ kt_ir";
    r.input = std::move(in);
    r.arrays = {{"kt_ir", std::move(ir), {}}};
    r.blockSize = block;
    return r;
}

std::vector<float> impulses(int n, const std::vector<int> &at)
{
    std::vector<float> v(n, 0.0f);
    for (int a : at) v[a] = 1;
    return v;
}

}  // namespace

TEST(Cabinet, WithoutAResponsePassesItsInput)
{
    PdRun r;
    r.object = "cabinet~";
    r.input = noise(4096);
    r.during = {{20, 0, "level -12"}};
    auto res = runBothLayouts(r);
    EXPECT_TRUE(sameBits(res.output, r.input));
}

// Against a double-precision direct convolution: the error's RMS at most
// -110 dB of the output's, in both memory layouts, for responses from one
// tap to a second's worth.
TEST(Cabinet, ConvolvesAsADoublePrecisionConvolution)
{
    for (int length : {1, 64, 1000, 2048, 9600, 48000}) {
        SCOPED_TRACE("response of " + std::to_string(length) + " samples");
        auto ir = response(length);
        auto in = noise(length + 6000, 0.7f, 4242u);
        auto res = runBothLayouts(cabinet(in, ir));
        ASSERT_EQ(res.output.size(), in.size());
        const double db = errorDb(res.output, convolved(in, ir));
        EXPECT_LE(db, -110) << db << " dB";
        std::printf("[ cabinet~ ] %5d taps: error %.1f dB\n", length, db);
    }
}

// An impulse at sample n gives the response from sample n on, and nothing
// before it, whatever the block and wherever the impulse falls in it.
TEST(Cabinet, NoLatencyAtAnyBlockSize)
{
    auto ir = response(3000, 7u);
    const int n = 12000;
    const std::vector<int> at = {0, 1, 63, 64, 65, 1000, 4095, 4097, 8191};
    auto in = impulses(n, at);
    const auto want = convolved(in, ir);
    for (int block : {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096}) {
        SCOPED_TRACE("block " + std::to_string(block));
        auto res = runBothLayouts(cabinet(in, ir, block));
        ASSERT_EQ(res.output.size(), (size_t)n);
        // Nothing at all before the first impulse: no sound ahead of it.
        EXPECT_LE(errorDb(res.output, want), -110);
        // Each impulse's first tap lands on its own sample.
        for (int a : at) EXPECT_NEAR(res.output[a], want[a], 1e-5 * std::fabs(want[a]) + 1e-6) << a;
    }
}

// In an over- or downsampled subpatch, and in one reblocked after the
// object was made, as at the top level at that rate.
TEST(Cabinet, InAResampledSubpatchAsAtTheTopLevelAtThatRate)
{
    auto ir = response(2500, 11u);
    auto in = noise(9000, 0.6f, 5u);
    const auto want = convolved(in, ir);
    for (float u : {2.0f, 4.0f, 0.5f}) {
        SCOPED_TRACE("block~ 64 1 " + num(u));
        PdRun top = cabinet(in, ir);
        top.sampleRate = (int)(44100 * u);
        PdResult a = runBothLayouts(top);
        PdRun sub = cabinet(in, ir);
        sub.upsampling = u;
        PdResult b = runBothLayouts(sub);
        EXPECT_TRUE(sameBits(b.output, a.output));
        EXPECT_LE(errorDb(b.output, want), -110);
        sub.reblock = true;
        PdResult c = runBothLayouts(sub);
        EXPECT_TRUE(sameBits(c.output, a.output));
    }
}

// A missing array: one line, in Pd's words, naming it; the input passes.
TEST(Cabinet, MissingArrayPassesTheInputWithOneLine)
{
    for (const std::string how : {"argument", "set"}) {
        SCOPED_TRACE(how);
        PdRun r;
        r.object = how == "argument" ? "cabinet~ kt_nothing" : "cabinet~";
        if (how == "set") r.before = {{0, "set kt_nothing"}};
        r.input = noise(4096);
        r.expectCreated = false;
        for (Memory m : {Memory::InPlace, Memory::Separate}) {
            r.memory = m;
            auto res = runPd(r);
            ASSERT_EQ(res.output.size(), r.input.size()) << res.problem;
            EXPECT_TRUE(sameBits(res.output, r.input));
            int lines = 0;
            for (const auto &l : consoleLines(res.console)) {
                if (l.find("cabinet~") == std::string::npos) continue;
                EXPECT_EQ(l, "error: cabinet~: kt_nothing: no such array");
                lines++;
            }
            EXPECT_EQ(lines, 1) << res.console;
        }
    }
}

// What plays is the copy made by set: the array resized, cleared or
// written afterwards changes nothing.
TEST(Cabinet, TheArrayIsReadOnlyWhenSet)
{
    auto ir = response(5000, 3u);
    auto in = noise(16000, 0.6f, 8u);
    PdRun plain = cabinet(in, ir);
    PdResult want = runBothLayouts(plain);
    for (const std::string change : {"resize 10", "const 0", "resize 100000", "0 1 2 3 4 5"}) {
        SCOPED_TRACE(change);
        PdRun r = plain;
        r.during = {{30, 0, "level 0 \\; kt_ir " + change}};
        PdResult got = runBothLayouts(r);
        EXPECT_TRUE(sameBits(got.output, want.output));
    }
    // And set reads it again: the array cleared, then set, gives silence
    // once the crossfade is over and the response's tail has passed.
    PdRun r = plain;
    r.during = {{30, 0, "level 0 \\; kt_ir const 0"}, {40, 0, "set kt_ir"}};
    PdResult got = runBothLayouts(r);
    for (size_t i = 40 * 64 + 882 + 5000; i < got.output.size(); i++)
        ASSERT_EQ(got.output[i], 0.0f) << i;
    EXPECT_TRUE(sameBits(std::vector<float>(got.output.begin(), got.output.begin() + 40 * 64),
        std::vector<float>(want.output.begin(), want.output.begin() + 40 * 64)));
}

// level: 0 dB changes nothing; -6.0206 dB halves, after a 20 ms crossfade.
TEST(Cabinet, LevelInDecibels)
{
    auto ir = response(700, 5u);
    auto in = noise(8000, 0.6f, 9u);
    PdResult plain = runBothLayouts(cabinet(in, ir));
    PdRun zero = cabinet(in, ir);
    zero.before = {{0, "level 0"}};
    EXPECT_TRUE(sameBits(runBothLayouts(zero).output, plain.output));
    PdRun half = cabinet(in, ir);
    half.before = {{0, "level -6.020599913"}};
    PdResult h = runBothLayouts(half);
    for (size_t i = 0; i < in.size(); i += 37) EXPECT_NEAR(h.output[i], plain.output[i] / 2, 1e-6) << i;
    // Moved while playing: from one gain to the other over 882 samples.
    PdRun moved = cabinet(in, ir);
    moved.during = {{50, 0, "level -6.020599913"}};
    PdResult m = runBothLayouts(moved);
    const size_t at = 50 * 64;
    for (size_t i = 0; i < at; i++) ASSERT_EQ(m.output[i], plain.output[i]) << i;
    for (size_t i = at + 882; i < in.size(); i += 37) EXPECT_NEAR(m.output[i], plain.output[i] / 2, 1e-6) << i;
}

namespace {

// Above 8 kHz: two second-order Butterworth high-pass sections (24 dB per
// octave), in double.
std::vector<double> above8k(const std::vector<float> &x, double sr)
{
    std::vector<double> y(x.begin(), x.end());
    for (double q : {0.5412, 1.3066}) {
        const double w = 2 * M_PI * 8000 / sr, c = std::cos(w), alpha = std::sin(w) / (2 * q);
        const double a0 = 1 + alpha, b0 = (1 + c) / 2 / a0, b1 = -(1 + c) / a0, b2 = b0,
                     a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (auto &v : y) {
            const double o = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = o;
            v = o;
        }
    }
    return y;
}

double peakIn(const std::vector<double> &v, size_t from, size_t to)
{
    double p = 0;
    for (size_t i = from; i < to && i < v.size(); i++) p = std::max(p, std::fabs(v[i]));
    return p;
}

// A driven guitar: two plucked sawtooth notes, hard clipped.
std::vector<float> drivenGuitar(int n, double sr)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; i++) {
        const double t = i / sr, a = std::exp(-1.5 * t);
        double s = a * ((std::fmod(110 * t, 1.0) - 0.5) + (std::fmod(164.8 * t, 1.0) - 0.5));
        v[i] = (float)std::max(-0.3, std::min(0.3, 3 * s));
    }
    return v;
}

std::vector<float> shippedCabinet(const std::string &name)
{
    auto ch = readFloatWav(sourceDir() + "/cabinets/" + name);
    return ch.at(0);
}

}  // namespace

// Two clean low notes and a faint tone at 9 kHz: little above 8 kHz, so
// that a click shows, but well above the rounding of the arithmetic.
std::vector<float> cleanNotes(int n, double sr)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; i++)
        v[i] = (float)(0.3 * std::sin(2 * M_PI * 82.4 * i / sr) + 0.2 * std::sin(2 * M_PI * 123.5 * i / sr) +
            0.003 * std::sin(2 * M_PI * 9000 * i / sr));
    return v;
}

// A change of response while a driven guitar, or clean low notes, play:
// the peak above 8 kHz while switching is at most 1.5 times the larger one
// of either response held, for every pair of the shipped cabinets, both
// ways.
TEST(Cabinet, ChangingTheResponseDoesNotClick)
{
    for (bool driven : {true, false}) {
        SCOPED_TRACE(driven ? "driven guitar" : "clean notes");
        const int sr = 44100, n = 16384, at = 100;  // the set lands before block 100
        const std::vector<std::string> cabs = {"cab-4x12-closed-44100.wav", "cab-1x12-open-44100.wav",
            "cab-2x12-bright-44100.wav"};
        const auto in = driven ? drivenGuitar(n, sr) : cleanNotes(n, sr);
        std::vector<std::vector<double>> held;
        for (const auto &c : cabs) {
            PdRun r = cabinet(in, shippedCabinet(c));
            held.push_back(above8k(runBothLayouts(r).output, sr));
        }
    // From 10 ms before the change to 10 ms after its crossfade.
        const size_t from = at * 64 - 441, to = at * 64 + 882 + 441;
        for (size_t a = 0; a < cabs.size(); a++)
            for (size_t b = 0; b < cabs.size(); b++) {
                if (a == b) continue;
                SCOPED_TRACE(cabs[a] + " to " + cabs[b]);
                PdRun r = cabinet(in, shippedCabinet(cabs[a]));
                r.arrays.push_back({"kt_ir2", shippedCabinet(cabs[b]), {}});
                r.during = {{at, 0, "set kt_ir2"}};
                auto switched = above8k(runBothLayouts(r).output, sr);
                const double most = std::max(peakIn(held[a], from, to), peakIn(held[b], from, to));
                EXPECT_LE(peakIn(switched, from, to), 1.5 * most);
                std::printf("[ cabinet~ ] %s to %s: peak above 8 kHz %.2f times the held ones\n", cabs[a].c_str(), cabs[b].c_str(), peakIn(switched, from, to) / most);
            // After the crossfade, the second response's output itself.
                for (size_t i = to; i < (size_t)n; i++)
                    ASSERT_NEAR(switched[i], held[b][i], 1e-4) << i;
            }
    }
}
