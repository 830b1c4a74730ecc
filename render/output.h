// The renderer's output files: the formats a player chooses, a checked writer.
// Writes only the path it is given; reads nothing.
#pragma once

#include <cstdint>
#include <string>

#include <sndfile.h>

namespace render {

// The kinds of output: 32-bit float WAV (the default), 24-bit WAV, FLAC.
enum class Format { Float,
    Wav24,
    Flac };
Format parseFormat(const std::string &name);
const char *extensionOf(Format f);
const char *describe(Format f);

// An output written start to end through libsndfile; every write checked.
class Output {
public:
    // Made anew as `name` in the folder `dirFd` (never through a link);
    // `shownAs` names it in a failure.
    Output(int dirFd, const std::string &name, const std::string &shownAs, Format f, int channels, int rate);
    ~Output();
    void write(const float *interleaved, size_t frames);
    void close();

private:
    std::string path_;
    SNDFILE *sf_ = nullptr;  // 24-bit WAV and FLAC
    int fd_ = -1;            // 32-bit float WAV, written here
    int channels_ = 0, rate_ = 0;
    uint64_t frames_ = 0;
    void header();
};

// Every byte to `fd`, or a Failure naming `path` and the system's reason.
void writeAll(int fd, const void *p, size_t n, const std::string &path);

// A 32-bit float WAV header: RIFF, a format chunk (with its extension size
// when `fact`, which non-PCM formats carry) and, with `fact`, the frame count.
std::string floatWavHeader(uint64_t frames, int channels, int rate, bool fact);

}  // namespace render
