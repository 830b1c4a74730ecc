// Registration and object lifecycle against the test host: the classes
// as the host and a user see them, and the memory they take and give back.
#include <gtest/gtest.h>

#include <set>

#include "classes.h"
#include "twin.h"

using namespace kt;

namespace {

// What a user sees of each class: its creation argument, the inlets
// after the signal inlet, the messages its left inlet takes, whether the
// host frees anything with it.
struct Expected {
    std::string name;
    std::vector<t_atomtype> args;  // creation-argument types
    int inlets;
    std::set<std::string> methods;
    bool hasFree;
    int outlets = 1;
};

const std::vector<Expected> &expectedClasses()
{
    static const std::vector<Expected> t = {
        {"volumepedal~", {A_DEFFLOAT}, 2, {"dsp"}, false},
        {"tremolo~", {A_DEFFLOAT}, 3, {"amplitude", "depth", "dsp", "rate"}, false},
        // Its free routine returns the oversampling filters of extra channels.
        {"overdrive~", {A_DEFFLOAT}, 3, {"dsp", "limiar", "fator", "oversample"}, true},
        {"octaverup~", {A_DEFFLOAT}, 1, {"dsp"}, false},
        // Its free routine returns the gates of a multichannel signal.
        {"noisegate~", {A_DEFFLOAT}, 1, {"dsp", "verbose", "threshold", "hold", "fade"}, true},
        {"flanger~", {}, 4,
            {"dsp", "sweep", "delay", "frequenciaLFO", "bang", "mix", "feedback", "interpolate"},
            true},
        {"eco~", {A_DEFFLOAT}, 3, {"dsp", "dry", "wet", "clear"}, true},
        // Any atoms: a word names its array.
        {"cabinet~", {A_GIMME}, 1, {"dsp", "set", "level"}, true},
        // Its free routine frees its clock. Two float outlets, no signal.
        {"tuner~", {A_DEFFLOAT}, 1, {"dsp", "reference"}, true, 2},
        // Its free routine frees its loop; a signal outlet and one that
        // says what it does.
        {"looper~", {A_DEFFLOAT}, 1,
            {"dsp", "record", "play", "overdub", "undo", "stop", "clear", "write", "read"}, true, 2},
    };
    return t;
}

class Host : public kt::HostTest<> {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        fake::loadLibrary();
    }
};

