// The memory both test layers hand an object's perform routine.
#pragma once

#include <ostream>

namespace kt {

enum class Memory {
    InPlace,   // the same vector in and out, as in a plain chain
    Separate,  // distinct vectors: the input stays alive for a later consumer
};

inline void PrintTo(Memory m, std::ostream *os)
{
    *os << (m == Memory::InPlace ? "in place" : "separate memory");
}

}  // namespace kt
