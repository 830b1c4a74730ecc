// A folder of takes: each sound file in it rendered by a renderer of its own.
// Reads the folder's listing and the files' headers; writes nothing itself.
#pragma once

#include <string>
#include <vector>

namespace render {

// Renders every sound file in the folder `args[0]` into `args[1]` with the
// rest of `args` (the effect and its settings) and `options`, each by this
// program run again on it, several at a time. Their tables and lines are
// shown take by take, in the folder's order, with a line for each file that
// is skipped and why. Returns the exit status: 0 when every take rendered.
int renderFolder(const std::vector<std::string> &options, const std::vector<std::string> &args,
    const volatile int *signalCame);

}  // namespace render
