// Help patches, each opened in a real headless Pd with DSP running, as a
// player opens one: clean, sounding, documenting every inlet; the
// two-channel examples; the boxes a help patch asks a player to click.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "measures.h"
#include "patch_play.h"
#include "patch_text.h"
#include "pd_test.h"

KT_FILE_NEEDS_A_MAIN_PD("the help patches open alike in every Pd");

using namespace kt;

TEST(Help, EveryHelpPatchOpensCleanAndSounds)
{
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        std::string console = openAndListen(sourceDir() + "/help", c + "-help.pd", "-path '" + libraryDir() + "' -lib kestrum");
        std::string rest = withoutGateLines(console);
        EXPECT_FALSE(consoleHasError(rest)) << rest;
        // env~ gives dB with 100 for a full-scale sine: the example plays.
        EXPECT_GT(loudest(console), 50) << rest;
    }
}

// In a Pd with multichannel signals, the two-channel example of every help
// patch, built as a click on its message builds it, creates cleanly and
// plays on both channels.
TEST(Help, TwoChannelExampleBuildsCleanAndPlaysOnBothChannels)
{
    KT_NEEDS_MULTICHANNEL();
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        const std::string file = c + "-help.pd";
        BuiltExample e = builtExample(slurp(sourceDir() + "/help/" + file));
        ASSERT_FALSE(e.name.empty()) << "no two-channel example";
        // What feeds each inlet of the example's dac~, tapped by an env~.
        int objects = 0, dac = -1;
        std::vector<std::pair<int, int>> wires;  // from, dac inlet
        for (const auto &r : e.records) {
            std::istringstream in(r);
            std::string kind;
            in >> kind;
            if (kind == "obj" || kind == "msg" || kind == "text") {
                int x, y;
                std::string cls;
                in >> x >> y >> cls;
                if (cls == "dac~") dac = objects;
                objects++;
            } else if (kind == "connect") {
                int from, outlet, to, inlet;
                in >> from >> outlet >> to >> inlet;
                if (to == dac) wires.push_back({from, inlet});
            }
        }
        ASSERT_EQ(wires.size(), 2u) << "the example's dac~ should have a left and a right input";
        const std::string to = " \\; pd-" + e.name + " ";
        std::string tap;
        for (const auto &[from, inlet] : wires) {
            const int env = objects++, send = objects++;
            const std::string k = std::to_string(inlet);
            tap += to + "obj 400 " + std::to_string(20 + 60 * inlet) + " env~ 4096" + to + "obj 400 " +
                std::to_string(50 + 60 * inlet) + " s kt-env-" + k + to + "connect " +
                std::to_string(from) + " 0 " + std::to_string(env) + " 0" + to + "connect " +
                std::to_string(env) + " 0 " + std::to_string(send) + " 0";
        }
        Canvas p("#N canvas 0 0 400 300 12;");
        int load = p.obj("loadbang");
        int open = p.msg("\\; pd open " + file + " " + sourceDir() + "/help " + e.statements + tap +
            " \\; pd dsp 1");
        int wait = p.obj("delay 3000");
        int report = p.msg("\\; kt-report bang \\; pd quit");
        p.connect(load, 0, open, 0);
        p.connect(load, 0, wait, 0);
        p.connect(wait, 0, report, 0);
        // The loudest level of each channel, printed on the report.
        for (int k = 0; k < 2; k++) {
            int level = p.obj("r kt-env-" + std::to_string(k));
            int most = p.obj("max");
            int keep = p.obj("t f");
            int asked = p.obj("r kt-report");
            int held = p.obj("f");
            int print = p.obj("print kt-level-" + std::to_string(k));
            p.connect(level, 0, most, 0);
            p.connect(most, 0, keep, 0);
            p.connect(keep, 0, most, 1);
            p.connect(keep, 0, held, 1);
            p.connect(asked, 0, held, 0);
            p.connect(held, 0, print, 0);
        }
        PatchOptions opt;
        opt.libraryDir = "-";
        opt.extraFlags = "-path '" + libraryDir() + "' -lib kestrum";
        std::string console = runPatch(p.str(), opt);
        EXPECT_FALSE(consoleHasError(console)) << console;
        for (int k = 0; k < 2; k++) {
            std::smatch m;
            const std::string label = "kt-level-" + std::to_string(k) + ": ([0-9.e+-]+)";
            ASSERT_TRUE(std::regex_search(console, m, std::regex(label))) << console;
            // env~ gives dB with 100 for a full-scale sine.
            EXPECT_GT(std::stod(m[1]), 50) << (k ? "right" : "left") << " channel\n"
                                           << console;
        }
    }
}

