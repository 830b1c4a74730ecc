// Helpers for the real-host tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "classes.h"
#include "pd_run.h"
#include "reference.h"
#include "signals.h"
#include "where.h"

namespace kt {

// A patch that places the given objects (after an optional declare), asks
// for each one's help the way Pd's popup menu does, and quits. A help patch
// that did not open makes "pd-<class>-help.pd vis 0" fail with "no such
// object" on the console.
inline std::string placeAndOpenHelp(const std::vector<std::string> &objects,
    const std::string &declare = "")
{
    Canvas p("#N canvas 0 0 800 600 12;");
    if (!declare.empty()) p.declare(declare);
    std::string clicks;
    for (size_t i = 0; i < objects.size(); i++) {
        const int y = 20 + 40 * (int)i;
        p.objAt(20, y, objects[i]);
        // Help from the popup menu, 5 pixels inside the object's box.
        clicks += " \\; pd-patch.pd done-popup 2 25 " + std::to_string(y + 5);
    }
    for (const auto &o : objects) clicks += " \\; pd-" + o + "-help.pd vis 0";
    int load = p.objAt(400, 20, "loadbang");
    int box = p.msgAt(400, 60, clicks + " \\; pd quit");
    p.connect(load, 0, box, 0);
    return p.str();
}

// Each class busy: settings other than its defaults, a control message
// while it runs, its console lines where it has them, so that whatever
// another library's routine would change shows in the output or on the
// console. `object` is the text that makes it ("kestrum/eco~").
inline PdRun busy(const std::string &object, const std::string &cls)
{
    PdRun r;
    r.object = object;
    r.input = noise(6400);
    if (cls == "noisegate~") {
        // Loud, then quiet enough to close the gate, then loud again.
        for (int i = 2048; i < 4096; i++) r.input[i] *= 0.001f;
        r.during = {{80, 0, "verbose 0"}};
    }
    if (cls == "volumepedal~") r.before = {{1, "0.75"}};
    if (cls == "tremolo~") r.before = {{1, "31.4"}, {2, "0.8"}};
    if (cls == "overdrive~") r.before = {{1, "0.3"}, {2, "150"}};
    if (cls == "flanger~") {
        r.before = {{1, "2"}, {2, "10"}, {3, "5"}};
        r.during = {{40, 0, "bang"}, {60, 0, "bang"}};
    }
    if (cls == "eco~") r.before = {{1, "20"}, {2, "0.6"}};
    if (cls == "cabinet~") {
        // Its response from an array, then another, and a level.
        r.object = object + " kt_ir";
        r.arrays = {{"kt_ir", noise(3000, 0.5f, 3u), {}}, {"kt_ir2", noise(500, 0.5f, 4u), {}}};
        r.during = {{30, 0, "set kt_ir2"}, {60, 0, "level -6"}};
    }
    // A note to tune: its pitches, held from block to block, are the output.
    if (cls == "tuner~") {
        for (int i = 0; i < (int)r.input.size(); i++) {
            double v = 0;
            for (int h = 1; h <= 6; h++) v += std::sin(2 * 3.141592653589793 * 196 * h * i / 44100) / h;
            r.input[i] = (float)(0.3 * v);
        }
        r.before = {{0, "reference 442"}};
        r.messageOutlets = {0, 1};
    }
    // A take, its loop played, a layer and its undo.
    if (cls == "looper~") {
        r.during = {{10, 0, "record"}, {40, 0, "record"}, {55, 0, "overdub"}, {75, 0, "undo"}};
        r.messageOutlets = {1};
    }
    return r;
}

// What an exact signal looks like after this host's tabwrite~.
inline std::vector<float> asRecorded(std::vector<float> v)
{
    return tabwriteZeroesBigOrSmall() ? zeroBigOrSmall(std::move(v)) : v;
}

// Runs the same patch with the object in place and with separate memory;
// both must give the same output, bit for bit. Returns the in-place run.
inline PdResult runBothLayouts(PdRun r)
{
    r.memory = Memory::InPlace;
    PdResult a = runPd(r);
    EXPECT_TRUE(a.ok) << a.problem;
    r.memory = Memory::Separate;
    PdResult b = runPd(r);
    EXPECT_TRUE(b.ok) << b.problem;
    EXPECT_TRUE(sameBits(a.output, b.output)) << "in place and separate memory differ";
    EXPECT_TRUE(sameBits(a.flags, b.flags)) << "in place and separate memory differ";
    return a;
}

// What the model of the run's class gives for its input, with the same
// messages before it and at the same blocks, as tabwrite~ records it.
inline std::vector<float> modelled(const PdRun &r)
{
    auto model = ref::modelOf(r.object.substr(0, r.object.find(' ')), (float)r.sampleRate);
    if (!model) throw std::runtime_error("no model of " + r.object);
    for (const auto &m : r.before) model->message(m.inlet, m.text);
    return asRecorded(ref::run(*model, r.input, r.blockSize, [&](int b) {
        for (const auto &m : r.during)
            if (m.block == b) model->message(m.inlet, m.text);
    }));
}

// A control moved as a dragged slider moves it: a new value every 20 ms,
// in a straight line from `from` to `to` over `seconds`, starting at
// `start` seconds; each value as `prefix` and the number ("delay 6.5", or
// a bare number for a control inlet with an empty prefix).
inline std::vector<TimedMessage> dragged(int inlet, const std::string &prefix, double from,
    double to, double start, double seconds, int sr, int block = 64)
{
    std::vector<TimedMessage> v;
    const int steps = (int)std::lround(seconds / 0.02);
    for (int k = 1; k <= steps; k++) {
        const double t = start + k * 0.02, value = from + (to - from) * k / steps;
        const int b = (int)std::lround(t * sr / block);
        v.push_back({b, inlet, (prefix.empty() ? "" : prefix + " ") + num(value)});
    }
    return v;
}

// The lines noisegate~ posts every block.
inline bool isGateLine(const std::string &line)
{
    return line == "n\xe3o" || line.rfind("amplitude estimada: ", 0) == 0;
}

// The lines of the console that the objects posted, in order.
inline std::vector<std::string> consoleLines(const std::string &console)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < console.size()) {
        size_t end = console.find('\n', pos);
        if (end == std::string::npos) end = console.size();
        lines.push_back(console.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// noisegate~'s lines of a console, and the console without them.
inline std::vector<std::string> gateLines(const std::string &console)
{
    std::vector<std::string> out;
    for (const auto &l : consoleLines(console))
        if (isGateLine(l)) out.push_back(l);
    return out;
}

inline std::string withoutGateLines(const std::string &console)
{
    std::string out;
    for (const auto &l : consoleLines(console))
        if (!isGateLine(l)) out += l + "\n";
    return out;
}

// The two-channel example a help patch builds on a click: the message's
// statements ("\\; pd-<name> obj ..."), the window they build it in,
// and what they build as a patch file of its own (12-point font, the
// window's size).
struct BuiltExample {
    std::string name;        // the subpatch, "eco~-2ch"
    std::string statements;  // as the message box holds them
    std::string patch;
    std::vector<std::string> records;  // "obj 20 20 osc~ 110", "connect 0 0 1 0", ...
};

inline BuiltExample builtExample(const std::string &help)
{
    BuiltExample e;
    const std::string mark = " \\; pd-";
    size_t at = help.find("#X msg ");
    for (; at != std::string::npos; at = help.find("#X msg ", at + 1)) {
        size_t open = help.find(mark, at);
        size_t end = help.find(";\n", at);
        if (open == std::string::npos || end == std::string::npos || open > end) continue;
        // "#X msg x y \; pd-<name> clear ...": the example's own records.
        size_t nameEnd = help.find(' ', open + mark.size());
        std::string name = help.substr(open + mark.size(), nameEnd - open - mark.size());
        if (help.compare(nameEnd, 7, " clear ") != 0) continue;
        e.name = name;
        std::string body = help.substr(open + 1, end - open - 1);
        size_t f = body.rfind(", f ");
        if (f != std::string::npos) body = body.substr(0, f);
        e.statements = body;
        break;
    }
    if (e.name.empty()) return e;
    std::string size = "480 420";
    std::istringstream lines(help);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("#N canvas ", 0) == 0 && l.size() > e.name.size() + 3 &&
            l.compare(l.size() - e.name.size() - 4, std::string::npos, " " + e.name + " 0;") == 0) {
            std::istringstream w(l.substr(10));
            int x, y, width, height;
            w >> x >> y >> width >> height;
            size = std::to_string(width) + " " + std::to_string(height);
        }
    e.patch = "#N canvas 0 0 " + size + " 12;\n";
    const std::string target = "\\; pd-" + e.name + " ";
    for (size_t p = e.statements.find(target); p != std::string::npos;) {
        size_t q = e.statements.find(" \\; ", p + 1);
        std::string r = e.statements.substr(p + target.size(),
            q == std::string::npos ? std::string::npos : q - p - target.size());
        e.records.push_back(r);
        std::string kind = r.substr(0, r.find(' '));
        if (kind == "obj" || kind == "msg" || kind == "text" || kind == "connect")
            e.patch += "#X " + r + ";\n";
        p = q == std::string::npos ? q : q + 1;
    }
    return e;
}

}  // namespace kt
