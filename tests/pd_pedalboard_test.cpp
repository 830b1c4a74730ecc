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

#include "kestrum_controls.h"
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
    EXPECT_EQ(all, (int)pedals.size() + 1);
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
        "threshold\\ dBFS", sliderSpan * 56 / 80);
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
    // The steps with the cabinet bypassed: its roll-off (4.5 kHz) smooths
    // any step, the plain gate's too.
    int steps = stepsAbove(renderPedalboard("no-cabinet", withBypassed(text, {"cabinet"}), &console), 0.05f);
    int stepsNoGate =
        stepsAbove(renderPedalboard("no-gate", withBypassed(text, {"gate", "cabinet"}), &console), 0.05f);
    int stepsPlain =
        stepsAbove(renderPedalboard("gate-plain", withBypassed(plain, {"cabinet"}), &console), 0.05f);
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
    // The largest steps are the riff's own edges through the drive, each as
    // loud as the tremolo's gain is where it falls: a few per cent apart
    // between two runs whose phases differ. A click (the gain jumping)
    // would be a step of the riff's size.
    EXPECT_LE(moving, 1.1f * atRest);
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
    std::vector<int> lows(sliders.size(), 0), highs(sliders.size(), sliderSpan);
    cases.push_back({"all-min", lows});
    cases.push_back({"all-max", highs});
    for (size_t i = 0; i < sliders.size(); i++) {
        std::vector<int> at;
        for (const auto &s : sliders) at.push_back(s.position);
        at[i] = 0;
        cases.push_back({"min-" + std::to_string(i), at});
        at[i] = sliderSpan;
        cases.push_back({"max-" + std::to_string(i), at});
    }
    unsigned seed = 28;
    for (int k = 0; k < 12; k++) {
        std::vector<int> at;
        for (size_t i = 0; i < sliders.size(); i++) {
            seed = seed * 1103515245u + 12345u;
            at.push_back((int)((seed >> 16) % (sliderSpan / 100 + 1)) * 100);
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
        {"tremolo~", {"freq", "amplitude"}}, {"eco~", {"atraso", "decaimento"}}, {"volumepedal~", {"volume"}},
        {"cabinet~", {}}};
    for (const auto &[cls, names] : inlets) {
        std::ostringstream p;
        p << "#N canvas 0 0 600 300 12;\n#X obj 20 20 inlet~;\n#X obj 20 200 outlet~;\n"
          << "#X obj 100 80 list prepend " << cls << ";\n#X obj 100 110 list trim;\n#X obj 100 140 print probe;\n"
          // The response the cabinet is set to (an array of the board's own) apart.
          << "#X obj 100 50 route set;\n#X obj 200 80 print probe-response;\n";
        int n = 7;
        for (size_t i = 0; i < names.size(); i++) {
            p << "#X obj " << 250 + 110 * i << " 20 inlet;\n#X obj " << 250 + 110 * i << " 50 list prepend "
              << cls << " " << names[i] << ";\n";
        }
        p << "#X connect 0 1 5 0;\n#X connect 5 1 2 0;\n#X connect 5 0 6 0;\n#X connect 0 0 1 0;\n"
          << "#X connect 2 0 3 0;\n#X connect 3 0 4 0;\n";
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
        // The slot's name is a word, not a value.
        while (in >> name >> value)
            if (name != "preset-name") slot[name] = std::stod(value);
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
            {800, "pedalboard-note 60 100 1"},              // binds note 60, and only binds
            {900, "pedalboard-note 60 0 1"},                // a note off: nothing
            {1000, "pedalboard-note 60 90 1"},              // the echo's bypass on
            {1050, "pedalboard echo-learn 1"},              // learnt again: it binds, and only binds
            {1060, "pedalboard-note 60 90 1"},
            {1100, "pedalboard-note 61 90 1"},              // unbound: nothing
            {1150, "pedalboard flanger-learn 1"},           // two pedals learn: the last armed binds
            {1160, "pedalboard tremolo-learn 1"},
            {1170, "pedalboard tremolo-rate 3"},            // the rate learns, over 3 to 9 Hz
            {1180, "pedalboard tremolo-rate 9"},
            {1190, "pedalboard tremolo-rate 5"},
            {1200, "pedalboard-ctl 0 10 1"},                // binds cc 10 to the rate: 3 Hz
            {1210, "pedalboard volume-learn 1"},            // cancelled: nothing binds
            {1220, "pedalboard volume-learn 0"},
            {1230, "pedalboard-ctl 64 11 1"},
            {1240, "pedalboard-ctl 127 10 1"},              // the rate to 9 Hz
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
    EXPECT_NEAR(s3["drive-boost"], 10240, 0.01);
    EXPECT_EQ(s3["drive-boost-cc"], 7);
    EXPECT_EQ(s3["echo-note"], 60);
    EXPECT_EQ(s3["echo-bypass"], 1);
    EXPECT_EQ(s3["echo-mix-cc"], -1);
    EXPECT_EQ(s3["tremolo-rate-cc"], 10) << "the pedal last armed, the slider moved";
    EXPECT_EQ(s3["tremolo-rate-cc-low"], 3);
    EXPECT_EQ(s3["tremolo-rate-cc-high"], 9);
    EXPECT_NEAR(s3["tremolo-rate"], 9, 1e-6);
    EXPECT_EQ(s3["flanger-mix-cc"], -1) << "two pedals bound to one controller";
    EXPECT_EQ(s3["volume-volume-cc"], -1) << "a cancelled learn bound";
    const std::set<std::string> changed = {"drive-boost", "drive-boost-cc", "echo-note", "echo-bypass",
        "tremolo-rate", "tremolo-rate-cc", "tremolo-rate-cc-low", "tremolo-rate-cc-high"};
    for (const auto &[name, v] : d) {
        if (changed.count(name)) continue;
        EXPECT_NEAR(s3[name], v, 1e-4 * std::max(1.0, std::fabs(v))) << name;
    }
    for (size_t k : {0, 1, 3, 4, 5, 6, 7}) EXPECT_EQ(slots[k], shipped[k]) << "slot " << k + 1;
}

// The board's riff as sines: its phasor~ voice made an osc~ at half its
// level, so that a step or a drop stands out of a clean tone.
static std::string withSineRiff(std::string patch)
{
    patch = std::regex_replace(patch, std::regex("phasor~;"), "osc~;");
    return std::regex_replace(patch, std::regex("-~ 0.5;"), "*~ 0.5;");
}

// A preset recalled while the riff plays moves every control without a
// click. The recall (at 4 s) has two sides: until its values land (20 ms
// on) the first preset sounds, fading out; from then on the second, fading
// in. Each side's largest sample-to-sample step stays within 1.5 times the
// largest its own preset gives at rest: slot 2 here is four times quieter
// than slot 1, so the step of the riff itself just before the recall is
// not a click, while a step of slot 1's size after the values changed is.
// With the fade taken out (the values sent at once, and a plain *~ in the
// volume pedal's place, whose gain jumps) the same measure sees a step over
// four times the rest. The
// riff is a sine here (a sawtooth's edges would hide a click) and the
// drive stays bypassed (its clip jumps from below to above), the cabinet
// too (its roll-off smooths the unfaded recall's step).
TEST(Help, PedalboardRecallsAPresetWithoutAClick)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    BoardText text = withBypassed(pedalboardText(), {"drive", "cabinet"});
    text.patch = withSineRiff(text.patch);
    for (bool fade : {true, false}) {
        BoardText t = text;
        if (!fade) {
            t.board = std::regex_replace(t.board, std::regex("delay 20;"), "delay 0;");
            t.board = std::regex_replace(t.board, std::regex("#X obj (\\d+) (\\d+) s \\\\\\$0-dip;"), "#X obj $1 $2 t b;");
            // volumepedal~ glides to a new gain itself: a plain *~ jumps.
            t.board = std::regex_replace(t.board, std::regex("kestrum/volumepedal~;"), "*~;");
        }
        std::string dir = pedalboardVariant(fade ? "recall" : "recall-at-once", t);
        // Slot 2: every slider far from its default.
        std::vector<std::map<std::string, double>> slots = presetSlots(dir + "/pedalboard-presets.txt");
        ASSERT_GE(slots.size(), 8u);
        std::ostringstream file;
        for (size_t k = 0; k < slots.size(); k++) {
            for (auto [name, v] : slots[k]) {
                if (name == "drive-bypass" || name == "cabinet-bypass") v = 1;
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
    const std::vector<std::tuple<int, std::string, int>> &messages, std::string *console,
    const std::function<void(Canvas &, int load, int &src)> &more = nullptr)
{
    int n = (int)(seconds * 44100);
    Canvas p("#N canvas 0 0 600 400 12;");
    // A half-scale impulse at 0.1 s, for a tabplay~.
    p.add("#X obj 10 10 array define -k kt-impulse 8820;\n#A 4410 0.5;");
    int load = p.obj("loadbang");
    int dsp = p.msg("\\; pd dsp 1");
    int src = p.obj(input);
    if (input.rfind("tabplay~", 0) == 0) p.connect(load, 0, src, 0);
    // More objects of the test's: they may put another source in src's place.
    if (more) more(p, load, src);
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

// The first sample whose size is above `floor`.
size_t firstAbove(const std::vector<float> &v, float floor = 0)
{
    for (size_t i = 0; i < v.size(); i++)
        if (std::fabs(v[i]) > floor) return i;
    return v.size();
}

}  // namespace

// The board's own latency is its limiter's look-ahead, 60 samples, and
// nothing more: an impulse 0.1 s in (after every level and crossfade has
// settled from the load) first comes out 60 samples later, with every
// pedal bypassed and with every pedal on at its defaults; before it the
// output is exactly silent bypassed, and below -220 dBFS with every pedal
// on (the cabinet's transforms spread their rounding, some 250 dB down
// here, over the block the impulse falls in, its first samples too; the
// drive's filters' first taps come out at 60, some 200 dB down).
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
        size_t first = firstAbove(out[0], bypassed ? 0 : 1e-11f);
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

// One sample that is not a number, and one infinite, in the board's input
// (a sine at half scale): whatever is bypassed (nothing, each pedal alone,
// everything), no output sample is other than finite, and once the input
// is finite again the board plays as the same board fed the sine alone.
// A bypass passes a NaN on (it is multiplied by 0 on the other side), and
// where Pd's filters keep what they are fed (arm64, WebAssembly) a NaN
// left in hip~'s memory would silence the board for good (tabwrite~
// records a NaN as 0).
TEST(Help, PedalboardRecoversFromANonFiniteSample)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    std::vector<std::tuple<int, std::string, int>> bypasses;
    const int states = (int)pedals.size() + 2;
    for (int k = 1; k <= (int)pedals.size(); k++) bypasses.push_back({0, pedals[k - 1] + "-bypass 1", k});
    for (const auto &p : pedals) bypasses.push_back({0, p + "-bypass 1", states - 1});
    std::string console, cleanConsole;
    // NaN at 0.5 s, +inf at 1 s.
    auto faulty = [](Canvas &p, int load, int &src) {
        p.add("#X obj 10 40 array define -k kt-faults 44200;\n#A 22050 1;\n#A 44100 -1;");
        int play = p.obj("tabplay~ kt-faults");
        int sine = src;
        src = p.obj("expr~ $v1 + if($v2 > 0 \\, sqrt(-1) \\, if($v2 < 0 \\, pow(10 \\, 39) \\, 0))");
        p.connect(load, 0, play, 0);
        p.connect(sine, 0, src, 0);
        p.connect(play, 0, src, 1);
    };
    auto clean = runBoards(states, "osc~ 220", 3, bypasses, &cleanConsole);
    auto out = runBoards(states, "osc~ 220", 3, bypasses, &console, faulty);
    ASSERT_EQ(out.size(), (size_t)states);
    ASSERT_EQ(clean.size(), (size_t)states);
    for (int k = 0; k < states; k++) {
        SCOPED_TRACE("board " + std::to_string(k));
        double after = rmsDb(out[k], 2 * 44100, 3 * 44100), want = rmsDb(clean[k], 2 * 44100, 3 * 44100);
        std::printf("pedalboard~ (%s): RMS from 2 s to 3 s %.2f dBFS after a NaN and an inf, %.2f without\n",
            k == 0 ? "every pedal on" : k == states - 1 ? "every pedal bypassed"
                                                        : (pedals[k - 1] + " bypassed").c_str(),
            after, want);
        // Where the board played a NaN or an infinity, tabwrite~ recorded 0.
        int lost = 0;
        for (size_t i = 0; i < out[k].size(); i++) lost += out[k][i] == 0.0f && std::fabs(clean[k][i]) > 1e-3f;
        EXPECT_GT(want, -40);
        EXPECT_NEAR(after, want, 0.5);
        // The two samples themselves come in as 0: through a board with
        // everything bypassed they are two zeros at the output.
        EXPECT_LE(lost, 2) << "samples not finite at the output";
    }
}

// The board's latency told to the hosts that compensate for it: plugdata's
// receiver __latency_compensation gets 60 (samples), Camomile's receiver
// camomile "audio latency 60". Elsewhere nothing is said (every other run
// of the board checks a clean console with neither receiver bound).
TEST(Help, PedalboardTellsHostsItsLatency)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    std::string console;
    auto hosts = [](Canvas &p, int, int &) {
        p.connect(p.obj("r __latency_compensation"), 0, p.obj("print kt-plugdata"), 0);
        p.connect(p.obj("r camomile"), 0, p.obj("print kt-camomile"), 0);
    };
    auto out = runBoards(1, "osc~ 220", 0.1, {}, &console, hosts);
    EXPECT_NE(console.find("kt-plugdata: 60\n"), std::string::npos) << console.substr(0, 2000);
    EXPECT_NE(console.find("kt-camomile: audio latency 60\n"), std::string::npos) << console.substr(0, 2000);
}

namespace {

// The board with what its save says on its face printed instead
// (kt-status: label ...).
BoardText withSaveStatusPrinted(BoardText text)
{
    text.board = std::regex_replace(text.board, std::regex("(#X obj \\d+ \\d+) s \\\\\\$0-save-status;"),
        "$1 print kt-status;");
    return text;
}

}  // namespace

// What the board keeps and shows: each slider's value rounded to its step
// and kept in its range, whether it comes from a drag, a typed number
// (the number box sends to the slider's -set name, as these messages do)
// or MIDI; the slot's name kept by save; the save shown on the board.
TEST(Help, PedalboardRoundsWhatItShowsAndSaysItSaved)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    BoardText text = pedalboardText();
    // Every slider's number box shows its value and sends what is typed
    // to the slider.
    int boxes = 0;
    walkPatch(text.board, [&](std::string &r, const std::string &canvas, int) {
        std::smatch m;
        if (std::regex_search(r, m, std::regex("^#X obj \\d+ (\\d+) hsl (\\S+ ){6}(\\S+)-slider (\\S+)-set "))) {
            EXPECT_EQ(m[3].str(), m[4].str()) << canvas;
        }
        if (std::regex_search(r, m, std::regex("^#X floatatom \\d+ \\d+ (\\d+) 0 0 0 - (\\S+)-show (\\S+)-set;"))) {
            EXPECT_EQ(m[2].str(), m[3].str()) << canvas;
            EXPECT_GE(std::stoi(m[1]), 5) << canvas << ": too narrow for -0.36";
            boxes++;
        }
    });
    EXPECT_EQ(boxes, (int)boardSliders(text).size());
    std::string dir = pedalboardVariant("rounds", withSaveStatusPrinted(text));
    std::string console;
    renderPatch(dir, "pedalboard.pd", pedalboardLib(), 1, &console, "",
        sendAt({{100, "pedalboard preset 4"},
            {200, "pedalboard echo-time 314.286"},
            {210, "pedalboard flanger-feedback -0.357"},
            {220, "pedalboard drive-clip -0.357"},
            {230, "pedalboard gate-hold 5000"},          // beyond the range: its end
            {240, "pedalboard drive-boost 2"},
            {250, "pedalboard preset-name crunch"},
            {300, "pedalboard save bang"}}));
    EXPECT_FALSE(consoleHasError(console)) << console.substr(0, 2000);
    auto slots = presetSlots(dir + "/pedalboard-presets.txt");
    ASSERT_EQ(slots.size(), 8u);
    EXPECT_EQ(slots[4]["echo-time"], 314);
    EXPECT_FLOAT_EQ(slots[4]["flanger-feedback"], -0.36f);
    EXPECT_FLOAT_EQ(slots[4]["drive-clip"], -0.4f);
    EXPECT_EQ(slots[4]["gate-hold"], 500);
    EXPECT_EQ(slots[4]["drive-boost"], 10);
    EXPECT_NE(slurp(dir + "/pedalboard-presets.txt").find(" preset-name crunch;"), std::string::npos);
    EXPECT_NE(console.find("kt-status: label saved\\ in\\ slot\\ 5"), std::string::npos) << console.substr(0, 2000);
}

