// Multichannel signals in the test host, which plays Pd 0.54 and later
// (it has signal_setmultiout): what a real Pd cannot show, the channel
// count changed between DSP restarts and memory that runs out when a
// channel is added.
//
// A channel that the signal gains at a restart starts as a one-channel
// object of the class that was made with the object, sent the same
// messages and fed silence until then (noisegate~: as a new gate, made
// then and sent the same messages); the channels that remain go on as
// one-channel objects fed their own signal all along.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "classes.h"
#include "twin.h"

using namespace kt;

namespace {

// A stretch between two DSP restarts: the channel count, the blocks and
// the messages sent just before it.
struct Stretch {
    int channels;
    int blocks;
    std::vector<Message> messages;
};

// Settings whose output of a block depends on the blocks before it, and
// changes of them on the way.
std::vector<Stretch> stretchesOf(const std::string &cls)
{
    // a: before the first stretch; c: before the second, the restart
    // that adds a channel, so that what the change carries (tremolo~'s
    // phase at a new freq) must reach every channel; b: later.
    std::vector<Message> a, b, c;
    // eco~'s clear reaches every channel's line (in any Pd: a real one has
    // more than one channel from 0.54 on).
    if (cls == "eco~")
        a = {{1, "30"}, {2, "0.7"}, {0, "dry 0.5"}}, b = {{1, "12"}, {0, "wet 2"}, {0, "clear"}};
    if (cls == "flanger~")
        a = {{1, "4"}, {2, "20"}, {3, "5"}, {0, "interpolate 1"}, {0, "feedback -0.5"}},
        b = {{0, "bang"}, {3, "9"}, {0, "mix 0.3"}};
    // tremolo~: the pedal's depth glides across stretches, rate after freq.
    if (cls == "tremolo~")
        a = {{1, "40"}, {2, "0.9"}, {0, "depth 0.3"}}, c = {{1, "55"}},
        b = {{1, "70"}, {0, "depth 0.6"}, {0, "rate 3"}};
    if (cls == "volumepedal~") a = {{1, "0.5"}}, b = {{1, "-2"}};
    if (cls == "overdrive~")  // oversampled: filters that remember
        a = {{1, "0.3"}, {2, "200"}, {0, "oversample 4"}}, b = {{0, "limiar 0.1"}};
    // A hold shorter than a block first: channel 2's gate is closed at the
    // restart that adds channel 3 (blocks 28 on are quiet there), and must
    // stay closed; then a long hold, and a fade.
    if (cls == "noisegate~") a = {{0, "hold 1"}}, c = {{0, "hold 20"}}, b = {{0, "fade 3"}};
    // cabinet~: a response whose tail outlasts a stretch, then another
    // (a crossfade across channels), levels between.
    if (cls == "cabinet~") {
        fake::setArray("kt-ir", noise(3000, 0.4f, 21u));
        fake::setArray("kt-ir2", noise(700, 0.4f, 22u));
        a = {{0, "set kt-ir"}}, c = {{0, "level -4"}}, b = {{0, "set kt-ir2"}, {0, "level 3"}};
    }
    // looper~: a take over the first stretch, ended at the restart that
    // adds a channel (whose loop is the silence it was fed); layers after.
    if (cls == "looper~") a = {{0, "record"}}, c = {{0, "record"}}, b = {{0, "overdub"}};
    return {{2, 30, a}, {3, 30, c}, {1, 30, b}, {2, 30, {}}, {3, 20, b}};
}

const int kLength = 64;

// Channel k's input in block b; quiet now and then, for noisegate~, and
// channel 2 at the end of the second stretch, so that its gate is closed
// when the channel goes (a gate that came back closed would differ).
std::vector<float> input(int k, int b)
{
    const bool quiet = (b / 7 + k) % 3 == 2 || (k == 1 && b >= 36 && b < 60);
    return noise(kLength, quiet ? 0.01f : 0.7f, 1000u + 97u * k + 7919u * b);
}

// The first block of each stretch.
std::vector<int> starts(const std::vector<Stretch> &s)
{
    std::vector<int> v;
    int b = 0;
    for (const auto &x : s) v.push_back(b), b += x.blocks;
    return v;
}

// Every block's output of one object that runs the stretches, the
// channels one after another.
std::vector<std::vector<float>> runMulti(const std::string &cls, const std::vector<Stretch> &s,
    Memory memory)
{
    fake::Object x(cls);
    std::vector<std::vector<float>> out;
    int b = 0;
    for (const auto &st : s) {
        for (const auto &m : st.messages) x.message(m.inlet, m.text);
        x.dsp(kLength, st.channels);
        for (int i = 0; i < st.blocks; i++, b++) {
            std::vector<float> in;
            for (int k = 0; k < st.channels; k++) {
                auto v = input(k, b);
                in.insert(in.end(), v.begin(), v.end());
            }
            std::vector<float> o(in.size(), 1e30f);  // stale memory
            if (memory == Memory::InPlace) {
                x.perform(in.data(), in.data(), kLength);
                o = in;
            } else {
                x.perform(in.data(), o.data(), kLength);
            }
            out.push_back(o);
        }
    }
    return out;
}

// A one-channel object through the same stretches, fed channel k's input
// from block `from` on and silence before; a noisegate~ runs no block
// before `from`, as a gate made then.
std::vector<std::vector<float>> runSingle(const std::string &cls, const std::vector<Stretch> &s,
    int k, int from)
{
    fake::Object x(cls);
    std::vector<std::vector<float>> out;
    int b = 0;
    for (const auto &st : s) {
        for (const auto &m : st.messages) x.message(m.inlet, m.text);
        x.dsp(kLength, 1);
        for (int i = 0; i < st.blocks; i++, b++) {
            auto in = b >= from ? input(k, b) : std::vector<float>(kLength, 0.0f);
            if (b >= from || cls != "noisegate~") x.perform(in.data(), in.data(), kLength);
            out.push_back(in);
        }
    }
    return out;
}

std::vector<float> channel(const std::vector<float> &block, int k)
{
    return std::vector<float>(block.begin() + k * kLength, block.begin() + (k + 1) * kLength);
}

using Param = std::tuple<std::string, Memory>;

class Multichannel : public HostTest<::testing::TestWithParam<Param>> {};
class MultichannelConsole : public HostTest<> {};

}  // namespace

