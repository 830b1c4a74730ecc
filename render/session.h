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

struct JobState {
    std::atomic<uint64_t> framesDone{0};
    double wall = 0;
};

struct SessionInput {
    std::string floatWav;  // the recording as 32-bit float, which Pd reads exactly
    int channels, rate;
    uint64_t frames;
};

// Stops every running Pd (from a signal handler too) and every render.
void stopAll();
extern std::atomic<bool> stopping;

// Runs `job` in its own Pd in folder `dir` (slot: which of the renders
// running side by side), streaming its output into `out` and `levels`.
void runSession(const Job &job, int slot, const SessionInput &in, uint64_t ringFrames,
    const std::string &dir, Output &out, Analysis &levels, JobState &state);

const int maxSessions = 16;

}  // namespace render
