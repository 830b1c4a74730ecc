// Helpers for the real-host tests.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

#include "classes.h"
#include "pd_run.h"
#include "reference.h"
#include "signals.h"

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

}  // namespace kt