// A board whose presets file cannot be written (here: a folder stands in
// its place) says so on its face and in one console line naming its
// folder and what to do.
TEST(Help, PedalboardSaysWhereItCannotSave)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    std::string dir = pedalboardVariant("unwritable", withSaveStatusPrinted(pedalboardText()));
    ASSERT_EQ(std::system(("rm -f '" + dir + "/pedalboard-presets.txt' && mkdir -p '" + dir +
                  "/pedalboard-presets.txt'")
                              .c_str()),
        0);
    std::string console;
    renderPatch(dir, "pedalboard.pd", pedalboardLib(), 0.5, &console, "", sendAt({{200, "pedalboard save bang"}}));
    EXPECT_NE(console.find("kt-status: label not\\ saved:"), std::string::npos) << console.substr(0, 3000);
    EXPECT_NE(console.find("pedalboard: could not write pedalboard-presets.txt in " + dir +
                  " - copy that folder to one of yours and open pedalboard.pd there"),
        std::string::npos)
        << console.substr(0, 3000);
    EXPECT_EQ(console.find("kt-status: label saved"), std::string::npos);
    EXPECT_EQ(std::system(("rmdir '" + dir + "/pedalboard-presets.txt'").c_str()), 0);
}

// The gate's report, ticked while the riff plays: its input level in
// dBFS, a few lines a second, and none of the gate's own lines.
TEST(Help, PedalboardReportsTheLevelInDBFSAFewTimesASecond)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    std::string console;
    renderPatch(sourceDir() + "/examples", "pedalboard.pd", pedalboardLib(), 3, &console, "",
        sendAt({{1000, "pedalboard gate-report 1"}}));
    std::regex line("pedalboard: gate level (-?[0-9.]+) dBFS\n");
    int lines = 0;
    double loudest = -200;
    for (auto i = std::sregex_iterator(console.begin(), console.end(), line); i != std::sregex_iterator(); ++i) {
        lines++;
        loudest = std::max(loudest, std::stod((*i)[1]));
        std::string v = (*i)[1];
        if (v.find('.') != std::string::npos) {
            EXPECT_EQ(v.size() - v.find('.'), 2u) << "one decimal: " << v;
        }
    }
    std::printf("pedalboard: %d level lines in 2 s, the loudest %.1f dBFS\n", lines, loudest);
    EXPECT_GE(lines, 6);
    EXPECT_LE(lines, 10);
    EXPECT_GT(loudest, -30);
    EXPECT_LE(loudest, 0);
    EXPECT_EQ(console.find("amplitude estimada"), std::string::npos);
}

