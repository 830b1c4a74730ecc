// pedalboard.h: examples/pedalboard.pd as the tests play it: as it loads,
// or a copy changed (pedals bypassed, a slider moved) in a folder of its
// own, rendered for 10 s in a real Pd. The board is two files: the patch
// (the input, [pedalboard~], dac~) and pedalboard~.pd, the signal path
// with the pedals' faces: a bypass and a learn toggle, sliders labelled
// with their units ("hold\\ ms" in the file).
#pragma once

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "patch_play.h"
#include "patch_text.h"
#include "pd_test.h"

namespace kt {

// The pedalboard's pedals, the subpatches that show their controls on
// their faces, in the order the signal runs through them.
inline const std::vector<std::string> pedals = {"gate", "drive", "cabinet", "octave", "flanger", "tremolo",
    "echo", "volume"};

// The effect in each of those pedals: the guitar order.
inline const std::vector<std::string> pedalEffects = {"noisegate~", "overdrive~", "cabinet~",
    "octaverup~", "flanger~", "tremolo~", "eco~", "volumepedal~"};

// The controls of the objects the board uses beyond their first ones, as
// "class message" (empty: the library has them all). A board whose objects
// lack one prints "no method" errors and sounds other than it should.
inline std::string missingBoardControls()
{
    static const std::string missing = [] {
        const char *controls[][2] = {{"tremolo~", "depth 0.5"}, {"tremolo~", "rate 5"},
            {"flanger~", "mix 0.5"}, {"flanger~", "feedback 0.3"}, {"flanger~", "interpolate 1"},
            {"eco~", "dry 1"}, {"eco~", "wet 0.5"}, {"overdrive~", "oversample 4"}};
        std::string out;
        for (auto &c : controls) {
            Canvas p("#N canvas 0 0 400 300 12;");
            int load = p.obj("loadbang");
            int m = p.msg(c[1]);
            int o = p.obj(c[0]);
            int q = p.msg("\\; pd quit");
            p.connect(load, 0, m, 0);
            p.connect(m, 0, o, 0);
            p.connect(load, 0, q, 0);
            if (runPatch(p.str()).find("no method") != std::string::npos) out += std::string(" ") + c[0] + " " + c[1];
        }
        return out;
    }();
    return missing;
}

// Tests that play the board need every class and these controls.
#define KT_NEEDS_THE_BOARDS_CONTROLS()                                                                  \
    do {                                                                                                \
        if (!kt::everyClassBuilt()) GTEST_SKIP() << "the pedalboard needs every class";                 \
        if (!kt::missingBoardControls().empty())                                                        \
            GTEST_SKIP() << "the library lacks controls the board uses:" << kt::missingBoardControls(); \
    } while (0)

// The board's two files as text: pedalboard.pd and pedalboard~.pd.
struct BoardText {
    std::string patch, board;
};

inline BoardText pedalboardText()
{
    return {slurp(sourceDir() + "/examples/pedalboard.pd"), slurp(sourceDir() + "/examples/pedalboard~.pd")};
}

inline std::string pedalboardLib() { return "-path '" + libraryDir() + "' -lib kestrum"; }

// A copy of the pedalboard, changed, in a folder of its own in the build
// tree beside copies of the abstractions and text files it uses, and of the
// cabinets it reads (found beside it, as in a plugin's bundle).
inline std::string pedalboardVariant(const std::string &name, const BoardText &text)
{
    // One folder per test: tests run side by side, and two may make the same variant.
    std::string dir = buildDir() + "/pedalboard-" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
    EXPECT_EQ(std::system(("mkdir -p '" + dir + "' && cp '" + sourceDir() + "/examples/'*.pd '" + sourceDir() +
                  "/examples/'*.txt '" + sourceDir() + "/cabinets/'cab-*.wav '" + dir + "/'")
                              .c_str()),
        0);
    std::ofstream(dir + "/pedalboard.pd") << text.patch;
    std::ofstream(dir + "/pedalboard~.pd") << text.board;
    return dir;
}

// The pedalboard with the bypass toggles of the named pedals loading
// ticked.
inline std::string withBypassed(std::string text, const std::set<std::string> &pedals)
{
    walkPatch(text, [&](std::string &r, const std::string &canvas, int) {
        if (pedals.count(canvas))
            r = std::regex_replace(r, std::regex("^(#X obj \\d+ \\d+ tgl 15 1 \\S+ \\S+ bypass [^;]* )0 1;"),
                "$011 1;");
    });
    return text;
}

inline BoardText withBypassed(BoardText text, const std::set<std::string> &pedals)
{
    text.board = withBypassed(text.board, pedals);
    return text;
}

// The pedalboard with the slider labelled `label` on pedal `pedal` loading
// at position `position` (hundredths of a pixel).
inline std::string withSliderAt(std::string text, const std::string &pedal, const std::string &label,
    int position)
{
    int found = 0;
    walkPatch(text, [&](std::string &r, const std::string &canvas, int) {
        std::regex slider("^(#X obj \\d+ \\d+ hsl (\\S+ ){8}" + std::regex_replace(label, std::regex("\\\\"), "\\\\") +
            " [^;]* )-?\\d+ (\\d+;)");
        if (canvas == pedal && std::regex_search(r, slider)) {
            r = std::regex_replace(r, slider, "$01" + std::to_string(position) + " $03");
            found++;
        }
    });
    EXPECT_EQ(found, 1) << "no slider " << label << " on " << pedal;
    return text;
}

inline BoardText withSliderAt(BoardText text, const std::string &pedal, const std::string &label, int position)
{
    text.board = withSliderAt(text.board, pedal, label, position);
    return text;
}

// The pedalboard as it loads, or a variant of it, rendered for 10 s (or
// `seconds`).
inline std::vector<float> renderPedalboard(const std::string &variant, const BoardText &text,
    std::string *console, const std::string &inject = "",
    const std::function<void(Canvas &, int)> &drive = nullptr, double seconds = 10)
{
    std::string dir = variant.empty() ? sourceDir() + "/examples" : pedalboardVariant(variant, text);
    std::vector<float> out = renderPatch(dir, "pedalboard.pd", pedalboardLib(), seconds, console, inject, drive);
    EXPECT_FALSE(consoleHasError(*console)) << console->substr(0, 2000);
    EXPECT_EQ(out.size(), (size_t)(seconds * 44100));
    return out;
}

// A slider's span in the file's units, hundredths of a pixel: 140 steps
// of a pixel.
inline constexpr int sliderSpan = 14000;

// Every slider of the board: the canvas it is on, its label as the file
// has it ("hold\\ ms"), and its default position.
struct BoardSlider {
    std::string canvas, label;
    int position;
};

inline std::vector<BoardSlider> boardSliders(const BoardText &board)
{
    std::string text = board.board;
    std::vector<BoardSlider> out;
    walkPatch(text, [&](std::string &r, const std::string &canvas, int) {
        std::smatch m;
        if (std::regex_search(r, m, std::regex("^#X obj \\d+ \\d+ hsl (\\S+ ){8}((\\\\ |[^ ])+) [^;]* (-?\\d+) \\d+;")))
            out.push_back({canvas, m[2], std::stoi(m[4])});
    });
    return out;
}

// The board with its riff at full scale and sustained: a sawtooth from -1
// to 1 that changes note every 300 ms, the loudest input its clip~ lets in.
inline BoardText withLoudestInput(BoardText text)
{
    size_t p = text.patch.find("#X msg 200 110 1 3 \\, 0 280 5;");
    EXPECT_NE(p, std::string::npos);
    if (p != std::string::npos) text.patch.replace(p, 31, "#X msg 200 110 2 3;");
    return text;
}

// A toggle of the board (its label, on canvas, in either file) loading
// ticked or not.
inline BoardText withToggle(BoardText text, const std::string &canvas, const std::string &label, int on)
{
    int found = 0;
    for (std::string *file : {&text.patch, &text.board})
        walkPatch(*file, [&](std::string &r, const std::string &c, int) {
            std::regex t("^(#X obj \\d+ \\d+ tgl 15 1 \\S+ \\S+ " + label + " [^;]* )[01] 1;");
            if (c == canvas && std::regex_search(r, t)) {
                r = std::regex_replace(r, t, "$01" + std::to_string(on) + " 1;");
                found++;
            }
        });
    EXPECT_EQ(found, 1) << "no toggle " << label << " on " << canvas;
    return text;
}

}  // namespace kt
