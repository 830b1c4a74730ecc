// Multichannel signals in a real Pd that has them (0.54 and later): every
// class on 1, 2 and 3 channels from [snake~ in], both memory layouts,
// each channel bit for bit what a one-channel object of the class, made
// in the same patch and sent the same messages, gives for that channel.
// In Pd 0.53 these tests are skipped: it has no [snake~].
#include <gtest/gtest.h>

#include "pd_test.h"

// Held to 32-bit models and tables; Pd64 has its own tests (pd_pd64_test.cpp).
KT_FILE_NEEDS_32BIT_PD("compares exact 32-bit outputs");

using namespace kt;

namespace {

// Settings that make each class do something channel by channel, and
// messages during the run that change them (the flanger switched off and
// on again, the echo's spacing shortened, the gate's input falling
// silent on one channel only: see inputs()).
const int kBlocks = 16;  // of 64 samples, the length of every input

struct Setting {
    std::string cls;
    std::vector<Message> before;
    std::vector<TimedMessage> during;
    std::string args = "";            // after the class name in the box
    std::vector<PdArray> arrays = {};
};

const std::vector<Setting> &settings()
{
    static const std::vector<Setting> v = {
        {"volumepedal~", {{1, "0.7"}}, {{5, 1, "-1.5"}}},
        // The pedal's depth from block 1 (its 882-sample glide ends in
        // block 14), rate in Hz from block 7, amplitude back at block 15.
        {"tremolo~", {{1, "31.416"}, {2, "0.8"}},
            {{1, 0, "depth 0.6"}, {4, 1, "251.3"}, {7, 0, "rate 3"}, {15, 2, "1"}}},
        {"overdrive~", {{1, "0.4"}, {2, "150"}, {0, "oversample 4"}},
            {{6, 0, "limiar 0.2"}, {8, 2, "400"}, {10, 0, "oversample 2"}}},
        {"octaverup~", {}, {}},
        // Quiet once the input ends: Pd runs a few blocks more.
        {"noisegate~", {{0, "hold 20"}},
            {{7, 0, "fade 2"}, {10, 0, "verbose 0"}, {12, 0, "verbose 1"}, {kBlocks, 0, "verbose 0"}}},
        {"flanger~", {{1, "2"}, {2, "3"}, {3, "40"}, {0, "interpolate 1"}, {0, "feedback 0.6"}},
            {{3, 0, "bang"}, {5, 0, "bang"}, {7, 2, "1"}, {9, 3, "1000"}, {11, 0, "mix 0.8"},
                {13, 0, "interpolate 0"}}},
        {"eco~", {{1, "1"}, {2, "0.7"}, {0, "wet 0.6"}},
            {{6, 1, "0"}, {9, 2, "0.3"}, {11, 0, "dry -0.5"}, {13, 0, "clear"}}},
        // Its response, then another while the first plays, then a level.
        {"cabinet~", {{0, "level -3"}}, {{4, 0, "set kt_ir2"}, {10, 0, "level 2"}}, " kt_ir",
            {{"kt_ir", noise(2500, 0.5f, 3u), {}}, {"kt_ir2", noise(300, 0.5f, 4u), {}}}},
        // A take of 5 blocks, a layer over one pass, the layer undone, a stop.
        {"looper~", {{0, "record"}},
            {{5, 0, "record"}, {7, 0, "overdub"}, {12, 0, "overdub"}, {13, 0, "undo"}, {15, 0, "stop"}}},
    };
    return v;
}

const Setting &settingOf(const std::string &cls)
{
    for (const auto &s : settings())
        if (s.cls == cls) return s;
    throw std::runtime_error("no setting for " + cls);
}

// A different signal on every channel. Channel 1 goes quiet from block 6
// to block 11 and channel 2 from block 3 on, so that noisegate~'s channels
// close and open at different blocks.
std::vector<std::vector<float>> inputs(int channels)
{
    std::vector<std::vector<float>> v;
    for (int k = 0; k < channels; k++) {
        auto x = noise(64 * kBlocks, 0.8f - 0.2f * k, 777u + 31u * k);
        for (int i = 0; i < (int)x.size(); i++) {
            const int b = i / 64;
            if ((k == 1 && b >= 6 && b < 11) || (k == 2 && b >= 3)) x[i] *= 0.01f;
        }
        v.push_back(x);
    }
    return v;
}

// noisegate~'s own lines: as the model of one gate says for each channel,
// with the channel named when there is more than one. The one-channel
// gates' lines are not told apart; they are the model's lines of every
// channel, unnamed.
void expectGateLines(const std::string &console, const std::vector<std::vector<float>> &in,
    const Setting &s)
{
    const int channels = (int)in.size();
    std::vector<std::vector<std::string>> want(channels);
    std::vector<std::vector<std::string>> named(channels);
    size_t unnamed = 0;
    for (const auto &l : consoleLines(console)) {
        if (channels > 1 && l.rfind("channel ", 0) == 0) {
            int k = std::atoi(l.c_str() + 8);
            ASSERT_TRUE(k >= 1 && k <= channels) << l;
            named[k - 1].push_back(l.substr(l.find(": ") + 2));
        } else if (isGateLine(l)) {
            unnamed++;
        }
    }
    for (int k = 0; k < channels; k++) {
        ref::NoiseGate gate;
        for (const auto &m : s.before) gate.message(m.inlet, m.text);
        ref::run(gate, in[k], 64, [&](int b) {
            for (const auto &m : s.during)
                if (m.block == b) gate.message(m.inlet, m.text);
        });
        const std::vector<std::string> &lines = gate.console;
        if (channels > 1) {
            EXPECT_EQ(named[k], lines) << "channel " << k + 1;
        }
        want[k] = lines;
    }
    size_t total = 0;
    for (const auto &w : want) total += w.size();
    // One channel: the multichannel gate's lines are today's, unnamed,
    // beside the one-channel gate's.
    EXPECT_EQ(unnamed, channels > 1 ? total : 2 * total);
}

using Case = std::tuple<std::string, int, Memory>;

class Multichannel : public ::testing::TestWithParam<Case> {};

TEST_P(Multichannel, EveryChannelAsAOneChannelObjectGivesIt)
{
    const auto &[cls, channels, memory] = GetParam();
    KT_NEEDS(cls);
    KT_NEEDS_MULTICHANNEL();
    const Setting &s = settingOf(cls);
    PdRun r;
    r.object = cls + s.args;
    r.arrays = s.arrays;
    r.memory = memory;
    r.before = s.before;
    r.during = s.during;
    auto in = inputs(channels);
    PdChannelsResult res = runPdChannels(r, in);
    ASSERT_TRUE(res.ok) << res.problem;
    for (int k = 0; k < channels; k++) {
        SCOPED_TRACE("channel " + std::to_string(k + 1));
        EXPECT_TRUE(sameBits(res.multi[k], res.single[k]));
        // Not a copy of the input where the class changes it.
        if (cls != "noisegate~") {
            EXPECT_FALSE(sameBits(res.multi[k], in[k])) << "the object left its input as it was";
        }
    }

    if (cls == "noisegate~") expectGateLines(res.console, in, s);
}

// The classes with a signal outlet: tuner~ tunes the channels' sum
// (pd_tuner_test.cpp).
std::vector<std::string> signalClasses()
{
    std::vector<std::string> v;
    for (const auto &c : libraryClasses())
        if (hasSignalOutlet(c)) v.push_back(c);
    return v;
}

std::vector<Case> cases()
{
    std::vector<Case> v;
    for (const auto &cls : signalClasses())
        for (int c : {1, 2, 3})
            for (Memory m : {Memory::InPlace, Memory::Separate}) v.emplace_back(cls, c, m);
    // noisegate~ on 32 channels: a block's lines are more than one post of
    // Pd's holds.
    for (Memory m : {Memory::InPlace, Memory::Separate}) v.emplace_back("noisegate~", 32, m);
    return v;
}

std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    std::string c = std::get<0>(info.param);
    c = c.substr(0, c.size() - 1);
    return c + "_" + std::to_string(std::get<1>(info.param)) + "ch_" +
        (std::get<2>(info.param) == Memory::InPlace ? "InPlace" : "Separate");
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Classes, Multichannel, ::testing::ValuesIn(cases()), caseName);

