// Helpers for the real-host tests.
#pragma once

#include <gtest/gtest.h>

#include "pd_run.h"
#include "signals.h"

namespace kt {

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
