// The renderer: a recording through the library's effects in a real Pd,
// each output beside a table of levels and a picture of input and output.
//
//   kestrum_render [--format float|wav24|flac] <input> <output folder> [<effect> [name=value ...] | chain]
//   kestrum_render --phrase <file.wav>   (writes the built-in guitar phrase)
//
// Any file libsndfile reads (WAV, RF64, AIFF, FLAC, OGG, MP3, ...), 1 to 8
// channels, 8 to 192 kHz; each channel runs through its own object. With no
// effect: every effect at the pedalboard's defaults, then its chain. Pd
// streams the recording (a WAV it reads as it is, any other once decoded
// to 32-bit float in a scratch folder inside the output folder) and hands
// its output back through a shared ring; the outputs are written there and
// moved into place together at the end, so a failed render leaves nothing
// behind.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "classes.h"
#include "failure.h"
#include "files.h"
#include "pd_run.h"
#include "report.h"
#include "session.h"
#include "settings.h"

using namespace render;

namespace {

std::string scratchDir;
std::vector<std::string> madeFolders;  // output folders this run made, outermost first
volatile int interrupted = 0;
volatile int interruptSignal = 0;

void onSignal(int sig)
{
    interrupted = 1;
    interruptSignal = sig;
    stopAll();
}

const char *signalName(int sig)
{
    switch (sig) {
    case SIGINT: return "interrupted (SIGINT)";
    case SIGTERM: return "stopped (SIGTERM)";
    case SIGHUP: return "stopped: the terminal went away (SIGHUP)";
    case SIGPIPE: return "stopped: the reader of its output went away (SIGPIPE)";
    default: return "stopped";
    }
}

// Karplus-Strong plucks: a short riff of open-position notes, then a
// quiet noisy tail so the gate has something to shut.
std::vector<float> guitarPhrase(int sampleRate)
{
    const double notes[] = {82.41, 110.0, 146.83, 196.0, 246.94, 196.0, 146.83, 164.81};
    const double noteSeconds = 0.45;
    std::vector<float> out((size_t)(sampleRate * (noteSeconds * 8 + 0.8)), 0.0f);
    uint32_t seed = 2024;
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (double)(seed >> 8) / (1 << 23) - 1.0;
    };
    for (int k = 0; k < 8; k++) {
        size_t start = (size_t)(k * noteSeconds * sampleRate);
        int period = (int)std::lround(sampleRate / notes[k]);
        std::vector<double> line(period);
        for (auto &v : line) v = 0.5 * rnd();
        size_t len = (size_t)(2.0 * sampleRate);
        for (size_t i = 0, p = 0; i < len && start + i < out.size(); i++) {
            size_t q = (p + 1) % period;
            double v = line[p];
            line[p] = 0.996 * 0.5 * (line[p] + line[q]);
            p = q;
            out[start + i] += (float)(0.6 * v);
        }
    }
    for (size_t i = (size_t)(8 * noteSeconds * sampleRate); i < out.size(); i++)
        out[i] = out[i] * 0.02f + (float)(0.004 * rnd());
    return out;
}

// The main job renders every class of the library (CMake's list) once.
void checkEffects(const Board &board)
{
    std::vector<std::string> rendered, all = kt::libraryClasses();
    for (const auto &s : board.pedals) rendered.push_back(s.object);
    std::sort(rendered.begin(), rendered.end());
    std::sort(all.begin(), all.end());
    if (rendered != all)
        throw Failure("the renderer's effects are not the library's classes (" KESTRUM_ALL_CLASS_LIST ")");
}

