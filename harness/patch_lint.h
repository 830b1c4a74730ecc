// patch_lint.h: a linter for Pd patches, read from the file as Pd 0.53 lays
// them out: box sizes from Pd's font metrics at the patch's font size
// (g_rtext.c's wrapping and margins, s_main.c's font table), IEM GUIs from
// their records. It finds overlapping boxes, a wire that runs through a
// third box or a comment, a box past its window's edge, a message box below
// the box it feeds, a window larger than a small screen (help patches
// 800 x 600, the rest 1280 x 720), a graph-on-parent face that would not
// show a control or would hide a box, and a slider that loads a value
// between two pixels. No Pd is run.
#pragma once

#include <string>
#include <vector>

namespace kt {

struct Rect {
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct Box {
    std::string kind;  // obj, msg, text, floatatom, ... ; "restore" for a subpatch
    std::string text;  // as Pd shows it (one line per row)
    std::string cls;   // an object's class
    Rect r;
    bool decoration = false;  // cnv: a background, drawn under other boxes
    bool graph = false;       // a graph-on-parent subpatch: its face
    bool hasLabel = false;
    Rect label;
    std::string labelText;
    int inlets = -1, outlets = -1;  // -1: not known, guessed from the wires
    std::string fault;  // what is wrong with the box itself, if anything
};

struct Connection {
    int from, outlet, to, inlet;
};

struct Layout {
    std::string name;  // "main" or the subpatch's name
    int width = 0, height = 0;
    bool graphOnParent = false;
    Rect face;  // graph on parent: the part of the subpatch its box shows
    std::vector<Box> boxes;
    std::vector<Connection> wires;
};

// Every canvas of a patch (the main window first, then each subpatch),
// its boxes laid out and its wires.
std::vector<Layout> readLayouts(const std::string &patch);

// What is wrong with the patch's layout, one line per problem (none: a
// clear patch). helpSize: the window must fit a help patch's small screen.
std::vector<std::string> layoutProblems(const std::string &patch, bool helpSize = false);

}  // namespace kt