// noisegate~ on 48 channels, with gates closed so that a block's lines fill
// a post of Pd's (998 bytes) to its last byte: with channel 30 closed, the
// lines of channels 22 to 48 are 999 bytes, one more than a post holds (a
// post made that long would lose the last digit of channel 48); with
// channels 4 to 10 closed, those of channels 1 to 22 are 998. Every line
// is the model's for its channel.
TEST(MultichannelGate, LinesThatFillAPostToItsLastByte)
{
    KT_NEEDS("noisegate~");
    KT_NEEDS_MULTICHANNEL();
    const int channels = 48, blocks = 12;
    // Quiet: channel 30 in blocks 2 to 4, channels 4 to 10 in blocks 7 to
    // 9; with no hold each is closed the block after.
    std::vector<std::vector<float>> in;
    for (int k = 0; k < channels; k++) {
        auto x = noise(64 * blocks, 0.5f, 4242u + 13u * k);
        for (int i = 0; i < (int)x.size(); i++) {
            const int b = i / 64, channel = k + 1;
            if ((channel == 30 && b >= 2 && b < 5) || (channel >= 4 && channel <= 10 && b >= 7 && b < 10))
                x[i] *= 0.002f;
        }
        in.push_back(x);
    }
    // No lines once the input ends: Pd runs a few blocks more.
    const Setting s{"noisegate~", {}, {{blocks, 0, "verbose 0"}}};
    PdRun r;
    r.object = s.cls;
    r.during = s.during;
    PdChannelsResult res = runPdChannels(r, in);
    ASSERT_TRUE(res.ok) << res.problem;
    for (int k = 0; k < channels; k++)
        EXPECT_TRUE(sameBits(res.multi[k], res.single[k])) << "channel " << k + 1;
    expectGateLines(res.console, in, s);
}

