// overdrive~'s `oversample` in the test host: against the long-way model
// of harness/overdrive_model.h at several rates, block lengths and fades;
// what each value a message can carry selects; and what no message box
// can send (NaN and infinite samples, a silence that must end in zeros).
#include <gtest/gtest.h>

#include <complex>
#include <cstdio>
#include <limits>

#include "measures.h"
#include "overdrive_model.h"
#include "twin.h"

using namespace kt;

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float qnan = std::numeric_limits<float>::quiet_NaN();

class Oversample : public kt::HostTest<> {};

// A plucked-string-like test signal: two partials and a little noise.
std::vector<float> riff(int n, double sr)
{
    auto a = sine(n, 2637, sr, 0.5f), b = sine(n, 330, sr, 0.3f), c = noise(n, 0.02f);
    for (int i = 0; i < n; i++) a[i] += b[i] + c[i];
    return a;
}

struct Timed {
    int sample;  // sent before the block that starts at or after it
    std::string text;
};

struct Case {
    const char *what;
    float sr;
    int block;
    float limiar, boost;
    std::vector<Timed> messages;
};

double worst(const std::vector<float> &got, const std::vector<double> &want)
{
    double most = 0;
    for (size_t i = 0; i < got.size(); i++)
        most = std::max(most, std::fabs((double)got[i] - want[i]) / std::max(1.0, std::fabs(want[i])));
    return most;
}

}  // namespace

