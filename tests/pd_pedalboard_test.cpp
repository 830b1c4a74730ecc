// The pedalboard example (examples/pedalboard.pd) in a real headless Pd:
// it loads and plays, its pedals share one crossfade, and it sounds as a
// player hears it: as loud as the bypass, no thump, no click, a gate
// that holds ringing notes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "measures.h"
#include "patch_play.h"
#include "patch_text.h"
#include "pedalboard.h"
#include "pd_test.h"

KT_FILE_NEEDS_A_MAIN_PD("the pedalboard plays alike in every Pd");

using namespace kt;

TEST(Help, PedalboardLoadsAndPlays)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    std::string console =
        openAndListen(sourceDir() + "/examples", "pedalboard.pd", "-path '" + libraryDir() + "' -lib kestrum", 6000);
    std::string rest = withoutGateLines(console);
    EXPECT_FALSE(consoleHasError(rest)) << rest;
    EXPECT_GT(loudest(console), 40) << rest;
    std::string text = pedalboardText().board;
    // Every class of the board, once.
    std::vector<std::string> inOrder = pedalEffects, all = boardClasses();
    std::sort(inOrder.begin(), inOrder.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(inOrder, all);
    size_t at = 0;
    for (const auto &fx : pedalEffects) {
        size_t p = text.find(" kestrum/" + fx + ";");  // the library's own name
        ASSERT_NE(p, std::string::npos) << fx;
        EXPECT_GT(p, at) << fx << " out of the guitar order";
        at = p;
    }
}

// Each pedal is one graph-on-parent box holding one bypass toggle and one
// [crossfade~], the abstraction beside the patch: the crossfade is written
// once, and no pedal mixes with a line~ of its own.
TEST(Help, PedalboardPedalsShareOneCrossfade)
{
    BoardText both = pedalboardText();
    std::string text = both.board;
    std::map<std::string, int> toggles, crossfades, gop, lines, ramps;
    for (std::string file : {both.patch, both.board})
        walkPatch(file, [&](std::string &r, const std::string &canvas, int) {
            if (std::regex_search(r, std::regex("^#X obj \\d+ \\d+ tgl 15 1 \\S+ \\S+ bypass [^;]* 0 1;")))
                toggles[canvas]++;
            if (std::regex_search(r, std::regex("^#X obj \\d+ \\d+ crossfade~;"))) crossfades[canvas]++;
            if (std::regex_search(r, std::regex("^#X coords 0 -1 1 1 \\d+ \\d+ [13] "))) gop[canvas]++;
        });
    for (const auto &p : pedals) {
        SCOPED_TRACE(p);
        EXPECT_EQ(toggles[p], 1);
        EXPECT_EQ(crossfades[p], 1);
        EXPECT_EQ(gop[p], 1);
    }
    EXPECT_EQ(crossfades["input"], 1) << "the input switch crossfades too";
    EXPECT_EQ(gop["input"], 1);
    int all = 0;
    for (const auto &[canvas, n] : crossfades) all += n;
    EXPECT_EQ(all, 8);
    // The only line~ in a pedal ramps its level (from a pack 0 20): the
    // bypass is crossfade~'s.
    for (std::string file : {both.patch, both.board})
        walkPatch(file, [&](std::string &r, const std::string &canvas, int) {
            if (std::regex_search(r, std::regex("^#X obj \\d+ \\d+ line~"))) lines[canvas]++;
            if (std::regex_search(r, std::regex("^#X obj \\d+ \\d+ pack 0 20;"))) ramps[canvas]++;
        });
    for (const auto &p : pedals) EXPECT_EQ(lines[p], ramps[p]) << p;
    EXPECT_EQ(lines["main"], 0);
    // The effects in guitar order, one in each pedal.
    ASSERT_EQ(pedals.size(), pedalEffects.size());
    for (size_t i = 0; i < pedals.size(); i++) {
        EXPECT_GE(findObject(text, pedals[i], "^#X obj \\d+ \\d+ kestrum/" + pedalEffects[i] + ";").first, 0)
            << pedalEffects[i] << " in " << pedals[i];
    }
}

// The pedalboard at the settings it loads with against the same patch with
// every bypass ticked: about as loud above 30 Hz, and little energy left
// below 20 Hz (the octave's offset, modulated by the tremolo, thumps).
TEST(Help, PedalboardChainSoundsAsLoudAsTheBypassAndHasNoThump)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    BoardText text = pedalboardText();
    std::string chainConsole, dryConsole;
    std::vector<float> chain = renderPedalboard("", text, &chainConsole);
    std::vector<float> dry =
        renderPedalboard("bypassed", withBypassed(text, {pedals.begin(), pedals.end()}), &dryConsole);
    // The gate starts quiet.
    EXPECT_EQ(chainConsole.find("amplitude estimada"), std::string::npos) << chainConsole.substr(0, 2000);
    ASSERT_EQ(chain.size(), dry.size());
    ASSERT_GT(chain.size(), 44100u * 9);
    // Three turns of the 2.4 s riff, after the first has filled the echoes.
    size_t from = (size_t)(2.4 * 44100), len = (size_t)(7.2 * 44100);
    Energy c = energyOf({chain.begin() + from, chain.begin() + from + len}, 44100);
    Energy d = energyOf({dry.begin() + from, dry.begin() + from + len}, 44100);
    double chainAbove30 = dB(c.total - c.below30), dryAbove30 = dB(d.total - d.below30);
    float chainPeak = 0, dryPeak = 0;
    for (size_t i = from; i < from + len; i++) {
        chainPeak = std::max(chainPeak, std::fabs(chain[i]));
        dryPeak = std::max(dryPeak, std::fabs(dry[i]));
    }
    std::printf("pedalboard: RMS above 30 Hz %.1f dBFS (chain) vs %.1f dBFS (bypassed); "
                "below 20 Hz %.1f%% of the chain's energy (%.1f dBFS), %.1f%% bypassed; "
                "peaks %.3f and %.3f\n",
        chainAbove30, dryAbove30, 100 * c.below20 / c.total, dB(c.below20), 100 * d.below20 / d.total,
        chainPeak, dryPeak);
    EXPECT_LT(chainPeak, 1) << "the chain clips at the dac~";
    EXPECT_GT(dryAbove30, -40) << "the bypassed chain is silent";
    EXPECT_LT(std::fabs(chainAbove30 - dryAbove30), 6);
    EXPECT_LT(c.below20, 0.05 * c.total);
}

