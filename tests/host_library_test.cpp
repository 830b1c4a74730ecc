// Registration and object lifecycle against the test host: what the
// library asks of the host, in which order, and what it gives back.
#include <gtest/gtest.h>

#include "fake_pd.h"
#include "signals.h"

using namespace kt;

namespace {

struct Expected {
    std::string name;
    std::vector<fake::Step> steps;
    size_t inlets;
    bool takesFloat;
    bool hasFree;
};

std::vector<fake::Step> ordinary(const std::string &cls)
{
    return {{"class_new", cls}, {"method", "dsp"}, {"mainsignalin", ""},
        {"help", "..//help//" + cls}};
}

const std::vector<Expected> &registrationTable()
{
    static const std::vector<Expected> t = {
        {"eco~", ordinary("eco~"), 3, true, true},
        {"flanger~",
            {{"class_new", "flanger~"}, {"mainsignalin", ""}, {"method", "dsp"},
                {"method", "sweep"}, {"method", "delay"}, {"method", "frequenciaLFO"},
                {"bang", ""}, {"help", "..//help//flanger~"}},
            4, false, true},
        {"noisegate~",
            {{"class_new", "noisegate~"}, {"method", "dsp"}, {"method", "verbose"},
                {"mainsignalin", ""}, {"help", "..//help//noisegate~"}},
            1, true, false},
        {"octaverup~", ordinary("octaverup~"), 1, true, false},
        {"overdrive~",
            {{"class_new", "overdrive~"}, {"method", "limiar"}, {"method", "fator"},
                {"method", "dsp"}, {"mainsignalin", ""}, {"help", "..//help//overdrive~"}},
            3, true, false},
        {"tremolo~", ordinary("tremolo~"), 3, true, false},
        {"volumepedal~", ordinary("volumepedal~"), 2, true, false},
    };
    return t;
}

class Host : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        fake::loadLibrary();
    }
    void TearDown() override { fake::reset(); }
};

}  // namespace

TEST_F(Host, RegistersTheSevenClassesInOrderWithTheirSteps)
{
    auto classes = fake::classes();
    const auto &table = registrationTable();
    ASSERT_EQ(classes.size(), table.size());
    for (size_t i = 0; i < table.size(); i++) {
        SCOPED_TRACE(table[i].name);
        const auto &c = classes[i];
        EXPECT_EQ(c.name, table[i].name);
        EXPECT_EQ(c.flags, 0);
        EXPECT_EQ(c.hasFree, table[i].hasFree);
        EXPECT_EQ(c.args, table[i].takesFloat ? std::vector<t_atomtype>{A_DEFFLOAT}
                                              : std::vector<t_atomtype>{});
        ASSERT_EQ(c.steps.size(), table[i].steps.size());
        for (size_t s = 0; s < c.steps.size(); s++) {
            EXPECT_EQ(c.steps[s].what, table[i].steps[s].what) << "step " << s;
            if (c.steps[s].what != "mainsignalin") {
                EXPECT_EQ(c.steps[s].name, table[i].steps[s].name) << "step " << s;
            }
        }
        EXPECT_EQ(c.help, "..//help//" + c.name);
        // The signal scalar follows the header in every record but the
        // flanger's, where seven 32-bit fields come first.
        size_t onset = sizeof(t_object) + (c.name == "flanger~" ? 7 * 4 : 0);
        EXPECT_EQ((size_t)c.signalOnset, onset);
    }
}

TEST_F(Host, ObjectsHaveTheirInletsAndOneSignalOutlet)
{
    for (const auto &e : registrationTable()) {
        fake::Object o(e.name);
        ASSERT_TRUE(o.created()) << e.name;
        EXPECT_EQ((size_t)o.inlets(), e.inlets) << e.name;
        EXPECT_EQ(o.outlets(), 1) << e.name;
    }
}

TEST_F(Host, DeletingAnObjectGivesEveryByteBack)
{
    {
        fake::Object f("flanger~"), e("eco~");
        // The flanger's history and offset cache (one second at 44100 Hz
        // of 16-bit offsets), the echo line.
        EXPECT_EQ(fake::liveBytes(), 17640u + 2 * 44100u + 882000u);
        f.process(noise(4096), 64, true);
        e.process(noise(4096), 64, false);
        EXPECT_EQ(fake::liveBlocks(), 3);  // nothing allocated while running
    }
    EXPECT_EQ(fake::liveBlocks(), 0);
    EXPECT_EQ(fake::liveBytes(), 0u);
    EXPECT_EQ(fake::badFrees(), 0);
    EXPECT_EQ(fake::liveRecords(), 0);
}

TEST_F(Host, ConstructorsFailCleanlyWithoutMemory)
{
    // Every allocation failing, and only the larger ones (the flanger's
    // history succeeds, its offset cache does not).
    for (size_t from : {(size_t)1, (size_t)50000}) {
        fake::failAllocationsFrom(from);
        for (const char *name : {"flanger~", "eco~"}) {
            fake::Object o(name);
            EXPECT_FALSE(o.created()) << name;
            EXPECT_EQ(fake::liveBlocks(), 0) << name;
        }
    }
    fake::failAllocationsFrom((size_t)-1);
    fake::failRecords(true);
    for (const auto &e : registrationTable()) {
        fake::Object o(e.name);
        EXPECT_FALSE(o.created()) << e.name;
    }
    fake::failRecords(false);
    EXPECT_EQ(fake::liveRecords(), 0);
    EXPECT_EQ(fake::liveBlocks(), 0);
    EXPECT_EQ(fake::badFrees(), 0);
}

TEST_F(Host, VolumePedalAtAnyBlockLength)
{
    const auto in = noise(3000);
    std::vector<float> want(in.size());
    for (size_t i = 0; i < in.size(); i++) want[i] = in[i] * 0.3f;
    for (int block : {1, 3, 63, 64, 65, 1000, 4096}) {
        for (bool inPlace : {true, false}) {
            fake::Object o("volumepedal~");
            o.inlet(1, 0.3f);
            o.inlet(0, 9.0f);
            EXPECT_TRUE(sameBits(o.process(in, block, inPlace), want))
                << "block " << block << (inPlace ? " in place" : " separate");
        }
    }
}
