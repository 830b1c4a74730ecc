// The renders of a run side by side, and the progress line on standard error.
// Starts Pds only through runSession; writes only the renders' own outputs.
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace render {

namespace {

// "rendering eco~ 40% chain 12%, 0:07 left", redrawn in place.
std::string progressLine(const std::vector<std::unique_ptr<Render>> &renders, uint64_t frames,
    uint64_t framesDone, double seconds)
{
    std::string line = "\r\033[Krendering";
    for (const auto &r : renders) {
        char b[64];
        std::snprintf(b, sizeof b, " %s %.0f%%", r->job.name.c_str(),
            100.0 * r->state.framesDone / frames);
        line += b;
    }
    const uint64_t all = frames * renders.size();
    if (framesDone > 0) line += ", " + minutesSeconds(seconds * (double)(all - framesDone) / framesDone) + " left";
    return line;
}

}  // namespace

RunResult runRenders(std::vector<std::unique_ptr<Render>> &renders, const SessionInput &in,
    const SessionSetup &setup, bool progress, bool progressAtOnce, const std::function<void()> &watch)
{
    RunResult result;
    const size_t n = renders.size();
    result.parallel = std::max<size_t>(1, std::min<size_t>({n, (size_t)maxSessions, (size_t)std::max(1u, std::thread::hardware_concurrency())}));
    std::atomic<size_t> nextRender{0}, workersDone{0};
    std::mutex failureLock;
    auto worker = [&](int slot) {
        for (size_t i; (i = nextRender++) < n && !stopping;) {
            Render &r = *renders[i];
            try {
                runSession(r.job, slot, in, setup, std::to_string(i), r.file, r.levels, r.state);
                r.file.close();
            } catch (const std::exception &e) {
                std::lock_guard<std::mutex> g(failureLock);
                if (result.failure.empty() && !stopping) result.failure = e.what();
                stopAll();
            }
        }
        workersDone++;
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t k = 0; k < result.parallel; k++) threads.emplace_back(worker, (int)k);
    bool shown = false;
    double lastShown = -1;  // the first line at the first look, however short the render
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        watch();
        uint64_t framesDone = 0;
        for (const auto &r : renders) framesDone += r->state.framesDone;
        // Every worker gone counts too: a render that came back short is
        // said by the caller, never waited for.
        const bool all = framesDone == in.frames * n || stopping || workersDone == result.parallel;
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (progress && t > (progressAtOnce ? 0 : 1) && t - lastShown >= 0.25 && !all) {
            lastShown = t;
            std::fputs(progressLine(renders, in.frames, framesDone, t).c_str(), stderr);
            shown = true;
        }
        if (all) break;
    }
    for (auto &th : threads) th.join();
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (shown) std::fputs(progressAtOnce ? "\n" : "\r\033[K", stderr);
    return result;
}

}  // namespace render
