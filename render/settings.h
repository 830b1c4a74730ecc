// The effects a render runs and their controls: the table of names a player
// sets, the pedalboard's defaults read from its text file, and the arguments.
#pragma once

#include <string>
#include <vector>

#include "kestrum_controls.h"

namespace render {

// A control a player sets by name (controls.txt): a float at inlet
// `inlet`, or, at inlet 0, the message "<selector> <value>".
using Control = kt::table::Object;

struct Setting {
    std::string name, value;
};

// One object of a render with the settings it receives, in order.
struct Stage {
    std::string object;
    std::vector<Setting> settings;
};

// A render: one output file.
struct Job {
    std::string name;      // "eco~" or "chain": the output's suffix
    std::string settings;  // for the table
    std::vector<Stage> stages;
};

const Control *findControl(const std::string &effect, const std::string &name);

// The pedalboard's defaults, `examples/pedalboard-defaults.txt` (or the
// file KT_BOARD_DEFAULTS names): per effect, the messages its object gets.
struct Board {
    std::string file;
    std::vector<Stage> pedals;  // every effect of the library, in the board's order
    std::vector<Stage> chain;   // the board from its input to its volume pedal
};
Board readBoard();

std::string settingsText(const Stage &s);
std::vector<Job> parseJobs(const Board &board, const std::vector<std::string> &args);
std::string usageText(const Board *board);

}  // namespace render
