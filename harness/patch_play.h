// patch_play.h: a patch file opened in a real headless Pd with DSP on,
// as a player opens it: the loudest level at its dac~, or what its dac~
// plays, recorded.
#pragma once

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "patch_text.h"
#include "pd_test.h"

namespace kt {

// Opens a patch file in Pd with DSP on, taps what goes to its dac~ with
// an env~ added to its canvas, prints the loudest level seen and quits
// after `ms` of logical time. `libFlags` says how the library is found.
inline std::string openAndListen(const std::string &dir, const std::string &file,
    const std::string &libFlags, double ms = 4000)
{
    PatchShape s = shapeOf(slurp(dir + "/" + file));
    std::string c = "pd-" + file;
    std::string tap;
    if (s.dacSource >= 0) {
        int env = s.objects, send = s.objects + 1;
        tap = " \\; " + c + " obj 0 0 env~ 4096 \\; " + c + " obj 0 30 s kt-env \\; " + c +
            " connect " + std::to_string(s.dacSource) + " 0 " + std::to_string(env) + " 0 \\; " +
            c + " connect " + std::to_string(env) + " 0 " + std::to_string(send) + " 0";
    }
    Canvas p("#N canvas 0 0 400 300 12;");
    int load = p.obj("loadbang");
    int open = p.msg("\\; pd open " + file + " " + dir + tap + " \\; pd dsp 1");
    int wait = p.obj("delay " + std::to_string(ms));
    int report = p.msg("\\; kt-report bang \\; pd quit");
    // The loudest level: a running maximum, printed on the report.
    int level = p.obj("r kt-env");
    int most = p.obj("max");
    int keep = p.obj("t f");
    int asked = p.obj("r kt-report");
    int held = p.obj("f");
    int print = p.obj("print kt-level");
    p.connect(load, 0, open, 0);
    p.connect(load, 0, wait, 0);
    p.connect(wait, 0, report, 0);
    p.connect(level, 0, most, 0);
    p.connect(most, 0, keep, 0);
    p.connect(keep, 0, most, 1);
    p.connect(keep, 0, held, 1);
    p.connect(asked, 0, held, 0);
    p.connect(held, 0, print, 0);
    PatchOptions opt;
    opt.libraryDir = "-";
    opt.extraFlags = libFlags;
    return runPatch(p.str(), opt);
}

// Runs a patch that writes its recording to out.wav and quits; returns
// the recording's channels (none if there is no recording) and the console.
inline std::vector<std::vector<float>> runForRecordings(const std::string &patch, PatchOptions opt,
    std::string *console)
{
    std::string dir;
    opt.keepDir = &dir;
    *console = runPatch(patch, opt);
    std::vector<std::vector<float>> out;
    try {
        out = readFloatWav(dir + "/out.wav");
    } catch (...) {
    }
    removeRunDir(dir);
    return out;
}

// The same, the recording's first channel (empty if there is none).
inline std::vector<float> runForRecording(const std::string &patch, PatchOptions opt, std::string *console)
{
    std::vector<std::vector<float>> out = runForRecordings(patch, opt, console);
    return out.empty() ? std::vector<float>() : out[0];
}

// Renders what a patch file sends to the left channel of its dac~, for
// `seconds` after DSP starts, through a tabwrite~ added to its canvas.
// `inject` is appended to the message that opens the patch (more messages
// to its canvases); `drive` may add objects to the test's own canvas,
// started by its loadbang (the second argument) when DSP starts.
inline std::vector<float> renderPatch(const std::string &dir, const std::string &file,
    const std::string &libFlags, double seconds, std::string *console,
    const std::string &inject = "", const std::function<void(Canvas &, int)> &drive = nullptr)
{
    PatchShape s = shapeOf(slurp(dir + "/" + file));
    EXPECT_GE(s.dacSource, 0) << file << " has no dac~";
    int n = (int)(seconds * 44100);
    std::string c = "pd-" + file, tw = std::to_string(s.objects), rec = std::to_string(s.objects + 1);
    std::string tap = " \\; " + c + " obj 0 0 tabwrite~ kt-out \\; " + c + " obj 0 30 r kt-rec \\; " +
        c + " connect " + std::to_string(s.dacSource) + " 0 " + tw + " 0 \\; " + c + " connect " +
        rec + " 0 " + tw + " 0";
    Canvas p("#N canvas 0 0 400 300 12;");
    int load = p.obj("loadbang");
    int open = p.msg("\\; pd open " + file + " " + dir + tap + inject + " \\; pd dsp 1 \\; kt-rec bang");
    int wait = p.obj("delay " + std::to_string(seconds * 1000 + 50));
    int write = p.msg("write -bytes 4 -wave out.wav kt-out");
    int files = p.obj("soundfiler");
    int quit = p.msg("\\; pd quit");
    p.obj("array define kt-out " + std::to_string(n));
    p.connect(load, 0, open, 0);
    p.connect(load, 0, wait, 0);
    p.connect(wait, 0, write, 0);
    p.connect(write, 0, files, 0);
    p.connect(files, 0, quit, 0);
    if (drive) drive(p, load);
    PatchOptions opt;
    opt.libraryDir = "-";
    opt.extraFlags = libFlags;
    return runForRecording(p.str(), opt, console);
}

inline double loudest(const std::string &console)
{
    std::smatch m;
    if (std::regex_search(console, m, std::regex("kt-level: ([0-9.e+-]+)"))) return std::stod(m[1]);
    return -1;
}

}  // namespace kt
