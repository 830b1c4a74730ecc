// Loading the library into a real Pd: exports, classes, subset builds,
// help symbols, and the test fixture's own failure reporting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "markdown.h"
#include "pd_test.h"

using namespace kt;

namespace {

// Inspects the built binary with nm and objdump, then runs it inside Pd and judges the console
// text and output samples. The expected names come from routinesOf, class by class, with
// kestrum_setup added by each test; exportedSymbols and relocationsOf supply the actual ones to
// compare. Both of these return an empty set or list when their command can't be started, so a
// caller must not take empty as proof of anything. The Pd runs go through runPd for one object
// under test, or runPatch for a whole patch.
std::set<std::string> exportedSymbols(const std::string &binary)
{
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only '" + binary + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
    }
    pclose(p);
    return names;
}

// Derives the names from the class name: "eco~" loses its last character and gains "_tilde",
// giving eco_tilde_setup, _new, _dsp and _perform, to which the ifs add the class's extras. A
// class with no branch gets just those four. A routine added to or renamed in the library must be
// changed here too, or the exact export comparisons fail.
std::set<std::string> routinesOf(const std::string &cls)
{
    // Returns early because these names don't follow the "_tilde" pattern.
    if (cls == "flanger~")
        return {"flanger_setup", "flanger_new", "flanger_dsp", "flanger_perform",
            "flanger_free", "flanger_bang", "ajusta_sweep", "ajusta_delay",
            "ajusta_frequenciaLFO", "flanger_mix", "flanger_feedback", "flanger_interpolate"};
    std::string p = cls.substr(0, cls.size() - 1) + "_tilde";
    std::set<std::string> s = {p + "_setup", p + "_new", p + "_dsp", p + "_perform"};
    if (cls == "eco~") s.insert({p + "_free", p + "_dry", p + "_wet", p + "_clear"});
    if (cls == "noisegate~")
        s.insert({p + "_verbose", p + "_threshold", p + "_hold", p + "_fade", p + "_free"});
    if (cls == "overdrive~")
        s.insert({"ajusta_limiar", "ajusta_fator", "ajusta_oversample", p + "_free"});
    if (cls == "cabinet~") s.insert({p + "_free", p + "_set", p + "_level"});
    if (cls == "tuner~") s.insert({p + "_free", p + "_reference", p + "_tick"});
    if (cls == "looper~")
        s.insert({p + "_free", p + "_record", p + "_play", p + "_overdub", p + "_undo", p + "_stop",
            p + "_clear", p + "_write", p + "_read_file", p + "_tick"});
    return s;
}

// The dynamic relocations of a binary that name one of the given symbols.
std::vector<std::string> relocationsOf(const std::string &binary, const std::set<std::string> &names)
{
    std::vector<std::string> found;
    std::string cmd = "objdump -R '" + binary + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return found;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char offset[64], type[64], value[400];
        // Blank and short lines are dropped here. The column heading also has three words, but is
        // filtered out by the name lookup below.
        if (sscanf(line, "%63s %63s %399s", offset, type, value) != 3) continue;
        std::string v = value;
        // Cuts a symbol version, so "dsp_add@X" is looked up as "dsp_add". With no '@', find gives
        // npos and substr keeps the whole name.
        v = v.substr(0, v.find('@'));
        // Keeps the relocation type with the untrimmed value, so that a failing test prints which
        // kind of reference was found.
        if (names.count(v)) found.push_back(std::string(type) + " " + value);
    }
    pclose(p);
    return found;
}

}  // namespace

TEST(Library, CallsItsOwnRoutinesDirectly)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("reads the native binary's relocations");
    // Every routine is exported, yet none is reached through the dynamic
    // linker (a JUMP_SLOT or GLOB_DAT relocation): another library's
    // routine of the same name could otherwise answer.
    std::set<std::string> mine = {"kestrum_setup"};
    for (const auto &c : libraryClasses()) {
        auto r = routinesOf(c);
        mine.insert(r.begin(), r.end());
    }
    for (const std::string &b : {buildDir() + "/kestrum.pd_linux", buildDir() + "/subset/kestrum.pd_linux"}) {
        SCOPED_TRACE(b);
        // A control: dsp_add comes from Pd, so its relocation must show up. Without this, an
        // objdump that failed to run would give an empty list and the check below would pass for
        // nothing.
        ASSERT_FALSE(relocationsOf(b, {"dsp_add"}).empty()) << "no relocations read";
        auto found = relocationsOf(b, mine);
        EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    }
}

TEST(Library, NoOtherLibraryRunsInItsPlace)
{
    KT_SKIP_UNDER_EMULATION("its rival library is native code");
    KT_NEEDS_32BIT_PD("compares exact 32-bit outputs");
    // A library exporting every routine name kestrum has, loaded first.
    const std::string rival = "-path '" + buildDir() + "/rival' -lib rival";
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        PdRun alone = busy(c, c);
        // Copied from the first run so that the two differ in nothing but the rival's flags; the
        // loop then sets the same memory layout on both.
        PdRun after = alone;
        after.flagsBefore = rival;
        for (Memory m : {Memory::InPlace, Memory::Separate}) {
            alone.memory = after.memory = m;
            auto a = runPd(alone), b = runPd(after);
            ASSERT_TRUE(a.ok) << a.problem;
            ASSERT_TRUE(b.ok) << b.problem;
            EXPECT_NE(b.console.find("rival: loaded"), std::string::npos) << b.console;
            // Its routines each post "rival: <name> ran"; none may run.
            EXPECT_EQ(b.console.find("rival: ", b.console.find("rival: loaded") + 1),
                std::string::npos)
                << b.console;
            EXPECT_TRUE(sameBits(b.output, a.output));
            EXPECT_EQ(b.messages, a.messages);
            EXPECT_EQ(gateLines(b.console), gateLines(a.console));
            // The flanger's own lines as well.
            EXPECT_EQ(b.console.find("flanger ativado") == std::string::npos,
                a.console.find("flanger ativado") == std::string::npos);
        }
    }
}

