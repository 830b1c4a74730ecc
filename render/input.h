// The recording a render reads: opened and checked, then handed to Pd.
// Reads the recording only; writes only into the scratch folder it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sndfile.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace render {

class Analysis;

// What could not be read of a damaged recording.
struct Damage {
    uint64_t declared = 0;  // frames its header gives
    std::vector<std::pair<uint64_t, uint64_t>> gaps;  // (first frame, frames) rendered as silence
    bool cut = false;       // it could not be read past `cutAt`
    uint64_t cutAt = 0;
    bool any() const { return cut || !gaps.empty(); }
    // "damaged: 0.09 s could not be read (at 2.39 s), rendered as silence"
    std::string describe(int rate) const;
};

// A recording opened for reading, checked before a sample is read, and
// held open: what Pd and the renderer read is the file checked here,
// whatever its name comes to point at.
class Input {
public:
    explicit Input(const std::string &path);
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    // Interleaved floats, for a recording Pd reads itself: the whole count
    // or a Failure.
    void read(float *out, size_t frames);
    // The whole recording, start to end, to `each` in chunks: as far as it
    // can be read (past what its header estimates), a stretch that cannot
    // be read given as silence. `frames` is then what was read.
    Damage decode(const std::function<void(const float *, size_t)> &each, const volatile int *stop);
    std::string describe() const;  // "FLAC 24-bit"
    // A plain WAV Pd's soundfiler reads as it is: 16-, 24-bit or float
    // samples, little-endian, their container full, and a header without
    // anything libsndfile had to mend.
    bool pdReadsItself() const { return pdReads_; }
    // Whether its length is known before it is read to its end.
    bool lengthKnown() const { return lengthKnown_; }
    // The descriptor of the file as checked, for a Pd to read (/dev/fd/<n>).
    int fd() const { return fd_; }
    // "" while the file is as it was opened; else how it changed.
    std::string changed() const;

    std::string path;
    int channels = 0, rate = 0;
    uint64_t frames = 0;
    dev_t dev = 0;
    ino_t ino = 0;

private:
    void open();
    void release();
    SNDFILE *openAgain(bool wholeLength);
    uint64_t decodeMp3(const std::function<void(const float *, size_t)> &each, const volatile int *stop);
    SNDFILE *sf_ = nullptr;
    int fd_ = -1;
    struct stat opened_ {};
    int format_ = 0;
    bool pdReads_ = false, lengthKnown_ = true;
    uint64_t declared_ = 0;
    std::vector<unsigned char> raw_;  // integer samples as the file holds them
};

// The recording as Pd reads it: a WAV Pd reads as it is goes by its
// descriptor (`pdPath` is /dev/fd/<n>); any other file is decoded to 32-bit
// float into `scratch`/in.wav (`pdPath` ../in.wav). `stop` ends decoding
// early. Then `startLevels` gathers the input's levels on a thread of its
// own while Pd renders; `failed` is called if that reading fails.
class InputFeed {
public:
    InputFeed(Input &in, int scratchFd, const std::string &shownScratch, bool mayPassTheFile,
        const volatile int *stop);
    ~InputFeed();
    void startLevels(Analysis &levels, const std::function<bool()> &stopping, const std::function<void()> &failed);
    // Waits for the levels; the reading's failure, or "".
    std::string finish();

    std::string pdPath;
    int passFd = -1;  // the descriptor Pd inherits, or -1
    Damage damage;

private:
    Input &in_;
    int copy_ = -1;  // the float copy, read again for the levels
    std::thread pass_;
    std::atomic<bool> abandoned_{false};
    std::string failure_;
};

}  // namespace render
