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

using namespace kt;

TEST(Help, PedalboardLoadsAndPlays)
{
    if (!everyClassBuilt()) GTEST_SKIP() << "the pedalboard needs every class";
    std::string console =
        openAndListen(sourceDir() + "/examples", "pedalboard.pd", "-path '" + libraryDir() + "' -lib kestrum", 6000);
    std::string rest = withoutGateLines(console);
    EXPECT_FALSE(consoleHasError(rest)) << rest;
    EXPECT_GT(loudest(console), 40) << rest;
    std::string text = slurp(sourceDir() + "/examples/pedalboard.pd");
    // Every class of the library, once.
    std::vector<std::string> inOrder = pedalEffects, all = libraryClasses();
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
    std::string text = pedalboardText();
    std::map<std::string, int> toggles, crossfades, gop;
    walkPatch(text, [&](std::string &r, const std::string &canvas, int) {
        if (std::regex_search(r, std::regex("^#X obj \\d+ \\d+ tgl 15 1 \\S+ empty bypass [^;]* 0 1;")))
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
    EXPECT_FALSE(std::regex_search(text, std::regex("(^|\n)#X obj \\d+ \\d+ line~")));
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
    if (!everyClassBuilt()) GTEST_SKIP() << "the pedalboard needs every class";
    std::string text = pedalboardText();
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
TEST(Help, PedalboardGateHoldsRingingNotesWithoutClicks)
{
    if (!everyClassBuilt()) GTEST_SKIP() << "the pedalboard needs every class";
    std::string text = pedalboardText();
    std::string plain = std::regex_replace(withSliderAt(text, "gate", "hold", 0),
        std::regex("\n(#X msg \\d+ \\d+ fade )\\d+;"), "\n$010;");
    ASSERT_NE(plain.find(" fade 0;"), std::string::npos);
    std::set<std::string> allButGate(pedals.begin() + 1, pedals.end());
    std::string console;
    std::vector<float> dry = renderPedalboard("bypassed", withBypassed(text, {pedals.begin(), pedals.end()}), &console);
    // Both pass through the pedalboard's [*~ 0.5] before its dac~: the
    // gate's threshold, 0.03 RMS, is 0.015 here.
    int muted = mutedWhileSounding(renderPedalboard("gate-only", withBypassed(text, allButGate), &console),
        dry, 0.5 * 0.03);
    int mutedPlain = mutedWhileSounding(
        renderPedalboard("gate-plain-only", withBypassed(plain, allButGate), &console), dry, 0.5 * 0.03);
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
    if (!everyClassBuilt()) GTEST_SKIP() << "the pedalboard needs every class";
    std::string text = pedalboardText();
    auto [slider, objects] = findObject(text, "tremolo", "^#X obj \\d+ \\d+ hsl (\\S+ ){8}rad/s ");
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
        int scale = p.obj("* 0.785");
        int rate = p.obj("+ 31.4");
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