TEST(Library, ExportsExactlyItsRoutines)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("reads the native binary's exports");
    std::set<std::string> want = {"kestrum_setup"};
    for (const auto &c : builtClasses()) {
        auto r = routinesOf(c);
        want.insert(r.begin(), r.end());
    }
    // Set equality fails both ways, on a routine that isn't exported and on an extra symbol that
    // is.
    EXPECT_EQ(exportedSymbols(buildDir() + "/kestrum.pd_linux"), want);
}

TEST(Library, EveryClassCreatesWithAndWithoutArgument)
{
    Canvas p("#N canvas 0 0 800 600 12;");
    for (const auto &c : builtClasses()) {
        p.obj(c);
        // flanger~ is created without an argument only.
        if (c != "flanger~") p.obj(c + " 3");
    }
    int load = p.obj("loadbang");
    // One message box sends both commands in order, so DSP starts with every object in place
    // before Pd quits.
    int box = p.msg("\\; pd dsp 1 \\; pd quit");
    p.connect(load, 0, box, 0);
    std::string console = runPatch(p.str());
    EXPECT_FALSE(consoleHasError(console)) << console;
}

TEST(Library, HelpOpensFromTheBuildTree)
{
    std::vector<std::string> present;
    for (const auto &c : builtClasses()) {
        // Opening the file is just a test of existence: classes without a help patch are left out.
        FILE *f = fopen((sourceDir() + "/help/" + c + "-help.pd").c_str(), "r");
        if (f) {
            present.push_back(c);
            fclose(f);
        }
    }
    // With no help patch found, the checks below would pass without opening anything.
    ASSERT_FALSE(present.empty());
    PatchOptions opt;
    opt.libraryDir = libraryDirForHelp();
    std::string console = runPatch(placeAndOpenHelp(present), opt);
    EXPECT_EQ(console.find("couldn't find help"), std::string::npos) << console;
    EXPECT_FALSE(consoleHasError(console)) << console;
}

TEST(Library, SubsetBuildHoldsOnlyItsClass)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("reads and loads the native subset build");
    const std::string dir = buildDir() + "/subset";
    std::set<std::string> want = routinesOf("volumepedal~");
    want.insert("kestrum_setup");
    EXPECT_EQ(exportedSymbols(dir + "/kestrum.pd_linux"), want);

    PdRun r;
    r.object = "volumepedal~";
    r.input = noise(256);
    r.before = {{1, "2"}};
    r.libraryDir = dir;
    auto res = runPd(r);
    ASSERT_TRUE(res.ok) << res.problem;
    // Doubling a float changes its exponent and not its digits, so exact equality holds here.
    EXPECT_EQ(res.output[10], r.input[10] * 2);

    // A class the subset does not hold cannot be created.
    r.object = "eco~";
    // r is reused, and the message set above was meant for volumepedal~.
    r.before.clear();
    r.expectCreated = false;
    res = runPd(r);
    EXPECT_NE(res.console.find("couldn't create"), std::string::npos) << res.console;
}

// The negative counterpart of the tests above: their EXPECT_FALSE(consoleHasError(...)) means
// something only if a failed creation does turn it true.
TEST(Fixture, ReportsWhatPdCouldNotCreate)
{
    PdRun r;
    r.object = "no-such-effect~";
    r.input = noise(128);
    r.expectCreated = false;
    auto res = runPd(r);
    EXPECT_TRUE(consoleHasError(res.console));
    EXPECT_NE(res.console.find("couldn't create"), std::string::npos) << res.console;
}

// volumepedal~ is a real class, so the error must come from the library directory and not from the
// name.
TEST(Fixture, FailsWhenTheLibraryIsMissing)
{
    PdRun r;
    r.object = "volumepedal~";
    r.input = noise(128);
    r.libraryDir = "/nonexistent";
    r.expectCreated = false;
    auto res = runPd(r);
    EXPECT_TRUE(consoleHasError(res.console)) << res.console;
}

// The README's first patch, as a player saves it: it loads the library
// through its declare line alone and creates every box, with no error.
TEST(Library, ReadmeFirstPatchOpensAndCreatesEveryBox)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("loads the build tree's own library");
    KT_NEEDS("flanger~");
    std::string patch = fencedBlock(slurp(sourceDir() + "/README.md"), "## A first patch", "pd");
    ASSERT_NE(patch, "") << "no pd block under A first patch";
    // Counts newlines, which keeps the README's patch at five lines or fewer. The boxes appended
    // below are numbered 4 and 5, so adding a box to the README's four breaks that connect line.
    EXPECT_LE(std::count(patch.begin(), patch.end(), '\n'), 5) << patch;
    EXPECT_NE(patch.find("#X declare -lib kestrum/bin/kestrum;"), std::string::npos) << patch;
    // Boxes 0 to 3 are the patch's own; DSP on for a moment, then quit.
    patch += "#X obj 200 20 loadbang;\n#X msg 200 60 \\; pd dsp 1 \\; pd quit;\n#X connect 4 0 5 0;\n";
    PatchOptions opt;
    opt.libraryDir = "-";
    // Supplies a search path and no -lib: the declare line's kestrum/bin/kestrum is to be found
    // under pd-tree.
    opt.extraFlags = "-path '" + buildDir() + "/pd-tree'";
    std::string console = runPatch(patch, opt);
    EXPECT_FALSE(consoleHasError(console)) << console;
    EXPECT_EQ(console.find("couldn't create"), std::string::npos) << console;
}
