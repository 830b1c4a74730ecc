// The effects driven directly, where Pd cannot reach: any block length,
// values no message box can hold, sample-rate changes between calls.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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

// The controls a player adds, sent every value a message can carry, and
// moved while the sound runs: the object follows its model bit for bit at
// any block length, and allocates nothing while it runs (interpolate's
// table is made when the message comes).
TEST_F(Effects, NewControlsForEveryValue)
{
    const std::vector<std::string> values = {"0", "0.3", "-0.4", "1", "7", "-7", "inf", "-inf",
        "nan", "1e30", "-1e-30"};
    for (const char *cls : {"flanger~", "eco~"}) {
        if (!built(cls)) continue;
        SCOPED_TRACE(cls);
        const std::vector<std::string> sels = std::string(cls) == "eco~"
            ? std::vector<std::string>{"dry", "wet", "clear"}
            : std::vector<std::string>{"mix", "feedback", "interpolate"};
        for (int length : {1, 64, 333, 4096}) {
            SCOPED_TRACE(length);
            Twin twin(cls);
            twin.message(1, "3");
            twin.message(2, std::string(cls) == "eco~" ? "0.8" : "7");
            int s = 0;
            for (const auto &v : values)
                for (const auto &sel : sels) {
                    twin.message(0, sel == "clear" ? sel : sel + " " + v);
                    const int blocks = fake::liveBlocks();
                    fake::failAllocationsFrom(0);
                    auto block = noise(length, 0.7f, 17u + s);
                    auto ok = twin.block(block, s % 2 ? Memory::Separate : Memory::InPlace);
                    fake::failAllocationsFrom((size_t)-1);
                    ASSERT_TRUE(ok) << sel << " " << v << " from sample " << s;
                    EXPECT_EQ(fake::liveBlocks(), blocks);
                    s += length;
                }
        }
    }
    EXPECT_EQ(fake::overruns(), 0);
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

namespace {

// Blocks of `n` through a gate and its model in either layout: `loud`
// blocks of noise at 0.5, then quiet ones at 0.01. Returns the quiet
// blocks' outputs, one vector each.
std::vector<std::vector<float>> gateAfterABurst(const std::vector<std::string> &messages,
    int n, int loud, int quiet, Memory memory)
{
    Twin twin("noisegate~");
    for (const auto &m : messages) twin.message(0, m);
    std::vector<std::vector<float>> outs;
    for (int b = 0; b < loud + quiet; b++) {
        auto in = noise(n, b < loud ? 0.5f : 0.01f, 777 + b);
        std::vector<float> out;
        EXPECT_TRUE(twin.block(in, memory, &out)) << "block " << b;
        if (b >= loud) outs.push_back(out);
    }
    return outs;
}

bool silent(const std::vector<float> &v)
{
    for (float x : v)
        if (bitsOf(x) != 0) return false;
    return true;
}

}  // namespace

// Quiet blocks after a loud one: the first passes on the loud one's level;
// the gate closes once the quiet blocks measured hold `hold` ms of samples.
// Worked out by hand: 10 ms is 441 samples at 44.1 kHz, 7 blocks of 64
// (448); 480 at 48 kHz, 8 blocks; 960 at 96 kHz, 15 blocks; 2 of 256.
TEST_F(Effects, GateHoldCountsWholeBlocksAtTheSignalsRate)
{
    KT_NEEDS("noisegate~");
    const int never = 1000;
    struct Case {
        float sr;
        int n;
        const char *hold;  // none: the message is not sent
        int firstMuted;    // counting the quiet blocks from 1
    } cases[] = {
        {44100, 64, nullptr, 2},
        {44100, 64, "0", 2},
        {44100, 64, "10", 8},
        {48000, 64, "10", 9},
        {96000, 64, "10", 16},
        {44100, 256, "10", 3},
        {44100, 64, "1", 2},      // 44.1 samples: within the first block
        {44100, 64, "1.46", 3},   // 64.4 samples: just past one block
        {44100, 64, "-5", 2},     // negative counts as 0
        {44100, 64, "nan", 2},    // so does NaN
        {44100, 64, "inf", never},  // once open, stays open
        {44100, 64, "1e30", never},
    };
    for (const auto &c : cases) {
        for (Memory memory : {Memory::InPlace, Memory::Separate}) {
            SCOPED_TRACE(std::string(c.hold ? c.hold : "none") + " ms at " + num(c.sr) +
                ", blocks of " + std::to_string(c.n));
            fake::setSampleRate(c.sr);
            std::vector<std::string> m;
            if (c.hold) m.push_back(std::string("hold ") + c.hold);
            auto outs = gateAfterABurst(m, c.n, 3, 20, memory);
            for (int q = 1; q <= 20; q++)
                EXPECT_EQ(silent(outs[q - 1]), q >= c.firstMuted) << "quiet block " << q;
        }
    }
}

// A loud block while the gate holds starts the count again.
TEST_F(Effects, GateHoldStartsAgainAfterALoudBlock)
{
    KT_NEEDS("noisegate~");
    Twin twin("noisegate~");
    twin.message(0, "hold 5");  // 220.5 samples: 4 blocks of 64
    const char pattern[] = "LQQQLQQQQQQ";  // L loud, Q quiet
    std::vector<bool> muted;
    for (int b = 0; pattern[b]; b++) {
        auto in = noise(64, pattern[b] == 'L' ? 0.5f : 0.01f, 31 + b);
        std::vector<float> out;
        ASSERT_TRUE(twin.block(in, Memory::Separate, &out)) << "block " << b;
        muted.push_back(silent(out));
    }
    // Blocks 5 to 8 follow three, two, one and no quiet block measured
    // after the second loud one; 9 follows four.
    EXPECT_EQ(muted, (std::vector<bool>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
}

// The output gain, worked out by hand: a fade of 1 ms at 44.1 kHz is
// 44.1 samples, so the gain falls by 1/44.1 a sample from the first sample
// of the closing block (0 from sample 44) and rises the same way from the
// first sample of the block after a loud one (1 from sample 44).
TEST_F(Effects, GateFadeRampsOverItsTime)
{
    KT_NEEDS("noisegate~");
    for (Memory memory : {Memory::InPlace, Memory::Separate}) {
        Twin twin("noisegate~");
        twin.message(0, "fade 1");
        const float level[] = {0.5f, 0.01f, 0.01f, 0.5f, 0.5f};
        std::vector<std::vector<float>> ins, outs;
        for (int b = 0; b < 5; b++) {
            ins.push_back(constant(64, level[b]));
            outs.emplace_back();
            ASSERT_TRUE(twin.block(ins.back(), memory, &outs.back())) << "block " << b;
        }
        for (int k = 0; k < 64; k++) {
            SCOPED_TRACE(k);
            // Block 2 closes (block 1 was quiet), block 4 opens.
            double down = std::max(0.0, 1 - (k + 1) / 44.1);
            double up = std::min(1.0, (k + 1) / 44.1);
            EXPECT_NEAR(outs[2][k], 0.01 * down, 1e-9);
            EXPECT_NEAR(outs[4][k], 0.5 * up, 4e-8);  // within half a float step
            EXPECT_EQ(outs[2][k] == 0, k >= 44);
            EXPECT_EQ(bitsOf(outs[4][k]) == bitsOf(0.5f), k >= 44);
        }
        EXPECT_TRUE(sameBits(outs[1], ins[1]));  // decided on the loud block 0
        EXPECT_TRUE(silent(outs[3]));            // decided on the quiet block 2
    }
}

// A fade longer than a block goes on across blocks; negative and NaN count
// as 0 (the plain switch), infinity keeps the gain where it is.
TEST_F(Effects, GateFadeLimits)
{
    KT_NEEDS("noisegate~");
    struct Case {
        const char *fade;
        int lastSounding;  // of the closing ramp, counted from its first sample; -1 none
    } cases[] = {
        {"5", 219},        // 220.5 samples: 1 - 220/220.5 > 0, 1 - 221/220.5 < 0
        {"-3", -1},
        {"nan", -1},
        {"0", -1},
        {"inf", 1 << 30},  // never falls: an open gate's output goes on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fade);
        Twin twin("noisegate~");
        twin.message(0, std::string("fade ") + c.fade);
        std::vector<float> ramp;
        for (int b = 0; b < 8; b++) {
            std::vector<float> out;
            ASSERT_TRUE(twin.block(constant(64, b == 0 ? 0.5f : 0.01f), Memory::InPlace, &out));
            if (b >= 2) ramp.insert(ramp.end(), out.begin(), out.end());  // closes at block 2
        }
        for (int k = 0; k < (int)ramp.size(); k++)
            ASSERT_EQ(ramp[k] != 0, k <= c.lastSounding) << "sample " << k;
    }
}

// The threshold a message sets, against blocks of a constant level. 0.03
// sent as a float is 0.0299999993, below the double 0.03 of a new gate,
// but no 32-bit level lies between the two: both decide alike.
TEST_F(Effects, GateThreshold)
{
    KT_NEEDS("noisegate~");
    const float above003 = std::nextafter(0.03f, 1.0f);
    struct Case {
        const char *threshold;  // none: the message is not sent
        float level;
        bool closes;
    } cases[] = {
        {nullptr, 0.03f, true},
        {nullptr, above003, false},
        {"0.03", 0.03f, true},
        {"0.03", above003, false},
        {"0.1", 0.08f, true},
        {"0.1", 0.12f, false},
        {"0", 0.0f, true},
        {"0", 1e-6f, false},
        {"-1", 0.0f, true},  // negative counts as 0
        {"-1", 1e-6f, false},
        {"nan", 0.0f, true},  // so does NaN
        {"nan", 1e-6f, false},
        {"inf", 0.5f, true},  // every finite level is below
        {"1e30", 1e3f, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.threshold ? c.threshold : "none") + " at " + num(c.level));
        Twin twin("noisegate~");
        if (c.threshold) twin.message(0, std::string("threshold ") + c.threshold);
        std::vector<float> out;
        // Block 0 is decided on the new gate's 1.03 (it passes unless the
        // threshold is above that); block 1 on block 0's level.
        ASSERT_TRUE(twin.block(constant(64, c.level), Memory::Separate, &out));
        ASSERT_TRUE(twin.block(noise(64, 0.5f), Memory::Separate, &out));
        EXPECT_EQ(silent(out), c.closes);
    }
}

// With none of the messages sent, or each sent at its default, the output
// and the console are the plain gate's: the model at its defaults is that.
TEST_F(Effects, GateAtItsDefaultsIsThePlainGate)
{
    KT_NEEDS("noisegate~");
    auto in = noise(64 * 40, 0.3f, 4);
    for (int i = 64 * 10; i < 64 * 25; i++) in[i] *= 0.05f;
    for (bool sendDefaults : {false, true}) {
        fake::Object o("noisegate~");
        if (sendDefaults) {
            o.message("hold", 0);
            o.message("fade", 0);
        }
        size_t before = fake::posts().size();
        auto out = o.process(in, 64, true);
        std::vector<std::string> posted(fake::posts().begin() + before, fake::posts().end());
        // The plain gate, written out here: block b passes when block b-1's
        // RMS (as a 32-bit float) is above 0.03; a closed block posts "não".
        std::vector<float> want(in.size());
        std::vector<std::string> lines;
        float level = 1.03f;
        for (int b = 0; b < 40; b++) {
            bool closed = (double)level <= 0.03;
            if (closed) lines.push_back("n\xe3o");
            double sum = 0;
            for (int i = 64 * b; i < 64 * (b + 1); i++) {
                want[i] = closed ? 0.0f : in[i];
                sum += in[i] * in[i];
            }
            level = (float)std::sqrt(sum / 64);
            char buf[64];
            std::snprintf(buf, sizeof buf, "amplitude estimada: %f", std::sqrt(sum / 64));
            lines.push_back(buf);
        }
        EXPECT_TRUE(sameBits(out, want));
        EXPECT_EQ(posted, lines);
    }
}

// A change of freq keeps the sine's phase: the output against the hand
// calculation (tests/tables/derive.py) around each change, the largest
// step no larger than the sine's slope at the faster rate, and NaN while
// freq is not finite, then the phase freq * running time.
TEST_F(Effects, TremoloChangeOfRateKeepsThePhase)
{
    KT_NEEDS("tremolo~");
    for (const auto &c : table::tremoloChanges()) {
        for (Memory memory : {Memory::InPlace, Memory::Separate}) {
            SCOPED_TRACE(std::string(c.what) + (memory == Memory::InPlace ? ", in place" : ""));
            fake::setSampleRate((float)c.sampleRate);
            fake::Object o("tremolo~");
            o.inlet(2, 1);
            const int n = c.samples.back().first + 1;
            std::vector<float> out(n), in(64, 1.0f), block(64);
            double fastest = 0;
            for (int b = 0; b * 64 < n; b++) {
                for (auto [at, f] : c.schedule)
                    if (at == b) {
                        o.inlet(1, f);
                        if (std::isfinite(f)) fastest = std::max(fastest, (double)std::fabs(f));
                    }
                std::vector<float> x = in;
                o.perform(x.data(), memory == Memory::InPlace ? x.data() : block.data(), 64);
                const float *y = memory == Memory::InPlace ? x.data() : block.data();
                std::copy(y, y + std::min(64, n - 64 * b), out.begin() + 64 * b);
            }
            for (auto [i, want] : c.samples) {
                if (std::isnan(want)) EXPECT_TRUE(std::isnan(out[i])) << "sample " << i;
                else EXPECT_NEAR(out[i], want, 2e-5) << "sample " << i;
            }
            double step = 0;
            for (int i = 1; i < n; i++)
                if (std::isfinite(out[i]) && std::isfinite(out[i - 1]))
                    step = std::max(step, (double)std::fabs(out[i] - out[i - 1]));
            EXPECT_LT(step, 1.01 * fastest / c.sampleRate);
        }
    }
}

// ---- tremolo~'s pedal controls: depth and rate -------------------------------

namespace {

// A constant 1 through a tremolo~ given `setup`, in blocks of `block`, in
// place or not: the gain it applies, sample by sample.
std::vector<float> tremoloGain(std::function<void(fake::Object &)> setup, int n, int block,
    bool inPlace)
{
    fake::Object o("tremolo~");
    setup(o);
    return o.process(constant(n, 1.0f), block, inPlace);
}

}  // namespace

// With the rate at 0 the sine is 0 and the pedal's gain sits at 1 - depth/2,
// reached by a straight 20 ms glide from the gain before (here the new
// object's silence): sample j of the glide has (j / N) of it, N samples
// being 20 ms at the rate; after the glide the gain is exact, so depth 0
// passes the input bit for bit and depth 1 halves it.
TEST_F(Effects, TremoloDepthGlidesToItsGain)
{
    KT_NEEDS("tremolo~");
    struct Case {
        int sampleRate, glide, block;
        bool inPlace;
    } cases[] = {{44100, 882, 64, true}, {48000, 960, 1, false}, {22050, 441, 256, true},
        {96000, 1920, 64, false}};
    for (const auto &c : cases) {
        for (float depth : {0.0f, 0.3f, 1.0f}) {
            SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, depth " + std::to_string(depth));
            fake::setSampleRate((float)c.sampleRate);
            auto in = noise(c.glide + 3000, 0.9f);
            fake::Object o("tremolo~");
            o.message("depth", depth);
            auto out = o.process(in, c.block, c.inPlace);
            const double gain = 1 - depth / 2.0;
            for (int j = 1; j <= c.glide; j += 7)
                ASSERT_NEAR(out[j - 1], in[j - 1] * gain * j / c.glide, 1e-6) << "sample " << j - 1;
            for (size_t i = c.glide; i < in.size(); i++)
                ASSERT_EQ(bitsOf(out[i]), bitsOf((float)(gain * in[i]))) << "sample " << i;
        }
    }
}

// At a rate in Hz and a depth the gain is 1 - depth (1 - sin(2 pi rate t)) / 2,
// t the running time (a 32-bit sum of sample periods): between 1 - depth and
// 1, one swing per cycle; at several rates and block sizes.
TEST_F(Effects, TremoloDepthAndRateAreThePedalsSwing)
{
    KT_NEEDS("tremolo~");
    struct Case {
        int sampleRate;
        float rate, depth;
        int block;
    } cases[] = {{44100, 5, 0.6f, 64}, {48000, 2.5f, 1, 1}, {22050, 9, 0.25f, 128},
        {44100, -3, 0.8f, 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, rate " + std::to_string(c.rate));
        fake::setSampleRate((float)c.sampleRate);
        const int n = 2 * c.sampleRate;
        auto g = tremoloGain([&](fake::Object &o) {
            o.message("rate", c.rate);
            o.message("depth", c.depth);
        },
            n, c.block, c.block != 1);
        float t = 0;
        const int glide = (int)(0.02 * c.sampleRate + 0.5);
        double lo = 2, hi = -2;
        int peaks = 0;
        for (int i = 0; i < n; i++) {
            if (i >= glide) {
                double want = 1 - c.depth * (1 - std::sin(2 * M_PI * c.rate * t)) / 2;
                ASSERT_NEAR(g[i], want, 2e-5) << "sample " << i;
                lo = std::min(lo, (double)g[i]);
                hi = std::max(hi, (double)g[i]);
                peaks += i > glide && g[i] >= 1 - 1e-6 && g[i - 1] < 1 - 1e-6;
            }
            t = (float)(t + 1.0 / c.sampleRate);
        }
        EXPECT_NEAR(lo, 1 - c.depth, 1e-4);
        EXPECT_NEAR(hi, 1, 1e-6);
        EXPECT_NEAR(peaks, 2 * std::fabs(c.rate), 1);
    }
}

// How the controls combine, and what each takes for the values a message
// can carry: pairs of settings that must give the same bits.
TEST_F(Effects, TremoloDepthAndRateCombineAndClamp)
{
    KT_NEEDS("tremolo~");
    using Setup = std::function<void(fake::Object &)>;
    const float inf = INFINITY, nan = NAN;
    const float fiveHz = (float)(2 * M_PI * 5);
    struct Case {
        const char *what;
        Setup a, b;
    } cases[] = {
        {"rate is freq in Hz", [](auto &o) { o.message("rate", 5); o.inlet(2, 0.7f); },
            [&](auto &o) { o.inlet(1, fiveHz); o.inlet(2, 0.7f); }},
        {"freq after rate wins", [](auto &o) { o.message("rate", 5); o.inlet(1, 12); o.inlet(2, 1); },
            [](auto &o) { o.inlet(1, 12); o.inlet(2, 1); }},
        {"rate after freq wins", [](auto &o) { o.inlet(1, 12); o.message("rate", 5); o.inlet(2, 1); },
            [&](auto &o) { o.inlet(1, fiveHz); o.inlet(2, 1); }},
        {"amplitude after depth: the plain formula",
            [](auto &o) { o.inlet(1, 20); o.message("depth", 0.5f); o.inlet(2, 0.8f); },
            [](auto &o) { o.inlet(1, 20); o.inlet(2, 0.8f); }},
        {"amplitude at the left inlet too",
            [](auto &o) { o.inlet(1, 20); o.message("depth", 0.5f); o.message("amplitude", 0.8f); },
            [](auto &o) { o.inlet(1, 20); o.inlet(2, 0.8f); }},
        {"depth NaN changes nothing",
            [&](auto &o) { o.inlet(1, 20); o.inlet(2, 0.8f); o.message("depth", nan); },
            [](auto &o) { o.inlet(1, 20); o.inlet(2, 0.8f); }},
        {"depth below 0 is 0", [](auto &o) { o.inlet(1, 20); o.message("depth", -3); },
            [](auto &o) { o.inlet(1, 20); o.message("depth", 0); }},
        {"depth -inf is 0", [&](auto &o) { o.inlet(1, 20); o.message("depth", -inf); },
            [](auto &o) { o.inlet(1, 20); o.message("depth", 0); }},
        {"depth above 1 is 1", [](auto &o) { o.inlet(1, 20); o.message("depth", 7); },
            [](auto &o) { o.inlet(1, 20); o.message("depth", 1); }},
        {"depth inf is 1", [&](auto &o) { o.inlet(1, 20); o.message("depth", inf); },
            [](auto &o) { o.inlet(1, 20); o.message("depth", 1); }},
        {"rate NaN changes nothing",
            [&](auto &o) { o.message("rate", 3); o.message("rate", nan); o.message("depth", 1); },
            [](auto &o) { o.message("rate", 3); o.message("depth", 1); }},
        {"rate inf is held at 100000 Hz",
            [&](auto &o) { o.message("rate", inf); o.message("depth", 1); },
            [](auto &o) { o.message("rate", 100000); o.message("depth", 1); }},
        {"rate -inf is held at -100000 Hz",
            [&](auto &o) { o.message("rate", -inf); o.message("depth", 1); },
            [](auto &o) { o.message("rate", -100000); o.message("depth", 1); }},
        {"negative rate is negative freq",
            [](auto &o) { o.message("rate", -5); o.message("depth", 0.4f); },
            [&](auto &o) { o.inlet(1, -fiveHz); o.message("depth", 0.4f); }},
    };
    fake::setSampleRate(44100);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto in = noise(20000, 0.8f, 99);
        fake::Object a("tremolo~"), b("tremolo~");
        c.a(a);
        c.b(b);
        EXPECT_TRUE(sameBits(a.process(in, 64, true), b.process(in, 64, false)));
    }
    // And the rule, once: depth 0 is not amplitude 1 (the gain is 1, not the sine).
    fake::Object p("tremolo~");
    p.message("depth", 0);
    p.message("rate", 5);
    auto in = noise(5000, 0.8f, 5);
    auto out = p.process(in, 64, true);
    for (int i = 882; i < 5000; i++) ASSERT_EQ(bitsOf(out[i]), bitsOf(in[i])) << i;
}

// A depth moved while the glide of the one before runs: the glide starts
// again from the gain reached, so the gain never steps by more than one
// glide sample's share. A slider dragged from 0 to 1 in 50 steps of 20 ms.
TEST_F(Effects, TremoloDepthMovedAsASliderNeverSteps)
{
    KT_NEEDS("tremolo~");
    fake::setSampleRate(44100);
    fake::Object o("tremolo~");
    o.message("rate", 0);
    o.message("depth", 0);
    std::vector<float> in(64, 1.0f), out(64), g;
    for (int b = 0; b < 50 * 14 + 40; b++) {
        if (b >= 20 && b < 20 + 50 * 14 && (b - 20) % 14 == 0)
            o.message("depth", (b - 20) / 14 / 49.0f);
        o.perform(in.data(), out.data(), 64);
        g.insert(g.end(), out.begin(), out.end());
    }
    float worst = 0;
    // From block 20: before it, the glide from the new object's silence.
    for (size_t i = 20 * 64 + 1; i < g.size(); i++)
        worst = std::max(worst, std::fabs(g[i] - g[i - 1]));
    // A step of 1/49 of depth moves the gain by 1/98, over 882 samples.
    EXPECT_LT(worst, 1.01 / 98 / 882 * 2);
    EXPECT_EQ(g.back(), 0.5f);
}
