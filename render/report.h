// What a render tells: levels gathered as samples stream by, table, picture.
// Knows nothing of Pd; writes only the files it is asked to.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace render {

// Peak and RMS over every channel, the picture's waveform (min and max per
// column) and the average power spectrum (Hann windows of 4096, channels
// averaged, about 400 windows per channel whatever the length).
class Analysis {
public:
    static const size_t fftSize = 4096;
    Analysis(uint64_t frames, int channels);
    void add(const float *interleaved, size_t frames);
    double peak() const { return peak_; }
    double rms() const;
    size_t columns() const { return columns_; }
    double columnTime(size_t c, int rate) const { return (double)(c * per_) / rate; }
    float lo(size_t c) const { return lo_[c]; }
    float hi(size_t c) const { return hi_[c]; }
    double powerDb(size_t k) const;
    uint64_t over() const { return over_; }  // samples above full scale
    // Samples that are NaN or infinite (taken as 0 in everything above),
    // and the frame of the first.
    uint64_t nonFinite() const { return nonFinite_; }
    uint64_t firstNonFinite() const { return firstNonFinite_; }

private:
    void spectrumFrame(const float *x);
    int channels_;
    std::vector<std::vector<float>> pending_;
    std::vector<uint64_t> next_;
    size_t columns_;
    uint64_t per_, hop_, frame_ = 0, over_ = 0, nonFinite_ = 0, firstNonFinite_ = 0, takeFrames_;
    size_t mostColumns_;
    double windows_ = 0, peak_ = 0, sum_ = 0;
    std::vector<float> lo_, hi_;
    std::vector<double> power_;
};

// "m:ss"
std::string minutesSeconds(double seconds);

// The table's first lines: the take, what it goes through, the columns.
std::string tableHeader(const std::string &take, double seconds, int rate, int channels,
    const std::string &kind, const std::string &through, const std::string &writtenAs);

// One row per output: its levels against the input's, and the speed.
struct TableRow {
    std::string name, settings, file;  // file: the output as the player will find it
    const Analysis *levels;            // nullptr: no sound out (a tuner)
    double wall;  // seconds the render's Pd ran
};

// The rows, the lines about the input (`notes`) and about silent or too
// loud outputs, the chain's stages when the chain was rendered, the
// defaults file and the speed.
std::string tableBody(const Analysis &in, double seconds, const std::vector<TableRow> &rows,
    const std::vector<std::string> &notes, bool clips,
    const std::vector<std::pair<std::string, std::string>> &chainStages, const std::string &defaults,
    size_t parallel, double wall);

// A line for an output a player should look at: silent, or above 0 dBFS;
// empty when neither.
std::string levelWarning(const std::string &file, const Analysis &a, bool clips);

// What a tuner said: a pitch (a MIDI note number with its fraction), or
// that it found (1) or lost (0) one, at a time into the take.
struct Heard {
    double seconds;
    int found;    // 1, 0, or -1 for a pitch
    double note;  // the pitch
};

// The notes held, a line each (when, the note, its median cents), for the
// table; and every pitch, a line each (time, note, cents, MIDI number,
// Hz), for the tuner's file. `reference`: A4 in Hz.
std::string notesHeld(const std::vector<Heard> &heard, double reference);
std::string pitchTable(const std::vector<Heard> &heard, double reference);

// Writes the picture's data and draws it with gnuplot into `png` (a name
// inside the folder `dirFd`); `title` may hold any byte.
void drawPicture(int dirFd, const std::string &png, const std::string &title,
    const std::vector<std::string> &names, const Analysis &in,
    const std::vector<const Analysis *> &outs, int rate, double seconds);

}  // namespace render