// The gate holds every note of the riff while it sounds: with every other
// pedal bypassed, no 64-sample block of the output is muted where the riff
// before it is above the gate's threshold. Over 10 s at the settings it
// loads with, the output steps (sample to sample by more than 0.05) no
// more often than half as much again as with the gate bypassed. The plain
// gate's rule (hold and fade 0) shows that both measures see its faults.
namespace {

// Blocks the gate mutes while the riff sounds: as mutedWhileSounding, but
// only where the ungated board plays something in that block (the riff's
// own silence between notes is no fault of the gate's, and below a low
// threshold its tail would count).
int mutedWhileDrySounds(const std::vector<float> &gated, const std::vector<float> &dry, double level)
{
    std::vector<float> masked = gated;
    for (size_t b = 0; b + 64 <= masked.size() && b + 64 <= dry.size(); b += 64) {
        bool drySilent = true;
        for (size_t i = b; i < b + 64 && drySilent; i++) drySilent = dry[i] == 0.0f;
        if (drySilent) masked[b] = 1;  // not counted
    }
    return mutedWhileSounding(masked, dry, level);
}

}  // namespace

TEST(Help, PedalboardGateHoldsRingingNotesWithoutClicks)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    BoardText text = pedalboardText();
    // The plain gate: no hold, no fade, and the object's own threshold
    // (-34 dBFS, about 0.02 RMS).
    BoardText plain = withSliderAt(
        withSliderAt(withSliderAt(text, "gate", "hold\\ ms", 0), "gate", "fade\\ ms", 0), "gate",
        "threshold\\ dBFS", 4900);
    std::set<std::string> allButGate(pedals.begin() + 1, pedals.end());
    std::string console;
    std::vector<float> dry = renderPedalboard("bypassed", withBypassed(text, {pedals.begin(), pedals.end()}), &console);
    // Both pass through the output level (-6 dB) before its dac~: the
    // gate's threshold, -66 dBFS, is 6 dB lower here.
    const double threshold = std::pow(10, (-66 - 6) / 20.0);
    int muted = mutedWhileDrySounds(renderPedalboard("gate-only", withBypassed(text, allButGate), &console),
        dry, threshold);
    int mutedPlain = mutedWhileDrySounds(
        renderPedalboard("gate-plain-only", withBypassed(plain, allButGate), &console), dry,
        std::pow(10, (-34 - 6) / 20.0));
    int steps = stepsAbove(renderPedalboard("", text, &console), 0.05f);
    int stepsNoGate = stepsAbove(renderPedalboard("no-gate", withBypassed(text, {"gate"}), &console), 0.05f);
    int stepsPlain = stepsAbove(renderPedalboard("gate-plain", plain, &console), 0.05f);
    std::printf("pedalboard: %d blocks muted while the riff sounds (%d with hold and fade 0); %d output "
                "steps above 0.05 in 10 s (%d with the gate bypassed, %d with hold and fade 0)\n",
        muted, mutedPlain, steps, stepsNoGate, stepsPlain);
    EXPECT_EQ(muted, 0);
    EXPECT_LE(steps, 1.5 * stepsNoGate);
    EXPECT_GT(mutedPlain, 100) << "the measure misses the plain gate's muted blocks";
    EXPECT_GT(stepsPlain, 100) << "the measure misses the plain gate's steps";
}

