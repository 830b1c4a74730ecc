// Help patches, the pedalboard example and the installed package, each
// opened in a real headless Pd with DSP running.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "pd_test.h"

using namespace kt;

namespace {

// What a test needs to know of a patch's main canvas: how many objects it
// holds, and which object feeds the left channel of its dac~.
struct PatchShape {
    int objects = 0;
    int dacSource = -1;
};

PatchShape shapeOf(const std::string &text)
{
    PatchShape s;
    int depth = 0, dac = -1;
    std::vector<std::pair<int, int>> toDac;
    std::istringstream in(text);
    std::string line, record;
    // Records end with ';' not preceded by a backslash; they may span lines.
    while (std::getline(in, line)) {
        record += line + "\n";
        size_t e = record.find_last_not_of(" \n");
        if (e == std::string::npos || record[e] != ';' || (e > 0 && record[e - 1] == '\\'))
            continue;
        std::string r = record;
        record.clear();
        if (r.rfind("#N canvas", 0) == 0) {
            depth++;
            continue;
        }
        if (r.rfind("#X restore", 0) == 0) {
            depth--;
            if (depth == 1) s.objects++;
            continue;
        }
        if (depth != 1) continue;
        std::smatch m;
        if (std::regex_search(r, m, std::regex("^#X connect (\\d+) 0 (\\d+) 0;"))) {
            toDac.push_back({std::stoi(m[1]), std::stoi(m[2])});
            continue;
        }
        if (std::regex_search(r, std::regex("^#X (obj|msg|text|floatatom|symbolatom|listbox)"))) {
            if (std::regex_search(r, std::regex("^#X obj \\d+ \\d+ dac~"))) dac = s.objects;
            s.objects++;
        }
    }
    for (auto [from, to] : toDac)
        if (to == dac) s.dacSource = from;
    return s;
}

// Opens a patch file in Pd with DSP on, taps what goes to its dac~ with
// an env~ added to its canvas, prints the loudest level seen and quits
// after `ms` of logical time. `libFlags` says how the library is found.
std::string openAndListen(const std::string &dir, const std::string &file,
    const std::string &libFlags, double ms = 4000)
{
    PatchShape s = shapeOf(slurp(dir + "/" + file));
    std::string c = "pd-" + file;
    std::string tap;
    if (s.dacSource >= 0) {
        int env = s.objects, send = s.objects + 1;
        tap = " \\; " + c + " obj 0 0 env~ 4096 \\; " + c + " obj 0 30 s kt-env \\; " + c +
            " connect " + std::to_string(s.dacSource) + " 0 " + std::to_string(env) + " 0 \\; " +
            c + " connect " + std::to_string(env) + " 0 " + std::to_string(send) + " 0";
    }
    Canvas p("#N canvas 0 0 400 300 12;");
    int load = p.obj("loadbang");
    int open = p.msg("\\; pd open " + file + " " + dir + tap + " \\; pd dsp 1");
    int wait = p.obj("delay " + std::to_string(ms));
    int report = p.msg("\\; kt-report bang \\; pd quit");
    // The loudest level: a running maximum, printed on the report.
    int level = p.obj("r kt-env");
    int most = p.obj("max");
    int keep = p.obj("t f");
    int asked = p.obj("r kt-report");
    int held = p.obj("f");
    int print = p.obj("print kt-level");
    p.connect(load, 0, open, 0);
    p.connect(load, 0, wait, 0);
    p.connect(wait, 0, report, 0);
    p.connect(level, 0, most, 0);
    p.connect(most, 0, keep, 0);
    p.connect(keep, 0, most, 1);
    p.connect(keep, 0, held, 1);
    p.connect(asked, 0, held, 0);
    p.connect(held, 0, print, 0);
    PatchOptions opt;
    opt.libraryDir = "-";
    opt.extraFlags = libFlags;
    return runPatch(p.str(), opt);
}

double loudest(const std::string &console)
{
    std::smatch m;
    if (std::regex_search(console, m, std::regex("kt-level: ([0-9.e+-]+)"))) return std::stod(m[1]);
    return -1;
}

}  // namespace

TEST(Help, EveryHelpPatchOpensCleanAndSounds)
{
    for (const auto &c : allClasses) {
        SCOPED_TRACE(c);
        std::string console = openAndListen(sourceDir() + "/help", c + "-help.pd", "-path '" + buildDir() + "' -lib kestrum");
        std::string rest = withoutGateLines(console);
        EXPECT_FALSE(consoleHasError(rest)) << rest;
        // env~ gives dB with 100 for a full-scale sine: the example plays.
        EXPECT_GT(loudest(console), 50) << rest;
    }
}

TEST(Help, HelpPatchesDocumentTheirInletsAndReference)
{
    for (const auto &c : allClasses) {
        SCOPED_TRACE(c);
        std::string text = slurp(sourceDir() + "/help/" + c + "-help.pd");
        EXPECT_NE(text.find("#X restore"), std::string::npos);
        EXPECT_NE(text.find("pd reference;"), std::string::npos);
        EXPECT_NE(text.find("pd META;"), std::string::npos);
        EXPECT_NE(text.find("VERSION"), std::string::npos);
        EXPECT_NE(text.find("dac~"), std::string::npos);
    }
}

TEST(Help, PedalboardLoadsAndPlays)
{
    if (allClasses.size() != libraryClasses().size()) GTEST_SKIP() << "the pedalboard needs every class";
    std::string console =
        openAndListen(sourceDir() + "/examples", "pedalboard.pd", "-path '" + buildDir() + "' -lib kestrum", 6000);
    std::string rest = withoutGateLines(console);
    EXPECT_FALSE(consoleHasError(rest)) << rest;
    EXPECT_GT(loudest(console), 40) << rest;
    std::string text = slurp(sourceDir() + "/examples/pedalboard.pd");
    size_t at = 0;
    for (const char *fx : {"noisegate~", "overdrive~", "octaverup~", "flanger~", "tremolo~",
             "eco~", "volumepedal~"}) {
        size_t p = text.find(std::string(" ") + fx + ";");
        ASSERT_NE(p, std::string::npos) << fx;
        EXPECT_GT(p, at) << fx << " out of the guitar order";
        at = p;
    }
}

TEST(Install, PackageFolderLoadsAndFindsItsHelp)
{
    std::string prefix = buildDir() + "/test-install";
    std::string cmd = "rm -rf '" + prefix + "' && '" KT_CMAKE "' --install '" + buildDir() +
        "' --prefix '" + prefix + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char *f : {"/kestrum/bin/kestrum.pd_linux", "/kestrum/help/eco~-help.pd",
             "/kestrum/examples/pedalboard.pd", "/kestrum/README.md"})
        EXPECT_TRUE(std::ifstream(prefix + f).good()) << f;

    // The objects come from the installed binary, and their help from the
    // installed help folder, through each class's help symbol.
    std::string p = placeAndOpenHelp(allClasses, "-lib kestrum/bin/kestrum");
    PatchOptions opt;
    opt.libraryDir = "-";
    opt.extraFlags = "-path '" + prefix + "'";
    std::string console = runPatch(p, opt);
    EXPECT_EQ(console.find("couldn't find help"), std::string::npos) << console;
    EXPECT_FALSE(consoleHasError(console)) << console;
}
