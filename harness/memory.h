// What both test layers hand an object: control messages, and memory.
#pragma once

#include <ostream>
#include <string>

namespace kt {

// A control message for one inlet of the object under test: a float
// ("2.5"), "bang", or a selector with arguments ("sweep 3"). Inlet 0 is
// the left (signal) inlet.
struct Message {
    int inlet;
    std::string text;
};

enum class Memory {
    InPlace,   // the same vector in and out, as in a plain chain
    Separate,  // distinct vectors: the input stays alive for a later consumer
};

inline void PrintTo(Memory m, std::ostream *os)
{
    *os << (m == Memory::InPlace ? "in place" : "separate memory");
}

}  // namespace kt