// A guitar peaking at -20 dBFS (a 110 Hz sine) through the drive alone at
// the board's defaults (its tone at 0, flat) comes out clipped: driven to
// 1.5 times the clip level or more, a sine spends over half its time
// (1 - 2 asin(1 / 1.5) / pi = 53 %) at it. At the output the clip level
// is the drive's level times the output's; oversampled, the drive clips
// at 0.84 of it (room for the band-limited wave's overshoot), and the
// plateau between the overshoots lies there.
TEST(Help, PedalboardDriveDistortsAQuietGuitar)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    std::vector<std::tuple<int, std::string, int>> setup = {{0, "drive-tone 0", 0}};
    for (const auto &p : pedals)
        if (p != "drive") setup.push_back({0, p + "-bypass 1", 0});
    auto quiet = [](Canvas &p, int, int &src) {
        int q = p.obj("*~ 0.1");
        p.connect(src, 0, q, 0);
        src = q;
    };
    double levels = 0;
    for (const auto &c : table::boardControls)
        if (std::string(c.target) == "*~" && (std::string(c.pedal) == "drive" || std::string(c.pedal) == "output"))
            levels += c.value;
    const double clip = std::pow(10, levels / 20);
    const double plateau = 0.84 * clip;
    std::string console;
    auto out = runBoards(1, "osc~ 110", 1.5, setup, &console, quiet);
    ASSERT_EQ(out.size(), 1u);
    size_t at = 0, n = 0;
    for (size_t i = 44100; i < out[0].size(); i++, n++) at += std::fabs(out[0][i]) >= 0.97 * plateau;
    std::printf("pedalboard: drive alone, a -20 dBFS sine in: %.1f %% of the time at the clip level (%.4f)\n",
        100.0 * at / n, clip);
    EXPECT_GE((double)at / n, 0.5);
}