TEST(Help, HelpPatchesDocumentTheirInletsAndReference)
{
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        std::string text = slurp(sourceDir() + "/help/" + c + "-help.pd");
        EXPECT_NE(text.find("#X restore"), std::string::npos);
        EXPECT_NE(text.find("pd reference;"), std::string::npos);
        EXPECT_NE(text.find("pd META;"), std::string::npos);
        EXPECT_NE(text.find("VERSION"), std::string::npos);
        EXPECT_NE(text.find("dac~"), std::string::npos);
        // Opens on its own from the installed help folder, and names the licence.
        EXPECT_EQ(text.rfind("#N canvas", 0), 0u);
        EXPECT_NE(text.find("\n#X declare -lib ../bin/kestrum;\n"), std::string::npos);
        EXPECT_NE(text.find(" declare -lib ../bin/kestrum;"), std::string::npos);
        EXPECT_NE(text.find("LICENSE BSD-3-Clause"), std::string::npos);
        EXPECT_EQ(text.find("see the kestrum README"), std::string::npos);
    }
    // The objects that keep time follow the rate of their (sub)patch.
    for (const char *c : {"tremolo~", "eco~", "flanger~"})
        EXPECT_NE(slurp(sourceDir() + "/help/" + c + "-help.pd").find("follows the sample rate of the patch or subpatch"),
            std::string::npos)
            << c;
    EXPECT_NE(slurp(sourceDir() + "/help/noisegate~-help.pd").find("verbose 0"), std::string::npos);
}

// noisegate~'s help, as a player meets it: only the demo gate reports (the
// title box, a gate with no input, is quiet from load), and a click on its
// 'verbose 0' box stops every line.
TEST(Help, GateHelpObeysItsVerboseBoxes)
{
    KT_NEEDS("noisegate~");
    const std::string file = "noisegate~-help.pd", c = "pd-" + file;
    // The main canvas's 'verbose 0' box (the last in the file, after the
    // subpatches'), clicked 5 pixels inside.
    std::string text = slurp(sourceDir() + "/help/" + file), x, y;
    const std::regex box("\n#X msg (\\d+) (\\d+) verbose 0;");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), box); it != std::sregex_iterator(); ++it) {
        x = std::to_string(std::stoi((*it)[1]) + 5);
        y = std::to_string(std::stoi((*it)[2]) + 5);
    }
    ASSERT_FALSE(x.empty());
    Canvas p("#N canvas 0 0 400 300 12;");
    int load = p.obj("loadbang");
    int open = p.msg("\\; pd open " + file + " " + sourceDir() + "/help \\; " + c +
        " vis 1 \\; pd dsp 1 \\; kt-mark first");
    int wait = p.obj("delay 1000");
    int click = p.msg("\\; kt-mark clicked \\; " + c + " mouse " + x + " " + y + " 1 0 \\; " + c +
        " mouseup " + x + " " + y + " 1");
    int later = p.obj("delay 1000");
    int quit = p.msg("\\; kt-mark end \\; pd quit");
    int mark = p.obj("r kt-mark");
    int print = p.obj("print kt-mark");
    p.connect(load, 0, open, 0);
    p.connect(load, 0, wait, 0);
    p.connect(wait, 0, click, 0);
    p.connect(wait, 0, later, 0);
    p.connect(later, 0, quit, 0);
    p.connect(mark, 0, print, 0);
    PatchOptions opt;
    opt.libraryDir = "-";
    opt.extraFlags = "-path '" + libraryDir() + "' -lib kestrum";
    std::string console = runPatch(p.str(), opt);
    // Pd 0.56 makes no editor for a canvas without the GUI, so a
    // click sent as a message reaches nothing there.
    if (console.find("consistency check failed: editor") != std::string::npos)
        GTEST_SKIP() << "this Pd takes no clicks without its GUI";
    // Level lines between the marks: one gate reports about 689 a second.
    int stage = 0, levels[3] = {0, 0, 0};
    for (const auto &l : consoleLines(console)) {
        if (l.rfind("kt-mark: ", 0) == 0) stage = l == "kt-mark: first" ? 0 : (l == "kt-mark: clicked" ? 1 : 2);
        else if (l.rfind("amplitude estimada: ", 0) == 0) levels[stage]++;
    }
    EXPECT_GT(levels[0], 600) << withoutGateLines(console);
    EXPECT_LT(levels[0], 720) << "more than one gate reports";
    EXPECT_EQ(levels[1], 0) << "lines after 'verbose 0' was clicked";
}

// octaverup~'s help plays through two high-passes, as its text says: what
// reaches its dac~ carries next to no offset and little energy below 20 Hz
// (without them, over half of it lies there).
TEST(Help, OctaverHelpTakesOutTheOffset)
{
    KT_NEEDS("octaverup~");
    std::string console;
    auto out = renderPatch(sourceDir() + "/help", "octaverup~-help.pd",
        "-path '" + libraryDir() + "' -lib kestrum", 4, &console);
    ASSERT_FALSE(out.empty()) << console;
    // From 1 s on, past the filters' start.
    std::vector<float> tail(out.begin() + 44100, out.end());
    Energy e = energyOf(tail, 44100);
    double mean = 0;
    for (float v : tail) mean += v;
    mean /= tail.size();
    std::printf("octaverup~ help: mean %.3g, %.3g of the energy below 20 Hz\n", mean,
        e.below20 / e.total);
    EXPECT_GT(e.total, 1e-4);
    EXPECT_LT(e.below20 / e.total, 0.02);
    EXPECT_LT(std::fabs(mean), 1e-3);
}