std::string stemOf(const std::string &path)
{
    std::string base = path.substr(path.find_last_of('/') + 1);
    size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

void addLevels(void *ctx, const float *p, size_t n) { static_cast<Analysis *>(ctx)->add(p, n); }

int renderAll(const std::vector<std::string> &args, Format format)
{
    if (args.size() < 2) {
        std::fputs(usageText(nullptr).c_str(), stderr);
        return 2;
    }
    const Board board = readBoard();
    checkEffects(board);
    const std::vector<Job> jobs = parseJobs(board, std::vector<std::string>(args.begin() + 2, args.end()));
    Input in(args[0]);
    const double seconds = (double)in.frames / in.rate;
    std::string outDir = args[1];
    while (outDir.size() > 1 && outDir.back() == '/') outDir.pop_back();
    makeFolder(outDir, madeFolders);
    removeStaleScratch(outDir);

    const std::string stem = stemOf(in.path);
    const std::string what = jobs.size() > 1 ? "effects" : jobs[0].name;
    std::vector<std::string> finals;
    for (const auto &j : jobs) finals.push_back(stem + "-" + j.name + extensionOf(format));
    const std::string png = stem + "-" + what + ".png", txt = stem + "-" + what + ".txt";
    for (const auto &f : finals) {
        // A link must not make an output the input.
        struct stat st;
        if (stat((outDir + "/" + f).c_str(), &st) == 0 && st.st_dev == in.dev && st.st_ino == in.ino)
            throw Failure(in.path + ": the output " + outDir + "/" + f +
                " is the input itself (a link): choose another output folder");
    }
    uint64_t ring = 131072;  // frames of the ring Pd writes into: a power of two, so a block never wraps
    if (const char *c = std::getenv("KT_RENDER_RING")) ring = std::strtoull(c, nullptr, 10);
    if (ring < 64 || (ring & (ring - 1))) throw Failure("KT_RENDER_RING: not a power of two of at least 64");
    const uint64_t floatBytes = in.frames * in.channels * 4;
    checkRoom(outDir, (in.pdReadsItself() ? 0 : floatBytes) + jobs.size() * (floatBytes + ring * in.channels * 4 + 4096) + 4000000);

    scratchDir = makeScratch(outDir);
    Analysis inLevels(in.frames, in.channels);
    // A WAV Pd reads as it is goes to Pd through a link, and its levels are
    // gathered while Pd renders; any other file is decoded once to float.
    std::thread inputPass;
    struct Joiner {  // whatever way out, the input's pass ends first
        std::thread &t;
        ~Joiner()
        {
            if (t.joinable()) {
                stopping = true;
                t.join();
            }
        }
    } joiner{inputPass};
    std::string inputFailure;
    bool direct = false;
    if (in.pdReadsItself() && !std::getenv("KT_RENDER_DECODE")) {
        char *real = realpath(in.path.c_str(), nullptr);
        direct = real && symlink(real, (scratchDir + "/in.wav").c_str()) == 0;
        std::free(real);
    }
    if (direct) {
        inputPass = std::thread([&] {
            try {
                const size_t step = 65536;
                std::vector<float> buf(step * in.channels);
                for (uint64_t at = 0; at < in.frames && !stopping; at += step) {
                    size_t k = (size_t)std::min<uint64_t>(step, in.frames - at);
                    in.read(buf.data(), k);
                    inLevels.add(buf.data(), k);
                }
            } catch (const std::exception &e) {
                inputFailure = e.what();
                stopAll();
            }
        });
    } else {
        writePdFloatWav(scratchDir + "/in.wav", in, addLevels, &inLevels, &interrupted);
    }

    std::string report;
    auto say = [&](const char *fmt, auto... a) {
        char b[1024];
        std::snprintf(b, sizeof b, fmt, a...);
        report += b;
    };
    say("kestrum: %s, %.2f s, %d Hz, %d channel%s, %s, through %s in Pd, written as %s\n\n",
        in.path.c_str(), seconds, in.rate, in.channels, in.channels == 1 ? "" : "s",
        in.describe().c_str(), jobs.size() > 1 ? "each effect and the chain" : jobs[0].name.c_str(),
        describe(format));
    say("%-13s %-50s %8s %8s %8s %8s %9s\n", "effect", "settings", "peak in", "rms in", "peak out",
        "rms out", "speed");
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    const size_t headerEnd = report.size();

    const size_t n = jobs.size();
    std::vector<std::unique_ptr<Analysis>> outs;
    std::vector<std::unique_ptr<Output>> files;
    std::vector<JobState> states(n);
    for (size_t i = 0; i < n; i++) {
        outs.emplace_back(new Analysis(in.frames, in.channels));
        files.emplace_back(new Output(scratchDir + "/" + finals[i], format, in.channels, in.rate));
    }
    const size_t parallel = std::max<size_t>(1, std::min<size_t>({n, (size_t)maxSessions, (size_t)std::max(1u, std::thread::hardware_concurrency())}));
    const SessionInput sin{"../in.wav", in.channels, in.rate, in.frames};
    std::atomic<size_t> nextJob{0}, workersDone{0};
    std::mutex failureLock;
    std::string firstFailure;
    auto worker = [&](int slot) {
        for (size_t i; (i = nextJob++) < n && !stopping;) {
            try {
                runSession(jobs[i], slot, sin, ring, scratchDir + "/" + std::to_string(i), *files[i],
                    *outs[i], states[i]);
                files[i]->close();
            } catch (const std::exception &e) {
                std::lock_guard<std::mutex> g(failureLock);
                if (firstFailure.empty() && !stopping) firstFailure = e.what();
                stopAll();
            }
        }
        workersDone++;
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t k = 0; k < parallel; k++) threads.emplace_back(worker, (int)k);
    // Progress on a terminal: each output's share and the time left.
    const char *pe = std::getenv("KT_PROGRESS");
    const bool show = pe ? *pe == '1' : isatty(2);
    bool shown = false;
    double lastShown = -1;  // the first line at the first look, however short the render
    struct stat so;
    const bool stdoutPipe = fstat(1, &so) == 0 && S_ISFIFO(so.st_mode);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A pipe whose reader went (| head) stops the render now, not at
        // its last line.
        pollfd pf{1, 0, 0};
        if (stdoutPipe && poll(&pf, 1, 0) == 1 && (pf.revents & POLLERR)) onSignal(SIGPIPE);
        uint64_t framesDone = 0;
        for (const auto &st : states) framesDone += st.framesDone;
        // Every worker gone counts too: a render that came back short is
        // said below, never waited for.
        const bool all = framesDone == in.frames * n || stopping || workersDone == parallel;
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (show && t > (pe ? 0 : 1) && t - lastShown >= 0.25 && !all) {
            lastShown = t;
            std::string line = "\r\033[Krendering";
            for (size_t i = 0; i < n; i++) {
                char b[64];
                std::snprintf(b, sizeof b, " %s %.0f%%", jobs[i].name.c_str(),
                    100.0 * states[i].framesDone / in.frames);
                line += b;
            }
            if (framesDone > 0)
                line += ", " + clock(t * (double)(in.frames * n - framesDone) / framesDone) + " left";
            std::fputs(line.c_str(), stderr);
            shown = true;
        }
        if (all) break;
    }
    for (auto &th : threads) th.join();
    if (inputPass.joinable()) inputPass.join();
    if (!inputFailure.empty() && firstFailure.empty()) firstFailure = inputFailure;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (shown) std::fputs(pe ? "\n" : "\r\033[K", stderr);
    if (interrupted) throw Failure(signalName(interruptSignal));
    if (!firstFailure.empty()) throw Failure(firstFailure);
    for (size_t i = 0; i < n; i++)
        if (states[i].framesDone != in.frames)
            throw Failure("Pd failed rendering " + jobs[i].name + " (" + std::to_string(states[i].framesDone) +
                " of " + std::to_string(in.frames) + " frames)");

    std::vector<std::string> names, warnings;
    std::vector<const Analysis *> analyses;
    for (size_t i = 0; i < n; i++) {
        const Job &j = jobs[i];
        names.push_back(j.name);
        analyses.push_back(outs[i].get());
        say("%-13s %-50s %8.4f %8.4f %8.4f %8.4f %8.0fx\n", j.name.c_str(), j.settings.c_str(),
            inLevels.peak(), inLevels.rms(), outs[i]->peak(), outs[i]->rms(), seconds / states[i].wall);
        std::string w = levelWarning(outDir + "/" + finals[i], *outs[i], format != Format::Float);
        if (!w.empty()) warnings.push_back(w);
    }
    if (!warnings.empty()) say("\n");
    for (const auto &w : warnings) say("%s\n", w.c_str());
    for (const auto &j : jobs)
        if (j.name == "chain") {
            say("\nchain: examples/pedalboard.pd's effects in its order at its defaults:\n");
            for (const auto &s : j.stages) say("  %-13s %s\n", s.object.c_str(), settingsText(s).c_str());
        }
    say("\ndefaults: %s\n", board.file.c_str());
    say("speed: seconds of audio per second of each render's whole Pd run, start-up included");
    if (n > 1)
        say(";\n%zu renders, %zu at a time: %.0f s of audio in %.2f s, %.0fx", n, parallel, seconds * n,
            wall, seconds * n / wall);
    say("\n");
    {
        FILE *t = std::fopen((scratchDir + "/" + txt).c_str(), "wb");
        if (!t) throw Failure(outDir + "/" + txt + ": cannot write: " + errnoText());
        bool ok = std::fwrite(report.data(), 1, report.size(), t) == report.size();
        ok = std::fclose(t) == 0 && ok;
        if (!ok) throw Failure(outDir + "/" + txt + ": cannot write: " + errnoText());
    }
    drawPicture(scratchDir, "picture.png", in.path.substr(in.path.find_last_of('/') + 1), names, inLevels,
        analyses, in.rate, seconds);
    if (std::rename((scratchDir + "/picture.png").c_str(), (scratchDir + "/" + png).c_str()) != 0)
        throw Failure(outDir + "/" + png + ": cannot write: " + errnoText());
    std::vector<std::string> all = finals;
    all.push_back(png);
    all.push_back(txt);
    // Told first: when nobody reads the table any more (a closed pipe),
    // nothing is published.
    std::fputs(report.c_str() + headerEnd, stdout);
    std::printf("writing");
    for (const auto &f : all) std::printf(" %s/%s", outDir.c_str(), f.c_str());
    std::printf("\n");
    if (std::fflush(stdout) != 0 && !interrupted) throw Failure("standard output: " + errnoText());
    if (interrupted) throw Failure(signalName(interruptSignal));
    publish(scratchDir, outDir, all);
    removeTree(scratchDir);
    scratchDir.clear();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args;
    Format format = Format::Float;
    try {
        for (int i = 1; i < argc; i++) {
            std::string a = argv[i];
            if (a == "--format" && i + 1 < argc)
                format = parseFormat(argv[++i]);
            else if (a.rfind("--format=", 0) == 0)
                format = parseFormat(a.substr(9));
            else
                args.push_back(a);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "render: %s\n", e.what());
        return 2;
    }
    if (args.size() == 2 && args[0] == "--phrase") {
        kt::writeFloatWav(args[1], guitarPhrase(44100), 44100);
        return 0;
    }
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        Board b;
        try {
            b = readBoard();
        } catch (...) {
        }
        std::fputs(usageText(b.file.empty() ? nullptr : &b).c_str(), stdout);
        return 0;
    }
    // A closed pipe, a closed terminal and Ctrl-C all stop the render the
    // same way: Pds stopped, scratch removed, one line, exit status 1.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(s, &sa, nullptr);
    // Past a file size limit a write fails (EFBIG) and is reported.
    signal(SIGXFSZ, SIG_IGN);
    int rc;
    try {
        rc = renderAll(args, format);
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::string why = interrupted ? signalName(interruptSignal) : e.what();
        std::fprintf(stderr, "render: %s\n", why.c_str());
        rc = 1;
    }
    if (rc != 0 || interrupted) {
        removeTree(scratchDir);
        // Folders made for the outputs go too (rmdir leaves any that are not empty).
        for (auto f = madeFolders.rbegin(); f != madeFolders.rend(); ++f) rmdir(f->c_str());
    }
    if (rc == 0 && (interrupted || std::fflush(stdout) != 0)) rc = 1;
    return rc;
}