// A controller learned to the volume glides: a jump from 127 to 0 takes
// the output of a steady sine down over about 20 ms, not at once (every
// other pedal bypassed: the tremolo's swing, the flanger's sweep and the
// echo's repeats would move the peaks the measure reads).
TEST(Help, PedalboardLearnedControllerGlides)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    std::string console;
    std::string others;
    for (const auto &p : pedals)
        if (p != "volume") others += (others.empty() ? "" : " \\, ") + p + "-bypass 1";
    auto out = runBoards(1, "osc~ 441", 1, {{0, others, 0}, {100, "volume-learn 1", 0}, {200, "\\; pedalboard-ctl 127 7 1", -1}, {500, "\\; pedalboard-ctl 0 7 1", -1}}, &console);
    ASSERT_EQ(out.size(), 1u);
    // The peak of each 100-sample cycle after the jump.
    auto cycle = [&](size_t c) {
        size_t from = (size_t)(0.5 * 44100) / 64 * 64 + 100 * c;
        return peakOf({out[0].begin() + from, out[0].begin() + from + 100});
    };
    float before = peakOf({out[0].begin() + (size_t)(0.4 * 44100), out[0].begin() + (size_t)(0.49 * 44100)});
    size_t c = 0;
    while (c < 200 && cycle(c) > 0.9f * before) c++;
    size_t from = c;
    while (c < 200 && cycle(c) > 0.1f * before) c++;
    double ms = (c - from) * 100 / 44.1;
    std::printf("pedalboard: a learned volume jumping 127 -> 0 falls from 90 %% to 10 %% in %.1f ms\n", ms);
    EXPECT_GT(before, 0.1f);
    EXPECT_GE(ms, 12);
    EXPECT_LE(ms, 30);
}

