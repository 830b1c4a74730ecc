// Real-host benchmark: for each class, one headless Pd run holds 64
// instances of the kestrum object and 64 instances of the vanilla patch
// that does the same job, each group in its own switch~ed subpatch. The
// run alternates idle, A (kestrum), B (vanilla), A, B ... phases of equal
// logical length and times each with [realtime]; the table gives the
// ratio (A - idle) / (B - idle) per pair: min, median, max.
//
// In -batch mode Pd computes audio flat out on one thread, so a phase's
// elapsed time is the CPU time it takes; [cputime] would do the same but
// counts in 10 ms ticks, too coarse for the cheap objects.
//
//   kestrum_pd_bench [pairs] [scale of the phase lengths] [class filter]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pd_run.h"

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
    double seconds;       // audio per phase, so that a phase takes a while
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

std::vector<Job> jobs()
{
    return {
        {"volumepedal~", "gain 0.5 / *~ 0.5", object("volumepedal~", {{1, "0.5"}}),
            chain({"*~ 0.5"}), 60},
        {"octaverup~", "/ abs~", object("octaverup~"), chain({"abs~"}), 60},
        {"overdrive~", "limiar 0.3 fator 300 / *~ 4, clip~", object("overdrive~", {{1, "0.3"}, {2, "300"}}),
            chain({"*~ 4", "clip~ -0.3 0.3"}), 40},
        {"overdrive~ 4x", "oversample 4 / *~ 4, clip~ in block~ 64 1 4",
            object("overdrive~", {{1, "0.3"}, {2, "300"}, {0, "oversample 4"}}), oversampledClipVanilla, 10},
        {"tremolo~", "5 Hz depth 1 / osc~ 5, *~ 1, *~", object("tremolo~", {{1, "31.4159"}, {2, "1"}}),
            tremoloVanilla, 10},
        {"flanger~", "defaults / delwrite~, osc~-swept vd~, mix", object("flanger~"), flangerVanilla, 10},
        {"flanger~ fb", "interpolate 1 feedback 0.5 / vd~ fed back",
            object("flanger~", {{0, "sweep 2.5"}, {0, "delay 6"}, {0, "frequenciaLFO 1"},
                {0, "interpolate 1"}, {0, "feedback 0.5"}}),
            flangerFeedbackVanilla, 10},
        {"eco~ 0.5", "atraso 100 decaimento 0.5 / 3 delread~", object("eco~", {{1, "100"}, {2, "0.5"}}),
            ecoVanilla(100, 0.5f), 10},
        {"eco~ 0.9", "atraso 10 decaimento 0.9 / 21 delread~", object("eco~", {{1, "10"}, {2, "0.9"}}),
            ecoVanilla(10, 0.9f), 5},
        {"noisegate~", "console on / env~, > , *~", object("noisegate~"), gateVanilla, 5},
    };
}

Canvas group(const std::string &name, const Build &build)
{
    Canvas c("#N canvas 0 0 400 300 " + name + " 0;");
    int in = c.obj("inlet~");
    int out = c.obj("outlet~");
    int sw = c.obj("switch~");
    int r = c.obj("r kt-" + name);
    c.connect(r, 0, sw, 0);
    for (int k = 0; k < instances; k++) build(c, in, out, k);
    return c;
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
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
    const double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
    std::printf("%d instances a side, %d A B pairs, 44100 Hz, block 64\n\n", instances, pairs);
    std::printf("%-13s %-44s %8s %8s %8s   %s\n", "class", "setting (kestrum / vanilla)", "min",
        "median", "max", "kestrum / vanilla time");
    int failures = 0;
    const std::string only = argc > 3 ? argv[3] : "";
    for (const auto &job : jobs()) {
        if (job.name.find(only) == std::string::npos) continue;
        const double phaseMs = 1000 * job.seconds * scale;
        Canvas top("#N canvas 0 0 600 400 12;");
        int noise = top.obj("noise~");
        int level = top.obj("*~ 0.5");
        top.connect(noise, 0, level, 0);
        int a = top.sub(group("kt-A", job.kestrum), "kt-A");
        int b = top.sub(group("kt-B", job.vanilla), "kt-B");
        int dac = top.obj("dac~");
        top.connect(level, 0, a, 0);
        top.connect(level, 0, b, 0);
        top.connect(a, 0, dac, 0);
        top.connect(b, 0, dac, 1);
        // The phase sequence: idle, then A B pairs, then idle.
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

        std::string console = kt::runPatch(top.str());
        // Drop what the objects themselves print (the gate's levels).
        std::regex line("kt-(phase|cpu): ([^\\n]+)");
        std::vector<std::pair<std::string, double>> measured;
        std::string phase;
        for (auto it = std::sregex_iterator(console.begin(), console.end(), line);
                it != std::sregex_iterator(); ++it) {
            if ((*it)[1] == "phase") phase = (*it)[2];
            else measured.push_back({phase, std::atof((*it)[2].str().c_str())});
        }
        // Each report follows the label of its phase in the same message.
        std::vector<double> idle, as, bs;
        for (const auto &m : measured) {
            if (m.first == "idle") idle.push_back(m.second);
            else if (m.first == "A") as.push_back(m.second);
            else if (m.first == "B") bs.push_back(m.second);
        }
        if (as.size() != (size_t)pairs || bs.size() != (size_t)pairs || idle.empty()) {
            std::fprintf(stderr, "%s: could not read the measurements\n%s\n", job.name.c_str(),
                console.substr(0, 3000).c_str());
            failures++;
            continue;
        }
        double base = median(idle);
        std::vector<double> ratios;
        for (int p = 0; p < pairs; p++)
            ratios.push_back((as[p] - base) / std::max(bs[p] - base, 1e-9));
        std::printf("%-13s %-44s %8.3f %8.3f %8.3f   (%.0f s of audio: A %.1f ms, B %.1f ms, idle %.1f ms)\n",
            job.name.c_str(), job.setting.c_str(),
            *std::min_element(ratios.begin(), ratios.end()), median(ratios),
            *std::max_element(ratios.begin(), ratios.end()), phaseMs / 1000, median(as),
            median(bs), base);
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}
