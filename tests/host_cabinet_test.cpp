// cabinet~ against the test host, for what Pd cannot show: blocks of any
// length, changes of length between calls, memory that runs out, arrays
// that are empty or hold what is not a number, and the memory it takes
// and gives back.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "classes.h"
#include "convolution.h"
#include "twin.h"

using namespace kt;

namespace {

class Cabinet : public kt::HostTest<> {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        if (!built("cabinet~")) GTEST_SKIP() << "cabinet~ is not in this build";
    }
};

// Runs `in` through the object in calls of the given lengths, cycled
// (0: a random length from 1 to 3000 each time), after a dsp call for
// blocks of `dspBlock`.
std::vector<float> run(fake::Object &o, const std::vector<float> &in, int dspBlock,
    std::vector<int> lengths, bool inPlace, uint32_t seed = 1)
{
    std::mt19937 rng(seed);
    o.dsp(dspBlock);
    std::vector<float> out;
    size_t k = 0;
    for (size_t s = 0; s < in.size();) {
        int n = lengths[k++ % lengths.size()];
        if (!n) n = std::uniform_int_distribution<int>(1, 3000)(rng);
        n = (int)std::min<size_t>(n, in.size() - s);
        std::vector<float> b(in.begin() + s, in.begin() + s + n), sep(n, 1e30f);
        o.perform(b.data(), inPlace ? b.data() : sep.data(), n);
        const auto &got = inPlace ? b : sep;
        out.insert(out.end(), got.begin(), got.end());
        s += n;
    }
    return out;
}

}  // namespace

// Calls of any length, even of another length than the dsp routine was
// told, and in either layout: still the convolution, with no latency.
TEST_F(Cabinet, AnyCallLength)
{
    const auto ir = response(5000);
    const auto in = noise(20000, 0.7f, 3u);
    const auto want = convolved(in, ir);
    fake::setArray("ir", ir);
    struct Case {
        int dspBlock;
        std::vector<int> lengths;
    } cases[] = {{64, {64}}, {1, {1}}, {3, {3}}, {64, {100}}, {64, {1, 63, 64, 65}},
        {1000, {1000}}, {4096, {4096}}, {256, {0}}, {8192, {8192}}, {48, {48}}};
    for (const auto &c : cases) {
        for (bool inPlace : {true, false}) {
            SCOPED_TRACE("dsp " + std::to_string(c.dspBlock) + ", first call " +
                std::to_string(c.lengths[0]) + (inPlace ? ", in place" : ", separate"));
            fake::Object o("cabinet~", {fake::Atom("ir")});
            ASSERT_TRUE(o.created());
            auto got = run(o, in, c.dspBlock, c.lengths, inPlace);
            EXPECT_LE(errorDb(got, want), -110);
            EXPECT_TRUE(fake::errors().empty()) << fake::errors().front();
        }
    }
}

// What Pd cannot hold: an empty array, samples that are not numbers, a
// response longer than 10 s. Each says so in one line.
TEST_F(Cabinet, WhatAnArrayHoldsIsChecked)
{
    const auto in = noise(3000, 0.5f, 4u);
    {
        fake::setArray("empty", {});
        fake::Object o("cabinet~");
        o.message("set", {fake::Atom("empty")});
        EXPECT_EQ(fake::errors(), std::vector<std::string>{"cabinet~: empty: empty array"});
        EXPECT_TRUE(sameBits(run(o, in, 64, {64}, true), in));
    }
    fake::errors().clear();
    {
        std::vector<float> ir = {0.5f, NAN, 0.25f, INFINITY};
        fake::setArray("odd", ir);
        fake::Object o("cabinet~");
        o.message("set", {fake::Atom("odd")});
        EXPECT_EQ(fake::errors(), std::vector<std::string>{"cabinet~: odd: 2 samples not finite, read as 0"});
        auto got = run(o, in, 64, {64}, false);
        for (size_t i = 2; i < in.size(); i++)
            ASSERT_EQ(got[i], (float)(0.5 * in[i] + 0.25 * in[i - 2])) << i;
    }
    fake::errors().clear();
    {
        fake::setSampleRate(1000);
        fake::setArray("long", response(10500));
        fake::Object o("cabinet~");
        o.message("set", {fake::Atom("long")});
        EXPECT_EQ(fake::errors(), std::vector<std::string>{"cabinet~: long: 10500 samples is longer than 10 s at 1000 Hz: the first 10000 are used"});
        fake::setSampleRate(44100);
    }
    fake::errors().clear();
    {
        fake::Object o("cabinet~");
        o.message("set", std::vector<fake::Atom>{});
        EXPECT_EQ(fake::errors(), std::vector<std::string>{"cabinet~: set: no array named"});
    }
}