// The tempo: four taps 500, 500, 520 and 500 ms apart give their mean
// (505 ms, 118.8 BPM); after a pause over 2 s a new tap starts again (one
// 300 ms interval: 200 BPM, the older taps forgotten). A note value sets
// the echo's time (a dotted eighth at 200 BPM: 225 ms) and the tremolo's
// rate (an eighth: 6.7 Hz) on their sliders, and follows a typed BPM. The
// tap learns a note as a bypass does, and each of its note ons taps.
TEST(Help, PedalboardTempoFromTapsAndNoteValues)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    std::string dir = pedalboardVariant("tempo", pedalboardText());
    auto run = [&](std::vector<std::pair<int, std::string>> events) {
        std::string console;
        int last = events.back().first;
        events.push_back({last + 100, "pedalboard save bang"});
        renderPatch(dir, "pedalboard.pd", pedalboardLib(), last / 1000.0 + 0.3, &console, "", sendAt(events));
        EXPECT_FALSE(consoleHasError(console)) << console.substr(0, 2000);
        auto slots = presetSlots(dir + "/pedalboard-presets.txt");
        return slots.empty() ? std::map<std::string, double>{} : slots[0];
    };
    auto tap = [](int ms) { return std::make_pair(ms, std::string("pedalboard tempo-tap bang")); };
    auto four = run({tap(100), tap(600), tap(1100), tap(1620), tap(2120)});
    EXPECT_NEAR(four["tempo-bpm"], 118.8, 1e-4);
    EXPECT_EQ(four["echo-time"], 300) << "no note value: the echo keeps its own time";
    auto again = run({tap(100), tap(600), tap(1100), tap(3200), tap(3500), {3600, "pedalboard tempo-echo 2"},
        {3650, "pedalboard tempo-tremolo 3"}});
    EXPECT_NEAR(again["tempo-bpm"], 200, 1e-4);
    EXPECT_EQ(again["tempo-echo"], 2);
    EXPECT_EQ(again["echo-time"], 225);
    EXPECT_NEAR(again["tremolo-rate"], 6.7, 1e-5);
    auto typed = run({{100, "pedalboard tempo-echo 1"}, {150, "pedalboard tempo-tremolo 5"},
        {200, "pedalboard tempo-bpm 90"}});
    EXPECT_EQ(typed["echo-time"], 667);
    EXPECT_NEAR(typed["tremolo-rate"], 6, 1e-5);
    auto learnt = run({{100, "pedalboard tempo-learn 1"}, {200, "pedalboard-note 70 100 1"},
        {400, "pedalboard-note 70 100 1"}, {1000, "pedalboard-note 70 100 1"}});
    EXPECT_EQ(learnt["tempo-note"], 70);
    EXPECT_NEAR(learnt["tempo-bpm"], 100, 0.2) << "the note's two taps 600 ms apart";
}