const fake::ClassInfo *find(const std::vector<fake::ClassInfo> &classes, const std::string &name)
{
    for (const auto &c : classes)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace

TEST_F(Host, RegistersTheClassesOfTheBuild)
{
    std::set<std::string> names, want(builtClasses().begin(), builtClasses().end());
    for (const auto &c : fake::classes()) names.insert(c.name);
    EXPECT_EQ(names, want);
    EXPECT_EQ(fake::classes().size(), want.size());
}

TEST_F(Host, EveryClassAsTheUserSeesIt)
{
    const auto classes = fake::classes();
    // A row for every class of the library (CMake's list), no other.
    std::set<std::string> described, all(libraryClasses().begin(), libraryClasses().end());
    for (const auto &e : expectedClasses()) described.insert(e.name);
    EXPECT_EQ(described, all);
    for (const auto &e : expectedClasses()) {
        if (!built(e.name)) continue;
        SCOPED_TRACE(e.name);
        const fake::ClassInfo *c = find(classes, e.name);
        ASSERT_NE(c, nullptr);
        // A patchable object with its inlets that takes multichannel
        // signals (CLASS_MULTICHANNEL: Pd 0.53 reads only the other bits).
        EXPECT_EQ(c->flags, 0x10);
        EXPECT_EQ(c->args, e.args);
        EXPECT_EQ(c->methods, e.methods);
        EXPECT_EQ(c->hasFree, e.hasFree);
        EXPECT_EQ(c->help, "..//help//" + e.name);
        // Its own name beside the plain one, made by the same constructor
        // with the same arguments.
        using Creator = std::pair<std::string, std::vector<t_atomtype>>;
        EXPECT_EQ(c->creators, std::vector<Creator>{Creator("kestrum/" + e.name, c->args)});
        // A main signal inlet whose scalar lies inside the record.
        ASSERT_GE(c->signalOnset, (int)sizeof(t_object));
        EXPECT_LE(c->signalOnset + sizeof(t_float), c->size);

        fake::Object o(e.name);
        ASSERT_TRUE(o.created());
        EXPECT_EQ(o.inlets(), e.inlets);
        EXPECT_EQ(o.outlets(), e.outlets);
    }
}

TEST_F(Host, DeletingAnObjectGivesEveryByteBack)
{
    for (const auto &cls : builtClasses()) {
        SCOPED_TRACE(cls);
        {
            fake::Object o(cls);
            ASSERT_TRUE(o.created());
            o.dsp(64);  // what DSP needs is made when it starts
            const int blocks = fake::liveBlocks();
            const size_t bytes = fake::liveBytes();
            // The looper busy: a take, then a layer over it.
            if (cls == "looper~") o.message("record");
            o.process(noise(4096), 64, true);
            if (cls == "looper~") o.message("overdub");
            o.process(noise(4096), 100, false);
            // Nothing allocated or freed while running.
            EXPECT_EQ(fake::liveBlocks(), blocks);
            EXPECT_EQ(fake::liveBytes(), bytes);
        }
        EXPECT_EQ(fake::liveBlocks(), 0);
        EXPECT_EQ(fake::liveBytes(), 0u);
        EXPECT_EQ(fake::liveRecords(), 0);
        EXPECT_EQ(fake::liveClocks(), 0);
    }
    EXPECT_EQ(fake::badFrees(), 0);
    EXPECT_EQ(fake::overruns(), 0);
}

TEST_F(Host, ConstructorsFailCleanlyWithoutMemory)
{
    for (const auto &cls : builtClasses()) {
        SCOPED_TRACE(cls);
        // How many allocations a successful construction makes.
        const int before = fake::allocations();
        {
            fake::Object o(cls);
        }
        const int made = fake::allocations() - before;
        // The first k succeed and the next one fails, for every k: no
        // object, and every block that was taken is given back.
        for (int k = 0; k < made; k++) {
            fake::failAllocationsAfter(k);
            fake::Object o(cls);
            EXPECT_FALSE(o.created()) << "allocation " << k << " failed";
            EXPECT_EQ(fake::liveBlocks(), 0) << "allocation " << k << " failed";
        }
        fake::failAllocationsAfter(-1);
        fake::failRecords(true);
        {
            fake::Object o(cls);
            EXPECT_FALSE(o.created());
        }
        fake::failRecords(false);
    }
    EXPECT_EQ(fake::liveRecords(), 0);
    EXPECT_EQ(fake::liveBlocks(), 0);
    EXPECT_EQ(fake::badFrees(), 0);
}

TEST_F(Host, VolumePedalAtAnyBlockLength)
{
    KT_NEEDS("volumepedal~");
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

// Messages reach a method as Pd's dispatch hands them over: a float the
// method needs (A_FLOAT) must be there, an optional one (A_DEFFLOAT) is 0
// when missing, a symbol where a float goes is refused with Pd's line,
// and words past the arguments are dropped.
TEST_F(Host, MessagesArriveAsPdDeliversThem)
{
    KT_NEEDS("noisegate~");
    const std::string refused = "bad arguments for message 'verbose' to object 'noisegate~'";
    struct Case {
        const char *what;
        std::vector<std::string> messages;
        bool reports;             // the gate's lines after them
        std::vector<std::string> errors;
    } cases[] = {
        {"verbose 0 silences the gate", {"verbose 0"}, false, {}},
        {"verbose needs its number: alone it is refused", {"verbose"}, true, {refused}},
        {"so is a word in its place", {"verbose off"}, true, {refused}},
        {"a second number is dropped", {"verbose 0 1"}, false, {}},
        {"and verbose 1 brings the lines back", {"verbose 0", "verbose 1"}, true, {}},
        {"hold alone is hold 0, as any optional float", {"verbose 0", "hold"}, false, {}},
        {"hold with a word is refused", {"hold x"}, true,
            {"bad arguments for message 'hold' to object 'noisegate~'"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::posts().clear();
        fake::errors().clear();
        fake::Object x("noisegate~");
        for (const auto &m : c.messages) x.message(0, m);
        EXPECT_EQ(fake::errors(), c.errors);
        x.dsp(64);
        std::vector<float> in(64, 0.5f);
        x.perform(in.data(), in.data(), 64);
        EXPECT_EQ(!fake::posts().empty(), c.reports);
    }
}

// Every message a class registers, with the floats its types ask for, is
// taken without a complaint from the host: the list comes from the
// classes themselves, so a message added to one is covered at once.
TEST_F(Host, EveryMessageAClassRegistersIsTaken)
{
    int sent = 0;
    fake::setArray("kt-array", {0.5f, 0.25f});
    for (const auto &c : fake::classes()) {
        for (const auto &m : c.methodArgs) {
            if (m.first == "dsp") continue;
            SCOPED_TRACE(c.name + " " + m.first);
            fake::Object x(c.name);
            ASSERT_TRUE(x.created());
            std::vector<fake::Atom> args;
            for (t_atomtype t : m.second) {
                ASSERT_TRUE(t == A_FLOAT || t == A_DEFFLOAT || t == A_SYMBOL || t == A_DEFSYM ||
                    t == A_GIMME)
                    << "a message of another type";
                if (t == A_SYMBOL || t == A_DEFSYM)
                    args.emplace_back(c.name == "looper~" ? "" : "kt-array");  // an array the host holds;
                                                                               // no file for the looper
                else
                    args.emplace_back(0.25f);
            }
            fake::errors().clear();
            x.message(m.first, args);
            // A file message without a name is refused by the object itself.
            const bool file = c.name == "looper~" && !m.second.empty() &&
                (m.second[0] == A_SYMBOL || m.second[0] == A_DEFSYM);
            if (file) {
                EXPECT_EQ(fake::errors(), std::vector<std::string>{"looper~: " + m.first + " needs a file name"});
                fake::errors().clear();
            }
            EXPECT_TRUE(fake::errors().empty()) << fake::errors().front();
            if (m.second.size() == 1 && (m.second[0] == A_DEFFLOAT || m.second[0] == A_GIMME)) {
                x.message(m.first);  // an optional float left out
                EXPECT_TRUE(fake::errors().empty()) << fake::errors().front();
            }
            sent++;
        }
    }
    EXPECT_GT(sent, 0);
}
