// What a render tells: levels and spectrum gathered as samples stream by,
// the table, the lines about silent or too loud outputs, and the picture.
#pragma once

#include <cstdint>
#include <string>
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

private:
    void spectrumFrame(const float *x);
    int channels_;
    std::vector<std::vector<float>> pending_;
    std::vector<uint64_t> next_;
    size_t columns_;
    uint64_t per_, hop_, frame_ = 0, over_ = 0;
    double windows_ = 0, peak_ = 0, sum_ = 0;
    std::vector<float> lo_, hi_;
    std::vector<double> power_;
};

// "mm:ss"
std::string clock(double seconds);

// A line for an output a player should look at: silent, or above 0 dBFS;
// empty when neither.
std::string levelWarning(const std::string &file, const Analysis &a, bool clips);

// Writes the picture's data and draws it with gnuplot into `png` (a name
// inside `dir`); `title` may hold any byte.
void drawPicture(const std::string &dir, const std::string &png, const std::string &title,
    const std::vector<std::string> &names, const Analysis &in,
    const std::vector<const Analysis *> &outs, int rate, double seconds);

}  // namespace render