// The meters on the output's face: the input's and what reaches the
// limiter, as bars from -60 to 0 dBFS (141 pixels), each with a clip
// light lit for a second after a sample at 0 dBFS. At the board's riff
// (peaks at -6 dBFS) neither lights; the riff at full scale lights the
// input's, and with the output level at +6 dB the output's too.
TEST(Help, PedalboardMetersShowLevelsAndClips)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    auto printed = [](BoardText t) {
        t.board = std::regex_replace(t.board, std::regex("(#X obj \\d+ \\d+) s \\\\\\$0-(input|output)-(bar|clip);"),
            "$1 print kt-$2-$3;");
        return t;
    };
    auto widest = [](const std::string &console, const std::string &name) {
        double most = 0;
        std::regex bar("kt-" + name + "-bar: vis_size ([0-9.]+) 9");
        for (auto i = std::sregex_iterator(console.begin(), console.end(), bar); i != std::sregex_iterator(); ++i)
            most = std::max(most, std::stod((*i)[1]));
        return most;
    };
    std::string quiet, loud;
    renderPedalboard("meters", printed(pedalboardText()), &quiet, "", nullptr, 2);
    renderPedalboard("meters-loud",
        printed(withSliderAt(withLoudestInput(pedalboardText()), "output", "level\\ dB", sliderSpan)), &loud, "",
        nullptr, 2);
    std::printf("pedalboard: meters at the riff: input %.0f px, output %.0f px; at full scale: %.0f px, %.0f px\n",
        widest(quiet, "input"), widest(quiet, "output"), widest(loud, "input"), widest(loud, "output"));
    EXPECT_EQ(quiet.find("-clip: 1"), std::string::npos) << "a light at -6 dBFS";
    EXPECT_GT(widest(quiet, "input"), 90);
    EXPECT_LT(widest(quiet, "input"), 141);
    EXPECT_NE(loud.find("kt-input-clip: 1"), std::string::npos);
    EXPECT_NE(loud.find("kt-output-clip: 1"), std::string::npos);
    EXPECT_GT(widest(loud, "input"), widest(quiet, "input"));
}

// The drive's tone, a tilt at 800 Hz after the clip: at +12 dB a 4 kHz
// tone comes out louder and a 100 Hz one quieter than at 0 (by 2.5 to
// 6.5 dB: half the tilt at most), and at -12 dB the other way round (the
// drive clean here: boost 10 %, a quiet input; every other pedal
// bypassed).
TEST(Help, PedalboardDriveToneTilts)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    const std::vector<std::string> tones = {"0", "12", "-12"};
    std::vector<std::tuple<int, std::string, int>> setup;
    for (int k = 0; k < 3; k++) {
        for (const auto &p : pedals)
            if (p != "drive") setup.push_back({0, p + "-bypass 1", k});
        setup.push_back({0, "drive-boost 10", k});
        setup.push_back({0, "drive-tone " + tones[k], k});
    }
    auto quiet = [](Canvas &p, int, int &src) {
        int q = p.obj("*~ 0.1");
        p.connect(src, 0, q, 0);
        src = q;
    };
    std::map<std::string, std::vector<double>> level;
    for (std::string hz : {"100", "4000"}) {
        std::string console;
        auto out = runBoards(3, "osc~ " + hz, 1, setup, &console, quiet);
        ASSERT_EQ(out.size(), 3u);
        for (int k = 0; k < 3; k++) level[hz].push_back(rmsDb(out[k], 22050, 44100));
    }
    std::printf("pedalboard: drive tone +12 / -12 dB against 0: 100 Hz %+.1f / %+.1f dB, 4 kHz %+.1f / %+.1f dB\n",
        level["100"][1] - level["100"][0], level["100"][2] - level["100"][0], level["4000"][1] - level["4000"][0],
        level["4000"][2] - level["4000"][0]);
    // lop~'s one pole splits gently: 4 kHz keeps a fifth of the lows' path,
    // so at -12 dB it falls by about 3 dB, not 6.
    for (int k : {1, 2}) {
        double sign = k == 1 ? 1 : -1;
        EXPECT_GE(sign * (level["4000"][k] - level["4000"][0]), 2.5) << tones[k];
        EXPECT_LE(sign * (level["4000"][k] - level["4000"][0]), 6.5) << tones[k];
        EXPECT_GE(-sign * (level["100"][k] - level["100"][0]), 2.5) << tones[k];
        EXPECT_LE(-sign * (level["100"][k] - level["100"][0]), 6.5) << tones[k];
    }
}

// Trails on the echo and the flanger: impulses at 0.1 s and 0.25 s, each
// pedal alone, bypassed between them (the echo at 0.2 s, before its first
// repeat at 0.4 s; the flanger at 0.103 s). With trails, the first
// impulse's repeats ring out as those of the echo left on, and the second,
// played past the bypass, has none (its repeats would come at 0.55 s);
// the flanger's tail goes on. Without, nothing sounds but the dry second
// impulse once the 10 ms crossfade is over.
TEST(Help, PedalboardTrailsRingOutWhenBypassed)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    std::vector<std::tuple<int, std::string, int>> m;
    auto alone = [&](const std::string &pedal, int k) {
        for (const auto &p : pedals)
            if (p != pedal) m.push_back({0, p + "-bypass 1", k});
    };
    for (int k : {0, 1, 2}) alone("echo", k);
    for (int k : {3, 4}) alone("flanger", k);
    m.push_back({0, "echo-trails 1", 0});
    m.push_back({0, "flanger-trails 1", 3});
    for (int k : {0, 1}) m.push_back({200, "echo-bypass 1", k});
    for (int k : {3, 4}) m.push_back({103, "flanger-bypass 1", k});
    auto two = [](Canvas &p, int load, int &src) {
        p.add("#X obj 10 40 array define -k kt-two 44100;\n#A 4410 0.5;\n#A 11025 0.5;");
        src = p.obj("tabplay~ kt-two");
        p.connect(load, 0, src, 0);
    };
    std::string console;
    auto out = runBoards(5, "osc~ 0", 1.6, m, &console, two);
    ASSERT_EQ(out.size(), 5u);
    auto at = [](double s) { return (size_t)(s * 44100); };
    auto tail = [&](int k, double from, double to) {
        return peakOf({out[k].begin() + at(from), out[k].begin() + at(to)});
    };
    std::printf("pedalboard: after a bypass, echo's peak from 0.35 s %.4f with trails, %.4f without (%.4f on); "
                "flanger's from 0.115 s %.5f with trails, %.5f without\n",
        tail(0, 0.35, 1.6), tail(1, 0.35, 1.6), tail(2, 0.35, 1.6), tail(3, 0.115, 0.2), tail(4, 0.115, 0.2));
    EXPECT_GT(tail(2, 0.35, 1.6), 0.02) << "no echo to ring out";
    EXPECT_TRUE(std::equal(out[0].begin() + at(0.35), out[0].begin() + at(0.45), out[2].begin() + at(0.35)))
        << "the first repeat with trails is not that of the echo left on";
    EXPECT_GT(tail(2, 0.54, 0.57), 0.02) << "the echo left on repeats the second impulse";
    EXPECT_EQ(tail(0, 0.54, 0.57), 0.0f) << "an impulse played past the bypass is repeated";
    EXPECT_EQ(tail(1, 0.35, 1.6), 0.0f);
    EXPECT_GT(tail(3, 0.115, 0.2), 1e-4f);
    EXPECT_EQ(tail(4, 0.115, 0.2), 0.0f);
}

