// The effects driven directly, where Pd cannot reach: any block length,
// values no message box can hold, sample-rate changes between calls.
#include <gtest/gtest.h>

#include <limits>

#include "tables.h"
#include "twin.h"

using namespace kt;

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float qnan = std::numeric_limits<float>::quiet_NaN();

class Effects : public kt::HostTest<> {};

bool allFinite(const std::vector<float> &v)
{
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

TEST_F(Effects, FlangerIgnoresNaNAndStaysInItsHistory)
{
    KT_NEEDS("flanger~");
    const auto in = noise(20000);
    ref::Flanger m;
    const auto want = ref::run(m, in);
    fake::Object o("flanger~");
    for (const char *sel : {"sweep", "delay", "frequenciaLFO"}) o.message(sel, qnan);
    EXPECT_TRUE(sameBits(o.process(in, 64, true), want));
}

TEST_F(Effects, FlangerEdgeSettingsStayDefined)
{
    KT_NEEDS("flanger~");
    struct Case {
        const char *what;
        float sr;
        std::vector<std::string> messages;  // at the left inlet
    } cases[] = {
        {"LFO at the sample rate (tao 0)", 44100, {"frequenciaLFO 44100"}},
        {"LFO far above the rate (P 0)", 44100, {"frequenciaLFO 1e30"}},
        {"infinite LFO", 44100, {"frequenciaLFO inf"}},
        {"delay and sweep 0 (D 0)", 44100, {"sweep 0", "delay 0"}},
        {"infinite delay", 44100, {"delay inf", "sweep inf"}},
        {"negative infinities", 44100, {"delay -inf", "sweep -inf"}},
        {"default 25 ms at 192 kHz exceeds the history", 192000, {}},
        {"768 kHz", 768000, {"frequenciaLFO 7"}},
        {"1 Hz", 1, {"delay 1e9"}},
        {"sweep equal to delay", 44100, {"delay 50", "sweep 50"}},
    };
    const auto in = noise(20000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::setSampleRate(c.sr);
        Twin twin("flanger~");
        for (const auto &m : c.messages) twin.message(0, m);
        for (size_t s = 0; s < in.size(); s += 64) {
            std::vector<float> block(in.begin() + s, in.begin() + std::min(s + 64, in.size()));
            std::vector<float> out;
            ASSERT_TRUE(twin.block(block, Memory::Separate, &out)) << "from sample " << s;
            ASSERT_TRUE(allFinite(out)) << "from sample " << s;
        }
    }
}

// Messages that shorten the delay or the LFO period while the positions
// sit at or past their new ends; both restart there.
TEST_F(Effects, FlangerPositionsComeBackAfterShorterSettings)
{
    KT_NEEDS("flanger~");
    struct Case {
        const char *what;
        int blocks;  // of 64 samples before the change
        std::vector<std::string> change;
    } cases[] = {
        {"both positions past their new ends", 100,
            {"sweep 0.5", "delay 1", "frequenciaLFO 5000"}},
        // Ten blocks at delay 100 leave the write position at 640, and
        // 14.52 ms is D = 640 samples: the position equals the new end.
        {"write position equal to the new delay", 10, {"delay 14.52"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Twin twin("flanger~");
        twin.message(0, "delay 100");
        const auto in = noise(64 * 200, 0.8f, 99);
        for (int b = 0; b < 200; b++) {
            if (b == c.blocks)
                for (const auto &m : c.change) twin.message(0, m);
            std::vector<float> block(in.begin() + 64 * b, in.begin() + 64 * (b + 1));
            ASSERT_TRUE(twin.block(block, Memory::InPlace)) << "block " << b;
        }
    }
}

// At 96 kHz and 1 Hz the LFO period, 96000 samples, is longer than the
// offset cache: over a second of audio the cache fills to its end and
// no further.
TEST_F(Effects, FlangerOffsetCacheStaysInsideItsMemory)
{
    KT_NEEDS("flanger~");
    fake::setSampleRate(96000);
    Twin twin("flanger~");
    twin.message(3, "1");
    const auto in = noise(110000, 0.5f, 5);
    for (size_t s = 0; s < in.size(); s += 1000) {
        std::vector<float> block(in.begin() + s, in.begin() + std::min(s + 1000, in.size()));
        ASSERT_TRUE(twin.block(block, Memory::Separate)) << "from sample " << s;
    }
    EXPECT_EQ(fake::overruns(), 0);
}

TEST_F(Effects, FlangerAllocatesNothingWhileRunning)
{
    KT_NEEDS("flanger~");
    fake::Object o("flanger~");
    int blocks = fake::liveBlocks();
    fake::failAllocationsFrom(0);  // any allocation now would fail
    auto out = o.process(noise(8192), 64, true);
    fake::failAllocationsFrom((size_t)-1);
    EXPECT_EQ(fake::liveBlocks(), blocks);
    EXPECT_TRUE(allFinite(out));
}

TEST_F(Effects, EcoTrainAlwaysEnds)
{
    KT_NEEDS("eco~");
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
    KT_NEEDS("eco~");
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
    KT_NEEDS("eco~");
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
    KT_NEEDS("eco~");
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

TEST_F(Effects, TremoloAgainstItsTable)
{
    KT_NEEDS("tremolo~");
    for (const auto &c : table::tremolo()) {
        SCOPED_TRACE(c.what);
        fake::setSampleRate((float)c.sampleRate);
        fake::Object o("tremolo~");
        o.inlet(1, c.freq);
        o.inlet(2, c.amplitude);
        const int n = c.samples.back().first + 1;
        auto out = o.process(constant(n, c.input), 64, false);
        for (auto [i, bits] : c.samples)
            EXPECT_EQ(hexBits(out[i]), hexBits(fromBits(bits))) << "sample " << i;
    }
}

TEST_F(Effects, TremoloTakesTheRateOfEachDspCall)
{
    KT_NEEDS("tremolo~");
    const float rates[] = {44100, 48000, 48000, 44100};
    fake::Object o("tremolo~");
    o.inlet(1, 12.5f);
    o.inlet(2, 0.8f);
    std::vector<float> out;
    for (float sr : rates) {
        fake::setSampleRate(sr);  // the host rebuilds the chain before the block
        std::vector<float> in(3, 0.5f), block(3);
        o.perform(in.data(), block.data(), 3);
        out.insert(out.end(), block.begin(), block.end());
    }
    std::vector<float> want;
    for (uint32_t b : table::tremoloRatePerDspCall()) want.push_back(fromBits(b));
    EXPECT_TRUE(sameBits(out, want));
}

TEST_F(Effects, TremoloPhaseStaysContinuousOverManyWraps)
{
    KT_NEEDS("tremolo~");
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
    KT_NEEDS("octaverup~");
    std::vector<float> in = {fromBits(0xFFC12345), fromBits(0x7FA00001), -0.0f, -inf,
        fromBits(0x80000001)};
    fake::Object o("octaverup~");
    std::vector<float> out(in.size());
    o.perform(in.data(), out.data(), (int)in.size());
    std::vector<uint32_t> bits;
    for (float v : out) bits.push_back(bitsOf(v));
    EXPECT_EQ(bits, (std::vector<uint32_t>{0x7FC12345, 0x7FA00001, 0, 0x7F800000, 1}));
}

TEST_F(Effects, OverdriveAgainstItsTable)
{
    KT_NEEDS("overdrive~");
    for (const auto &c : table::overdrive()) {
        SCOPED_TRACE(c.what);
        std::vector<float> in, want;
        for (uint32_t b : c.in) in.push_back(fromBits(b));
        for (uint32_t b : c.out) want.push_back(fromBits(b));
        for (int block : {1, 3, 64}) {
            for (bool inPlace : {true, false}) {
                fake::Object o("overdrive~");
                o.inlet(1, c.limiar);
                o.inlet(2, c.fator);
                EXPECT_TRUE(sameBits(o.process(in, block, inPlace), want))
                    << "block " << block << (inPlace ? " in place" : " separate");
            }
        }
    }
}