TEST_F(Oversample, AgainstTheModel)
{
    KT_NEEDS("overdrive~");
    const Case cases[] = {
        {"4x at 44.1 kHz", 44100, 64, 0.25f, 400, {{0, "oversample 4"}}},
        {"2x at 48 kHz, blocks of 1", 48000, 1, 0.3f, 300, {{0, "oversample 2"}}},
        {"8x at 96 kHz, blocks of 1000", 96000, 1000, 0.2f, 900, {{0, "oversample 8"}}},
        {"no clipping: the filters alone", 44100, 64, 1e30f, 0, {{0, "oversample 8"}}},
        {"fades 1 -> 4 -> 8 -> 1 while playing", 44100, 64, 0.25f, 400,
            {{640, "oversample 4"}, {2000, "oversample 8"}, {3000, "oversample 1"}}},
        {"back to factors used before: their filters start again from silence", 44100, 64,
            0.25f, 400,
            {{0, "oversample 4"}, {1280, "oversample 8"}, {2560, "oversample 4"},
                {3840, "oversample 2"}, {4480, "oversample 4"}}},
        {"a change during a fade waits for it; the last one wins", 44100, 32, 0.25f, 400,
            {{320, "oversample 4"}, {400, "oversample 8"}, {480, "oversample 2"}}},
        {"threshold and boost moved at 4x", 44100, 64, 0.25f, 400,
            {{0, "oversample 4"}, {1000, "limiar 0.1"}, {1500, "fator 50"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::setSampleRate(c.sr);
        const auto in = riff(6000, c.sr);
        for (bool inPlace : {true, false}) {
            fake::Object o("overdrive~");
            ref::OverdriveModel m;
            o.inlet(1, c.limiar);
            o.inlet(2, c.boost);
            m.setLimiar(c.limiar);
            m.setFator(c.boost);
            std::vector<float> got;
            std::vector<double> want;
            size_t next = 0;
            bool started = false;
            // Whole blocks only: a last, shorter one would read past the input.
            for (int s = 0; s + c.block <= (int)in.size(); s += c.block) {
                for (; next < c.messages.size() && c.messages[next].sample <= s; next++) {
                    const auto &t = c.messages[next].text;
                    o.message(0, t);
                    auto p = parseMessage(t);
                    if (p.sel == "oversample") m.setOversample(p.value);
                    if (p.sel == "limiar") m.setLimiar(p.value);
                    if (p.sel == "fator") m.setFator(p.value);
                }
                if (!started) {
                    o.dsp(c.block);
                    m.dsp(c.sr);
                    started = true;
                }
                std::vector<float> b(in.begin() + s, in.begin() + s + c.block), out(c.block, 1e30f);
                o.perform(b.data(), inPlace ? b.data() : out.data(), c.block);
                if (inPlace) out = b;
                got.insert(got.end(), out.begin(), out.end());
                auto w = m.block(std::vector<double>(in.begin() + s, in.begin() + s + c.block));
                want.insert(want.end(), w.begin(), w.end());
            }
            EXPECT_LT(worst(got, want), 2e-6) << (inPlace ? "in place" : "separate");
        }
    }
    fake::setSampleRate(44100);
}

// Every factor gives the same bits whatever the block length and layout,
// and at 1 the bits of an object that never heard of oversampling.
TEST_F(Oversample, BlockLengthAndLayoutDoNotMatter)
{
    KT_NEEDS("overdrive~");
    const auto in = riff(4096, 44100);
    for (const char *f : {"1", "2", "4", "8"}) {
        SCOPED_TRACE(std::string("oversample ") + f);
        auto run = [&](int block, bool inPlace, bool send) {
            fake::Object o("overdrive~");
            o.inlet(1, 0.25f);
            o.inlet(2, 400);
            if (send) o.message(0, std::string("oversample ") + f);
            return o.process(in, block, inPlace);
        };
        const auto a = run(64, true, true);
        for (int block : {1, 7, 64, 4096})
            for (bool inPlace : {true, false})
                EXPECT_TRUE(sameBits(run(block, inPlace, true), a)) << "block " << block;
        if (std::string(f) == "1") EXPECT_TRUE(sameBits(run(64, true, false), a));
        else EXPECT_FALSE(sameBits(run(64, true, false), a));
    }
}

// What each value selects, shown by the bits it gives beside a factor
// sent plainly; NaN keeps the factor before it.
TEST_F(Oversample, EveryValueSelectsAFactor)
{
    KT_NEEDS("overdrive~");
    const auto in = riff(2048, 44100);
    auto run = [&](std::vector<float> values) {
        fake::Object o("overdrive~");
        o.inlet(1, 0.25f);
        o.inlet(2, 400);
        for (float v : values) o.message("oversample", v);
        return o.process(in, 64, true);
    };
    const struct {
        std::vector<float> values;
        float same;
    } cases[] = {
        {{0}, 1},
        {{-3}, 1},
        {{-inf}, 1},
        {{1.41f}, 1},
        {{1.42f}, 2},
        {{2.82f}, 2},
        {{3}, 4},
        {{5.65f}, 4},
        {{5.66f}, 8},
        {{16}, 8},
        {{inf}, 8},
        {{1e30f}, 8},
        {{4, qnan}, 4},
        {{qnan}, 1},
        {{8, 2.5f}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "last value " << c.values.back() << " -> " << c.same);
        EXPECT_TRUE(sameBits(run(c.values), run({c.same})));
    }
    // "oversample" with no argument acts as 0: factor 1.
    fake::Object o("overdrive~");
    o.inlet(1, 0.25f);
    o.inlet(2, 400);
    o.message(0, "oversample 4");
    o.message("oversample");
    EXPECT_TRUE(sameBits(o.process(in, 64, true), run({1})));
}

// NaN and infinite samples, and a NaN threshold, leave no NaN or infinity
// in the filters: once they have passed, the output is what it would have
// been with a 0 in their place.
TEST_F(Oversample, NonFiniteSamplesDoNotStick)
{
    KT_NEEDS("overdrive~");
    auto in = riff(8192, 44100);
    for (float limiar : {0.25f, inf}) {
        for (float bad : {qnan, inf, -inf, 3e38f}) {
            SCOPED_TRACE(::testing::Message() << "limiar " << limiar << ", sample " << bad);
            auto withBad = in, withZero = in;
            withBad[1000] = bad;
            withZero[1000] = bad != bad ? 0.0f : bad;
            auto run = [&](const std::vector<float> &x) {
                fake::Object o("overdrive~");
                o.inlet(1, limiar);
                o.inlet(2, 400);
                o.message(0, "oversample 4");
                return o.process(x, 64, true);
            };
            auto a = run(withBad), b = run(withZero);
            EXPECT_TRUE(sameBits(a, b));
            for (size_t i = 4000; i < a.size(); i++)
                ASSERT_TRUE(std::isfinite(a[i])) << "sample " << i;
        }
    }
    // A NaN threshold: silence (NaN enters the filters as 0); a number
    // afterwards gives the sound back.
    fake::Object o("overdrive~");
    o.message(0, "oversample 2");
    o.inlet(1, qnan);
    auto a = o.process(in, 64, true);
    o.inlet(1, 0.25f);
    o.inlet(2, 400);
    auto b = o.process(in, 64, true);
    fake::Object p("overdrive~");
    p.message(0, "oversample 2");
    p.inlet(1, 0.25f);
    p.inlet(2, 400);
    auto c = p.process(in, 64, true);
    for (float v : a) ASSERT_EQ(v, 0.0f);
    EXPECT_LT(largestStep(b, 4000, b.size()), 1.0f);
    for (size_t i = 4000; i < b.size(); i++) ASSERT_NEAR(b[i], c[i], 1e-6) << "sample " << i;
}

// After the sound stops the filters' memory dies away to exact zeros
// (never cycling through denormal numbers).
TEST_F(Oversample, SilenceEndsInZeros)
{
    KT_NEEDS("overdrive~");
    auto in = riff(2000, 44100);
    in.resize(44100, 0.0f);
    for (const char *f : {"2", "4", "8"}) {
        fake::Object o("overdrive~");
        o.inlet(1, 0.25f);
        o.inlet(2, 400);
        o.message(0, std::string("oversample ") + f);
        auto out = o.process(in, 64, true);
        for (size_t i = 30000; i < out.size(); i++) ASSERT_EQ(bitsOf(out[i]), 0u) << f << "x, sample " << i;
    }
}

// Changing the factor while playing fades over 10 ms: no step larger than
// the signal's own steps.
TEST_F(Oversample, ChangingTheFactorDoesNotClick)
{
    KT_NEEDS("overdrive~");
    const auto in = sine(44100, 220, 44100, 0.5f);
    fake::Object o("overdrive~");
    o.inlet(1, 0.25f);
    o.inlet(2, 400);
    o.dsp(64);
    std::vector<float> out;
    const char *factors[] = {"4", "1", "8", "2", "1"};
    for (int b = 0; b * 64 < 44100 - 64; b++) {
        if (b % 100 == 50) o.message(0, std::string("oversample ") + factors[(b / 100) % 5]);
        std::vector<float> x(in.begin() + b * 64, in.begin() + b * 64 + 64);
        o.perform(x.data(), x.data(), 64);
        out.insert(out.end(), x.begin(), x.end());
    }
    fake::Object plain("overdrive~");
    plain.inlet(1, 0.25f);
    plain.inlet(2, 400);
    const auto held = plain.process(std::vector<float>(in.begin(), in.begin() + out.size()), 64, true);
    // Hard clipping of a 220 Hz sine steps by about 0.16 per sample at its
    // edges; a switch without a fade would add the filters' delay as a jump.
    EXPECT_LE(largestStep(out, 1, out.size()), 1.2f * largestStep(held, 1, held.size()));
}

// The latency the help patch states: the delay of a 500 Hz tone through
// the filters alone (no clipping), in samples of the signal's rate.
TEST_F(Oversample, LatencyAsTheHelpSays)
{
    KT_NEEDS("overdrive~");
    const int n = 44100;
    const auto in = sine(n, 500, 44100, 0.5f);
    const struct {
        const char *factor;
        double samples;
    } cases[] = {{"1", 0}, {"2", 1.45}, {"4", 1.95}, {"8", 2.22}};
    for (const auto &c : cases) {
        fake::Object o("overdrive~");
        o.inlet(1, 1e30f);
        o.message(0, std::string("oversample ") + c.factor);
        auto out = o.process(in, 64, true);
        // The phase of each against the tone, over whole cycles after the start.
        auto phase = [&](const std::vector<float> &x) {
            std::complex<double> s = 0;
            for (int i = 4410; i < n; i++) s += (double)x[i] * std::polar(1.0, -2 * M_PI * 500 * i / 44100.0);
            return std::arg(s);
        };
        const double delay = (phase(in) - phase(out)) / (2 * M_PI * 500 / 44100.0);
        std::printf("oversample %s: %.3f samples\n", c.factor, delay);
        EXPECT_NEAR(delay, c.samples, 0.01) << "oversample " << c.factor;
    }
}
