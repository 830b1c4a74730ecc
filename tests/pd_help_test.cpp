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
#include "patch_lint.h"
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
        // Four seconds of DSP print a few lines at most (the console
        // floods only when a player asks for a verbose gate).
        int printed = 0;
        for (const auto &l : consoleLines(console))
            printed += !l.empty() && l.rfind("kt-level: ", 0) != 0;
        std::printf("%s help: %d console lines in 4 s of DSP\n", c.c_str(), printed);
        EXPECT_LE(printed, 3) << console.substr(0, 2000);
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

// noisegate~'s help, as a player meets it: silent at load (the title
// box, a gate with no input, and the demo gate are told 'verbose 0'); a
// click on its 'console' toggle makes the demo gate report every block,
// a second click stops every line.
TEST(Help, GateHelpObeysItsConsoleToggle)
{
    KT_NEEDS("noisegate~");
    const std::string file = "noisegate~-help.pd", c = "pd-" + file;
    // The main canvas's toggle, clicked 7 pixels inside.
    std::string text = slurp(sourceDir() + "/help/" + file), x, y;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\n#X obj (\\d+) (\\d+) tgl 15 1 empty empty console ")));
    x = std::to_string(std::stoi(m[1]) + 7);
    y = std::to_string(std::stoi(m[2]) + 7);
    Canvas p("#N canvas 0 0 400 300 12;");
    int load = p.obj("loadbang");
    int open = p.msg("\\; pd open " + file + " " + sourceDir() + "/help \\; " + c +
        " vis 1 \\; pd dsp 1 \\; kt-mark first");
    const std::string click = " \\; " + c + " mouse " + x + " " + y + " 1 0 \\; " + c + " mouseup " + x + " " + y + " 1";
    int wait = p.obj("delay 1000");
    int on = p.msg("\\; kt-mark on" + click);
    int later = p.obj("delay 1000");
    int off = p.msg("\\; kt-mark off" + click);
    int last = p.obj("delay 1000");
    int quit = p.msg("\\; kt-mark end \\; pd quit");
    int mark = p.obj("r kt-mark");
    int print = p.obj("print kt-mark");
    p.connect(load, 0, open, 0);
    p.connect(load, 0, wait, 0);
    p.connect(wait, 0, on, 0);
    p.connect(wait, 0, later, 0);
    p.connect(later, 0, off, 0);
    p.connect(later, 0, last, 0);
    p.connect(last, 0, quit, 0);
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
    int stage = 0, levels[4] = {0, 0, 0, 0};
    for (const auto &l : consoleLines(console)) {
        if (l == "kt-mark: first") stage = 0;
        else if (l == "kt-mark: on") stage = 1;
        else if (l == "kt-mark: off") stage = 2;
        else if (l == "kt-mark: end") stage = 3;
        else if (l.rfind("amplitude estimada: ", 0) == 0) levels[stage]++;
    }
    EXPECT_EQ(levels[0], 0) << "lines at load";
    EXPECT_GT(levels[1], 600) << withoutGateLines(console);
    EXPECT_LT(levels[1], 720) << "more than one gate reports";
    EXPECT_EQ(levels[2], 0) << "lines after the second click";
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

// Every help patch read as Pd 0.53 lays it out: no comment crosses or
// touches a rule (a one-pixel [cnv], the separators under the title and
// above the footer), so a title that wraps to a second line cannot lose
// its descenders under the rule.
TEST(Help, TitlesAndCommentsClearTheRules)
{
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        for (const auto &layout : readLayouts(slurp(sourceDir() + "/help/" + c + "-help.pd"))) {
            for (const auto &rule : layout.boxes) {
                if (!rule.decoration || rule.r.y2 - rule.r.y1 > 2) continue;
                for (const auto &t : layout.boxes) {
                    if (t.kind != "text" || t.r.x2 <= rule.r.x1 || t.r.x1 >= rule.r.x2) continue;
                    EXPECT_TRUE(t.r.y2 < rule.r.y1 || t.r.y1 > rule.r.y2)
                        << layout.name << ": \"" << t.text.substr(0, 60) << "\" (y " << t.r.y1 << " to "
                        << t.r.y2 << ") reaches the rule at y " << rule.r.y1;
                }
            }
        }
    }
}
