// cabinet~'s impulse responses: the library's cabinets by name, or a player's own file.
// Reads the cabinets folder and the response; writes only into the scratch folder it is given.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace render {

// The cabinet a render of cabinet~ plays when it is given none.
const char *const defaultCabinet = "cab-4x12-closed";

// The library's cabinets folder: the one installed beside the library the
// renders load (<package>/bin/.. /cabinets), else the sources' own.
std::string cabinetsFolder();

// The library's cabinets by name ("cab-4x12-closed"), each a file per rate.
std::map<std::string, std::map<int, std::string>> libraryCabinets();

// What "ir=<name>" names: a cabinet of the library (the file at `rate`, or
// the one at the nearest rate when it has none there), a file of that
// name in the cabinets folder, or a sound file by its path. A Failure
// naming the cabinets there is when it is none of them.
std::string responseFile(const std::string &name, int rate);

// The response in `path` brought to `rate` (a band-limited interpolation
// where its own rate differs), written as 32-bit float WAV to `file` in the
// folder `dirFd`, for Pd's soundfiler. `note` says what was done to it, or
// is left empty. Returns its channels.
int writeResponse(const std::string &path, int rate, int dirFd, const std::string &file,
    const std::string &shownAs, std::string &note);

// `x`, sampled at `from` Hz, as it is at `to` Hz: each frequency below
// both rates' Nyquist keeps its gain in the convolution (hence the
// factor from/to).
std::vector<float> resampleResponse(const std::vector<float> &x, int from, int to);

}  // namespace render
