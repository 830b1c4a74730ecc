// The effects driven directly, where Pd cannot reach: any block length,
// values no message box can hold, sample-rate changes between calls.
#include <gtest/gtest.h>

#include <limits>

#include "fake_pd.h"
#include "reference.h"
#include "signals.h"

using namespace kt;

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float qnan = std::numeric_limits<float>::quiet_NaN();

class Effects : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override
    {
        EXPECT_EQ(fake::badFrees(), 0);
        fake::reset();
    }
};

const int blockLengths[] = {1, 2, 63, 64, 100, 1024, 4096};

bool allFinite(const std::vector<float> &v)
{
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

TEST_F(Effects, FlangerMatchesTheModelAtAnyBlockLength)
{
    const auto in = noise(30000);
    for (int block : blockLengths) {
        for (bool inPlace : {true, false}) {
            SCOPED_TRACE(std::to_string(block) + (inPlace ? " in place" : " separate"));
            fake::Object o("flanger~");
            ref::Flanger m;
            EXPECT_TRUE(sameBits(o.process(in, block, inPlace), ref::run(m, in, block)));
        }
    }
}

TEST_F(Effects, FlangerIgnoresNaNAndStaysInItsHistory)
{
    const auto in = noise(20000);
    ref::Flanger m;
    const auto want = ref::run(m, in);
    fake::Object o("flanger~");
    for (const char *sel : {"sweep", "delay", "frequenciaLFO"}) o.message(sel, qnan);
    EXPECT_TRUE(sameBits(o.process(in, 64, true), want));
}

TEST_F(Effects, FlangerEdgeSettingsStayDefined)
{
    struct Case {
        const char *what;
        float sr;
        std::vector<std::pair<const char *, float>> messages;
    } cases[] = {
        {"LFO at the sample rate (tao 0)", 44100, {{"frequenciaLFO", 44100}}},
        {"LFO far above the rate (P 0)", 44100, {{"frequenciaLFO", 1e30f}}},
        {"infinite LFO", 44100, {{"frequenciaLFO", inf}}},
        {"delay and sweep 0 (D 0)", 44100, {{"sweep", 0}, {"delay", 0}}},
        {"infinite delay", 44100, {{"delay", inf}, {"sweep", inf}}},
        {"negative infinities", 44100, {{"delay", -inf}, {"sweep", -inf}}},
        {"default 25 ms at 192 kHz exceeds the history", 192000, {}},
        {"768 kHz", 768000, {{"frequenciaLFO", 7}}},
        {"1 Hz", 1, {{"delay", 1e9f}}},
        {"sweep equal to delay", 44100, {{"delay", 50}, {"sweep", 50}}},
    };
    const auto in = noise(20000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::setSampleRate(c.sr);
        fake::Object o("flanger~");
        ref::Flanger m(c.sr);
        for (auto [sel, v] : c.messages) {
            o.message(sel, v);
            if (std::string(sel) == "sweep") m.setSweep(v);
            else if (std::string(sel) == "delay") m.setDelay(v);
            else m.setFrequency(v);
        }
        auto got = o.process(in, 64, false);
        EXPECT_TRUE(allFinite(got));
        EXPECT_TRUE(sameBits(got, ref::run(m, in)));
    }
}

TEST_F(Effects, FlangerPositionsComeBackAfterShorterSettings)
{
    // Long delay and slow LFO, then a short delay and a fast LFO while both
    // positions sit past their new ends.
    const auto in = noise(64 * 200);
    fake::Object o("flanger~");
    ref::Flanger m;
    o.message("delay", 100);
    m.setDelay(100);
    auto got = std::vector<float>(in.size());
    auto want = ref::run(m, in, 64, [&](int b) {
        if (b == 100) {
            o.message("sweep", 0.5f);
            o.message("delay", 1);
            o.message("frequenciaLFO", 5000);
            m.setSweep(0.5f);
            m.setDelay(1);
            m.setFrequency(5000);
        }
        std::vector<float> blk(in.begin() + b * 64, in.begin() + b * 64 + 64);
        o.perform(blk.data(), blk.data(), 64);
        std::copy(blk.begin(), blk.end(), got.begin() + b * 64);
    });
    EXPECT_TRUE(sameBits(got, want));
}

TEST_F(Effects, FlangerAllocatesNothingWhileRunning)
{
    fake::Object o("flanger~");
    int blocks = fake::liveBlocks();
    fake::failAllocationsFrom(0);  // any allocation now would fail
    auto out = o.process(noise(8192), 64, true);
    fake::failAllocationsFrom((size_t)-1);
    EXPECT_EQ(fake::liveBlocks(), blocks);
    EXPECT_TRUE(allFinite(out));
}

TEST_F(Effects, EcoMatchesTheModelAtAnyBlockLength)
{
    const auto in = noise(60000, 0.5f);
    for (int block : blockLengths) {
        for (bool inPlace : {true, false}) {
            SCOPED_TRACE(std::to_string(block) + (inPlace ? " in place" : " separate"));
            fake::Object o("eco~");
            o.inlet(1, 250);
            o.inlet(2, 0.9f);
            ref::Eco m;
            m.atraso = 250;
            m.decaimento = 0.9f;
            EXPECT_TRUE(sameBits(o.process(in, block, inPlace), ref::run(m, in, block)));
        }
    }
}

TEST_F(Effects, EcoTrainAlwaysEnds)
{
    // Each of these would ring for ever, or for millions of steps a sample.
    const float below1 = std::nextafter(1.0f, 0.0f);
    for (float d : {1.0f, below1, 1.5f, inf, 0.999f}) {
        SCOPED_TRACE(d);
        fake::Object o("eco~");
        o.inlet(1, 0);
        o.inlet(2, d);
        // Were the train unbounded this would not return; CTest's time
        // limit is the guard.
        auto out = o.process(constant(256, 1e-3f), 64, true);
        ref::Eco m;
        m.decaimento = d;
        EXPECT_TRUE(sameBits(out, ref::run(m, constant(256, 1e-3f))));
    }
    // decaimento 1 at spacing 0: the dry sample plus 4096 echoes of itself.
    fake::Object o("eco~");
    o.inlet(2, 1);
    std::vector<float> one = {0.25f}, out(1);
    o.perform(one.data(), out.data(), 1);
    EXPECT_EQ(out[0], 0.25f * 4097);
}

TEST_F(Effects, EcoSpacingOutOfRangeReadsNothingOutside)
{
    const auto in = noise(5000, 0.5f);
    struct Case {
        float atraso;
        bool echoes;
    } cases[] = {{qnan, false}, {inf, false}, {-inf, true}, {-1e30f, true}, {1e30f, false},
        {5000, false}, {100, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.atraso);
        fake::Object o("eco~");
        o.inlet(1, c.atraso);
        o.inlet(2, 0.5f);
        auto out = o.process(in, 64, false);
        ref::Eco m;
        m.atraso = c.atraso;
        m.decaimento = 0.5f;
        EXPECT_TRUE(sameBits(out, ref::run(m, in)));
        EXPECT_EQ(!sameBits(out, in), c.echoes);
    }
}

TEST_F(Effects, EcoTapsStopWhereTheLineEnds)
{
    // 239 ms at 44100 Hz is a spacing of 10539 samples; decaimento 0.9
    // keeps 21 weights above 0.1, but the 21st tap, 221319 samples back,
    // lies beyond the line. Followed round the circle it would read the
    // cell 819 places back and add a false echo 819 samples after the
    // impulse. It is left out; the 20 before it are all there.
    fake::Object o("eco~");
    o.inlet(1, 239);
    o.inlet(2, 0.9f);
    std::vector<float> in(230000, 0.0f);
    in[1000] = 1;
    auto out = o.process(in, 64, true);
    std::vector<float> want(in.size(), 0.0f);
    want[1000] = 1;
    float w = 0.9f;
    for (int k = 1; k <= 20; k++, w *= 0.9f) want[1000 + k * 10539] = w;
    EXPECT_TRUE(sameBits(out, want));
    EXPECT_EQ(out[1000 + 819], 0.0f);
}

TEST_F(Effects, EcoBlockLongerThanTheLine)
{
    fake::Object o("eco~");
    o.inlet(1, 10);
    o.inlet(2, 0.5f);
    auto in = noise(300000, 0.5f);
    std::vector<float> out(in.size());
    o.perform(in.data(), out.data(), (int)in.size());
    // The dry signal comes through whole, with its three echoes 441
    // samples apart, across the seam between the pieces too.
    for (size_t i = 1323; i < in.size(); i += 997) {
        float s = in[i];
        s = (float)(0.5 * in[i - 441] + s);
        s = (float)(0.25 * in[i - 882] + s);
        s = (float)(0.125 * in[i - 1323] + s);
        EXPECT_EQ(out[i], s) << i;
    }
    EXPECT_EQ(out[0], in[0]);
}

TEST_F(Effects, TremoloFollowsTheRateOfEachDspCall)
{
    const auto in = noise(20000);
    for (int block : blockLengths) {
        SCOPED_TRACE(block);
        fake::setSampleRate(44100);
        fake::Object o("tremolo~");
        o.inlet(1, 12.5f);
        o.inlet(2, 0.8f);
        ref::Tremolo m;
        m.freq = 12.5f;
        m.amplitude = 0.8f;
        std::vector<float> got(in.size());
        auto want = ref::run(m, in, block, [&](int b) {
            float sr = b % 3 ? 48000.0f : 44100.0f;
            fake::setSampleRate(sr);
            m.sr = sr;
        });
        fake::setSampleRate(44100);
        for (size_t s = 0, b = 0; s < in.size(); s += block, b++) {
            fake::setSampleRate(b % 3 ? 48000.0f : 44100.0f);
            int n = (int)std::min((size_t)block, in.size() - s);
            o.perform(in.data() + s, got.data() + s, n);
        }
        EXPECT_TRUE(sameBits(got, want));
    }
}

TEST_F(Effects, TremoloPhaseStaysContinuousOverManyWraps)
{
    // A low rate makes the running time wrap every 6.28 s: run 40 s at
    // 1000 Hz and look for any jump larger than the sine's slope allows.
    fake::setSampleRate(1000);
    fake::Object o("tremolo~");
    const float freq = 2.7f;
    o.inlet(1, freq);
    o.inlet(2, 1);
    auto out = o.process(constant(40000, 1.0f), 64, true);
    double worst = 0;
    for (size_t i = 1; i < out.size(); i++)
        worst = std::max(worst, (double)std::fabs(out[i] - out[i - 1]));
    EXPECT_LT(worst, 1.05 * freq / 1000);
}

TEST_F(Effects, OctaverKeepsNaNPayloads)
{
    std::vector<float> in = {fromBits(0xFFC12345), fromBits(0x7FA00001), -0.0f, -inf,
        fromBits(0x80000001)};
    fake::Object o("octaverup~");
    std::vector<float> out(in.size());
    o.perform(in.data(), out.data(), (int)in.size());
    std::vector<uint32_t> bits;
    for (float v : out) bits.push_back(bitsOf(v));
    EXPECT_EQ(bits, (std::vector<uint32_t>{0x7FC12345, 0x7FA00001, 0, 0x7F800000, 1}));
}

TEST_F(Effects, NoiseGateAtAnyBlockLengthAndItsConsole)
{
    auto in = noise(8192, 0.3f);
    for (int i = 2000; i < 5000; i++) in[i] *= 0.02f;
    for (int block : blockLengths) {
        for (bool inPlace : {true, false}) {
            SCOPED_TRACE(std::to_string(block) + (inPlace ? " in place" : " separate"));
            fake::posts().clear();
            fake::Object o("noisegate~");
            ref::NoiseGate m;
            EXPECT_TRUE(sameBits(o.process(in, block, inPlace), ref::run(m, in, block)));
            EXPECT_EQ(fake::posts(), m.console);
        }
    }
}

TEST_F(Effects, OverdriveThroughItsSetters)
{
    const auto in = noise(4096, 2.0f);
    struct Case {
        float limiar, fator;
    } cases[] = {{0.5f, 0}, {0.1f, 1000}, {2, -150}, {-1, 30}, {inf, 10}, {0.3f, -inf}};
    for (const auto &c : cases) {
        fake::Object o("overdrive~");
        o.inlet(1, c.limiar);
        o.inlet(2, c.fator);
        ref::Overdrive m;
        m.setLimiar(c.limiar);
        m.setFator(c.fator);
        EXPECT_TRUE(sameBits(o.process(in, 64, true), ref::run(m, in)))
            << c.limiar << " " << c.fator;
    }
}