// A player drags the tremolo's rate slider (40 steps over 1.3 s, from 5 to
// 10 Hz) while the riff plays: no output step is larger than the largest
// one at rest.
TEST(Help, PedalboardTremoloRateMovesWithoutAClick)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    BoardText text = pedalboardText();
    auto [slider, objects] = findObject(text.board, "tremolo", "^#X obj \\d+ \\d+ hsl (\\S+ ){8}rate\\\\ Hz ");
    ASSERT_GE(slider, 0) << "no rate slider on the tremolo";
    // A receiver added to the tremolo's subpatch moves the slider as a
    // drag does: the slider sends its value on to its readout and tremolo~.
    std::string inject = " \\; pd-tremolo obj 0 0 r kt-rate \\; pd-tremolo connect " +
        std::to_string(objects) + " 0 " + std::to_string(slider) + " 0";
    const double startMs = 4000, stepMs = 33;
    auto drag = [&](Canvas &p, int load) {
        int wait = p.obj("delay " + std::to_string(startMs));
        int tick = p.obj("metro " + std::to_string(stepMs));
        int count = p.obj("f");
        int next = p.obj("+ 1");
        int split = p.obj("moses 40");
        int stop = p.msg("stop");
        int plusOne = p.obj("+ 1");
        int scale = p.obj("* 0.125");
        int rate = p.obj("+ 5");
        int send = p.obj("s kt-rate");
        p.connect(load, 0, wait, 0);
        p.connect(wait, 0, tick, 0);
        p.connect(tick, 0, count, 0);
        p.connect(count, 0, next, 0);
        p.connect(next, 0, count, 1);
        p.connect(count, 0, split, 0);
        p.connect(split, 0, plusOne, 0);
        p.connect(plusOne, 0, scale, 0);
        p.connect(scale, 0, rate, 0);
        p.connect(rate, 0, send, 0);
        p.connect(split, 1, stop, 0);
        p.connect(stop, 0, tick, 0);
    };
    std::string restConsole, movedConsole;
    std::vector<float> rest = renderPedalboard("", text, &restConsole);
    std::vector<float> moved = renderPedalboard("", text, &movedConsole, inject, drag);
    // Pd's clock runs between blocks: the first move reaches the block in
    // which its time falls.
    size_t from = (size_t)(startMs / 1000 * 44100) / 64 * 64,
           to = (size_t)((startMs + 41 * stepMs) / 1000 * 44100);
    // The run that moves the slider is the run at rest until it moves.
    ASSERT_EQ(rest.size(), moved.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + from, moved.begin()));
    EXPECT_FALSE(std::equal(rest.begin() + from, rest.begin() + to, moved.begin() + from))
        << "the slider did not move";
    float atRest = largestStep(rest, (size_t)(2.4 * 44100), rest.size());
    float moving = largestStep(moved, from, to);
    std::printf("pedalboard: largest output step %.4f while the tremolo's rate moves, %.4f at rest\n",
        moving, atRest);
    EXPECT_LE(moving, atRest);
}

// The pedalboard's switch, crossfade~.pd beside it, run alone between two
// constant signals: it ramps from one to the other in about 10 ms (no
// step) after its toggle flips, and passes either signal exactly at the
// ends.
TEST(Help, PedalboardCrossfadeTakes10ms)
{
    Canvas p("#N canvas 0 0 600 400 12;");
    // Its inlets: the switch, the signal 1 passes, the one 0 passes.
    int mix = p.objAt(20, 150, "crossfade~");
    int one = p.objAt(120, 20, "sig~ 1");
    int minusOne = p.objAt(220, 20, "sig~ -1");
    int rec = p.objAt(20, 250, "tabwrite~ kt-out");
    p.objAt(300, 250, "array define kt-out 4410");
    int load = p.objAt(400, 20, "loadbang");
    int seq = p.objAt(400, 50, "t b b b");
    int off = p.msgAt(400, 80, "0");
    int dsp = p.msgAt(460, 80, "\\; pd dsp 1");
    int flipAt = p.objAt(400, 110, "delay 20");
    int on = p.msgAt(400, 140, "1");
    int endAt = p.objAt(500, 110, "delay 120");
    int write = p.msgAt(500, 140, "write -bytes 4 -wave out.wav kt-out");
    int files = p.objAt(500, 170, "soundfiler");
    int quit = p.msgAt(500, 200, "\\; pd quit");
    p.connect(one, 0, mix, 1);
    p.connect(minusOne, 0, mix, 2);
    p.connect(mix, 0, rec, 0);
    p.connect(load, 0, seq, 0);
    p.connect(seq, 2, off, 0);
    p.connect(off, 0, mix, 0);
    p.connect(seq, 1, dsp, 0);
    p.connect(seq, 0, rec, 0);
    p.connect(seq, 0, flipAt, 0);
    p.connect(flipAt, 0, on, 0);
    p.connect(on, 0, mix, 0);
    p.connect(seq, 0, endAt, 0);
    p.connect(endAt, 0, write, 0);
    p.connect(write, 0, files, 0);
    p.connect(files, 0, quit, 0);
    PatchOptions opt;
    opt.libraryDir = "-";
    opt.extraFlags = "-path '" + sourceDir() + "/examples'";
    std::string console;
    std::vector<float> out = runForRecording(p.str(), opt, &console);
    EXPECT_FALSE(consoleHasError(console)) << console;
    ASSERT_EQ(out.size(), 4410u) << console;
    // Past the first ramp (the untoggled state at load), up to the flip.
    size_t i = 600;
    for (; i < out.size() && out[i] == -1.0f; i++) {
    }
    ASSERT_GT(i, 700u) << "the unticked state should pass the second signal exactly";
    size_t start = i;
    for (; i < out.size() && out[i] != 1.0f; i++) {
        EXPECT_GE(out[i], out[i - 1]) << "sample " << i;
        EXPECT_LE(out[i] - out[i - 1], 2.0f / 350) << "sample " << i;
    }
    ASSERT_LT(i, out.size()) << "the ticked state should pass the first signal exactly";
    // line~ ramps over whole blocks: 10 ms is six 64-sample blocks at 44.1 kHz.
    double ms = (i - start) * 1000.0 / 44100;
    EXPECT_GT(ms, 8);
    EXPECT_LT(ms, 11);
    for (; i < out.size(); i++) ASSERT_EQ(out[i], 1.0f) << "sample " << i;
}

