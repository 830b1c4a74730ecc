// The Pd session of one render: patch, Pd process and the ring back from it.
// Writes only inside its own session folder and the output it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "settings.h"

namespace render {

class Analysis;
class Output;

// A message an object of the render sent (tuner~'s pitches, looper~'s
// words), and the frames rendered when it came.
struct Said {
    uint64_t frame;
    std::string selector;
    std::vector<std::string> words;
};

struct JobState {
    std::atomic<uint64_t> framesDone{0};
    double wall = 0;
    std::vector<Said> said;  // filled while its Pd renders, read once it is done
};

struct SessionInput {
    std::string pdPath;  // what Pd's readsf~ opens, from its session folder
    int passFd;          // a descriptor Pd inherits for it (/dev/fd/<n>), or -1
    int channels, rate;
    uint64_t frames;
    uint64_t tailFrames;  // at most this many frames rendered past the recording's end
};

// Where and how the sessions of a run work.
struct SessionSetup {
    int scratchFd;          // each session makes its folder in the scratch folder
    std::string shownScratch;  // the scratch folder's path, for messages
    int lockFd;             // the scratch's lock: every Pd holds it while it runs
    uint64_t ringFrames;    // frames of the ring Pd writes into
    double stallSeconds;    // a Pd that gives nothing for this long is stopped
};

// Stops every running Pd (from a signal handler too) and every render.
void stopAll();
extern std::atomic<bool> stopping;

// Runs `job` in its own Pd in the scratch folder's folder `name` (slot:
// which of the renders running side by side), streaming its output into
// `out` and `levels`.
void runSession(const Job &job, int slot, const SessionInput &in, const SessionSetup &setup,
    const std::string &name, Output &out, Analysis &levels, JobState &state);

const int maxSessions = 16;

}  // namespace render
