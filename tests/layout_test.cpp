// Layout of every patch the project ships, through the patch linter
// (harness/patch_lint.h), and the linter itself: its box sizes against
// Pd's own, and faulty patches it must find. No Pd is run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "patch_lint.h"
#include "pd_test.h"

using namespace kt;

namespace {

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &p : v) s += "  " + p + "\n";
    return s;
}

std::vector<std::string> shippedPatches()
{
    std::vector<std::string> files;
    for (const char *dir : {"/help", "/examples"})
        for (const auto &e : std::filesystem::directory_iterator(sourceDir() + dir))
            if (e.path().extension() == ".pd") files.push_back(e.path().string());
    // The welcome patch Pd's package manager opens after installing.
    files.push_back(sourceDir() + "/README.deken.pd");
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(Layout, EveryShippedPatchIsClear)
{
    std::vector<std::string> files = shippedPatches();
    ASSERT_GE(files.size(), builtClasses().size() + 1);
    for (const auto &f : files) {
        SCOPED_TRACE(f);
        bool help = f.find("/help/") != std::string::npos ||
            f.find("/README.deken.pd") != std::string::npos;
        std::vector<std::string> p = layoutProblems(slurp(f), help);
        EXPECT_TRUE(p.empty()) << p.size() << " layout problems:\n"
                               << joined(p);
    }
}

// The estimates themselves, against sizes measured on screenshots of Pd
// 0.53's GUI (Debian's puredata-gui) at font 12.
// What a help patch's message builds when clicked (the two-channel
// example, for Pd 0.54 and later), read from the message as a patch of
// its own in the window it is built in.
TEST(Layout, EveryBuiltExampleIsClear)
{
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        BuiltExample e = builtExample(slurp(sourceDir() + "/help/" + c + "-help.pd"));
        ASSERT_EQ(e.name, c + "-2ch");
        ASSERT_GE(e.records.size(), 20u);
        std::vector<std::string> p = layoutProblems(e.patch);
        EXPECT_TRUE(p.empty()) << p.size() << " layout problems:\n"
                               << joined(p);
    }
}

TEST(Layout, BoxSizesFollowPdsFontMetrics)
{
    struct Case {
        std::string record;
        Rect expected;
    } cases[] = {
        {"#X obj 10 20 osc~ 440;", {10, 20, 10 + 8 * 7 + 4, 20 + 16 + 5}},
        {"#X obj 10 20 f;", {10, 20, 10 + 3 * 7 + 4, 41}},
        {"#X msg 10 20 \\; pd dsp 1;", {10, 20, 10 + 8 * 7 + 4 + 37 / 4, 20 + 2 * 16 + 5}},
        {"#X text 10 20 a comment, f 20;", {10, 21, 10 + 20 * 7 + 4, 20 + 16 + 3}},
        // 70 characters wrap at 60 into two rows, broken at the last space.
        {"#X text 10 20 " + std::string(50, 'a') + " " + std::string(19, 'b') + ";",
            {10, 21, 10 + 50 * 7 + 4, 20 + 2 * 16 + 3}},
        {"#X floatatom 10 20 5 0 0 0 - - - 0;", {10, 20, 10 + 5 * 7 + 2, 20 + 16 + 4}},
        {"#X obj 10 20 tgl 15 0 empty empty empty 17 7 0 10 #fcfcfc #000000 #000000 0 1;",
            {10, 20, 25, 35}},
        {"#X obj 10 20 hsl 128 15 0 127 0 0 empty empty empty -2 -8 0 10 #fcfcfc #000000 "
         "#000000 0 1;",
            {7, 20, 140, 35}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.record);
        auto l = readLayouts("#N canvas 0 0 800 600 12;\n" + c.record + "\n");
        ASSERT_EQ(l.size(), 1u);
        ASSERT_EQ(l[0].boxes.size(), 1u);
        const Rect &r = l[0].boxes[0].r;
        EXPECT_EQ(r.x1, c.expected.x1);
        EXPECT_EQ(r.y1, c.expected.y1);
        EXPECT_EQ(r.x2, c.expected.x2);
        EXPECT_EQ(r.y2, c.expected.y2);
    }
}

