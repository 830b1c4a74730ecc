// What a render runs: effects and controls by name, defaults, arguments, environment.
// Reads text only: no audio, no files written, no Pd.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrum_controls.h"

namespace render {

// A control a player sets by name (controls.txt): a float at inlet
// `inlet`, or, at inlet 0, the message "<selector> <value>".
using EffectControl = kt::table::Object;

// The board's whole signal path, an abstraction of examples/.
const char *const boardObject = "pedalboard~";
// The class that convolves with an impulse response a render reads for it.
const char *const cabinetObject = "cabinet~";
// The class whose pitches a render writes as a table (it has no signal out).
const char *const tunerObject = "tuner~";
// The class a render sends its messages at the times the player gives.
const char *const looperObject = "looper~";
// What a render may tell looper~, each "<message>=<seconds>".
const char *const looperMessages[] = {"record", "play", "overdub", "undo", "stop", "clear"};

struct Setting {
    std::string name, value;
};

// One object of a render with the settings it receives, in order.
// cabinet~'s impulse response: as the player named it (ir=); once read,
// the float WAV in the scratch folder its Pd reads, and its channels.
struct Response {
    std::string name, file;
    int channels = 0;
};

struct Stage {
    std::string object;
    std::vector<Setting> settings;
    Response response;  // none: no name
    // looper~: messages (name) at times in seconds (value), in time order.
    std::vector<Setting> timed;
};

// A render: one output file.
struct Job {
    std::string name;      // "eco~" or "chain": the output's suffix
    std::string settings;  // for the table
    std::vector<Stage> stages;
};

const EffectControl *findControl(const std::string &effect, const std::string &name);

// The block of Pd's (64 frames) a timed message's seconds fall in, at `rate`.
uint64_t timedBlock(const Setting &timed, int rate);

// The pedalboard's defaults, `examples/pedalboard-defaults.txt` (or the
// file KT_BOARD_DEFAULTS names): per effect, the messages its object gets.
struct Board {
    std::string file;
    std::vector<Stage> pedals;  // every effect of the library, in the board's order
    std::vector<Stage> chain;   // the board from its input to its volume pedal
};
Board readBoard(const std::string &file);  // "" for the board's own

// The largest ring: 2^24 frames, 512 MB at 8 channels.
const uint64_t maxRingFrames = 1ull << 24;

// The renderer's environment (docs/environment.md), read once.
struct Environment {
    std::string boardDefaults;     // KT_BOARD_DEFAULTS; "" for the board's own file
    uint64_t ringFrames = 131072;  // KT_RENDER_RING: frames of the ring Pd writes into
    bool decodeAlways = false;     // KT_RENDER_DECODE: a float copy even of a WAV Pd reads
    bool progressSet = false;      // KT_PROGRESS given: 1 shows the progress at once, else never
    bool progress = false;         // shown (KT_PROGRESS=1, or standard error is a terminal)
    double stallSeconds = 60;      // KT_RENDER_STALL: a Pd silent this long is stopped
    std::string problem;           // a value that cannot be used, or ""
};
Environment readEnvironment();  // never fails: a bad value is its problem

std::string settingsText(const Stage &s);
// Which preset a board render starts from: 1 to 8, of the board's
// presets file or of `presetsFile`; 0 none.
struct BoardChoice {
    int preset = 0;
    std::string presetsFile;
};
std::vector<Job> parseJobs(const Board &board, const std::vector<std::string> &args, const BoardChoice &choice = {});
std::string usageText(const Board *board);
// Whether `name` is what the renderer puts after a take's name ("eco~", "chain").
bool isRenderName(const std::string &name);

}  // namespace render
