// The renderer's command line, signals and the run from a take to its outputs.
// Wires the other files of render/ together; holds no audio or Pd work itself.
//
//   kestrum_render [options] <input or folder> <output folder> [<effect> [name=value ...] | chain | board [...]]
//   kestrum_render --phrase <file.wav>   (writes the built-in guitar phrase)
//
// Any file libsndfile reads (WAV, RF64, AIFF, FLAC, OGG, MP3, ...), 1 to 8
// channels, 8 to 192 kHz, or a folder of them; each channel runs through
// its own object (or board). With no effect: every effect at the
// pedalboard's defaults, then its chain. Pd
// streams the recording (a WAV it reads as it is, any other once decoded
// to 32-bit float in a scratch folder inside the output folder) and hands
// its output back through a shared ring; the outputs are written there and
// moved into place together at the end, so a failed render leaves nothing
// behind.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cabinets.h"
#include "classes.h"
#include "failure.h"
#include "folders.h"
#include "input.h"
#include "phrase.h"
#include "pd_run.h"
#include "report.h"
#include "session.h"
#include "settings.h"
#include "takes.h"
#include "workers.h"

using namespace render;

namespace {

volatile int interrupted = 0;
volatile int interruptSignal = 0;
bool published = false;  // the outputs are in place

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

// The effects are the board's pedals (controls.txt), each a class of the
// library (CMake's list), and the classes no pedal has that a render
// knows (cabinet~, tuner~, looper~); a pedal the library lacks cannot be.
void checkEffects(const Board &board)
{
    const std::vector<std::string> &all = kt::libraryClasses();
    for (const auto &s : board.pedals)
        if (std::find(all.begin(), all.end(), s.object) == all.end())
            throw Failure("the board's " + s.object + " is not a class of the library (" KESTRUM_ALL_CLASS_LIST ")");
}

std::string stemOf(const std::string &path)
{
    std::string base = path.substr(path.find_last_of('/') + 1);
    size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// A number of seconds from 0 to an hour.
double parseSeconds(const std::string &option, const std::string &text)
{
    char *end = nullptr;
    const double s = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !(s >= 0 && s <= 3600))
        throw Failure(option + " " + text + ": not a number of seconds from 0 to 3600");
    return s;
}

// A preset's number, 1 to 8 as the board shows them.
int parsePreset(const std::string &text)
{
    if (text.size() != 1 || text[0] < '1' || text[0] > '8')
        throw Failure("--preset " + text + ": the board's presets are 1 to 8");
    return text[0] - '0';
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

// The line about samples of the take that are not numbers.
std::string nonFiniteNote(const std::string &path, const Analysis &a, int rate)
{
    if (a.nonFinite() == 0) return "";
    char b[160];
    std::snprintf(b, sizeof b, ": %llu sample%s NaN or infinite (the first at %.3f s): played as %s in Pd, counted as 0 in the levels",
        (unsigned long long)a.nonFinite(), a.nonFinite() == 1 ? " is" : "s are", (double)a.firstNonFinite() / rate,
        a.nonFinite() == 1 ? "it is" : "they are");
    return path + b;
}

int renderTake(const std::vector<std::string> &args, Format format, bool strict, double tailSeconds,
    BoardChoice choice)
{
    if (args.size() < 2) {
        std::fputs(usageText(nullptr).c_str(), stderr);
        return 2;
    }
    const Environment env = readEnvironment();
    if (!env.problem.empty()) throw Failure(env.problem);
    const Board board = readBoard(env.boardDefaults);
    checkEffects(board);
    std::vector<Job> jobs = parseJobs(board, std::vector<std::string>(args.begin() + 2, args.end()), choice);
    Input in(args[0]);
    std::string outPath = args[1];
    while (outPath.size() > 1 && outPath.back() == '/') outPath.pop_back();
    OutputFolder out(outPath);
    const std::string &outDir = out.path;
    removeStaleScratch(out);

    const std::string stem = stemOf(in.path);
    const std::string what = jobs.size() > 1 ? "effects" : jobs[0].name;
    std::vector<std::string> finals;
    for (const auto &j : jobs) finals.push_back(stem + "-" + j.name + extensionOf(format));
    const std::string png = stem + "-" + what + ".png", txt = stem + "-" + what + ".txt";
    for (const auto &f : finals) {
        // A link must not make an output the input.
        struct stat st;
        if (fstatat(out.fd(), f.c_str(), &st, 0) == 0 && st.st_dev == in.dev && st.st_ino == in.ino)
            throw Failure(in.path + ": the output " + outDir + "/" + f +
                " is the input itself (a link): choose another output folder");
    }
    const uint64_t ring = env.ringFrames;
    auto room = [&](bool copy) {
        const uint64_t floatBytes = in.frames * in.channels * 4;
        return (copy ? floatBytes : 0) + jobs.size() * (floatBytes + ring * in.channels * 4 + 4096) + 4000000;
    };
    checkRoom(out, room(!in.pdReadsItself()));

    // The input: what Pd reads, and its levels.
    Scratch scratch(out);
    InputFeed feed(in, scratch.fd(), outDir + "/" + scratch.name(), !env.decodeAlways, &interrupted);
    if (!in.lengthKnown()) checkRoom(out, room(false));
    if (feed.damage.any() && strict)
        throw Failure(in.path + ": " + feed.damage.describe(in.rate) + ": refused (--strict)");
    const double seconds = (double)in.frames / in.rate;
    // looper~'s messages fall inside the take.
    for (const Job &j : jobs)
        for (const Stage &st : j.stages)
            for (const Setting &t : st.timed)
                if (std::strtod(t.value.c_str(), nullptr) > seconds) {
                    char b[64];
                    std::snprintf(b, sizeof b, "%.2f s", seconds);
                    throw Failure(st.object + ": " + t.name + "=" + t.value + ": past the end of " + in.path +
                        " (" + b + ")");
                }
    // cabinet~'s responses, at the take's rate, where its Pd reads them.
    std::vector<std::string> responseNotes;
    for (size_t j = 0; j < jobs.size(); j++)
        for (size_t s = 0; s < jobs[j].stages.size(); s++) {
            Stage &st = jobs[j].stages[s];
            if (st.response.name.empty()) continue;
            st.response.file = "ir-" + std::to_string(j) + "-" + std::to_string(s) + ".wav";
            std::string note;
            st.response.channels = writeResponse(responseFile(st.response.name, in.rate), in.rate, scratch.fd(),
                st.response.file, outDir + "/" + scratch.name() + "/" + st.response.file, note);
            if (!note.empty()) responseNotes.push_back(st.object + ": ir=" + st.response.name + ": " + note);
        }
    Analysis inLevels(in.frames, in.channels);
    feed.startLevels(
        inLevels, [] { return stopping.load(); }, [] { stopAll(); });

    // A tuner's output is what it heard: the notes in the table, every
    // pitch in its file; no sound, no picture.
    const bool tuner = jobs.size() == 1 && jobs[0].stages.size() == 1 && jobs[0].stages[0].object == tunerObject;
    const std::string header = tableHeader(in.path, seconds, in.rate, in.channels, in.describe(),
        jobs.size() > 1 ? "each effect and the chain" : jobs[0].name,
        tuner ? "the pitches it found" : describe(format));
    std::fputs(header.c_str(), stdout);
    std::fflush(stdout);

    // The renders, side by side; the take watched for changes meanwhile.
    std::vector<std::unique_ptr<Render>> renders;
    for (size_t i = 0; i < jobs.size(); i++)
        renders.emplace_back(new Render(jobs[i], scratch.fd(), finals[i], outDir + "/" + finals[i], format,
            in.channels, in.rate, in.frames));
    const SessionInput sessionInput{feed.pdPath, feed.passFd, in.channels, in.rate, in.frames,
        (uint64_t)std::llround(tailSeconds * in.rate)};
    const SessionSetup setup{scratch.fd(), outDir + "/" + scratch.name(), scratch.lockFd(), ring, env.stallSeconds};
    std::string changed;
    const RunResult run = runRenders(renders, sessionInput, setup, env.progress, env.progressSet, [&] {
        watchStandardOutput();
        if (changed.empty() && !(changed = in.changed()).empty()) stopAll();
    });
    const std::string inputFailure = feed.finish();
    if (changed.empty()) changed = in.changed();
    if (interrupted) throw Failure(signalName(interruptSignal));
    if (!changed.empty()) throw Failure(in.path + ": changed while it was rendered (" + changed + "): render it again");
    std::string failure = run.failure.empty() ? inputFailure : run.failure;
    if (!failure.empty()) throw Failure(failure);
    for (const auto &r : renders)
        if (r->state.framesDone != in.frames)
            throw Failure("Pd failed rendering " + r->job.name + " (" + std::to_string(r->state.framesDone) +
                " of " + std::to_string(in.frames) + " frames)");

    // The report: the table, the picture.
    std::vector<TableRow> rows;
    std::vector<std::string> names, notes;
    std::vector<const Analysis *> analyses;
    std::vector<std::pair<std::string, std::string>> chainStages;
    if (feed.damage.any()) notes.push_back(in.path + ": " + feed.damage.describe(in.rate));
    const std::string nan = nonFiniteNote(in.path, inLevels, in.rate);
    if (!nan.empty()) notes.push_back(nan);
    notes.insert(notes.end(), responseNotes.begin(), responseNotes.end());
    std::string heardText, pitchesText;
    for (size_t i = 0; i < renders.size(); i++) {
        const Render &r = *renders[i];
        rows.push_back({r.job.name, r.job.settings, outDir + "/" + finals[i], tuner ? nullptr : &r.levels,
            r.state.wall});
        names.push_back(r.job.name);
        analyses.push_back(&r.levels);
        if (r.job.name == "chain")
            for (const auto &s : r.job.stages) chainStages.push_back({s.object, settingsText(s)});
        if (tuner) {
            double reference = 440;
            for (const Setting &set : r.job.stages[0].settings)
                if (set.name == "reference") reference = std::strtod(set.value.c_str(), nullptr);
            std::vector<Heard> heard;
            for (const Said &w : r.state.said)
                if (!w.words.empty())
                    heard.push_back({(double)w.frame / in.rate, w.selector == "found" ? std::atoi(w.words[0].c_str()) : -1,
                        std::strtod(w.words[0].c_str(), nullptr)});
            heardText = notesHeld(heard, reference);
            pitchesText = pitchTable(heard, reference);
        }
        std::string words;
        for (const Said &w : r.state.said) {
            if (tuner) break;
            char b[48];
            std::snprintf(b, sizeof b, "%s%.3f s ", words.empty() ? "" : ", ", (double)w.frame / in.rate);
            words += b + w.selector;
            for (const auto &x : w.words) words += " " + x;
        }
        if (!words.empty())
            notes.push_back(r.job.name + " said, at the end of the block each came after: " + words);
    }
    std::string body = tableBody(inLevels, seconds, rows, notes, format != Format::Float, chainStages, board.file,
        run.parallel, run.wall);
    body += heardText;
    writeFileAt(scratch.fd(), txt, header + body + pitchesText, outDir + "/" + txt);
    if (!tuner) {
        drawPicture(scratch.fd(), "picture.png", in.path.substr(in.path.find_last_of('/') + 1), names, inLevels,
            analyses, in.rate, seconds);
        if (renameat(scratch.fd(), "picture.png", scratch.fd(), png.c_str()) != 0)
            throw Failure(outDir + "/" + png + ": cannot write: " + errnoText());
    }

    // Told first: when nobody reads the table any more (a closed pipe),
    // nothing is published.
    std::vector<std::string> all = tuner ? std::vector<std::string>{} : finals;
    if (!tuner) all.push_back(png);
    all.push_back(txt);
    std::fputs(body.c_str(), stdout);
    std::printf("writing");
    for (const auto &f : all) std::printf(" %s/%s", outDir.c_str(), f.c_str());
    std::printf("\n");
    if (std::fflush(stdout) != 0 && !interrupted) throw Failure("standard output: " + errnoText());
    if (const int sig = publish(scratch, out, all, &interruptSignal)) throw Failure(signalName(sig));
    // Every output is in place: a signal from here on stops nothing.
    published = true;
    out.keep();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args, options;  // options: as given, for the renders of a folder's takes
    Format format = Format::Float;
    bool strict = false;
    double tailSeconds = 10;  // the most an effect's tail goes on past the take's end
    BoardChoice choice;
    try {
        for (int i = 1; i < argc; i++) {
            std::string a = argv[i];
            const size_t before = (size_t)i;
            if (a == "--strict")
                strict = true;
            else if (a == "--no-tail")
                tailSeconds = 0;
            else if (a == "--tail" && i + 1 < argc)
                tailSeconds = parseSeconds("--tail", argv[++i]);
            else if (a.rfind("--tail=", 0) == 0)
                tailSeconds = parseSeconds("--tail", a.substr(7));
            else if (a == "--preset" && i + 1 < argc)
                choice.preset = parsePreset(argv[++i]);
            else if (a.rfind("--preset=", 0) == 0)
                choice.preset = parsePreset(a.substr(9));
            else if (a == "--presets" && i + 1 < argc)
                choice.presetsFile = argv[++i];
            else if (a.rfind("--presets=", 0) == 0)
                choice.presetsFile = a.substr(10);
            else if (a == "--format" && i + 1 < argc)
                format = parseFormat(argv[++i]);
            else if (a.rfind("--format=", 0) == 0)
                format = parseFormat(a.substr(9));
            else {
                args.push_back(a);
                continue;
            }
            for (size_t k = before; k <= (size_t)i; k++) options.push_back(argv[k]);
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
        struct stat st;
        if (args.size() >= 2 && stat(args[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // A folder of takes: the arguments are checked once, here.
            const Environment env = readEnvironment();
            if (!env.problem.empty()) throw Failure(env.problem);
            for (const Job &j : parseJobs(readBoard(env.boardDefaults),
                     std::vector<std::string>(args.begin() + 2, args.end()), choice))
                for (const Stage &s : j.stages)
                    if (!s.response.name.empty()) responseFile(s.response.name, 48000);  // a name that is none fails here
            rc = renderFolder(options, args, &interruptSignal);
            if (rc < 0) throw Failure(signalName(-rc));
        } else {
            rc = renderTake(args, format, strict, tailSeconds, choice);
        }
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::string why = interrupted ? signalName(interruptSignal) : e.what();
        std::fprintf(stderr, "render: %s\n", why.c_str());
        rc = 1;
    }
    if (rc == 0 && std::fflush(stdout) != 0) rc = 1;
    return rc;
}
