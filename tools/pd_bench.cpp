// Real-host benchmark: for each class, one headless Pd run holds 64
// instances of the kestrum object and 64 instances of the vanilla patch
// that does the same job, each group in its own switch~ed subpatch. The
// run alternates idle, A (kestrum), B (vanilla), A, B ... phases of equal
// logical length and times each with [realtime]; the table gives the
// ratio (A - idle) / (B - idle) per pair: median, quartiles, min and max.
// A phase is made long enough to take at least a second of CPU (a short
// probe run sets its length), so that timer and scheduling noise stay
// small against it.
//
// With a Pd that has multichannel signals (0.54 and later; KT_PD) it also
// compares, per class, one object on an N-channel signal (N = 2, 8, 32)
// against N one-channel objects on the same channels.
//
// In -batch mode Pd computes audio flat out on one thread, so a phase's
// elapsed time is the CPU time it takes; [cputime] would do the same but
// counts in 10 ms ticks, too coarse for the cheap objects.
//
//   kestrum_pd_bench [pairs] [least CPU seconds per phase] [row filter]

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pd_run.h"
#include "signals.h"

namespace {

const int instances = 64;

using kt::Canvas;

// One instance of a job: given the canvas and the inlet~ and outlet~ of
// its subpatch, adds the objects of instance k.
using Build = std::function<void(Canvas &, int in, int out, int k)>;

struct Job {
    std::string name;     // the row of the table
    std::string setting;  // what both sides do
    Build kestrum, vanilla;
    double seconds;       // audio per phase of the probe run
    int count = instances;  // instances a side
    bool multichannel = false;  // needs snake~
    int sampleRate = 44100;
    std::string flags = "";     // more of Pd's flags (another library's folder)
    std::vector<std::string> records = {};  // records of the top canvas (arrays with their values)
    bool tone = false;          // fed a note (a sawtooth at 110 Hz), not noise
};

Build object(const std::string &text, std::vector<std::pair<int, std::string>> settings = {})
{
    return [=](Canvas &c, int in, int out, int) {
        int o = c.obj(text);
        c.connect(in, 0, o, 0);
        c.connect(o, 0, out, 0);
        for (const auto &s : settings) {
            int m = c.msg(s.second);
            int lb = c.obj("loadbang");
            c.connect(lb, 0, m, 0);
            c.connect(m, 0, o, s.first);
        }
    };
}

Build chain(std::vector<std::string> texts)
{
    return [=](Canvas &c, int in, int out, int) {
        int prev = in;
        for (const auto &t : texts) {
            int o = c.obj(t);
            c.connect(prev, 0, o, 0);
            prev = o;
        }
        c.connect(prev, 0, out, 0);
    };
}

// osc~ into the right inlet of *~: the two-object tremolo at amplitude 1.
Build tremoloTwoObjects = [](Canvas &c, int in, int out, int) {
    int osc = c.obj("osc~ 5");
    int mul = c.obj("*~");
    c.connect(osc, 0, mul, 1);
    c.connect(in, 0, mul, 0);
    c.connect(mul, 0, out, 0);
};

Build tremoloVanilla = [](Canvas &c, int in, int out, int) {
    int osc = c.obj("osc~ 5");
    int depth = c.obj("*~ 1");
    int mul = c.obj("*~");
    c.connect(osc, 0, depth, 0);
    c.connect(in, 0, mul, 0);
    c.connect(depth, 0, mul, 1);
    c.connect(mul, 0, out, 0);
};

Build flangerVanilla = [](Canvas &c, int in, int out, int k) {
    std::string line = "kt-fl-" + std::to_string(k);
    int dw = c.obj("delwrite~ " + line + " 100");
    int lfo = c.obj("osc~ 3");
    int sweep = c.obj("*~ 3");
    int centre = c.obj("+~ 22");
    int vd = c.obj("vd~ " + line);
    int mix = c.obj("+~");
    int half = c.obj("*~ 0.5");
    c.connect(in, 0, dw, 0);
    c.connect(lfo, 0, sweep, 0);
    c.connect(sweep, 0, centre, 0);
    c.connect(centre, 0, vd, 0);
    c.connect(in, 0, mix, 0);
    c.connect(vd, 0, mix, 1);
    c.connect(mix, 0, half, 0);
    c.connect(half, 0, out, 0);
};

// The same with feedback: the swept copy, at half level, goes back into
// the line (the pedalboard's sweep 2.5 ms, delay 6 ms, 1 Hz).
Build flangerFeedbackVanilla = [](Canvas &c, int in, int out, int k) {
    std::string line = "kt-flf-" + std::to_string(k);
    int sum = c.obj("+~");
    int dw = c.obj("delwrite~ " + line + " 100");
    int lfo = c.obj("osc~ 1");
    int sweep = c.obj("*~ 2.5");
    int centre = c.obj("+~ 3.5");
    int vd = c.obj("vd~ " + line);
    int fb = c.obj("*~ 0.5");
    int mix = c.obj("+~");
    int half = c.obj("*~ 0.5");
    c.connect(in, 0, sum, 0);
    c.connect(vd, 0, fb, 0);
    c.connect(fb, 0, sum, 1);
    c.connect(sum, 0, dw, 0);
    c.connect(lfo, 0, sweep, 0);
    c.connect(sweep, 0, centre, 0);
    c.connect(centre, 0, vd, 0);
    c.connect(in, 0, mix, 0);
    c.connect(vd, 0, mix, 1);
    c.connect(mix, 0, half, 0);
    c.connect(half, 0, out, 0);
};

// delwrite~ with one delread~ and *~ per echo, as many echoes as eco~ adds.
Build ecoVanilla(int spacingMs, float decay)
{
    return [=](Canvas &c, int in, int out, int k) {
        std::string line = "kt-eco-" + std::to_string(k);
        int echoes = 0;
        for (float w = decay; w > 0.1 && echoes < 4096; w *= decay) echoes++;
        int dw = c.obj("delwrite~ " + line + " " + std::to_string(spacingMs * (echoes + 1)));
        c.connect(in, 0, dw, 0);
        c.connect(in, 0, out, 0);
        float w = decay;
        for (int e = 1; e <= echoes; e++, w *= decay) {
            int rd = c.obj("delread~ " + line + " " + std::to_string(spacingMs * e));
            int g = c.obj("*~ " + std::to_string(w));
            c.connect(rd, 0, g, 0);
            c.connect(g, 0, out, 0);
        }
    };
}

Build gateVanilla = [](Canvas &c, int in, int out, int) {
    // RMS of each 64-sample block in dB (100 = 1); 0.03 RMS is 69.54 dB.
    int env = c.obj("env~ 64 64");
    int open = c.obj("> 69.54");
    int gain = c.obj("*~");
    c.connect(in, 0, env, 0);
    c.connect(env, 0, open, 0);
    c.connect(in, 0, gain, 0);
    c.connect(open, 0, gain, 1);
    c.connect(gain, 0, out, 0);
};

// *~ and clip~ at four times the rate: a [block~ 64 1 4] subpatch, whose
// inlet~ holds each sample four times and whose outlet~ keeps every fourth
// (Pd's own oversampling, with no filter on either side).
Build oversampledClipVanilla = [](Canvas &c, int in, int out, int) {
    Canvas sub("#N canvas 0 0 300 200 4x 0;");
    int i = sub.obj("inlet~");
    int gain = sub.obj("*~ 4");
    int clip = sub.obj("clip~ -0.3 0.3");
    int o = sub.obj("outlet~");
    sub.obj("block~ 64 1 4");
    sub.connect(i, 0, gain, 0);
    sub.connect(gain, 0, clip, 0);
    sub.connect(clip, 0, o, 0);
    int s = c.sub(sub, "4x");
    c.connect(in, 0, s, 0);
    c.connect(s, 0, out, 0);
};

// A pitch tracker fed the input, its messages going nowhere: tuner~, or
// Pd's sigmund~ tracking pitch as its help patch has it (2048 points, a
// hop of 512), the same job.
Build tracker(const std::string &text)
{
    return [=](Canvas &c, int in, int, int) {
        int o = c.obj(text);
        c.connect(in, 0, o, 0);
    };
}

// An array of the top canvas holding a response of `length` samples that
// decays like a cabinet's, its values saved in the record so that they are
// there when the objects are made.
std::string responseArray(const std::string &name, int length)
{
    std::string values;
    uint32_t s = 99u;
    for (int i = 0; i < length; i++) {
        s = s * 1664525u + 1013904223u;
        double v = ((double)(s >> 8) / (1 << 23) - 1.0) * std::exp(-3.0 * i / length);
        char b[32];
        std::snprintf(b, sizeof b, " %.6g", 0.5 * v);
        values += b;
    }
    return "#N canvas 0 0 450 300 (subpatch) 0;\n#X array " + name + " " + std::to_string(length) +
        " float 1;\n#A 0" + values + ";\n#X coords 0 1 " + std::to_string(length) +
        " -1 200 140 1;\n#X restore 400 10 graph;";
}

// cabinet~ against partconv~ (Debian's pd-bsaylor) on the same response at
// 48 kHz, block 64, 16 instances a side: partconv~ with partitions of 64
// has no latency at block 64 either; with 2048 it has 1984 samples.
Job cabinetJob(int length, int partition)
{
    const std::string ir = "kt-ir-" + std::to_string(length);
    Job j{"cabinet~ " + std::to_string(length) + "/" + std::to_string(partition),
        std::to_string(length) + " taps / partconv~ " + ir + " " + std::to_string(partition),
        object("cabinet~ " + ir, {{0, "set " + ir}}),
        object("partconv~ " + ir + " " + std::to_string(partition), {{0, "set " + ir}}), 10};
    j.count = 16;
    j.sampleRate = 48000;
    j.flags = "-path /usr/lib/pd/extra/bsaylor";
    j.records = {responseArray(ir, length)};
    return j;
}

// Settings of each class (inlet, message), as the one-channel rows use.
struct ClassSetting {
    std::string cls;
    std::vector<std::pair<int, std::string>> settings;
    double seconds;
    std::string label = "";  // the row's name, if not the class's
};

const std::vector<ClassSetting> &classSettings()
{
    static const std::vector<ClassSetting> v = {
        {"volumepedal~", {{1, "0.5"}}, 60},
        {"tremolo~", {{1, "31.4159"}, {2, "1"}}, 10},
        {"overdrive~", {{1, "0.3"}, {2, "300"}}, 40},
        {"octaverup~", {}, 60},
        {"noisegate~", {}, 5},
        // The gating alone: a multichannel gate's lines name their channel,
        // longer lines than a one-channel gate's.
        {"noisegate~", {{0, "verbose 0"}}, 30, "noisegate~ quiet"},
        {"flanger~", {}, 10},
        {"eco~", {{1, "100"}, {2, "0.5"}}, 10},
    };
    return v;
}

// One object of `cls` on an N-channel signal (A), or N one-channel objects
// on the same channels (B): both take the channels from one [snake~ in N]
// fed by the input and give them to [snake~ out N], whose outlets sum into
// the subpatch's outlet~, so the two sides differ only in the objects.
Build channels(const ClassSetting &c, int n, bool one)
{
    return [=](Canvas &cv, int in, int out, int) {
        int sin = cv.obj("snake~ in " + std::to_string(n));
        for (int k = 0; k < n; k++) cv.connect(in, 0, sin, k);
        int sout = cv.obj("snake~ out " + std::to_string(n));
        std::vector<int> objects;
        if (one) {
            int o = cv.obj(c.cls);
            cv.connect(sin, 0, o, 0);
            cv.connect(o, 0, sout, 0);
            objects.push_back(o);
            for (int k = 0; k < n; k++) cv.connect(sout, k, out, 0);
        } else {
            int split = cv.obj("snake~ out " + std::to_string(n));
            cv.connect(sin, 0, split, 0);
            int join = cv.obj("snake~ in " + std::to_string(n));
            for (int k = 0; k < n; k++) {
                int o = cv.obj(c.cls);
                cv.connect(split, k, o, 0);
                cv.connect(o, 0, join, k);
                objects.push_back(o);
            }
            cv.connect(join, 0, sout, 0);
            for (int k = 0; k < n; k++) cv.connect(sout, k, out, 0);
        }
        if (!c.settings.empty()) {
            int lb = cv.obj("loadbang");
            for (const auto &st : c.settings) {
                int m = cv.msg(st.second);
                cv.connect(lb, 0, m, 0);
                for (int o : objects) cv.connect(m, 0, o, st.first);
            }
        }
    };
}

std::vector<Job> jobs()
{
    std::vector<Job> v = {
        {"volumepedal~", "gain 0.5 / *~ 0.5", object("volumepedal~", {{1, "0.5"}}),
            chain({"*~ 0.5"}), 60},
        {"octaverup~", "/ abs~", object("octaverup~"), chain({"abs~"}), 60},
        {"overdrive~", "limiar 0.3 fator 300 / *~ 4, clip~", object("overdrive~", {{1, "0.3"}, {2, "300"}}),
            chain({"*~ 4", "clip~ -0.3 0.3"}), 40},
        {"overdrive~ 4x", "oversample 4 / *~ 4, clip~ in block~ 64 1 4",
            object("overdrive~", {{1, "0.3"}, {2, "300"}, {0, "oversample 4"}}), oversampledClipVanilla, 10},
        {"tremolo~", "5 Hz amplitude 1 / osc~ 5, *~", object("tremolo~", {{1, "31.4159"}, {2, "1"}}),
            tremoloTwoObjects, 10},
        {"tremolo~ 3", "5 Hz amplitude 1 / osc~ 5, *~ 1, *~", object("tremolo~", {{1, "31.4159"}, {2, "1"}}),
            tremoloVanilla, 10},
        {"flanger~", "defaults / delwrite~, osc~-swept vd~, mix", object("flanger~"), flangerVanilla, 10},
        {"flanger~ fb", "interpolate 1 feedback 0.5 / vd~ fed back",
            object("flanger~", {{0, "sweep 2.5"}, {0, "delay 6"}, {0, "frequenciaLFO 1"}, {0, "interpolate 1"}, {0, "feedback 0.5"}}),
            flangerFeedbackVanilla, 10},
        {"eco~ 0.5", "atraso 100 decaimento 0.5 / 3 delread~", object("eco~", {{1, "100"}, {2, "0.5"}}),
            ecoVanilla(100, 0.5f), 10},
        {"eco~ 0.9", "atraso 10 decaimento 0.9 / 21 delread~", object("eco~", {{1, "10"}, {2, "0.9"}}),
            ecoVanilla(10, 0.9f), 5},
        {"noisegate~", "console on / env~, > , *~", object("noisegate~"), gateVanilla, 5},
        cabinetJob(2048, 64),
        cabinetJob(9600, 64),
        cabinetJob(2048, 2048),
        cabinetJob(9600, 2048),
        {"tuner~ note", "a note / sigmund~ -npts 2048 -hop 512 pitch", tracker("tuner~"),
            tracker("sigmund~ -npts 2048 -hop 512 pitch"), 10},
        {"tuner~ noise", "noise / sigmund~ -npts 2048 -hop 512 pitch", tracker("tuner~"),
            tracker("sigmund~ -npts 2048 -hop 512 pitch"), 10},
    };
    v[v.size() - 2].tone = true;
    // Multichannel: 64 channels a side in all.
    for (const auto &c : classSettings())
        for (int n : {2, 8, 32}) {
            Job j{(c.label.empty() ? c.cls : c.label) + " " + std::to_string(n) + "ch",
                "one on " + std::to_string(n) + " channels / " + std::to_string(n) + " one-channel",
                channels(c, n, true), channels(c, n, false), c.seconds / 2};
            j.count = 64 / n;
            j.multichannel = true;
            v.push_back(j);
        }
    return v;
}

Canvas group(const std::string &name, const Build &build, int count)
{
    Canvas c("#N canvas 0 0 400 300 " + name + " 0;");
    int in = c.obj("inlet~");
    int out = c.obj("outlet~");
    int sw = c.obj("switch~");
    int r = c.obj("r kt-" + name);
    c.connect(r, 0, sw, 0);
    for (int k = 0; k < count; k++) build(c, in, out, k);
    return c;
}

// The value at fraction q of the sorted values (linear between ranks).
double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    double r = q * (v.size() - 1);
    size_t i = (size_t)r;
    return i + 1 < v.size() ? v[i] + (r - i) * (v[i + 1] - v[i]) : v[i];
}

