// Helpers for the real-host tests.
#pragma once

#include <gtest/gtest.h>

#include "pd_run.h"
#include "signals.h"

namespace kt {

// The library's classes, in the order the README lists them.
inline const std::vector<std::string> allClasses = {"volumepedal~", "tremolo~",
    "overdrive~", "octaverup~", "noisegate~", "flanger~", "eco~"};

// A patch that places the given objects (after an optional declare), asks
// for each one's help the way Pd's popup menu does, and quits. A help patch
// that did not open makes "pd-<class>-help.pd vis 0" fail with "no such
// object" on the console.
inline std::string placeAndOpenHelp(const std::vector<std::string> &objects,
    const std::string &declare = "")
{
    std::string p = "#N canvas 0 0 800 600 12;\n";
    if (!declare.empty()) p += "#X declare " + declare + ";\n";
    for (size_t i = 0; i < objects.size(); i++)
        p += "#X obj 20 " + std::to_string(20 + 40 * i) + " " + objects[i] + ";\n";
    p += "#X obj 400 20 loadbang;\n#X msg 400 60";
    for (size_t i = 0; i < objects.size(); i++)
        p += " \\; pd-patch.pd done-popup 2 25 " + std::to_string(25 + 40 * i);
    for (const auto &o : objects) p += " \\; pd-" + o + "-help.pd vis 0";
    p += " \\; pd quit;\n";
    p += "#X connect " + std::to_string(objects.size()) + " 0 " +
        std::to_string(objects.size() + 1) + " 0;\n";
    return p;
}

// What an exact signal looks like after this host's tabwrite~.
inline std::vector<float> asRecorded(std::vector<float> v)
{
    return tabwriteZeroesBigOrSmall() ? zeroBigOrSmall(std::move(v)) : v;
}

inline void PrintTo(Memory m, std::ostream *os)
{
    *os << (m == Memory::InPlace ? "in place" : "separate memory");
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

}  // namespace kt
