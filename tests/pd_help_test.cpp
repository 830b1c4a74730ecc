// Help patches, the pedalboard example and the installed package, each
// opened in a real headless Pd with DSP running.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "pd_test.h"

using namespace kt;

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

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
    std::string p = "#N canvas 0 0 400 300 12;\n"
        "#X obj 10 10 loadbang;\n"
        "#X msg 10 40 \\; pd open " + file + " " + dir + tap + " \\; pd dsp 1;\n"
        "#X obj 10 70 delay " + std::to_string(ms) + ";\n"
        "#X msg 10 100 \\; kt-report bang \\; pd quit;\n"
        "#X obj 200 10 r kt-env;\n#X obj 200 40 max;\n#X obj 200 70 t f;\n"
        "#X obj 300 10 r kt-report;\n#X obj 300 40 f;\n#X obj 300 70 print kt-level;\n"
        "#X connect 0 0 1 0;\n#X connect 0 0 2 0;\n#X connect 2 0 3 0;\n"
        "#X connect 4 0 5 0;\n#X connect 5 0 6 0;\n#X connect 6 0 5 1;\n#X connect 6 0 8 1;\n"
        "#X connect 7 0 8 0;\n#X connect 8 0 9 0;\n";
    return runPatch(p, 44100, "-", libFlags);
}

double loudest(const std::string &console)
{
    std::smatch m;
    if (std::regex_search(console, m, std::regex("kt-level: ([0-9.e+-]+)"))) return std::stod(m[1]);
    return -1;
}

std::string withoutLevels(const std::string &console)
{
    return std::regex_replace(console, std::regex("(amplitude estimada: [^\n]*|n\xe3o)\n"), "");
}

}  // namespace

TEST(Help, EveryHelpPatchOpensCleanAndSounds)
{
    for (const auto &c : allClasses) {
        SCOPED_TRACE(c);
        std::string console = openAndListen(sourceDir() + "/help", c + "-help.pd", "-path '" + libraryDir() + "' -lib kestrum");
        std::string rest = withoutLevels(console);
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
    std::string console =
        openAndListen(sourceDir() + "/examples", "pedalboard.pd", "-path '" + libraryDir() + "' -lib kestrum", 6000);
    std::string rest = withoutLevels(console);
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
    std::string console = runPatch(p, 44100, "-", "-path '" + prefix + "'");
    EXPECT_EQ(console.find("couldn't find help"), std::string::npos) << console;
    EXPECT_FALSE(consoleHasError(console)) << console;
}
