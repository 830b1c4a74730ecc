// The library's own names beside other libraries' classes: every class as
// [kestrum/<class>], which stays kestrum's whatever is loaded after it
// (cyclone's overdrive~, a library that registers every plain name); the
// help patches and the pedalboard use those names. And a routine named
// signal_setmultiout exported by another library, loaded before or after
// kestrum, changes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "patch_play.h"
#include "pedalboard.h"
#include "pd_test.h"

// Held to exact 32-bit outputs; the libraries beside it are native code.
KT_FILE_NEEDS_32BIT_PD("compares exact 32-bit outputs");
KT_FILE_SKIPS_UNDER_EMULATION("the other libraries here are native code");

using namespace kt;

namespace {

std::string rivalFlags() { return "-path '" + buildDir() + "/rival' -lib rival"; }
std::string decoyFlags() { return "-path '" + buildDir() + "/decoy' -lib decoy"; }
const std::string kCyclone = "/usr/lib/pd/extra/cyclone";

bool allAre(const std::vector<float> &v, float x)
{
    if (v.empty()) return false;
    for (float s : v)
        if (s != x) return false;
    return true;
}

}  // namespace

TEST(Names, OwnNameMakesTheSameObject)
{
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        for (Memory m : {Memory::InPlace, Memory::Separate}) {
            PdRun plain = busy(c, c), own = busy("kestrum/" + c, c);
            plain.memory = own.memory = m;
            auto a = runPd(plain), b = runPd(own);
            ASSERT_TRUE(a.ok) << a.problem;
            ASSERT_TRUE(b.ok) << b.problem;
            EXPECT_TRUE(sameBits(b.output, a.output));
            EXPECT_EQ(b.messages, a.messages);
            EXPECT_EQ(gateLines(b.console), gateLines(a.console));
        }
    }
}

TEST(Names, OwnNamesStayKestrumsWithEveryPlainNameTakenAfterIt)
{
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        for (Memory m : {Memory::InPlace, Memory::Separate}) {
            PdRun alone = busy(c, c), own = busy("kestrum/" + c, c), plain = busy(c, c);
            alone.memory = own.memory = plain.memory = m;
            own.flagsAfter = plain.flagsAfter = rivalFlags();
            plain.messageOutlets.clear();  // the rival's object has one outlet
            auto a = runPd(alone), b = runPd(own), p = runPd(plain);
            ASSERT_TRUE(a.ok) << a.problem;
            ASSERT_TRUE(b.ok) << b.problem;
            ASSERT_TRUE(p.ok) << p.problem;
            // The rival did take the plain name: its object, its output.
            EXPECT_NE(p.console.find("rival: object " + c + " made"), std::string::npos) << p.console;
            EXPECT_TRUE(allAre(p.output, 0.125f));
            // kestrum's own name: kestrum's object.
            EXPECT_NE(b.console.find("rival: loaded"), std::string::npos) << b.console;
            EXPECT_EQ(b.console.find("rival: object"), std::string::npos) << b.console;
            EXPECT_TRUE(sameBits(b.output, a.output));
            EXPECT_EQ(b.messages, a.messages);
            EXPECT_EQ(gateLines(b.console), gateLines(a.console));
        }
    }
}

TEST(Names, OwnOverdriveStaysKestrumsWithCyclonesLoadedAfterIt)
{
    KT_NEEDS("overdrive~");
    std::ifstream probe(kCyclone + "/overdrive~.pd_linux");
    ASSERT_TRUE(probe.good()) << "no cyclone: scripts/bootstrap.sh installs pd-cyclone";
    const std::string cyclone = "-path " + kCyclone + " -lib overdrive~";
    PdRun alone = busy("overdrive~", "overdrive~"), own = busy("kestrum/overdrive~", "overdrive~"),
          plain = alone;
    own.flagsAfter = plain.flagsAfter = cyclone;
    // cyclone's object has inlets of its own: only its output counts here.
    plain.expectCreated = false;
    auto a = runPd(alone), b = runPd(own), p = runPd(plain);
    ASSERT_TRUE(a.ok) << a.problem;
    ASSERT_TRUE(b.ok) << b.problem;
    if (p.console.find("can't load") != std::string::npos)
        GTEST_SKIP() << "cyclone's overdrive~ does not load in this Pd:\n"
                     << p.console;
    ASSERT_EQ(p.output.size(), a.output.size()) << p.console;
    // cyclone's class answers the plain name (the clash is real here) ...
    EXPECT_FALSE(sameBits(p.output, a.output));
    // ... and kestrum's own name still gives kestrum's bits.
    EXPECT_TRUE(sameBits(b.output, a.output));
}

// No object box or object a message makes uses a plain class name: the
// shipped patches say which library's object they mean.
TEST(Names, ShippedPatchesUseTheLibrarysOwnNames)
{
    std::regex plain("obj -?[0-9.]+ -?[0-9.]+ (volumepedal|tremolo|overdrive|octaverup|noisegate|"
                     "flanger|eco|cabinet|tuner|looper)~([ ;,\\\\]|$)");
    int own = 0;
    for (const std::string f : {"help/eco~-help.pd", "help/flanger~-help.pd",
             "help/noisegate~-help.pd", "help/octaverup~-help.pd", "help/overdrive~-help.pd",
             "help/tremolo~-help.pd", "help/volumepedal~-help.pd", "help/cabinet~-help.pd",
             "help/tuner~-help.pd", "help/looper~-help.pd", "examples/pedalboard.pd",
             "examples/pedalboard~.pd"}) {
        SCOPED_TRACE(f);
        std::string text = slurp(sourceDir() + "/" + f);
        ASSERT_FALSE(text.empty());
        std::smatch m;
        EXPECT_FALSE(std::regex_search(text, m, plain)) << m.str(0);
        for (size_t p = text.find(" kestrum/"); p != std::string::npos; p = text.find(" kestrum/", p + 1))
            own++;
    }
    EXPECT_GE(own, 10 * 3 + 7);  // each help's title, example and 2-channel example; the board's pedals
}