TEST_P(Multichannel, ChannelsThatRemainKeepTheirPastAcrossRestarts)
{
    const auto &[cls, memory] = GetParam();
    KT_NEEDS(cls);
    ASSERT_TRUE(fake::multichannelHost());
    const auto s = stretchesOf(cls);
    const auto first = starts(s);
    const auto multi = runMulti(cls, s, memory);
    EXPECT_TRUE(fake::errors().empty()) << fake::errors().front();
    for (int k = 0; k < 3; k++) {
        // Each stretch in which channel k is there, compared with a
        // one-channel object fed it from the start of that run of stretches.
        int from = -1;
        for (size_t e = 0; e < s.size(); e++) {
            if (k >= s[e].channels) {
                from = -1;
                continue;
            }
            if (from < 0) from = first[e];
            const auto single = runSingle(cls, s, k, from);
            for (int b = first[e]; b < first[e] + s[e].blocks; b++)
                ASSERT_TRUE(sameBits(channel(multi[b], k), single[b]))
                    << "channel " << k + 1 << ", block " << b << " (stretch " << e + 1
                    << " of " << s[e].channels << " channels; the channel there since block "
                    << from << ")";
        }
    }
}

// tuner~ has no signal outlet: it tunes the channels' sum (below).
std::vector<std::string> signalClasses()
{
    std::vector<std::string> v;
    for (const auto &c : libraryClasses())
        if (hasSignalOutlet(c)) v.push_back(c);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Classes, Multichannel,
    ::testing::Combine(::testing::ValuesIn(signalClasses()),
        ::testing::Values(Memory::InPlace, Memory::Separate)),
    [](const ::testing::TestParamInfo<Param> &info) {
        std::string c = std::get<0>(info.param);
        return c.substr(0, c.size() - 1) +
            (std::get<1>(info.param) == Memory::InPlace ? "_InPlace" : "_Separate");
    });

// eco~, flanger~ and noisegate~ make a buffer for the channels added at a
// restart.
// When one cannot be made, the object says so and its outlet is silent;
// nothing is lost: at the next restart with memory it goes on where it
// stopped.
class MultichannelMemory : public HostTest<::testing::TestWithParam<std::string>> {};