namespace {

float peakOf(const std::vector<float> &x, size_t from = 0)
{
    float most = 0;
    for (size_t i = from; i < x.size(); i++) {
        if (std::isnan(x[i])) return INFINITY;
        most = std::max(most, std::fabs(x[i]));
    }
    return most;
}

double rmsDb(const std::vector<float> &x, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; i++) sum += (double)x[i] * x[i];
    return dB(sum / (to - from));
}

// The board's input replaced by a sound file (the guitar's place: adc~),
// played from its start when the board loads.
BoardText withFileInput(BoardText text, const std::string &dir, const std::string &wav)
{
    text = withToggle(text, "input", "guitar\\\\ \\(adc~\\)", 1);
    size_t p = text.patch.find(" adc~ 1;");
    EXPECT_NE(p, std::string::npos);
    text.patch.replace(p, 8, " kt-player;");
    std::ofstream(dir + "/kt-player.pd") << "#N canvas 0 0 300 200 12;\n#X obj 20 20 loadbang;\n"
                                            "#X msg 20 50 open " +
            wav + " \\, 1;\n#X obj 20 80 readsf~;\n"
                  "#X obj 20 120 outlet~;\n#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n"
                  "#X connect 2 0 3 0;\n";
    return text;
}

}  // namespace

// Every slider at its ends (all at their minimum, all at their maximum,
// each alone at each end) and at twelve fixed random positions, with every
// pedal on and the loudest input the board takes: no peak above 0 dBFS
// reaches dac~. The output limiter holds it below -0.9 dBFS.
TEST(Help, PedalboardNeverPeaksAbove0dBFS)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    const BoardText loud = withLoudestInput(pedalboardText());
    const std::vector<BoardSlider> sliders = boardSliders(loud);
    ASSERT_GE(sliders.size(), 20u);
    std::vector<std::pair<std::string, std::vector<int>>> cases;  // name, position of each slider
    std::vector<int> lows(sliders.size(), 0), highs(sliders.size(), 7000);
    cases.push_back({"all-min", lows});
    cases.push_back({"all-max", highs});
    for (size_t i = 0; i < sliders.size(); i++) {
        std::vector<int> at;
        for (const auto &s : sliders) at.push_back(s.position);
        at[i] = 0;
        cases.push_back({"min-" + std::to_string(i), at});
        at[i] = 7000;
        cases.push_back({"max-" + std::to_string(i), at});
    }
    unsigned seed = 28;
    for (int k = 0; k < 12; k++) {
        std::vector<int> at;
        for (size_t i = 0; i < sliders.size(); i++) {
            seed = seed * 1103515245u + 12345u;
            at.push_back((int)((seed >> 16) % 71) * 100);
        }
        cases.push_back({"random-" + std::to_string(k), at});
    }
    float worst = 0;
    std::string worstCase;
    for (const auto &[name, at] : cases) {
        BoardText text = loud;
        for (size_t i = 0; i < sliders.size(); i++)
            text = withSliderAt(text, sliders[i].canvas, sliders[i].label, at[i]);
        std::string console;
        std::vector<float> out = renderPedalboard(name, text, &console, "", nullptr, 4);
        float peak = peakOf(out);
        if (peak > worst) worst = peak, worstCase = name;
        EXPECT_LT(peak, 0.9f) << name;
    }
    std::printf("pedalboard: loudest peak at dac~ %.4f (%.2f dBFS) over %zu settings, in %s\n", worst,
        20 * std::log10(worst), cases.size(), worstCase.c_str());
}

// At the board's defaults, over three turns of the riff: bypassing any one
// pedal from the whole chain, or switching it on alone, moves the RMS
// level by at most 3 dB (the volume pedal aside: it is the player's level).
TEST(Help, PedalboardPedalsAreLevelMatched)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    const BoardText text = pedalboardText();
    const size_t from = (size_t)(2.4 * 44100), to = (size_t)(9.6 * 44100);
    std::string console;
    const std::set<std::string> all(pedals.begin(), pedals.end());
    double chain = rmsDb(renderPedalboard("all-on", text, &console), from, to);
    double none = rmsDb(renderPedalboard("all-off", withBypassed(text, all), &console), from, to);
    std::printf("pedalboard: RMS %.1f dBFS with every pedal, %.1f with none\n", chain, none);
    for (const auto &p : pedals) {
        if (p == "volume") continue;
        std::set<std::string> others = all;
        others.erase(p);
        double without = rmsDb(renderPedalboard(p + "-off", withBypassed(text, {p}), &console), from, to);
        double alone = rmsDb(renderPedalboard(p + "-alone", withBypassed(text, others), &console), from, to);
        std::printf("pedalboard: %-8s bypassed from the chain %+.1f dB, alone on %+.1f dB\n", p.c_str(),
            without - chain, alone - none);
        EXPECT_LE(std::fabs(without - chain), 3) << p;
        EXPECT_LE(std::fabs(alone - none), 3) << p;
    }
}

