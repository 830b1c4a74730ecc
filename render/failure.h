// The one kind of error a render reports: a line naming the file and the reason.
// Holds the type alone; it may not print, exit or clean up: main does.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace render {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::string errnoText() { return std::strerror(errno); }

}  // namespace render
