// Levels, spectrum and picture of a render's input and outputs, and the
// lines that warn a player about a silent output or one above full scale.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

#include "failure.h"
#include "pd_run.h"

namespace render {

// Gathers peak, RMS, waveform columns and a power spectrum in one pass over blocks of interleaved
// samples, so a recording never has to fit in memory. The constructor fixes column width and
// window spacing from the expected length; add then takes blocks of any size in recording order,
// carrying unfinished columns and windows over to the next call. The getters are read once the
// stream has ended, by levelWarning for its text and by drawPicture, which writes data files and
// runs gnuplot on them.
Analysis::Analysis(uint64_t frames, int channels)
    : channels_(channels), pending_(channels), next_(channels, 0)
{
    columns_ = (size_t)std::max<uint64_t>(1, std::min<uint64_t>(1200, frames));
    // Rounded down, so the columns can end before the recording does: 100000 frames give 1200
    // columns of 83 frames, and the last 400 frames count in the levels but are not drawn.
    per_ = std::max<uint64_t>(1, frames / columns_);
    // Half-overlapping windows up to 819200 frames; beyond that the hop grows with the length, so
    // the count stays near 400, and past 4096 frames of hop there are gaps between windows.
    hop_ = std::max<uint64_t>(fftSize / 2, frames / 400);
    lo_.assign(columns_, INFINITY);
    hi_.assign(columns_, -INFINITY);
    power_.assign(fftSize / 2, 0.0);
}

void Analysis::add(const float *interleaved, size_t frames)
{
    // Column by column: no division per sample.
    const uint64_t first = frame_;
    for (size_t i = 0; i < frames;) {
        const size_t col = (size_t)(frame_ / per_);
        // Run to the column's end or the block's, whichever is first: with 83 frames a column and
        // frame_ at 80, this run takes 3 frames. Past the last column the rest goes in one run.
        const size_t upto = col < columns_
            ? (size_t)std::min<uint64_t>(frames, i + ((uint64_t)(col + 1) * per_ - frame_))
            : frames;
        float lo = INFINITY, hi = -INFINITY, peak = (float)peak_;
        double sum = 0;
        uint64_t over = 0;
        for (size_t k = i * channels_; k < upto * channels_; k++) {
            const float x = interleaved[k], a = std::fabs(x);
            peak = a > peak ? a : peak;
            over += a > 1.0f;
            sum += (double)x * x;
            lo = x < lo ? x : lo;
            hi = x > hi ? x : hi;
        }
        peak_ = peak;
        sum_ += sum;
        over_ += over;
        if (col < columns_) {
            // Merged, not assigned, since an earlier block may have begun this column.
            lo_[col] = std::fmin(lo_[col], lo);
            hi_[col] = std::fmax(hi_[col], hi);
        }
        frame_ += upto - i;
        i = upto;
    }
    // Of each channel, keep the samples of the next window only.
    const uint64_t end = frame_;
    for (int c = 0; c < channels_; c++) {
        auto &p = pending_[c];
        for (;;) {
            // pending_[c] holds the samples from absolute frame next_[c] on. Starting no earlier
            // than next_[c] skips the gap when the hop is longer than a window; from may then
            // exceed to, and nothing is copied.
            const uint64_t from = std::max(first, next_[c] + p.size());
            const uint64_t to = std::min(end, next_[c] + fftSize);
            for (uint64_t at = from; at < to; at++)
                p.push_back(interleaved[(size_t)(at - first) * channels_ + c]);
            if (p.size() < fftSize) break;
            spectrumFrame(p.data());
            // The next window starts a hop later; what it shares with this one stays.
            const uint64_t keep = hop_ < fftSize ? fftSize - hop_ : 0;
            p.erase(p.begin(), p.end() - (ptrdiff_t)keep);
            next_[c] += hop_;
            if (next_[c] + p.size() >= end && keep == 0) break;
        }
    }
}

double Analysis::rms() const { return frame_ ? std::sqrt(sum_ / ((double)frame_ * channels_)) : 0; }

double Analysis::powerDb(size_t k) const
{
    // The small term keeps log10 finite: an empty bin, or a recording too short for one full
    // window, reads -200 dB.
    return 10 * std::log10(power_[k] / std::max<double>(windows_ / channels_, 1) + 1e-20);
}

void Analysis::spectrumFrame(const float *x)
{
    // Built once and then only read; initialisation of a local static is thread-safe, which
    // matters as several renders analyse at once.
    static const std::vector<std::complex<double>> twiddle = [] {
        std::vector<std::complex<double>> t(fftSize / 2);
        for (size_t k = 0; k < t.size(); k++) t[k] = std::polar(1.0, -2 * M_PI * k / fftSize);
        return t;
    }();
    static const std::vector<double> hann = [] {
        std::vector<double> w(fftSize);
        for (size_t i = 0; i < fftSize; i++) w[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / (fftSize - 1));
        return w;
    }();
    std::vector<std::complex<double>> a(fftSize);
    for (size_t i = 0; i < fftSize; i++) a[i] = x[i] * hann[i];
    // Bit-reversal reordering: j is i with its 12 bits mirrored, so 1 pairs with 2048 and 3 with
    // 3072. Swapping only when i < j keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < fftSize; i++) {
        size_t bit = fftSize >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= fftSize; len <<= 1)
        for (size_t i = 0; i < fftSize; i += len)
            for (size_t k = 0; k < len / 2; k++) {
                // One table serves every stage by striding: at len 8 the step is 512, giving
                // entries 0, 512, 1024 and 1536.
                auto u = a[i + k], v = a[i + k + len / 2] * twiddle[k * (fftSize / len)];
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    // The input is real, so the upper half only mirrors this one.
    for (size_t k = 0; k < fftSize / 2; k++) power_[k] += std::norm(a[k]);
    windows_++;
}

std::string clock(double s)
{
    char b[32];
    // Written this way round so that NaN becomes 0 as well as a negative time.
    if (!(s >= 0)) s = 0;
    std::snprintf(b, sizeof b, "%d:%02d", (int)s / 60, (int)s % 60);
    return b;
}

std::string levelWarning(const std::string &file, const Analysis &a, bool clips)
{
    char b[160];
    if (a.peak() == 0) return file + ": silent: every sample is 0";
    // A peak of exactly 1.0 is full scale and passes; 2.0 reads +6.0 dBFS.
    if (a.peak() > 1) {
        std::snprintf(b, sizeof b, ": peaks at %+.1f dBFS, above full scale (%llu samples)%s",
            20 * std::log10(a.peak()), (unsigned long long)a.over(),
            clips ? ", clipped to it in this format" : "");
        return file + b;
    }
    return "";
}

namespace {

std::string gpString(const std::string &s)
{
    // Inside gnuplot's single quotes a doubled quote stands for one.
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

std::string shellQuoted(const std::string &s)
{
    // The shell has no escape inside single quotes, so each quote closes the string, adds an
    // escaped quote and reopens it.
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string number(double v)
{
    char b[64];
    // 17 significant digits bring a double back exactly.
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// A title gnuplot shows whatever the name holds: control bytes (a newline
// ends gnuplot's string) become '?'.
std::string printable(const std::string &s)
{
    std::string t;
    for (unsigned char c : s) t += c < 32 || c == 127 ? '?' : (char)c;
    return t;
}

}  // namespace

void drawPicture(const std::string &dir, const std::string &png, const std::string &title,
    const std::vector<std::string> &names, const Analysis &in,
    const std::vector<const Analysis *> &outs, int rate, double seconds)
{
    const std::string plot = dir + "/plot";
    mkdir(plot.c_str(), 0755);
    std::string list;
    for (size_t i = 0; i < names.size(); i++) {
        const Analysis &out = *outs[i];
        std::ofstream w(plot + "/" + names[i] + ".wave");
        // The input's column count indexes both, so each output must have been built with the same
        // frame count.
        for (size_t c = 0; c < in.columns(); c++)
            w << in.columnTime(c, rate) << ' ' << in.lo(c) << ' ' << in.hi(c) << ' ' << out.lo(c)
              << ' ' << out.hi(c) << '\n';
        std::ofstream s(plot + "/" + names[i] + ".spectrum");
        for (size_t k = 1; k < Analysis::fftSize / 2; k++)
            s << (double)k * rate / Analysis::fftSize << ' ' << in.powerDb(k) << ' ' << out.powerDb(k) << '\n';
        w.close();
        s.close();
        // Checked after closing, because buffered data may fail to reach the disk only then.
        if (!w || !s) throw Failure(plot + ": cannot write the picture's data: " + errnoText());
        list += (list.empty() ? "" : " ") + names[i];
    }
    double top = -INFINITY;
    for (size_t k = 1; k < Analysis::fftSize / 2; k++) top = std::fmax(top, in.powerDb(k));
    {
        std::ofstream v(dir + "/picture.gp");
        v << "dir = 'plot'\neffects = " << gpString(list) << "\nout = " << gpString(png)
          << "\nseconds = " << number(seconds) << "\nfmax = " << number(std::min(12000.0, rate / 2.0))
          << "\ndbtop = " << number(std::ceil(top / 10) * 10 + 10) << "\nname = " << gpString(printable(title))
          << "\n";
        v.close();
        if (!v) throw Failure(dir + ": cannot write the picture's settings: " + errnoText());
    }
    // The settings name their files relative to dir, hence the cd; gnuplot's errors join its
    // output so they can be quoted in the failure.
    const std::string gp = "cd " + shellQuoted(dir) + " && gnuplot picture.gp " +
        shellQuoted(kt::sourceDir() + "/scripts/effects.gp") + " 2>&1";
    std::string said;
    if (FILE *p = popen(gp.c_str(), "r")) {
        char b[512];
        while (std::fgets(b, sizeof b, p)) said += b;
        int rc = pclose(p);
        if (rc == 0) return;
    }
    while (!said.empty() && said.back() == '\n') said.pop_back();
    // Joined into one line, as the failure is reported on one.
    std::replace(said.begin(), said.end(), '\n', ' ');
    throw Failure("gnuplot could not draw the picture" + (said.empty() ? "" : ": " + said));
}

}  // namespace render