// The gate as a player meets it: a 6 s E2 peaking at -6 dBFS, with hiss
// 20 dB under the threshold before, between and after, through the board
// with every other pedal bypassed. No block is muted while the note is
// above the threshold (-66 dBFS, measured as the gate does over 64
// samples); once it has fallen below it for good the gate is shut within
// hold + fade (150 + 20 ms) and a block, and the hiss stays shut.
TEST(Help, PedalboardGateKeepsASustainedNoteAndShutsTheHiss)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    BoardText text = pedalboardText();
    std::string dir = pedalboardVariant("e2", text);
    std::string cmd = "cd '" + dir + "' && sox -q -n -r 44100 -b 32 -e floating-point note.wav synth 6 pluck E2 "
                                     "norm -6 pad 1 3 && sox -q -n -r 44100 -b 32 -e floating-point hiss.wav synth 10 whitenoise "
                                     "vol 0.00009 && sox -q -m note.wav hiss.wav -b 32 -e floating-point take.wav trim 0 10";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<float> take = readFloatWav(dir + "/take.wav").at(0);
    std::set<std::string> allButGate(pedals.begin() + 1, pedals.end());
    text = withFileInput(withBypassed(text, allButGate), dir, "take.wav");
    std::ofstream(dir + "/pedalboard.pd") << text.patch;
    std::ofstream(dir + "/pedalboard~.pd") << text.board;
    std::string console;
    std::vector<float> out = renderPatch(dir, "pedalboard.pd", pedalboardLib(), 10, &console);
    ASSERT_EQ(out.size(), 441000u) << console;
    EXPECT_FALSE(consoleHasError(console)) << console.substr(0, 2000);
    // Where the input's 64-sample RMS is last above the threshold.
    const double threshold = std::pow(10, -66 / 20.0);
    size_t last = 0, first = 0;
    for (size_t b = 0; b + 64 <= take.size(); b += 64) {
        double sum = 0;
        for (size_t i = b; i < b + 64; i++) sum += (double)take[i] * take[i];
        if (std::sqrt(sum / 64) > threshold) {
            if (!first) first = b;
            last = b + 64;
        }
    }
    ASSERT_GT(first, 40000u) << "the hiss alone is above the threshold";
    // The board delays by its limiter's 60 samples and a block at most.
    const size_t latency = 60 + 64;
    int mutedNote = 0;
    for (size_t b = first + 2 * 64; b + 64 <= last; b += 64) {
        bool silent = true;
        for (size_t i = b; i < b + 64 + latency && silent; i++) silent = out[i] == 0.0f;
        mutedNote += silent;
    }
    // hold + fade, and the blocks the gate decides on: the one it measures
    // and the one its hold ends in.
    size_t shut = last + (size_t)((0.150 + 0.020) * 44100) + 4 * 64 + latency;
    float after = peakOf({out.begin() + shut, out.end()});
    float before = peakOf({out.begin() + (size_t)(0.2 * 44100), out.begin() + first});
    size_t lastSound = 0;
    for (size_t i = 0; i < out.size(); i++)
        if (out[i] != 0.0f) lastSound = i;
    std::printf("pedalboard: E2 above -66 dBFS from %.3f s to %.3f s, muted blocks in it %d, last output "
                "sample at %.3f s, hiss after it peaks %.6f (before the note %.6f)\n",
        first / 44100.0, last / 44100.0, mutedNote, lastSound / 44100.0, after, before);
    EXPECT_GT(last, (size_t)(5 * 44100)) << "the note should ring above the threshold for seconds";
    EXPECT_EQ(mutedNote, 0);
    EXPECT_EQ(after, 0.0f) << "the hiss passes after the note";
    EXPECT_EQ(before, 0.0f) << "the hiss passes before the note";
}

// What the board sends its kestrum objects as it loads is what
// examples/pedalboard-defaults.txt says, message for message in order:
// each object is replaced by an abstraction of the same name
// (kestrum/<class>.pd) that prints what it receives (the library is not
// loaded).
TEST(Help, PedalboardDefaultsFileIsWhatTheBoardSends)
{
    BoardText text = pedalboardText();
    // No library: the declare lines go.
    text.patch = std::regex_replace(text.patch, std::regex("#X (obj \\d+ \\d+ )?declare -lib [^;]*;\n"), "");
    std::string dir = pedalboardVariant("probe", text);
    mkdir((dir + "/kestrum").c_str(), 0755);
    const std::map<std::string, std::vector<std::string>> inlets = {{"noisegate~", {}}, {"octaverup~", {}},
        {"overdrive~", {"limiar", "fator"}}, {"flanger~", {"sweep", "delay", "frequenciaLFO"}},
        {"tremolo~", {"freq", "amplitude"}}, {"eco~", {"atraso", "decaimento"}}, {"volumepedal~", {"volume"}}};
    for (const auto &[cls, names] : inlets) {
        std::ostringstream p;
        p << "#N canvas 0 0 600 300 12;\n#X obj 20 20 inlet~;\n#X obj 20 200 outlet~;\n"
          << "#X obj 100 80 list prepend " << cls << ";\n#X obj 100 110 list trim;\n#X obj 100 140 print probe;\n";
        int n = 5;
        for (size_t i = 0; i < names.size(); i++) {
            p << "#X obj " << 250 + 110 * i << " 20 inlet;\n#X obj " << 250 + 110 * i << " 50 list prepend "
              << cls << " " << names[i] << ";\n";
        }
        p << "#X connect 0 0 1 0;\n#X connect 0 1 2 0;\n#X connect 2 0 3 0;\n#X connect 3 0 4 0;\n";
        for (size_t i = 0; i < names.size(); i++)
            p << "#X connect " << n + 2 * i << " 0 " << n + 2 * i + 1 << " 0;\n#X connect " << n + 2 * i + 1
              << " 0 3 0;\n";
        std::ofstream(dir + "/kestrum/" + cls + ".pd") << p.str();
    }
    std::string console;
    renderPatch(dir, "pedalboard.pd", "", 0.1, &console);
    std::vector<std::tuple<std::string, std::string, double>> sent, file;
    std::smatch m;
    std::string rest = console;
    std::regex probe("probe: (\\S+) (\\S+) (\\S+)");
    while (std::regex_search(rest, m, probe)) {
        sent.emplace_back(m[1], m[2], std::stod(m[3]));
        rest = m.suffix();
    }
    std::string defaults = slurp(sourceDir() + "/examples/pedalboard-defaults.txt");
    std::regex line("(\\S+) (\\S+) (\\S+);");
    for (auto i = std::sregex_iterator(defaults.begin(), defaults.end(), line); i != std::sregex_iterator(); ++i)
        file.emplace_back((*i)[1], (*i)[2], std::stod((*i)[3]));
    ASSERT_GT(sent.size(), 10u) << console;
    ASSERT_EQ(sent.size(), file.size()) << console;
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        EXPECT_EQ(std::get<0>(sent[i]), std::get<0>(file[i]));
        EXPECT_EQ(std::get<1>(sent[i]), std::get<1>(file[i]));
        // Pd prints six significant digits.
        double a = std::get<2>(sent[i]), b = std::get<2>(file[i]);
        EXPECT_LE(std::fabs(a - b), 5e-6 * std::max(std::fabs(b), 1e-30)) << a << " " << b;
    }
}