// Memory: what a response needs is made at set or in the dsp routine and
// never in perform, even across a change of response; what a change
// leaves is given back by the clock, in the message thread; and a set
// that cannot have its memory changes nothing.
TEST_F(Cabinet, MemoryOnlyOutsidePerform)
{
    fake::setArray("a", response(9600, 1u));
    fake::setArray("b", response(48000, 2u));
    const auto in = noise(64, 0.5f, 4u);
    fake::Object o("cabinet~", {fake::Atom("a")});
    o.dsp(64);
    std::vector<float> buf(64);
    auto blocks = [&](int count) {
        const int before = fake::allocations(), live = fake::liveBlocks();
        for (int k = 0; k < count; k++) {
            buf = in;
            o.perform(buf.data(), buf.data(), 64);
        }
        EXPECT_EQ(fake::allocations(), before);
        EXPECT_EQ(fake::liveBlocks(), live);
    };
    blocks(200);
    o.message("set", {fake::Atom("b")});
    const int withBoth = fake::liveBlocks();
    blocks(400);  // the crossfade, and long after it
    EXPECT_EQ(fake::pendingClocks(), 1);
    fake::runClocks();  // the first response goes
    EXPECT_LT(fake::liveBlocks(), withBoth);
    // No memory for another: an error, and b plays on as before. The input
    // repeats every block, so once b's lines are full its output repeats
    // every 16384 samples (the longest partition's period).
    const int period = 16384 / 64;
    std::vector<std::vector<float>> before(period);
    for (int k = 0; k < 6 * period; k++) {
        buf = in;
        o.perform(buf.data(), buf.data(), 64);
        before[k % period] = buf;
    }
    const int live = fake::liveBlocks();
    fake::failAllocationsFrom(1000);
    fake::errors().clear();
    o.message("set", {fake::Atom("a")});
    EXPECT_EQ(fake::errors(), std::vector<std::string>{"cabinet~: a: no memory for 9600 samples"});
    EXPECT_EQ(fake::liveBlocks(), live);
    fake::failAllocationsFrom((size_t)-1);
    for (int k = 0; k < period; k++) {
        buf = in;
        o.perform(buf.data(), buf.data(), 64);
        ASSERT_TRUE(sameBits(buf, before[k])) << "block " << k;
    }
}

// No memory when DSP starts: one line, and silence.
TEST_F(Cabinet, NoMemoryForDspIsSilence)
{
    fake::setArray("a", response(2000, 1u));
    fake::Object o("cabinet~", {fake::Atom("a")});
    fake::failAllocationsFrom(0);
    o.dsp(64);
    fake::failAllocationsFrom((size_t)-1);
    ASSERT_EQ(fake::errors().size(), 1u);
    EXPECT_EQ(fake::errors()[0], "cabinet~: no memory for 1 channels of 64-sample blocks: silent");
    std::vector<float> b = noise(64);
    o.perform(b.data(), b.data(), 64);
    for (float v : b) EXPECT_EQ(v, 0.0f);
    // The next start, with memory, plays.
    fake::errors().clear();
    o.dsp(64);
    EXPECT_TRUE(fake::errors().empty());
}

// What plays is the copy set made: the array written over, shortened or
// gone afterwards is never read; the argument's array is read when DSP
// starts, so one gone by then gives its line.
TEST_F(Cabinet, TheArrayIsNeverReadAfterSet)
{
    const auto ir = response(4000, 5u);
    const auto in = noise(12000, 0.6f, 6u);
    fake::setArray("ir", ir);
    fake::Object a("cabinet~");
    a.message("set", {fake::Atom("ir")});
    a.dsp(64);
    std::vector<float> out, x(64);
    for (int k = 0; k < (int)in.size() / 64; k++) {
        if (k == 20) fake::setArray("ir", std::vector<float>(10, 0.5f));  // written and shortened
        if (k == 40) fake::removeArray("ir");                             // gone
        std::copy(in.begin() + 64 * k, in.begin() + 64 * (k + 1), x.begin());
        a.perform(x.data(), x.data(), 64);
        out.insert(out.end(), x.begin(), x.end());
    }
    EXPECT_LE(errorDb(out, convolved(std::vector<float>(in.begin(), in.begin() + out.size()), ir)), -110);
    EXPECT_TRUE(fake::errors().empty());
    fake::setArray("ir", ir);
    fake::Object c("cabinet~", {fake::Atom("ir")});
    fake::removeArray("ir");
    c.dsp(64);
    EXPECT_EQ(fake::errors(), std::vector<std::string>{"cabinet~: ir: no such array"});
}
