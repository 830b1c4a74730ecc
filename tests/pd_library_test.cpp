// Loading the library into a real Pd: exports, classes, subset builds,
// help symbols, and the test fixture's own failure reporting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "pd_test.h"

using namespace kt;

namespace {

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

std::set<std::string> routinesOf(const std::string &cls)
{
    if (cls == "flanger~")
        return {"flanger_setup", "flanger_new", "flanger_dsp", "flanger_perform",
            "flanger_free", "flanger_bang", "ajusta_sweep", "ajusta_delay",
            "ajusta_frequenciaLFO"};
    std::string p = cls.substr(0, cls.size() - 1) + "_tilde";
    std::set<std::string> s = {p + "_setup", p + "_new", p + "_dsp", p + "_perform"};
    if (cls == "eco~") s.insert(p + "_free");
    if (cls == "noisegate~")
        s.insert({p + "_verbose", p + "_threshold", p + "_hold", p + "_fade", p + "_free"});
    if (cls == "overdrive~") s.insert({"ajusta_limiar", "ajusta_fator"});
    return s;
}

}  // namespace

TEST(Library, ExportsExactlyItsRoutines)
{
    std::set<std::string> want = {"kestrum_setup"};
    for (const auto &c : builtClasses()) {
        auto r = routinesOf(c);
        want.insert(r.begin(), r.end());
    }
    EXPECT_EQ(exportedSymbols(buildDir() + "/kestrum.pd_linux"), want);
}

TEST(Library, EveryClassCreatesWithAndWithoutArgument)
{
    Canvas p("#N canvas 0 0 800 600 12;");
    for (const auto &c : builtClasses()) {
        p.obj(c);
        if (c != "flanger~") p.obj(c + " 3");
    }
    int load = p.obj("loadbang");
    int box = p.msg("\\; pd dsp 1 \\; pd quit");
    p.connect(load, 0, box, 0);
    std::string console = runPatch(p.str());
    EXPECT_FALSE(consoleHasError(console)) << console;
}

TEST(Library, HelpOpensFromTheBuildTree)
{
    std::vector<std::string> present;
    for (const auto &c : builtClasses()) {
        FILE *f = fopen((sourceDir() + "/help/" + c + "-help.pd").c_str(), "r");
        if (f) {
            present.push_back(c);
            fclose(f);
        }
    }
    ASSERT_FALSE(present.empty());
    std::string console = runPatch(placeAndOpenHelp(present));
    EXPECT_EQ(console.find("couldn't find help"), std::string::npos) << console;
    EXPECT_FALSE(consoleHasError(console)) << console;
}

TEST(Library, SubsetBuildHoldsOnlyItsClass)
{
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
    EXPECT_EQ(res.output[10], r.input[10] * 2);

    // A class the subset does not hold cannot be created.
    r.object = "eco~";
    r.before.clear();
    r.expectCreated = false;
    res = runPd(r);
    EXPECT_NE(res.console.find("couldn't create"), std::string::npos) << res.console;
}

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