namespace {

// Messages sent to the board at given times (ms after it opens), as Pd's
// MIDI objects would pass them on: pedalboard-ctl (value, controller,
// channel from ctlin), pedalboard-note (pitch, velocity, channel from
// notein), pedalboard-pgm (program, channel from pgmin), pedalboard (a
// control by name).
std::function<void(Canvas &, int)> sendAt(const std::vector<std::pair<int, std::string>> &events)
{
    return [events](Canvas &p, int load) {
        for (const auto &[ms, m] : events) {
            int d = p.obj("delay " + std::to_string(ms));
            int msg = p.msg("\\; " + m);
            p.connect(load, 0, d, 0);
            p.connect(d, 0, msg, 0);
        }
    };
}

// The slots of a presets file: each a map of name to value.
std::vector<std::map<std::string, double>> presetSlots(const std::string &file)
{
    std::vector<std::map<std::string, double>> slots;
    std::string text = slurp(file);
    std::regex line("([^;]*);");
    for (auto i = std::sregex_iterator(text.begin(), text.end(), line); i != std::sregex_iterator(); ++i) {
        std::istringstream in((*i)[1]);
        std::map<std::string, double> slot;
        std::string name, value;
        while (in >> name >> value) slot[name] = std::stod(value);
        if (!slot.empty()) slots.push_back(slot);
    }
    return slots;
}

}  // namespace

// Feet: learn binds the next controller moved to the pedal's main control
// and the next note on to its bypass; bound, they move them; a program
// change recalls a preset, bindings included; save writes every value
// and binding into the slot shown, in pedalboard-presets.txt beside the
// patch.
TEST(Help, PedalboardLearnsMidiAndKeepsPresets)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    BoardText text = pedalboardText();
    std::string dir = pedalboardVariant("midi", text);
    std::vector<std::map<std::string, double>> shipped = presetSlots(dir + "/pedalboard-presets.txt");
    ASSERT_GE(shipped.size(), 8u);
    std::string console;
    renderPatch(dir, "pedalboard.pd", pedalboardLib(), 3, &console, "",
        sendAt({{200, "pedalboard preset 2"},               // slot 3: recalled, then shown
            {400, "pedalboard drive-learn 1"},
            {500, "pedalboard-ctl 100 7 1"},                // binds cc 7 to the boost: 100/127 of 0..1000
            {600, "pedalboard-ctl 127 8 1"},                // unbound: nothing
            {700, "pedalboard echo-learn 1"},
            {800, "pedalboard-note 60 100 1"},              // binds note 60, switches the echo's bypass on
            {900, "pedalboard-note 60 0 1"},                // a note off: nothing
            {1000, "pedalboard-note 60 90 1"},              // off
            {1100, "pedalboard-note 60 90 1"},              // on
            {1200, "pedalboard-note 61 90 1"},              // unbound: nothing
            {1300, "pedalboard save bang"},                 // into slot 3
            {1500, "pedalboard-pgm 1 1"},                   // slot 1: the defaults, no bindings
            {1600, "pedalboard-ctl 0 7 1"},                 // unbound now: nothing
            {1650, "pedalboard save bang"},                 // slot 1 as it was
            {1800, "pedalboard-pgm 3 1"},                   // slot 3 again: cc 7 bound
            {1900, "pedalboard-ctl 127 7 1"},               // the boost to its top
            {2000, "pedalboard save bang"}}));
    EXPECT_FALSE(consoleHasError(console)) << console.substr(0, 2000);
    std::vector<std::map<std::string, double>> slots = presetSlots(dir + "/pedalboard-presets.txt");
    ASSERT_EQ(slots.size(), shipped.size()) << console;
    auto d = shipped[0];
    auto s3 = slots[2];
    EXPECT_NEAR(s3["drive-boost"], 1000, 0.01);
    EXPECT_EQ(s3["drive-boost-cc"], 7);
    EXPECT_EQ(s3["echo-note"], 60);
    EXPECT_EQ(s3["echo-bypass"], 1);
    EXPECT_EQ(s3["echo-mix-cc"], -1);
    for (const auto &[name, v] : d) {
        if (name == "drive-boost" || name == "drive-boost-cc" || name == "echo-note" || name == "echo-bypass")
            continue;
        EXPECT_NEAR(s3[name], v, 1e-4 * std::max(1.0, std::fabs(v))) << name;
    }
    for (size_t k : {0, 1, 3, 4, 5, 6, 7}) EXPECT_EQ(slots[k], shipped[k]) << "slot " << k + 1;
}