struct Measured {
    bool ok = false;
    std::vector<double> idle, as, bs;
};

// One Pd run of a job: idle, `pairs` A B pairs, idle, phases of phaseMs of
// audio each.
Measured measure(const Job &job, int pairs, double phaseMs)
{
    Canvas top("#N canvas 0 0 600 400 12;");
    for (const auto &r : job.records) top.add(r);
    int noise = top.obj(job.tone ? "phasor~ 110" : "noise~");
    int level = top.obj("*~ 0.5");
    top.connect(noise, 0, level, 0);
    int a = top.sub(group("kt-A", job.kestrum, job.count), "kt-A");
    int b = top.sub(group("kt-B", job.vanilla, job.count), "kt-B");
    int dac = top.obj("dac~");
    top.connect(level, 0, a, 0);
    top.connect(level, 0, b, 0);
    top.connect(a, 0, dac, 0);
    top.connect(b, 0, dac, 1);
    std::vector<std::string> phases = {"idle"};
    for (int p = 0; p < pairs; p++) {
        phases.push_back("A");
        phases.push_back("B");
    }
    phases.push_back("idle");
    int cpu = top.obj("realtime");
    int report = top.obj("print kt-cpu");
    top.connect(cpu, 0, report, 0);
    int lb = top.obj("loadbang");
    int start = top.msg("\\; pd dsp 1 \\; kt-kt-A 0 \\; kt-kt-B 0");
    top.connect(lb, 0, start, 0);
    for (size_t i = 0; i <= phases.size(); i++) {
        // At each boundary: report the phase that ends, set up and
        // start the next one.
        int d = top.obj("delay " + std::to_string(i * phaseMs + 1));
        top.connect(lb, 0, d, 0);
        int t = top.obj("t b b b");
        top.connect(d, 0, t, 0);
        if (i > 0) {
            int label = top.msg("\\; kt-phase " + phases[i - 1]);
            top.connect(t, 2, label, 0);
            top.connect(t, 2, cpu, 1);
        }
        if (i < phases.size()) {
            std::string on = phases[i];
            int set = top.msg(std::string("\\; kt-kt-A ") + (on == "A" ? "1" : "0") +
                " \\; kt-kt-B " + (on == "B" ? "1" : "0"));
            top.connect(t, 1, set, 0);
            top.connect(t, 0, cpu, 0);
        } else {
            int quit = top.msg("\\; pd quit");
            top.connect(t, 0, quit, 0);
        }
    }
    int rphase = top.obj("r kt-phase");
    int pphase = top.obj("print kt-phase");
    top.connect(rphase, 0, pphase, 0);

    kt::PatchOptions options;
    options.sampleRate = job.sampleRate;
    options.extraFlags = job.flags;
    std::string console = kt::runPatch(top.str(), options);
    // Drop what the objects themselves print (the gate's levels).
    std::regex line("kt-(phase|cpu): ([^\\n]+)");
    Measured m;
    std::string phase;
    for (auto it = std::sregex_iterator(console.begin(), console.end(), line);
         it != std::sregex_iterator(); ++it) {
        if ((*it)[1] == "phase") phase = (*it)[2];
        else if (phase == "idle") m.idle.push_back(std::atof((*it)[2].str().c_str()));
        else if (phase == "A") m.as.push_back(std::atof((*it)[2].str().c_str()));
        else if (phase == "B") m.bs.push_back(std::atof((*it)[2].str().c_str()));
    }
    m.ok = m.as.size() == (size_t)pairs && m.bs.size() == (size_t)pairs && !m.idle.empty();
    if (!m.ok)
        std::fprintf(stderr, "%s: could not read the measurements\n%s\n", job.name.c_str(),
            console.substr(0, 3000).c_str());
    return m;
}