// A recall of the slot that holds what the board plays (slot 1 at load:
// the defaults) drops nothing: over the recall, every 10 ms window's RMS
// is within 3 dB of the same board left alone, and no sample steps more
// than 1.5 times the largest step at rest. (A recall that changes the
// sound fades it out and in: Help.PedalboardRecallsAPresetWithoutAClick.)
TEST(Help, PedalboardRecallOfTheSameSettingDropsNothing)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    BoardText text = pedalboardText();
    text.patch = withSineRiff(text.patch);
    std::string dir = pedalboardVariant("same", text);
    std::string alone, recalled;
    std::vector<float> a = renderPatch(dir, "pedalboard.pd", pedalboardLib(), 5, &alone);
    std::vector<float> b = renderPatch(dir, "pedalboard.pd", pedalboardLib(), 5, &recalled, "",
        sendAt({{4000, "pedalboard-pgm 1 1"}}));
    ASSERT_EQ(a.size(), 5u * 44100) << alone;
    ASSERT_EQ(b.size(), a.size()) << recalled;
    EXPECT_FALSE(consoleHasError(recalled)) << recalled.substr(0, 2000);
    double worst = 0;
    for (size_t w = (size_t)(3.9 * 44100); w + 441 <= (size_t)(4.3 * 44100); w += 441) {
        double ra = rmsDb(a, w, w + 441), rb = rmsDb(b, w, w + 441);
        if (ra > -60) worst = std::max(worst, std::fabs(rb - ra));
    }
    float rest = largestStep(a, (size_t)(1.0 * 44100), a.size());
    float over = largestStep(b, (size_t)(3.95 * 44100), (size_t)(4.2 * 44100));
    std::printf("pedalboard: recalling the same setting: 10 ms RMS at most %.2f dB from the board left alone; "
                "largest step %.4f (%.4f at rest)\n",
        worst, over, rest);
    EXPECT_LE(worst, 3);
    EXPECT_LE(over, 1.5f * rest);
}

// The cabinet as a player switches it, by name ([; pedalboard cabinet-bypass
// 1( and so on, while a sine riff plays through the board, the drive
// bypassed so that nothing else steps): bypassed and back, each 300 ms
// window's RMS stays within 3 dB of the same board left alone; a new
// cabinet (cabinet-ir 1, then 2) crossfades in, no sample stepping more
// than 1.5 times the largest step with either cabinet held; and each
// cabinet sounds apart (its windows differ from the 4x12's).
TEST(Help, PedalboardCabinetSwitchesByNameWithinThreeDBAndWithoutAClick)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    BoardText text = withBypassed(pedalboardText(), {"drive"});
    text.patch = withSineRiff(text.patch);
    std::string dir = pedalboardVariant("cabinet", text);
    std::string alone, played;
    std::vector<float> a = renderPatch(dir, "pedalboard.pd", pedalboardLib(), 6.5, &alone);
    std::vector<float> b = renderPatch(dir, "pedalboard.pd", pedalboardLib(), 6.5, &played, "",
        sendAt({{2000, "pedalboard cabinet-bypass 1"}, {3000, "pedalboard cabinet-bypass 0"},
            {4000, "pedalboard cabinet-ir 1"}, {5000, "pedalboard cabinet-ir 2"}}));
    ASSERT_EQ(a.size(), (size_t)(6.5 * 44100)) << alone;
    ASSERT_EQ(b.size(), a.size()) << played;
    EXPECT_FALSE(consoleHasError(played)) << played.substr(0, 2000);
    auto at = [](double s) { return (size_t)(s * 44100); };
    double worst = 0, apart1 = 0, apart2 = 0;
    for (double w = 1.0; w + 0.3 <= 3.9; w += 0.3)
        worst = std::max(worst, std::fabs(rmsDb(b, at(w), at(w + 0.3)) - rmsDb(a, at(w), at(w + 0.3))));
    for (double w = 4.1; w + 0.3 <= 4.9; w += 0.1)
        apart1 = std::max(apart1, std::fabs(rmsDb(b, at(w), at(w + 0.1)) - rmsDb(a, at(w), at(w + 0.1))));
    for (double w = 5.1; w + 0.3 <= 6.4; w += 0.1)
        apart2 = std::max(apart2, std::fabs(rmsDb(b, at(w), at(w + 0.1)) - rmsDb(a, at(w), at(w + 0.1))));
    const float held0 = largestStep(b, at(3.3), at(3.97)), held1 = largestStep(b, at(4.3), at(4.97)),
                held2 = largestStep(b, at(5.3), at(6.4));
    const float to1 = largestStep(b, at(3.98), at(4.1)), to2 = largestStep(b, at(4.98), at(5.1));
    std::printf("pedalboard: the cabinet bypassed and back by name: 300 ms RMS at most %.2f dB from the board "
                "left alone; to cab 1 largest step %.4f (%.4f and %.4f held), to cab 2 %.4f (%.4f held); "
                "100 ms RMS apart from the 4x12 by up to %.2f and %.2f dB\n",
        worst, to1, held0, held1, to2, held2, apart1, apart2);
    EXPECT_GT(worst, 0.1) << "the bypass did nothing";
    EXPECT_LE(worst, 3);
    EXPECT_LE(to1, 1.5f * std::max(held0, held1));
    EXPECT_LE(to2, 1.5f * std::max(held1, held2));
    EXPECT_GT(apart1, 0.3) << "cabinet 1 sounds as the 4x12";
    EXPECT_GT(apart2, 0.3) << "cabinet 2 sounds as the 4x12";
}