// Each faulty layout is found, and only the clean one passes.
TEST(Layout, FaultyPatchesAreFound)
{
    const std::string head = "#N canvas 0 0 600 400 12;\n";
    struct Case {
        std::string name, body, expect;  // expect: a piece of the problem, "" for none
    } cases[] = {
        {"clean", "#X msg 20 20 1;\n#X obj 20 60 f;\n#X obj 20 100 print;\n"
                  "#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n",
            ""},
        {"overlapping boxes", "#X obj 20 20 osc~ 440;\n#X obj 50 30 dac~;\n", "overlaps"},
        {"a wire through a box", "#X obj 20 20 f;\n#X obj 20 60 mtof;\n#X obj 20 100 print;\n"
                                 "#X connect 0 0 2 0;\n",
            "runs through [mtof]"},
        {"a wire through a comment", "#X obj 20 20 f;\n#X text 10 60 a comment here;\n"
                                     "#X obj 20 100 print;\n#X connect 0 0 2 0;\n",
            "runs through the comment 'a comment here'"},
        {"a wire through a toggle's label",
            "#X obj 100 20 f;\n#X obj 70 60 tgl 15 0 empty empty bypass 17 7 0 10 #fcfcfc "
            "#000000 #000000 0 1;\n#X obj 100 100 print;\n#X connect 0 0 2 0;\n",
            "label 'bypass'"},
        {"a comment past the window's edge", "#X text 400 20 a long comment of sixty characters "
                                             "that runs past the edge, f 40;\n",
            "right edge"},
        {"a message below what it feeds", "#X obj 20 20 f;\n#X msg 20 80 5;\n"
                                          "#X connect 1 0 0 1;\n",
            "sits below"},
        {"a slider across the edge of a graph-on-parent face",
            "#N canvas 0 0 300 200 face 0;\n#X obj 20 20 hsl 101 15 0 1 0 0 empty empty empty -2 -8 0 10 "
            "#fcfcfc #000000 #000000 0 1;\n#X coords 0 -1 1 1 80 40 3 10 10;\n#X restore 20 20 pd face;\n",
            "crosses the edge of the box's face"},
        {"an object box on a graph-on-parent face",
            "#N canvas 0 0 300 200 face 0;\n#X obj 20 20 f;\n#X coords 0 -1 1 1 80 40 3 10 10;\n"
            "#X restore 20 20 pd face;\n",
            "which hides it"},
        {"a face on a face, as Pd draws it (clean)",
            "#N canvas 0 0 300 200 outer 0;\n#N canvas 0 0 200 100 inner 0;\n#X coords 0 -1 1 1 40 20 3 10 10;\n"
            "#X restore 20 20 pd inner;\n#X coords 0 -1 1 1 80 40 3 10 10;\n#X restore 20 20 pd outer;\n",
            ""},
        {"a slider that loads between two pixels",
            "#X obj 20 20 hsl 101 15 0 200 0 1 empty empty empty -2 -8 0 10 #fcfcfc #000000 "
            "#000000 1250 1;\n",
            "rounds down to a whole pixel"},
        {"a subpatch holds the same faults",
            "#N canvas 0 0 300 200 inner 0;\n#X obj 20 20 osc~;\n#X obj 30 25 dac~;\n"
            "#X restore 20 20 pd inner;\n",
            "in [pd inner]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> p = layoutProblems(head + c.body);
        if (c.expect.empty()) {
            EXPECT_TRUE(p.empty()) << joined(p);
        } else {
            EXPECT_NE(joined(p).find(c.expect), std::string::npos) << joined(p);
        }
    }
    // A help patch must fit a small screen, any other patch a laptop's.
    EXPECT_NE(joined(layoutProblems("#N canvas 0 0 1000 700 12;\n", true)).find("800x600"),
        std::string::npos);
    EXPECT_NE(joined(layoutProblems("#N canvas 0 0 1090 878 12;\n")).find("1280x720"),
        std::string::npos);
    EXPECT_TRUE(layoutProblems("#N canvas 0 0 1280 720 12;\n").empty());
}