TEST_P(MultichannelMemory, AChannelWithoutMemoryLeavesTheOutletSilent)
{
    const std::string cls = GetParam();
    KT_NEEDS(cls);
    // Which allocation of the restart fails: the list of buffers, the
    // first buffer, the second (noisegate~'s gates are one block).
    const std::vector<int> failing =
        cls == "noisegate~" ? std::vector<int>{0} : std::vector<int>{0, 1, 2};
    for (int allowed : failing) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        const int before = fake::liveBlocks();
        {
            fake::Object x(cls);
            fake::Object ref0(cls), ref1(cls), ref2(cls);
            fake::Object *refs[] = {&ref0, &ref1, &ref2};
            for (auto *o : {&x, &ref0, &ref1, &ref2})
                if (cls == "eco~") o->message(1, "20"), o->message(2, "0.8");
                else if (cls == "flanger~") o->message(1, "3"), o->message(2, "10");
                else o->message(0, "hold 10");
            x.dsp(kLength, 1);
            for (auto *r : refs) r->dsp(kLength, 1);
            int b = 0;
            auto block = [&](int channels, bool silent) {
                std::vector<float> in, out(channels * kLength, 1e30f);
                for (int k = 0; k < channels; k++) {
                    auto v = input(k, b);
                    in.insert(in.end(), v.begin(), v.end());
                }
                x.perform(in.data(), out.data(), kLength);
                for (int k = 0; k < channels; k++) {
                    std::vector<float> want(kLength, 0.0f);
                    if (!silent) {
                        // The one-channel objects run only while x does;
                        // channels 1 and 2 had silence until now.
                        want = input(k, b);
                        refs[k]->perform(want.data(), want.data(), kLength);
                    }
                    EXPECT_TRUE(sameBits(channel(out, k), want)) << "channel " << k + 1 << ", block " << b;
                }
                b++;
            };
            for (int i = 0; i < 20; i++) block(1, false);
            fake::failAllocationsAfter(allowed);
            x.dsp(kLength, 3);
            fake::failAllocationsAfter(-1);
            ASSERT_EQ(fake::errors().size(), 1u);
            EXPECT_NE(fake::errors()[0].find(cls), std::string::npos) << fake::errors()[0];
            for (int i = 0; i < 10; i++) block(3, true);
            // Another restart, with memory: channel 1 goes on, 2 and 3 start
            // (as if silent until now; noisegate~ as new gates).
            for (auto *r : {&ref1, &ref2}) {
                if (cls == "noisegate~") break;
                std::vector<float> z(kLength * 20, 0.0f);
                for (int i = 0; i < 20; i++) r->perform(z.data() + i * kLength, z.data() + i * kLength, kLength);
            }
            x.dsp(kLength, 3);
            EXPECT_EQ(fake::errors().size(), 1u);
            for (int i = 0; i < 20; i++) block(3, false);
            fake::errors().clear();
        }
        EXPECT_EQ(fake::liveBlocks(), before) << "every buffer freed with the object";
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, MultichannelMemory,
    ::testing::Values("eco~", "flanger~", "noisegate~"),
    [](const ::testing::TestParamInfo<std::string> &info) {
        return info.param.substr(0, info.param.size() - 1);
    });

// With more than one channel each of noisegate~'s console lines names its
// channel, counting from 1 as Pd's print~ does, and is the line a
// one-channel gate fed that channel gives; with one channel the lines
// are the plain gate's. verbose 0 silences every channel.
TEST_F(MultichannelConsole, GateLinesNameTheirChannelFromOne)
{
    KT_NEEDS("noisegate~");
    // 40 channels: a block's lines are more than one post of Pd's holds.
    for (int channels : {1, 2, 3, 40}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        std::vector<std::string> want;
        std::vector<std::vector<float>> in(channels);
        for (int k = 0; k < channels; k++) in[k] = input(k, 30);  // channel 2 quiet
        const int blocks = 3;
        {
            // The lines of a one-channel gate per channel, block by block.
            std::vector<std::vector<std::vector<std::string>>> lines(channels);
            for (int k = 0; k < channels; k++) {
                fake::Object one("noisegate~");
                one.dsp(kLength, 1);
                for (int b = 0; b < blocks; b++) {
                    fake::posts().clear();
                    auto v = in[k];
                    one.perform(v.data(), v.data(), kLength);
                    lines[k].push_back(fake::posts());
                }
            }
            for (int b = 0; b < blocks; b++)
                for (int k = 0; k < channels; k++)
                    for (const auto &l : lines[k][b])
                        want.push_back(channels > 1 ? "channel " + std::to_string(k + 1) + ": " + l : l);
        }
        fake::posts().clear();
        fake::Object x("noisegate~");
        x.dsp(kLength, channels);
        for (int b = 0; b < blocks; b++) {
            std::vector<float> v;
            for (const auto &c : in) v.insert(v.end(), c.begin(), c.end());
            x.perform(v.data(), v.data(), kLength);
        }
        EXPECT_EQ(fake::posts(), want);
        if (channels > 1) {
            EXPECT_NE(std::find(want.begin(), want.end(), "channel 2: n\xe3o"), want.end());
        }
        fake::posts().clear();
        x.message(0, "verbose 0");
        std::vector<float> v(kLength * channels, 0.5f);
        x.perform(v.data(), v.data(), kLength);
        EXPECT_TRUE(fake::posts().empty()) << fake::posts().front();
    }
}

