// The classes this build holds and the controls a player reaches on
// each (from controls.txt): for the in-process equivalence test, the
// real-host load test and the fuzzer.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "kestrum_build.h"
#include "kestrum_controls.h"

namespace kt {

inline std::vector<std::string> splitClassList(const std::string &list)
{
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string c; std::getline(in, c, ',');)
        if (!c.empty()) out.push_back(c);
    return out;
}

// Every class of the library (CMake's KESTRUM_ALL_CLASSES), in the order
// the README lists them.
inline const std::vector<std::string> &libraryClasses()
{
    static const std::vector<std::string> v = splitClassList(KESTRUM_ALL_CLASS_LIST);
    return v;
}

// The classes compiled into this build (KESTRUM_CLASSES), in the same order.
inline const std::vector<std::string> &builtClasses()
{
    static const std::vector<std::string> v = splitClassList(KESTRUM_BUILT_CLASS_LIST);
    return v;
}

inline bool built(const std::string &cls)
{
    for (const auto &c : builtClasses())
        if (c == cls) return true;
    return false;
}

inline bool everyClassBuilt() { return builtClasses().size() == libraryClasses().size(); }

// Whether a class's first outlet is a signal (tuner~'s are control outlets).
inline bool hasSignalOutlet(const std::string &cls) { return cls != "tuner~"; }

// The classes the pedalboard (and so the renderer's chain) plays: every
// class but those whose pedal is not on the board yet (looper~) and the
// tuner~, which listens beside it.
inline const std::vector<std::string> &boardClasses()
{
    static const std::vector<std::string> v = [] {
        std::vector<std::string> out;
        for (const auto &c : libraryClasses())
            if (c != "tuner~" && c != "looper~") out.push_back(c);
        return out;
    }();
    return v;
}

// Skips a test whose class this build does not hold.
#define KT_NEEDS(cls)                                                        \
    do {                                                                     \
        if (!kt::built(cls)) GTEST_SKIP() << cls << " is not in this build"; \
    } while (0)

// A float control: inlet k of the class (0 the left inlet, 1 the first
// after it), with the range a player would use (controls.txt). Tests and
// the fuzzer go beyond it on purpose.
struct Control {
    std::string cls;
    int inlet;
    double low, high;
};

// The float inlets of every class, from the table of controls.
inline const std::vector<Control> &controls()
{
    static const std::vector<Control> v = [] {
        std::vector<Control> out;
        for (const auto &o : table::objects)
            if (o.inlet > 0) out.push_back({o.cls, o.inlet, o.low, o.high});
        return out;
    }();
    return v;
}

inline std::vector<Control> controlsOf(const std::string &cls)
{
    std::vector<Control> out;
    for (const auto &c : controls())
        if (c.cls == cls) out.push_back(c);
    return out;
}

}  // namespace kt