// The tuner: ticked while a 446 Hz tone plays (A4 23.5 cents sharp), the
// board's output falls silent within its 10 ms fade and the face shows A,
// 4, +23 or +24 (ten times a second); unticked, the output comes back.
TEST(Help, PedalboardTunerShowsTheNoteAndMutes)
{
    KT_NEEDS_THE_BOARDS_CONTROLS();
    if (!built("tuner~")) GTEST_SKIP() << "the tuner needs tuner~";
    BoardText text = pedalboardText();
    text.board = std::regex_replace(text.board,
        std::regex("(#X obj \\d+ \\d+) s \\\\\\$0-tuner-(name|octave|cents);"), "$1 print kt-tuner-$2;");
    // A steady 446 Hz sine at -12 dBFS in the riff's place.
    text.patch = std::regex_replace(text.patch, std::regex("#X obj (\\d+) (\\d+) mtof;"), "#X obj $1 $2 expr 446;");
    text.patch = std::regex_replace(text.patch, std::regex("phasor~;"), "osc~;");
    text.patch = std::regex_replace(text.patch, std::regex("-~ 0.5;"), "*~ 0.25;");
    text.patch = std::regex_replace(text.patch, std::regex("#X msg 200 110 1 3 \\\\, 0 280 5;"), "#X msg 200 110 1 3;");
    std::string dir = pedalboardVariant("tuner", text);
    std::string console;
    std::vector<float> out = renderPatch(dir, "pedalboard.pd", pedalboardLib(), 3, &console, "",
        sendAt({{1000, "pedalboard tuner-on 1"}, {2000, "pedalboard tuner-on 0"}}));
    ASSERT_EQ(out.size(), 3u * 44100) << console;
    EXPECT_FALSE(consoleHasError(console)) << console.substr(0, 2000);
    auto at = [](double s) { return (size_t)(s * 44100); };
    float before = peakOf({out.begin() + at(0.5), out.begin() + at(1.0)});
    // Pd's clock lands the untick a block early at most.
    float muted = peakOf({out.begin() + at(1.02), out.begin() + at(1.99)});
    float after = peakOf({out.begin() + at(2.1), out.end()});
    int shown = 0, right = 0;
    std::regex name("kt-tuner-name: (?:symbol )?(\\S+)\n"), octave("kt-tuner-octave: (\\S+)\n"), cents("kt-tuner-cents: (\\S+)\n");
    std::vector<std::string> names, octaves, centss;
    for (auto i = std::sregex_iterator(console.begin(), console.end(), name); i != std::sregex_iterator(); ++i)
        names.push_back((*i)[1]);
    for (auto i = std::sregex_iterator(console.begin(), console.end(), octave); i != std::sregex_iterator(); ++i)
        octaves.push_back((*i)[1]);
    for (auto i = std::sregex_iterator(console.begin(), console.end(), cents); i != std::sregex_iterator(); ++i)
        centss.push_back((*i)[1]);
    for (size_t k = 0; k < names.size(); k++) {
        shown++;
        right += names[k] == "A" && k < octaves.size() && octaves[k] == "4" && k < centss.size() &&
            std::fabs(std::stod(centss[k]) - 24) <= 1;
    }
    std::printf("pedalboard: tuner on a 446 Hz tone: shown %d times, A 4 +24 cents %d times (last: %s %s %s); "
                "peaks %.3f before, %.5f while tuning, %.3f after\n",
        shown, right, names.empty() ? "-" : names.back().c_str(), octaves.empty() ? "-" : octaves.back().c_str(),
        centss.empty() ? "-" : centss.back().c_str(), before, muted, after);
    EXPECT_GT(before, 0.05);
    EXPECT_EQ(muted, 0.0f);
    EXPECT_GT(after, 0.05);
    EXPECT_GE(shown, 8);
    EXPECT_LE(shown, 11);
    // The first looks may come before tuner~'s first pitch (within 100 ms).
    EXPECT_GE(right, shown - 2);
}