// A preset recalled while the riff plays moves every control without a
// click. The recall (at 4 s) has two sides: until its values land (20 ms
// on) the first preset sounds, fading out; from then on the second, fading
// in. Each side's largest sample-to-sample step stays within 1.5 times the
// largest its own preset gives at rest: slot 2 here is four times quieter
// than slot 1, so the step of the riff itself just before the recall is
// not a click, while a step of slot 1's size after the values changed is.
// With the fade taken out (the values sent at once: the volume pedal's
// gain jumps) the same measure sees a step over four times the rest. The
// riff is a sine here (a sawtooth's edges would hide a click) and the
// drive stays bypassed (its clip jumps from below to above).
TEST(Help, PedalboardRecallsAPresetWithoutAClick)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    BoardText text = withBypassed(pedalboardText(), {"drive"});
    text.patch = std::regex_replace(text.patch, std::regex("phasor~;"), "osc~;");
    text.patch = std::regex_replace(text.patch, std::regex("-~ 0.5;"), "*~ 0.5;");
    for (bool fade : {true, false}) {
        BoardText t = text;
        if (!fade) {
            t.board = std::regex_replace(t.board, std::regex("delay 20;"), "delay 0;");
            t.board = std::regex_replace(t.board, std::regex("#X obj (\\d+) (\\d+) s \\\\\\$0-dip;"), "#X obj $1 $2 t b;");
        }
        std::string dir = pedalboardVariant(fade ? "recall" : "recall-at-once", t);
        // Slot 2: every slider far from its default.
        std::vector<std::map<std::string, double>> slots = presetSlots(dir + "/pedalboard-presets.txt");
        ASSERT_GE(slots.size(), 8u);
        std::ostringstream file;
        for (size_t k = 0; k < slots.size(); k++) {
            for (auto [name, v] : slots[k]) {
                if (name == "drive-bypass") v = 1;
                if (k == 1 && name == "volume-volume") v = 30;  // volumepedal~ jumps
                if (k == 1 && name == "gate-threshold") v = -80;
                if (k == 1 && name == "echo-time") v = 100;
                if (k == 1 && name == "flanger-delay") v = 10;
                if (k == 1 && name == "tremolo-depth") v = 80;
                if (k == 1 && name == "octave-level") v = -2;
                if (k == 1 && name == "output-level") v = 0;
                file << name << " " << v << " ";
            }
            file << ";\n";
        }
        std::ofstream(dir + "/pedalboard-presets.txt") << file.str();
        std::string console;
        std::vector<float> out =
            renderPatch(dir, "pedalboard.pd", pedalboardLib(), 6, &console, "", sendAt({{4000, "pedalboard-pgm 2 1"}}));
        ASSERT_EQ(out.size(), 6u * 44100) << console;
        auto at = [](double seconds) { return (size_t)(seconds * 44100); };
        float restBefore = largestStep(out, at(1.0), at(3.9));
        float restAfter = largestStep(out, at(4.5), out.size());
        float leaving = largestStep(out, at(3.95), at(4.02));
        float arriving = largestStep(out, at(4.02), at(4.1));
        std::printf("pedalboard: recall %s: largest step %.4f leaving (%.4f at rest before), "
                    "%.4f arriving (%.4f at rest after)\n",
            fade ? "faded" : "at once", leaving, restBefore, arriving, restAfter);
        EXPECT_GT(restAfter, 0) << "silent after the recall";
        if (fade) {
            EXPECT_LE(leaving, 1.5f * restBefore) << "a click as the recall starts";
            EXPECT_LE(arriving, 1.5f * restAfter) << "a click as the new preset fades in";
        } else {
            EXPECT_GT(std::max(leaving, arriving), 4 * std::max(restBefore, restAfter))
                << "the measure misses the unfaded recall's click";
        }
    }
}

