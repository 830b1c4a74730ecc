// tuner~ against the test host, for what a message box cannot hold: its
// reference and its argument at NaN, infinities and extremes, and a
// signal that holds NaN, infinities, huge and denormal samples for a
// while: no pitch that is not a number, and the next note tuned as ever.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "classes.h"
#include "signals.h"
#include "twin.h"

using namespace kt;

namespace {

const float inf = std::numeric_limits<float>::infinity(), qnan = std::numeric_limits<float>::quiet_NaN();

class Tuner : public kt::HostTest<> {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        if (!built("tuner~")) GTEST_SKIP() << "tuner~ is not in this build";
        // Its outlets speak from its clock, after the block.
        fake::setClocksAfterPerform(true);
    }
};

std::vector<float> sine(double hz, int n, double level = 0.3)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; i++) v[i] = (float)(level * std::sin(2 * 3.141592653589793 * hz * i / 44100));
    return v;
}

// The pitches (left outlet) it sent from message `from` on.
std::vector<float> pitches(const fake::Object &o, size_t from = 0)
{
    std::vector<float> p;
    const auto sent = o.sent();
    for (size_t i = from; i < sent.size(); i++)
        if (sent[i].outlet == 0) p.push_back(sent[i].args.at(0).f);
    return p;
}

}  // namespace

// The reference (message or argument) at any value: NaN leaves it (440
// for the argument), beyond 400-480 the nearest end. A 440 Hz tone then
// reads 69 + 12 log2(440 / reference).
TEST_F(Tuner, ItsReferenceAtAnyValue)
{
    struct Case {
        float value;
        double reference;
    } cases[] = {
        {qnan, 440},
        {inf, 480},
        {-inf, 400},
        {3e38f, 480},
        {-3e38f, 400},
        {1e-30f, 400},
        {399.99f, 400},
        {480.01f, 480},
        {442, 442},
    };
    for (bool asArgument : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(asArgument ? "argument " : "reference ") + std::to_string(c.value));
            fake::Object o("tuner~", asArgument ? c.value : 0.0f);
            ASSERT_TRUE(o.created());
            if (!asArgument) o.message("reference", c.value);
            o.process(sine(440, 44100), 64, true);
            const auto p = pitches(o);
            ASSERT_FALSE(p.empty());
            EXPECT_NEAR(p.back(), 69 + 12 * std::log2(440 / c.reference), 0.005);
        }
    }
}

// A while of samples that are not music at its input (after a note, and
// before the next): no pitch that is not a number, the first note lost,
// and the next found and tuned within half a cent, as on a tuner that
// never saw them.
TEST_F(Tuner, ANoteAfterSamplesThatAreNotMusic)
{
    for (float bad : {qnan, inf, -inf, 3e38f, 1e-40f}) {
        SCOPED_TRACE("samples of " + std::to_string(bad));
        fake::Object o("tuner~");
        auto in = sine(220, 22050);
        in.resize(22050 + 4410, bad);
        const auto note = sine(329.63, 44100);
        in.insert(in.end(), note.begin(), note.end());
        o.dsp(64);
        for (size_t s = 0; s < in.size(); s += 64) {
            std::vector<float> b(in.begin() + s, in.begin() + std::min(in.size(), s + 64));
            o.perform(b.data(), b.data(), (int)b.size());
        }
        for (float p : pitches(o)) ASSERT_TRUE(std::isfinite(p)) << p;
        // The last pitch: the second note's, from its last frames.
        const auto p = pitches(o);
        ASSERT_FALSE(p.empty());
        EXPECT_NEAR(p.back(), 69 + 12 * std::log2(329.63 / 440), 0.005);
        // It lost the first note when the bad samples came, and found the second.
        const auto sent = o.sent();
        int found = 0;
        for (const auto &s : sent)
            if (s.outlet == 1 && s.args.at(0).f == 1) found++;
        EXPECT_EQ(found, 2);
    }
}