// overdrive~'s filters for the channels added at a restart: when they
// cannot be made, the object says so and plays every channel at the
// signal's own rate (its clip needs no memory); at the next restart with
// memory it oversamples again. A factor asked for in between (the setter
// finding no memory either) touches only the filters that exist, and is
// the one played once memory comes, after a fade from the one before.
TEST(MultichannelOverdrive, NoMemoryForTheFiltersFallsBackToTheSignalsRate)
{
    KT_NEEDS("overdrive~");
    struct Case {
        const char *message;  // sent after the restart without memory, or none
        int fadeBlocks;       // blocks of the fade after the restart with memory
        bool oversampled;     // after it
    };
    for (const Case &c : std::vector<Case>{
             {nullptr, 0, true}, {"oversample 1", 10, false}, {"oversample 2", 10, true}}) {
        SCOPED_TRACE(c.message ? c.message : "no message");
        fake::reset();
        ASSERT_TRUE(fake::multichannelHost());
        {
            fake::Object x("overdrive~"), plain("overdrive~");
            for (auto *o : {&x, &plain}) o->message(1, "0.3"), o->message(2, "300");
            x.message(0, "oversample 4");
            x.dsp(kLength, 1);
            plain.dsp(kLength, 3);
            int b = 0;
            auto same = [&]() {
                std::vector<float> in;
                for (int k = 0; k < 3; k++) {
                    auto v = input(k, b);
                    in.insert(in.end(), v.begin(), v.end());
                }
                b++;
                std::vector<float> a(in.size()), p(in.size());
                x.perform(in.data(), a.data(), kLength);
                plain.perform(in.data(), p.data(), kLength);
                return sameBits(a, p);
            };
            fake::failAllocationsAfter(0);
            x.dsp(kLength, 3);
            if (c.message) x.message(0, c.message);
            fake::failAllocationsAfter(-1);
            ASSERT_EQ(fake::errors().size(), c.message && std::string(c.message) != "oversample 1" ? 2u : 1u);
            EXPECT_NE(fake::errors()[0].find("overdrive~"), std::string::npos) << fake::errors()[0];
            EXPECT_EQ(fake::overruns(), 0) << "memory written past its end";
            for (int i = 0; i < 5; i++) EXPECT_TRUE(same()) << "at the signal's own rate, block " << i;
            x.dsp(kLength, 3);
            EXPECT_EQ(fake::errors().size(), c.message && std::string(c.message) != "oversample 1" ? 2u : 1u);
            for (int i = 0; i < c.fadeBlocks; i++) same();
            for (int i = 0; i < 10; i++) EXPECT_EQ(!same(), c.oversampled) << "block " << i;
        }
        EXPECT_EQ(fake::overruns(), 0);
        EXPECT_EQ(fake::badFrees(), 0);
        EXPECT_EQ(fake::liveBlocks(), 0);
    }
    fake::reset();
}

// tuner~ on a multichannel signal tunes the channels' sum, as one tuner~
// fed that sum (added in Pd's sample type, channel after channel) does:
// the same messages after the same perform calls, across restarts that
// change the channel count.
TEST_F(MultichannelConsole, TunerTunesTheSumOfTheChannels)
{
    KT_NEEDS("tuner~");
    ASSERT_TRUE(fake::multichannelHost());
    const int sr = 44100, n = 64;
    auto tone = [&](int k, int i) {
        const double t = (double)i / sr, f = 110 * (1 + 0.5 * k);
        double v = 0;
        for (int h = 1; h <= 8; h++) v += std::sin(2 * 3.141592653589793 * f * h * t) / h;
        return (float)(0.2 * v);
    };
    fake::setSampleRate(sr);
    fake::setClocksAfterPerform(true);  // each pitch after the block it is of
    fake::Object multi("tuner~"), single("tuner~");
    // Two channels of one note, three with another note's fifth, one.
    const int counts[] = {2, 3, 1, 2};
    int i0 = 0;
    for (int channels : counts) {
        multi.dsp(n, channels);
        single.dsp(n, 1);
        for (int b = 0; b < 60; b++, i0 += n) {
            std::vector<float> in((size_t)n * channels), sum(n);
            for (int k = 0; k < channels; k++)
                for (int i = 0; i < n; i++) in[(size_t)k * n + i] = tone(k == 2, i0 + i) * (k ? 0.5f : 1.0f);
            for (int i = 0; i < n; i++) {
                float s = in[i];
                for (int k = 1; k < channels; k++) s += in[(size_t)k * n + i];
                sum[i] = s;
            }
            multi.perform(in.data(), nullptr, n);
            single.perform(sum.data(), nullptr, n);
        }
    }
    const auto a = multi.sent(), b = single.sent();
    ASSERT_GT(a.size(), 10u);
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); k++) {
        EXPECT_EQ(a[k].outlet, b[k].outlet) << k;
        EXPECT_EQ(a[k].performs, b[k].performs) << k;
        EXPECT_EQ(a[k].args, b[k].args) << k;
    }
}
