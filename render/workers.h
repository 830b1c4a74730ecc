// The renders of a run side by side: one Pd each, and the progress line.
// Writes only the outputs it is given; starts Pd only through the session.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "output.h"
#include "report.h"
#include "session.h"

namespace render {

// One output of a run: what it renders, the file it goes to, its levels
// and how far it is.
struct Render {
    Render(const Job &j, int dirFd, const std::string &name, const std::string &shownAs, Format f, int channels,
        int rate, uint64_t frames)
        : job(j), file(dirFd, name, shownAs, f, channels, rate), levels(frames, channels) {}
    Job job;
    Output file;
    Analysis levels;
    JobState state;
};

struct RunResult {
    size_t parallel = 0;    // renders at a time
    double wall = 0;        // seconds, all of them
    std::string failure;    // the first render's that failed, or ""
};

// Runs every render, each in its own Pd in the scratch's <index>, until all are
// done or one fails (the others are stopped). Every 20 ms `watch` is called
// and, with `progress`, each output's share and the time left are shown on
// standard error.
RunResult runRenders(std::vector<std::unique_ptr<Render>> &renders, const SessionInput &in,
    const SessionSetup &setup, bool progress, bool progressAtOnce, const std::function<void()> &watch);

}  // namespace render