// Both trackers on the same steady notes from E2 to E6 (a sawtooth's
// partials, each note after 0.3 s of silence, 0.7 s long), their pitches
// recorded from block to block; the error in cents of each from 150 ms
// after a note's start to its end: the largest and the RMS. sigmund~ says
// -1500 where it finds no pitch: counted as missing.
void accuracy()
{
    const int sr = 44100;
    std::vector<double> notes;
    for (double m = 40; m <= 88; m += 2.37) notes.push_back(m);
    notes.push_back(88);
    std::vector<float> in;
    std::vector<std::pair<int, int>> spans;
    for (double m : notes) {
        in.resize(in.size() + sr * 3 / 10, 0.0f);
        const double f = 440 * std::pow(2, (m - 69) / 12);
        auto tone = kt::harmonicTone(
            7 * sr / 10, f, sr, 0.5f, [](int h) { return 1.0 / h; }, (uint32_t)f);
        spans.push_back({(int)in.size(), (int)(in.size() + tone.size())});
        in.insert(in.end(), tone.begin(), tone.end());
    }
    const int N = (int)in.size();
    Canvas top("#N canvas 0 0 600 400 12;");
    for (const char *t : {"kt_in", "kt_tuner", "kt_sigmund"}) top.obj(std::string("table ") + t + " " + std::to_string(N));
    int lb = top.obj("loadbang");
    int seq = top.obj("t b b");
    int read = top.msg("read in.wav kt_in");
    int sf = top.obj("soundfiler");
    int start = top.msg("\\; pd dsp 1 \\; kt_go bang");
    int go = top.obj("r kt_go");
    int play = top.obj("tabplay~ kt_in");
    int tuner = top.obj("tuner~");
    int sigmund = top.obj("sigmund~ -npts 2048 -hop 512 pitch");
    int rt = top.obj("tabwrite~ kt_tuner"), rs = top.obj("tabwrite~ kt_sigmund");
    int end = top.obj("delay " + std::to_string((N + 512) * 1000.0 / sr));
    int write = top.msg("write -bytes 4 -wave out.wav kt_tuner kt_sigmund");
    int sfw = top.obj("soundfiler");
    int quit = top.msg("\\; pd quit");
    top.connect(lb, 0, seq, 0);
    top.connect(seq, 1, read, 0);
    top.connect(read, 0, sf, 0);
    top.connect(seq, 0, start, 0);
    for (int o : {play, rt, rs, end}) top.connect(go, 0, o, 0);
    top.connect(play, 0, tuner, 0);
    top.connect(play, 0, sigmund, 0);
    top.connect(tuner, 0, rt, 0);
    top.connect(sigmund, 0, rs, 0);
    top.connect(end, 0, write, 0);
    top.connect(write, 0, sfw, 0);
    top.connect(sfw, 0, quit, 0);
    std::string dir;
    kt::PatchOptions opt;
    opt.keepDir = &dir;
    opt.files = {{"in.wav", kt::floatWavBytes(in, sr)}};
    const std::string console = kt::runPatch(top.str(), opt);
    std::vector<std::vector<float>> out;
    try {
        out = kt::readFloatWav(dir + "/out.wav");
    } catch (...) {
    }
    kt::removeRunDir(dir);
    if (out.size() != 2) {
        std::printf("accuracy: no recording (is sigmund~ there? Debian's puredata-extra has it)\n%s\n",
            console.substr(0, 2000).c_str());
        return;
    }
    std::printf("\naccuracy on %zu steady notes from E2 to E6 (a sawtooth's partials), from 150 ms after each start:\n",
        notes.size());
    for (int k = 0; k < 2; k++) {
        double worst = 0, sum = 0;
        long count = 0, missing = 0;
        for (size_t n = 0; n < notes.size(); n++)
            for (int i = spans[n].first + sr * 15 / 100; i < spans[n].second; i += 64) {
                const float p = out[k][i];
                if (p < 0 || p == 0) {
                    missing++;
                    continue;
                }
                const double c = 100 * (p - notes[n]);
                worst = std::max(worst, std::fabs(c));
                sum += c * c;
                count++;
            }
        std::printf("  %-34s largest %.3f cents, RMS %.3f cents, blocks without a pitch %ld of %ld\n",
            k ? "sigmund~ -npts 2048 -hop 512 pitch" : "tuner~", worst, std::sqrt(sum / std::max(count, 1L)),
            missing, missing + count);
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv)
{
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 9;
    const double leastSeconds = argc > 2 ? std::atof(argv[2]) : 1.0;
    const std::string only = argc > 3 ? argv[3] : "";
    // KT_BENCH_ONE_CHANNEL=1 leaves the multichannel rows out.
    const char *oneChannel = std::getenv("KT_BENCH_ONE_CHANNEL");
    const bool multichannel = !(oneChannel && *oneChannel == '1') && kt::hostHasMultichannel();
    std::printf("%s: %d A B pairs a row, each phase at least %.2g s of CPU, 44100 Hz (cabinet~ rows 48000), block 64\n",
        kt::pdCommand().c_str(), pairs, leastSeconds);
    std::printf("ratio (kestrum - idle) / (vanilla - idle) per pair: median [quartiles] (min - max)\n\n");
    std::printf("%-16s %-44s %7s %17s %17s   %s\n", "row", "setting (kestrum / vanilla)", "median",
        "[quartiles]", "(min - max)", "per phase: audio, kestrum, vanilla, idle");
    int failures = 0;
    for (const auto &job : jobs()) {
        if (job.name.find(only) == std::string::npos) continue;
        if (job.multichannel && !multichannel) continue;
        // A probe of one pair, then phases long enough for leastSeconds of
        // CPU on the cheaper side.
        Measured probe = measure(job, 1, 1000 * job.seconds);
        if (!probe.ok) {
            failures++;
            continue;
        }
        const double cheaper = std::min(probe.as[0], probe.bs[0]);
        const double scale = std::max(1.0, 1.05 * 1000 * leastSeconds / std::max(cheaper, 1.0));
        const double phaseMs = std::ceil(1000 * job.seconds * scale / 1000) * 1000;
        Measured m = measure(job, pairs, phaseMs);
        if (!m.ok) {
            failures++;
            continue;
        }
        double base = median(m.idle);
        std::vector<double> ratios;
        for (int p = 0; p < pairs; p++)
            ratios.push_back((m.as[p] - base) / std::max(m.bs[p] - base, 1e-9));
        char quart[64], range[64];
        std::snprintf(quart, sizeof quart, "[%.3f - %.3f]", quantile(ratios, 0.25),
            quantile(ratios, 0.75));
        std::snprintf(range, sizeof range, "(%.3f - %.3f)", quantile(ratios, 0),
            quantile(ratios, 1));
        std::printf("%-16s %-44s %7.3f %17s %17s   %.0f s, %.0f ms, %.0f ms, %.0f ms\n",
            job.name.c_str(), job.setting.c_str(), median(ratios), quart, range, phaseMs / 1000,
            median(m.as), median(m.bs), base);
        std::fflush(stdout);
    }
    if (only.empty() || std::string("tuner~").find(only) != std::string::npos) accuracy();
    return failures ? 1 : 0;
}