TEST(Names, HelpPatchesPlayKestrumsObjectsWithARivalLoadedAfter)
{
    const std::string lib = "-path '" + libraryDir() + "' -lib kestrum";
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        std::string alone = openAndListen(sourceDir() + "/help", c + "-help.pd", lib);
        std::string after = openAndListen(sourceDir() + "/help", c + "-help.pd", lib + " " + rivalFlags());
        EXPECT_NE(after.find("rival: loaded"), std::string::npos) << after;
        EXPECT_EQ(after.find("rival: object"), std::string::npos) << after;
        EXPECT_FALSE(consoleHasError(after)) << after;
        EXPECT_EQ(loudest(after), loudest(alone)) << after;
    }
}

TEST(Names, PedalboardPlaysKestrumsObjectsWithARivalLoadedAfter)
{
    if (!everyClassBuilt()) GTEST_SKIP() << "the pedalboard needs every class";
    std::string c1, c2;
    auto alone = renderPatch(sourceDir() + "/examples", "pedalboard.pd", pedalboardLib(), 10, &c1);
    auto after = renderPatch(sourceDir() + "/examples", "pedalboard.pd",
        pedalboardLib() + " " + rivalFlags(), 10, &c2);
    EXPECT_NE(c2.find("rival: loaded"), std::string::npos) << c2;
    EXPECT_EQ(c2.find("rival: object"), std::string::npos) << c2;
    EXPECT_FALSE(consoleHasError(c2)) << c2;
    ASSERT_EQ(alone.size(), 441000u);
    EXPECT_FALSE(allAre(alone, 0.0f));
    EXPECT_TRUE(sameBits(after, alone));
}

// A library exporting signal_setmultiout, loaded before and after
// kestrum: in Pd 0.53 kestrum must not take it (it would read 0.53's
// signals as multichannel ones and run past them); in a Pd that has its
// own, Pd's is the one that counts.
TEST(Decoy, AnotherLibrarysSignalSetmultioutChangesNothing)
{
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        PdRun alone = busy(c, c), before = alone, after = alone;
        before.flagsBefore = decoyFlags();
        after.flagsAfter = decoyFlags();
        for (Memory m : {Memory::InPlace, Memory::Separate}) {
            alone.memory = before.memory = after.memory = m;
            auto a = runPd(alone);
            ASSERT_TRUE(a.ok) << a.problem;
            for (const PdRun *r : {&before, &after}) {
                auto b = runPd(*r);
                ASSERT_TRUE(b.ok) << b.problem;
                EXPECT_NE(b.console.find("decoy: loaded"), std::string::npos) << b.console;
                EXPECT_TRUE(sameBits(b.output, a.output));
                EXPECT_EQ(b.messages, a.messages);
                EXPECT_EQ(gateLines(b.console), gateLines(a.console));
            }
        }
    }
}

TEST(Decoy, MultichannelStaysWithAnotherLibrarysSignalSetmultiout)
{
    KT_NEEDS_MULTICHANNEL();
    std::vector<std::vector<float>> in = {noise(1024, 0.8f, 5u), noise(1024, 0.5f, 6u)};
    for (const auto &c : builtClasses()) {
        if (!hasSignalOutlet(c)) continue;  // tuner~: pd_tuner_test.cpp
        SCOPED_TRACE(c);
        for (bool first : {true, false}) {
            PdRun r = busy(c, c);
            r.during.clear();
            (first ? r.flagsBefore : r.flagsAfter) = decoyFlags();
            auto res = runPdChannels(r, in);
            ASSERT_TRUE(res.ok) << res.problem;
            EXPECT_NE(res.console.find("decoy: loaded"), std::string::npos) << res.console;
            ASSERT_EQ(res.multi.size(), 2u);
            for (int k = 0; k < 2; k++) EXPECT_TRUE(sameBits(res.multi[k], res.single[k])) << k;
        }
    }
}

// Help from the popup menu on [kestrum/<class>] opens the class's help
// patch (its canvas then answers to its name, pd-<class>-help.pd).
TEST(Names, OwnNameOpensTheClassHelp)
{
    std::vector<std::string> own;
    for (const auto &c : builtClasses()) own.push_back("kestrum/" + c);
    std::string patch = placeAndOpenHelp(own);
    for (size_t p = patch.find("pd-kestrum/"); p != std::string::npos; p = patch.find("pd-kestrum/"))
        patch.erase(p + 3, 8);
    PatchOptions opt;
    opt.libraryDir = libraryDirForHelp();
    std::string console = runPatch(patch, opt);
    EXPECT_EQ(console.find("couldn't find help"), std::string::npos) << console;
    EXPECT_FALSE(consoleHasError(console)) << console;
}