namespace {

using GrowCase = std::tuple<std::string, Memory>;
class MultichannelGrowing : public ::testing::TestWithParam<GrowCase> {};

}  // namespace

// A DSP restart that adds a channel (the signal grows from 2 channels to
// 3 between two blocks): the two channels that remain go on as the
// one-channel objects fed them all along, noisegate~'s closed gate of
// channel 2 among them (quiet from block 6, closed from block 7, with no
// hold), tremolo~'s phase, the echo's and flanger's lines.
TEST_P(MultichannelGrowing, ChannelsThatRemainGoOnWhenOneIsAdded)
{
    const auto &[cls, memory] = GetParam();
    KT_NEEDS(cls);
    KT_NEEDS_MULTICHANNEL();
    const Setting &s = settingOf(cls);
    PdRun r;
    r.object = cls + s.args;
    r.arrays = s.arrays;
    r.memory = memory;
    r.before = cls == "noisegate~" ? std::vector<Message>{} : s.before;
    r.during = s.during;
    r.growAt = 9;
    auto in = inputs(3);
    PdChannelsResult res = runPdChannels(r, in);
    ASSERT_TRUE(res.ok) << res.problem;
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE("channel " + std::to_string(k + 1));
        EXPECT_TRUE(sameBits(res.multi[k], res.single[k]));
    }
    // The added channel is silent until it comes.
    for (int i = 0; i < 64 * 8; i++) ASSERT_EQ(res.multi[2][i], 0.0f) << i;
}

INSTANTIATE_TEST_SUITE_P(Classes, MultichannelGrowing,
    ::testing::Combine(::testing::ValuesIn(signalClasses()),
        ::testing::Values(Memory::InPlace, Memory::Separate)),
    [](const ::testing::TestParamInfo<GrowCase> &info) {
        std::string c = std::get<0>(info.param);
        return c.substr(0, c.size() - 1) +
            (std::get<1>(info.param) == Memory::InPlace ? "_InPlace" : "_Separate");
    });