namespace {

// [pedalboard~] as another patch uses it: instances of it in a patch of
// their own (in the run's folder, not the board's), found through -path in
// examples/ with crossfade~.pd and midi-learn.pd beside it. Every instance
// gets the signal of `input` (an object's text; a tabplay~ is started as
// DSP starts) and its output is recorded for `seconds`. `messages` (ms
// from the load, a message box's text, the instance whose left inlet it
// feeds or -1 for none) are sent as it runs. The recordings, one per
// instance.
std::vector<std::vector<float>> runBoards(int instances, const std::string &input, double seconds,
    const std::vector<std::tuple<int, std::string, int>> &messages, std::string *console)
{
    int n = (int)(seconds * 44100);
    Canvas p("#N canvas 0 0 600 400 12;");
    // A half-scale impulse at 0.1 s, for a tabplay~.
    p.add("#X obj 10 10 array define -k kt-impulse 8820;\n#A 4410 0.5;");
    int load = p.obj("loadbang");
    int dsp = p.msg("\\; pd dsp 1");
    int src = p.obj(input);
    if (input.rfind("tabplay~", 0) == 0) p.connect(load, 0, src, 0);
    std::vector<int> boards;
    std::string arrays;
    for (int k = 0; k < instances; k++) {
        std::string name = "kt-out" + std::to_string(k);
        int b = p.obj("pedalboard~");
        int rec = p.obj("tabwrite~ " + name);
        p.obj("array define " + name + " " + std::to_string(n));
        p.connect(src, 0, b, 0);
        p.connect(b, 0, rec, 0);
        p.connect(load, 0, rec, 0);
        boards.push_back(b);
        arrays += " " + name;
    }
    for (const auto &[ms, text, to] : messages) {
        int d = p.obj("delay " + std::to_string(ms));
        int m = p.msg(text);
        p.connect(load, 0, d, 0);
        p.connect(d, 0, m, 0);
        if (to >= 0) p.connect(m, 0, boards[to], 0);
    }
    int wait = p.obj("delay " + std::to_string(seconds * 1000 + 50));
    int write = p.msg("write -bytes 4 -wave out.wav" + arrays);
    int files = p.obj("soundfiler");
    int quit = p.msg("\\; pd quit");
    p.connect(load, 0, dsp, 0);
    p.connect(load, 0, wait, 0);
    p.connect(wait, 0, write, 0);
    p.connect(write, 0, files, 0);
    p.connect(files, 0, quit, 0);
    PatchOptions opt;
    opt.extraFlags = "-path '" + sourceDir() + "/examples'";
    std::vector<std::vector<float>> out = runForRecordings(p.str(), opt, console);
    EXPECT_EQ(out.size(), (size_t)instances) << *console;
    EXPECT_FALSE(consoleHasError(*console)) << console->substr(0, 2000);
    return out;
}

size_t firstNonzero(const std::vector<float> &v)
{
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] != 0.0f) return i;
    return v.size();
}

}  // namespace

// The board's own latency is its limiter's look-ahead, 60 samples, and
// nothing more: an impulse 0.1 s in (after every level and crossfade has
// settled from the load) first comes out 60 samples later, with every
// pedal bypassed and with every pedal on at its defaults; before it the
// output is exactly silent.
TEST(Help, PedalboardDelaysByItsLookAheadAlone)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    const size_t at = 4410, lookAhead = 60;
    std::string bypassAll;
    for (const auto &p : pedals) bypassAll += (bypassAll.empty() ? "" : " \\, ") + p + "-bypass 1";
    for (bool bypassed : {true, false}) {
        SCOPED_TRACE(bypassed ? "every pedal bypassed" : "every pedal on");
        std::vector<std::tuple<int, std::string, int>> messages;
        if (bypassed) messages.push_back({0, bypassAll, 0});
        std::string console;
        auto out = runBoards(1, "tabplay~ kt-impulse", 0.2, messages, &console);
        ASSERT_EQ(out.size(), 1u);
        size_t first = firstNonzero(out[0]);
        std::printf("pedalboard~ (%s): the impulse at sample %zu first comes out at %zu (%.4f)\n",
            bypassed ? "every pedal bypassed" : "every pedal on", at, first,
            first < out[0].size() ? out[0][first] : 0.0f);
        EXPECT_EQ(first, at + lookAhead);
    }
}

// Two boards in one patch: a "<control> <value>" at one's left inlet sets
// that board alone, and [; pedalboard <control> <value>( sets every board.
// A third board, left alone, plays what the second plays, bit for bit.
TEST(Help, PedalboardTakesControlsAtItsInletAndByName)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    std::string console;
    auto out = runBoards(3, "osc~ 220", 2,
        {{500, "volume-volume 0", 0}, {1000, "\\; pedalboard output-level -64 \\, volume-volume 0", -1}}, &console);
    ASSERT_EQ(out.size(), 3u);
    auto at = [](double s) { return (size_t)(s * 44100); };
    auto peak = [&](int k, double from, double to) {
        return peakOf({out[k].begin() + at(from), out[k].begin() + at(to)});
    };
    std::printf("pedalboard~: peaks of three boards before 0.5 s %.3f %.3f %.3f, from 0.6 s to 1 s %.3f %.3f %.3f, "
                "after 1.1 s %.3f %.3f %.3f\n",
        peak(0, 0.1, 0.5), peak(1, 0.1, 0.5), peak(2, 0.1, 0.5), peak(0, 0.6, 1), peak(1, 0.6, 1), peak(2, 0.6, 1),
        peak(0, 1.1, 2), peak(1, 1.1, 2), peak(2, 1.1, 2));
    EXPECT_GT(peak(0, 0.1, 0.5), 0.1);
    EXPECT_EQ(peak(0, 0.6, 1), 0.0f) << "the first board's volume did not reach it";
    EXPECT_GT(peak(1, 0.6, 1), 0.1) << "the first board's control reached the second";
    EXPECT_TRUE(sameBits(out[1], out[2]));
    for (int k = 0; k < 3; k++) EXPECT_EQ(peak(k, 1.1, 2), 0.0f) << "board " << k;
}
