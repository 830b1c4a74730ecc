// The renderer's files: recordings read through libsndfile, outputs written
// through it, scratch folders, and publishing a render's outputs together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

namespace render {

// A recording opened for reading, checked before a sample is read.
class Input {
public:
    explicit Input(const std::string &path);
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    // Interleaved floats; the whole count or a Failure.
    void read(float *out, size_t frames);
    std::string describe() const;  // "FLAC 24-bit"
    // A plain WAV Pd's soundfiler reads as it is: 16-, 24-bit or float
    // samples and a header without anything libsndfile had to mend.
    bool pdReadsItself() const { return pdReads_; }

    std::string path;
    int channels = 0, rate = 0;
    uint64_t frames = 0;
    dev_t dev = 0;
    ino_t ino = 0;

private:
    SNDFILE *sf_ = nullptr;
    int format_ = 0;
    bool pdReads_ = false;
    std::vector<unsigned char> raw_;  // integer samples as the file holds them
};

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
    Output(const std::string &path, Format f, int channels, int rate);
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

// 32-bit float WAV with a plain 44-byte header: what Pd reads exactly.
void writePdFloatWav(const std::string &path, Input &in, void (*each)(void *, const float *, size_t),
    void *ctx, const volatile int *stop);

// Scratch folders are "<folder>/.kestrum-render-<pid>-<start>-XXXXXX";
// one whose process is gone (or another one now holds its pid) is removed.
std::string makeScratch(const std::string &outDir);
void removeStaleScratch(const std::string &outDir);
void removeTree(const std::string &dir);

// Makes the output folder and its parents; remembers the ones it made.
void makeFolder(const std::string &dir, std::vector<std::string> &made);

// Refuses the render when the folder's file system has not room for it.
void checkRoom(const std::string &dir, uint64_t bytes);

// Moves the files from scratch into the folder, all of them, while no
// other render publishes there and no signal can stop half way.
void publish(const std::string &scratch, const std::string &outDir, const std::vector<std::string> &names);

}  // namespace render
