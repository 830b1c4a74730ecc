// The renderer's command line, signals and the run from a take to its outputs.
// Wires the other files of render/ together; holds no audio or Pd work itself.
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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "classes.h"
#include "failure.h"
#include "folders.h"
#include "input.h"
#include "phrase.h"
#include "pd_run.h"
#include "report.h"
#include "session.h"
#include "settings.h"
#include "workers.h"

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

// A pipe whose reader went (| head) stops the render now, not at its last line.
void watchStandardOutput()
{
    static const bool pipe = [] {
        struct stat so;
        return fstat(1, &so) == 0 && S_ISFIFO(so.st_mode);
    }();
    pollfd pf{1, 0, 0};
    if (pipe && poll(&pf, 1, 0) == 1 && (pf.revents & POLLERR)) onSignal(SIGPIPE);
}

void writeText(const std::string &path, const std::string &shownAs, const std::string &text)
{
    FILE *t = std::fopen(path.c_str(), "wb");
    if (!t) throw Failure(shownAs + ": cannot write: " + errnoText());
    bool ok = std::fwrite(text.data(), 1, text.size(), t) == text.size();
    ok = std::fclose(t) == 0 && ok;
    if (!ok) throw Failure(shownAs + ": cannot write: " + errnoText());
}

int renderTake(const std::vector<std::string> &args, Format format)
{
    if (args.size() < 2) {
        std::fputs(usageText(nullptr).c_str(), stderr);
        return 2;
    }
    const Environment env = readEnvironment();
    if (!env.problem.empty()) throw Failure(env.problem);
    const Board board = readBoard(env.boardDefaults);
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
    const uint64_t ring = env.ringFrames;
    const uint64_t floatBytes = in.frames * in.channels * 4;
    checkRoom(outDir, (in.pdReadsItself() ? 0 : floatBytes) + jobs.size() * (floatBytes + ring * in.channels * 4 + 4096) + 4000000);

    // The input: what Pd reads, and its levels.
    scratchDir = makeScratch(outDir);
    Analysis inLevels(in.frames, in.channels);
    InputFeed feed(in, scratchDir, inLevels, !env.decodeAlways, &interrupted, [] { return stopping.load(); },
        [] { stopAll(); });

    const std::string header = tableHeader(in.path, seconds, in.rate, in.channels, in.describe(),
        jobs.size() > 1 ? "each effect and the chain" : jobs[0].name, describe(format));
    std::fputs(header.c_str(), stdout);
    std::fflush(stdout);

    // The renders, side by side.
    std::vector<std::unique_ptr<Render>> renders;
    for (size_t i = 0; i < jobs.size(); i++)
        renders.emplace_back(new Render(jobs[i], scratchDir + "/" + finals[i], format, in.channels, in.rate, in.frames));
    const SessionInput sessionInput{"../in.wav", in.channels, in.rate, in.frames};
    const RunResult run = runRenders(renders, sessionInput, ring, scratchDir, env.progress, env.progressSet,
        watchStandardOutput);
    std::string failure = run.failure;
    const std::string inputFailure = feed.finish();
    if (failure.empty()) failure = inputFailure;
    if (interrupted) throw Failure(signalName(interruptSignal));
    if (!failure.empty()) throw Failure(failure);
    for (const auto &r : renders)
        if (r->state.framesDone != in.frames)
            throw Failure("Pd failed rendering " + r->job.name + " (" + std::to_string(r->state.framesDone) +
                " of " + std::to_string(in.frames) + " frames)");

    // The report: the table, the picture.
    std::vector<TableRow> rows;
    std::vector<std::string> names;
    std::vector<const Analysis *> analyses;
    std::vector<std::pair<std::string, std::string>> chainStages;
    for (size_t i = 0; i < renders.size(); i++) {
        const Render &r = *renders[i];
        rows.push_back({r.job.name, r.job.settings, outDir + "/" + finals[i], &r.levels, r.state.wall});
        names.push_back(r.job.name);
        analyses.push_back(&r.levels);
        if (r.job.name == "chain")
            for (const auto &s : r.job.stages) chainStages.push_back({s.object, settingsText(s)});
    }
    const std::string body = tableBody(inLevels, seconds, rows, format != Format::Float, chainStages, board.file,
        run.parallel, run.wall);
    writeText(scratchDir + "/" + txt, outDir + "/" + txt, header + body);
    drawPicture(scratchDir, "picture.png", in.path.substr(in.path.find_last_of('/') + 1), names, inLevels,
        analyses, in.rate, seconds);
    if (std::rename((scratchDir + "/picture.png").c_str(), (scratchDir + "/" + png).c_str()) != 0)
        throw Failure(outDir + "/" + png + ": cannot write: " + errnoText());

    // Told first: when nobody reads the table any more (a closed pipe),
    // nothing is published.
    std::vector<std::string> all = finals;
    all.push_back(png);
    all.push_back(txt);
    std::fputs(body.c_str(), stdout);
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
            b = readBoard(readEnvironment().boardDefaults);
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
        rc = renderTake(args, format);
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
