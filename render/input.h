// The recording a render reads: opened and checked, then handed to Pd.
// Reads the recording only; writes only into the scratch folder it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>
#include <sys/types.h>

namespace render {

class Analysis;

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

// The recording as Pd reads it, `scratch`/in.wav: a WAV Pd reads as it is
// goes through a link, and its levels are gathered on a thread of their own
// while Pd renders; any other file is decoded to 32-bit float here, its
// levels gathered on the way. `stop` ends either early; `failed` is called
// when the thread's reading fails.
class InputFeed {
public:
    InputFeed(Input &in, const std::string &scratch, Analysis &levels, bool mayLink,
        const volatile int *stop, const std::function<bool()> &stopping, const std::function<void()> &failed);
    ~InputFeed();
    // Waits for the levels; the reading's failure, or "".
    std::string finish();

private:
    std::thread pass_;
    std::atomic<bool> abandoned_{false};
    std::string failure_;
    const std::function<bool()> stopping_;
};

}  // namespace render
