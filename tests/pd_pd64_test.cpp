// Every class in Pd64, a Pd built with 64-bit floats (run with KT_PD set to
// it and KT_LIBRARY_DIR to the Pd64 build; skipped in a 32-bit Pd): 64-bit samples in and out, both memory layouts, against
// values worked out by hand and against small models in double precision
// of what the README says Pd64 computes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "overdrive_model.h"
#include "pd_test.h"

KT_FILE_NEEDS_PD64("64-bit samples against models in double");

using namespace kt;

namespace {

uint64_t bits64(double v)
{
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

// A double as a message box must hold it to give it back exactly.
std::string num17(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// White noise in [-amp, amp] whose samples use all 53 bits: none of them
// survives a trip through a 32-bit float.
std::vector<double> noise64(int n, double amp = 0.8, uint64_t seed = 88172645463325252ull)
{
    std::vector<double> v(n);
    for (auto &x : v) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        x = amp * ((double)(seed >> 11) / 4503599627370496.0 - 1.0);
    }
    return v;
}

::testing::AssertionResult sameBits64(const std::vector<double> &got, const std::vector<double> &want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
    std::ostringstream msg;
    int bad = 0;
    for (size_t i = 0; i < got.size(); i++)
        if (bits64(got[i]) != bits64(want[i])) {
            if (bad++ < 5)
                msg << "\n  sample " << i << ": got " << num17(got[i]) << ", want " << num17(want[i]);
        }
    if (!bad) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " samples differ:" << msg.str();
}

// What Pd64's tabwrite~ stores on x86 (PD_BIGORSMALL of 64-bit floats): 0
// for NaN, infinities, signed zeros and magnitudes beyond about 2^+-512.
double recorded64(double v)
{
    uint32_t hi = (uint32_t)(bits64(v) >> 32);
    return (hi & 0x20000000) == ((hi >> 1) & 0x20000000) ? 0.0 : v;
}

std::vector<double> recorded64(std::vector<double> v)
{
    for (auto &x : v) x = recorded64(x);
    return v;
}

// Samples that a 32-bit float cannot hold: the output is not rounded to 32 bits.
int wideSamples(const std::vector<double> &v)
{
    int k = 0;
    for (double x : v) k += (double)(float)x != x;
    return k;
}

PdRun run64(const std::string &object, std::vector<double> in, std::vector<Message> before = {})
{
    PdRun r;
    r.object = object;
    r.input64 = std::move(in);
    r.before = std::move(before);
    return r;
}

// Both layouts, the same 64-bit output bits; returns the in-place run.
PdResult both64(PdRun r)
{
    r.memory = Memory::InPlace;
    PdResult a = runPd(r);
    EXPECT_TRUE(a.ok) << a.problem;
    r.memory = Memory::Separate;
    PdResult b = runPd(r);
    EXPECT_TRUE(b.ok) << b.problem;
    EXPECT_TRUE(sameBits64(a.output64, b.output64)) << "in place and separate memory differ";
    EXPECT_EQ(a.output64.size(), r.input64.size());
    return a;
}

// Models in double precision, block by block as Pd runs them (64 samples).
// The objects' own clocks and counters stay 32-bit in Pd64 (README, Pd64).

// tremolo~ with this machine's sin, or (step +1, -1) the double next to it
// above or below: what a C library whose sin differs in the last bit gives.
std::vector<double> tremoloModel(const std::vector<double> &in, double freq, double amplitude,
    double sr, int step = 0)
{
    std::vector<double> out(in.size());
    float t = 0;  // the running time, a 32-bit sum (no wrap within these runs)
    for (size_t i = 0; i < in.size(); i++) {
        double m = std::sin((double)t * freq);
        if (step) m = std::nextafter(m, step > 0 ? INFINITY : -INFINITY);
        out[i] = (m * amplitude) * in[i];
        t = (float)((double)t + 1.0 / sr);
    }
    return out;
}

struct Gate {
    float estimate = 1.03f;
    std::vector<std::string> lines;
    std::vector<double> run(const std::vector<double> &in)
    {
        std::vector<double> out(in.size());
        for (size_t s = 0; s < in.size(); s += 64) {
            bool open = !((double)estimate <= 0.03);
            if (!open) lines.push_back("n\xe3o");
            double sum = 0;
            for (size_t i = s; i < s + 64; i++) {
                out[i] = open ? in[i] : 0.0;
                sum += in[i] * in[i];
            }
            double a = std::sqrt(sum / 64);
            estimate = (float)a;
            char buf[80];
            std::snprintf(buf, sizeof buf, "amplitude estimada: %f", a);
            lines.push_back(buf);
        }
        return out;
    }
};

// flanger~ at its defaults, 44100 Hz: D 1102, S 132, P 14700, the LFO in
// 32-bit steps as in every build; the mix of the 64-bit samples in double.
std::vector<double> flangerModel(const std::vector<double> &in)
{
    const int D = 1102, S = 132, P = 14700;
    const float tao = 14699;
    std::vector<double> past(4410, 0.0), out(in.size());
    int counter = 0, lfo = 0;
    for (size_t i = 0; i < in.size(); i++) {
        float gama = (float)lfo / tao;
        float theta = (float)std::sin((double)gama * 6.283185307179586);
        int k = (int)std::round((double)((float)S * theta + (float)S));
        out[i] = (in[i] + past[(counter + k) % D]) * 0.5;
        past[counter] = in[i];
        counter = (counter + 1) % D;
        lfo = (lfo + 1) % P;
    }
    return out;
}

// eco~ with a spacing of A samples: each echo's weight a 32-bit power of
// the 32-bit decaimento (as in every build), products and sums in double.
std::vector<double> ecoModel(const std::vector<double> &in, int A, double decaimento)
{
    std::vector<double> out(in);
    const float d = (float)decaimento;
    for (size_t i = 0; i < in.size(); i++) {
        float w = d;
        for (size_t k = 1; w > 0.1 && k * A <= i; k++) {
            out[i] = (double)w * in[i - k * A] + out[i];
            w = w * d;
        }
    }
    return out;
}

}  // namespace

TEST(Pd64, TheHostIsPd64)
{
    KT_NEEDS("volumepedal~");
    // 1 + 2^-40 through a unity gain: a 32-bit Pd would give 1.
    auto res = both64(run64("volumepedal~", std::vector<double>(128, 1 + 0x1p-40), {{1, "1"}}));
    ASSERT_FALSE(res.output64.empty());
    EXPECT_EQ(res.output64[5], 1 + 0x1p-40);
}

TEST(Pd64, VolumePedalMultipliesInDouble)
{
    KT_NEEDS("volumepedal~");
    auto in = noise64(4096);
    auto res = both64(run64("volumepedal~", in, {{1, num17(0.1)}}));
    std::vector<double> want(in.size());
    for (size_t i = 0; i < in.size(); i++) want[i] = in[i] * 0.1;
    EXPECT_TRUE(sameBits64(res.output64, recorded64(want)));
    EXPECT_GT(wideSamples(res.output64), 4000);
}

TEST(Pd64, OctaverClearsTheSignOfThe64BitPattern)
{
    KT_NEEDS("octaverup~");
    std::vector<double> in = {-1.0 / 3, 1.0 / 3, -0.0, 0.0, -(1 + 0x1p-40), 0x1p-500, -0x1p-500,
        -1e300, 1e-20};
    in.resize(256, -0.7);
    auto res = both64(run64("octaverup~", in));
    for (size_t i = 0; i < in.size(); i++)
        ASSERT_EQ(bits64(res.output64[i]), bits64(recorded64(std::fabs(in[i])))) << "sample " << i;
}

TEST(Pd64, OverdriveThresholdAndGainInDouble)
{
    KT_NEEDS("overdrive~");
    // Worked out by hand; a 32-bit threshold or gain would turn
    // 0.49999999999 into 0.5 and 1.1 into 1.10000002384.
    struct Case {
        double limiar, fator;
        std::vector<std::pair<double, double>> io;
    } cases[] = {
        // clang-format off
        {0.5, 0, {{0.3, 0.3}, {-0.3, -0.3}, {0.5, 0.5}, {-0.5, -0.5}, {0.7, 0.5}, {-0.7, -0.5},
            {0.49999999999, 0.49999999999}, {-0.49999999999, -0.49999999999},
            {0.5 - 0x1p-52, 0.5}, {-0.0, -0.0}}},
        // clang-format on
        {2, 10, {{0.25, 0.275}, {-0.3, -0.33}, {1.0 / 3, 0.3666666666666667}}},
        {0.1, 150, {{0.03, 0.075}, {-0.3, -0.1}, {1, 0.1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limiar);
        std::vector<double> in;
        for (const auto &p : c.io) in.push_back(p.first);
        in.resize(128, 0.0);
        auto res = both64(run64("overdrive~", in, {{1, num17(c.limiar)}, {2, num17(c.fator)}}));
        ASSERT_EQ(res.output64.size(), in.size());
        for (size_t i = 0; i < c.io.size(); i++)
            EXPECT_EQ(bits64(res.output64[i]), bits64(recorded64(c.io[i].second)))
                << "input " << num17(c.io[i].first) << " gave " << num17(res.output64[i]);
    }
}

TEST(Pd64, TremoloOutputInDoubleOnThe32BitRunningTime)
{
    KT_NEEDS("tremolo~");
    auto in = noise64(8192);
    const double freq = 31.415926535897931, amplitude = 0.7;
    auto res = both64(run64("tremolo~", in, {{1, num17(freq)}, {2, num17(amplitude)}}));
    ASSERT_EQ(res.output64.size(), in.size());
    // Under wine the C library is MinGW's, whose sin (x87 fsin) differs from
    // glibc's in the last bit for some arguments; 32 bits hid that, 64 show
    // it. There a sample may instead be exactly what a sin one unit in the
    // last place above or below gives, at a few samples in a thousand.
    const bool otherSin = pdCommand().find("wine") != std::string::npos;
    auto want = recorded64(tremoloModel(in, freq, amplitude, 44100));
    auto up = recorded64(tremoloModel(in, freq, amplitude, 44100, 1));
    auto down = recorded64(tremoloModel(in, freq, amplitude, 44100, -1));
    int nextSin = 0;
    for (size_t i = 0; i < in.size(); i++) {
        uint64_t got = bits64(res.output64[i]);
        if (got == bits64(want[i])) continue;
        ASSERT_TRUE(otherSin && (got == bits64(up[i]) || got == bits64(down[i])))
            << "sample " << i << ": got " << num17(res.output64[i]) << ", want " << num17(want[i]);
        nextSin++;
    }
    EXPECT_LE(nextSin, (int)in.size() / 200);
    if (nextSin) std::printf("tremolo~: %d of %zu samples from a sin one unit off glibc's\n", nextSin, in.size());
    EXPECT_GT(wideSamples(res.output64), 8000);
    // Sample 0 is sin(0) = 0 times the input.
    EXPECT_EQ(res.output64[0], 0.0);
}

TEST(Pd64, NoiseGateOnItsLevelOfDoubleSamples)
{
    KT_NEEDS("noisegate~");
    // Loud, then quiet below 0.03 RMS (the gate closes one block late and
    // opens one block late), then loud again.
    auto in = noise64(64 * 12);
    for (int i = 64 * 4; i < 64 * 8; i++) in[i] *= 0.01;
    auto res = both64(run64("noisegate~", in));
    Gate g;
    auto want = g.run(in);
    EXPECT_TRUE(sameBits64(res.output64, recorded64(want)));
    // The run goes on for a few silent blocks after the input.
    auto lines = gateLines(res.console);
    ASSERT_GE(lines.size(), g.lines.size());
    lines.resize(g.lines.size());
    EXPECT_EQ(lines, g.lines);
    // Block 4 passes (block 3 was loud), blocks 5 to 8 are silent.
    EXPECT_EQ(res.output64[64 * 4], in[64 * 4]);
    for (int i = 64 * 5; i < 64 * 9; i++) ASSERT_EQ(res.output64[i], 0.0) << "sample " << i;
}

TEST(Pd64, FlangerFixedDelayMixesInDouble)
{
    KT_NEEDS("flanger~");
    // sweep 0: a fixed delay of 10 ms, 441 samples at 44100 Hz. A float at
    // the signal inlet lands in the object's scalar, a 64-bit float here.
    auto in = noise64(3000);
    auto res = both64(run64("flanger~", in, {{0, "0.25"}, {1, "0"}, {2, "10"}}));
    ASSERT_EQ(res.output64.size(), in.size());
    for (size_t i = 0; i < in.size(); i++)
        ASSERT_EQ(bits64(res.output64[i]), bits64(recorded64((in[i] + (i >= 441 ? in[i - 441] : 0.0)) * 0.5)))
            << "sample " << i;
}

TEST(Pd64, FlangerDefaultsAgainstTheModel)
{
    KT_NEEDS("flanger~");
    auto in = noise64(20000);  // more than one LFO period
    auto res = both64(run64("flanger~", in));
    EXPECT_TRUE(sameBits64(res.output64, recorded64(flangerModel(in))));
    EXPECT_GT(wideSamples(res.output64), 19000);
}

TEST(Pd64, EcoEchoesInDoubleWith32BitWeights)
{
    KT_NEEDS("eco~");
    std::vector<double> in(16000, 0.0);
    in[0] = 1.0 / 3;
    // decaimento 0.5: three echoes of a third, 4410 samples apart.
    auto res = both64(run64("eco~", in, {{1, "100"}, {2, "0.5"}}));
    ASSERT_EQ(res.output64.size(), in.size());
    for (int i = 0; i < 16000; i++) {
        double want = i == 0 ? 1.0 / 3
            : i == 4410      ? 0.16666666666666666
            : i == 8820      ? 0.083333333333333329
            : i == 13230     ? 0.041666666666666664
                             : 0;
        ASSERT_EQ(res.output64[i], want) << "sample " << i;
    }
    // decaimento 0.1: one echo, its weight the 32-bit 0.1 (0.100000001...),
    // which lies above the threshold 0.1 as in every build.
    res = both64(run64("eco~", in, {{1, "100"}, {2, "0.1"}}));
    ASSERT_EQ(res.output64.size(), in.size());
    EXPECT_EQ(res.output64[4410], 0.033333333830038704);
    EXPECT_EQ(res.output64[8820], 0.0);
    // Noise against the model.
    auto noisy = noise64(12000);
    res = both64(run64("eco~", noisy, {{1, "20"}, {2, "0.6"}}));
    EXPECT_TRUE(sameBits64(res.output64, recorded64(ecoModel(noisy, 882, 0.6))));
}

// oversample in Pd64: the filters and the clip in double, the samples
// never rounded to 32 bits; the long-way model within its rounding.
TEST(Pd64, OversampleInDouble)
{
    KT_NEEDS("overdrive~");
    auto in = noise64(8192, 0.3);
    for (size_t i = 0; i < in.size(); i++) in[i] += 0.5 * std::sin(2 * M_PI * 2637 * i / 44100.0);
    for (const char *f : {"2", "4", "8"}) {
        SCOPED_TRACE(std::string("oversample ") + f);
        auto r = run64("overdrive~", in, {{1, "0.25"}, {2, "400"}, {0, std::string("oversample ") + f}});
        r.during = {{60, 0, "oversample 1"}, {100, 0, std::string("oversample ") + f}};
        auto res = both64(r);
        ref::OverdriveModel m;
        m.wide = true;
        m.setLimiar(0.25f);
        m.setFator(400);
        m.setOversample(std::atof(f));
        m.dsp(44100);
        std::vector<double> want;
        for (size_t s = 0, b = 0; s < in.size(); s += 64, b++) {
            if (b == 60) m.setOversample(1);
            if (b == 100) m.setOversample(std::atof(f));
            auto y = m.block(std::vector<double>(in.begin() + s, in.begin() + s + 64));
            want.insert(want.end(), y.begin(), y.end());
        }
        ASSERT_EQ(res.output64.size(), want.size());
        double most = 0;
        int beyond32 = 0;  // samples a 32-bit path could not have given
        for (size_t i = 0; i < want.size(); i++) {
            most = std::max(most, std::fabs(res.output64[i] - want[i]));
            beyond32 += res.output64[i] != (double)(float)res.output64[i];
        }
        EXPECT_LT(most, 1e-12);
        EXPECT_GT(beyond32, 4000);
    }
}

// The controls a player adds, in double: flanger~'s feedback and mix on an
// impulse of a third through a fixed delay of 441 samples, eco~'s gains on
// its echoes; each value worked out by hand.
TEST(Pd64, NewControlsInDouble)
{
    KT_NEEDS("flanger~");
    KT_NEEDS("eco~");
    std::vector<double> in(16000, 0.0);
    in[0] = 1.0 / 3;
    // mix 0.25: 0.75 of the input, 0.25 of the copy; feedback 0.5 halves
    // each return.
    auto res = both64(run64("flanger~", in,
        {{0, "sweep 0"}, {0, "delay 10"}, {0, "mix 0.25"}, {0, "feedback 0.5"}}));
    ASSERT_EQ(res.output64.size(), in.size());
    EXPECT_EQ(res.output64[0], 0.75 * (1.0 / 3));
    EXPECT_EQ(res.output64[441], 0.25 * (1.0 / 3));
    EXPECT_EQ(res.output64[882], 0.25 * (0.5 * (1.0 / 3)));
    EXPECT_EQ(res.output64[1323], 0.25 * (0.5 * (0.5 * (1.0 / 3))));
    EXPECT_EQ(res.output64[1], 0.0);
    // eco~: dry 0.5, wet 2, three echoes of weights 0.5, 0.25, 0.125.
    res = both64(run64("eco~", in, {{1, "100"}, {2, "0.5"}, {0, "dry 0.5"}, {0, "wet 2"}}));
    ASSERT_EQ(res.output64.size(), in.size());
    EXPECT_EQ(res.output64[0], 0.5 * (1.0 / 3));
    EXPECT_EQ(res.output64[4410], 2 * (0.5 * (1.0 / 3)));
    EXPECT_EQ(res.output64[8820], 2 * (0.25 * (1.0 / 3)));
    EXPECT_EQ(res.output64[13230], 2 * (0.125 * (1.0 / 3)));
}

// The pedal's formula in double: at rate 0 the gain is 1 - depth/2 once the
// 20 ms glide (882 samples) is over, so depth 0 passes every 64-bit sample
// and depth 1 halves it exactly; the glide's sample j carries j/882 of it.
TEST(Pd64, TremoloDepthGainInDouble)
{
    KT_NEEDS("tremolo~");
    for (double depth : {0.0, 1.0, 0.3}) {
        SCOPED_TRACE(depth);
        auto in = noise64(4096);
        auto res = both64(run64("tremolo~", in, {{0, "depth " + num17(depth)}}));
        ASSERT_EQ(res.output64.size(), in.size());
        const double gain = 1 - depth / 2;
        for (int j = 1; j <= 882; j += 7)
            ASSERT_NEAR(res.output64[j - 1], in[j - 1] * gain * j / 882, 1e-12) << j - 1;
        std::vector<double> want(in.begin() + 882, in.end()), got(res.output64.begin() + 882, res.output64.end());
        for (auto &v : want) v = gain * v;
        EXPECT_TRUE(sameBits64(got, recorded64(want)));
    }
}

// looper~ keeps 64-bit samples: a take of samples no 32-bit float holds
// plays back bit for bit between its fades, in both layouts.
TEST(Pd64, LooperPlaysBack64BitSamples)
{
    KT_NEEDS_PD64();
    KT_NEEDS("looper~");
    const int fade = 221, L = 40 * 64;
    auto in = noise64(200 * 64, 0.5);
    for (int i = 0; i < (int)in.size(); i++)
        if (i < 10 * 64 || i >= 50 * 64) in[i] = 0;
    PdRun r = run64("looper~ 10", in);
    r.during = {{10, 0, "record"}, {50, 0, "record"}};
    PdResult res = both64(r);
    for (int i = 50 * 64; i < (int)in.size(); i++) {
        const int j = (i - 50 * 64) % L;
        if (j >= fade) {
            ASSERT_EQ(bits64(res.output64[i]), bits64(in[10 * 64 + j])) << i;
        }
    }
}

// tuner~ on a Pd64 note: the same analysis in double, within half a cent.
TEST(Pd64, TunerWithinHalfACent)
{
    KT_NEEDS_PD64();
    KT_NEEDS("tuner~");
    const int sr = 44100;
    std::vector<double> in(sr);
    const double f = 440 * std::pow(2, (52.37 - 69) / 12);
    for (int i = 0; i < sr; i++) {
        double v = 0;
        for (int h = 1; h <= 20; h++) v += std::sin(2 * M_PI * f * h * i / sr + h) / h;
        in[i] = 0.2 * v;
    }
    PdRun r = run64("tuner~", in);
    r.messageOutlets = {0, 1};
    PdResult res = runPd(r);
    ASSERT_TRUE(res.ok) << res.problem;
    int pitches = 0;
    for (const auto &m : res.messages)
        if (m.outlet == 0) {
            EXPECT_NEAR(m.value, 52.37, 0.005) << "after sample " << m.sample;
            pitches++;
        }
    EXPECT_GT(pitches, 50);
}

// cabinet~ in double: a short response, convolved directly, gives the
// convolution's own sums in order; a long one, through the transforms,
// stays within double precision's reach of a direct convolution.
TEST(Pd64, CabinetConvolvesInDouble)
{
    KT_NEEDS_PD64();
    KT_NEEDS("cabinet~");
    const std::vector<double> shortIr = {0.5, 0.25, -0.125, 0x1p-30};
    auto in = noise64(4096);
    PdRun r = run64("cabinet~ kt_ir", in);
    r.arrays = {{"kt_ir", {}, shortIr}};
    auto res = both64(r);
    std::vector<double> want(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        double y = shortIr[0] * in[i];
        for (size_t k = 1; k < shortIr.size(); k++)
            if (i >= k) y = y + shortIr[k] * in[i - k];
        want[i] = y;
    }
    EXPECT_TRUE(sameBits64(res.output64, want));

    auto longIr = noise64(9600, 0.5, 12345);
    for (size_t k = 0; k < longIr.size(); k++) longIr[k] *= std::exp(-3.0 * k / longIr.size());
    in = noise64(16000);
    r = run64("cabinet~ kt_ir", in);
    r.arrays = {{"kt_ir", {}, longIr}};
    res = both64(r);
    double e = 0, s = 0;
    for (size_t i = 0; i < in.size(); i++) {
        long double y = 0;
        for (size_t k = 0; k < longIr.size() && k <= i; k++) y += (long double)longIr[k] * in[i - k];
        e += (double)((res.output64[i] - y) * (res.output64[i] - y));
        s += (double)(y * y);
    }
    // Far below what 32-bit samples could hold (about -150 dB).
    const double db = 10 * std::log10(e / s);
    std::printf("[ cabinet~ ] Pd64, 9600 taps: error %.1f dB\n", db);
    EXPECT_LT(db, -250);
}
