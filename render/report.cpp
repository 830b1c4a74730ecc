// Levels, spectrum, the table, the warning lines and the picture of a render.
// Knows nothing of Pd; writes only the table's and picture's files it is given.
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "failure.h"
#include "folders.h"
#include "pd_run.h"

namespace render {

// Measures audio as it streams past, then turns the measurements into text and a picture. Analysis
// takes consecutive blocks through add, which gathers levels, the lowest and highest sample of
// each picture column, and windowed spectra summed by spectrumFrame. The table functions read the
// finished levels, and levelWarning adds lines for silent or too loud renders. Pitches heard by
// tuner~ are listed by notesHeld and pitchTable. drawPicture writes the columns and spectra as
// data files and runs gnuplot on them, so it and the tables belong after the last add.
Analysis::Analysis(uint64_t frames, int channels)
    : channels_(channels), pending_(channels), next_(channels, 0), takeFrames_(frames)
{
    columns_ = (size_t)std::max<uint64_t>(1, std::min<uint64_t>(1200, frames));
    mostColumns_ = 4 * columns_;  // a tail past the take: up to three times its width more
    // Rounded down: 48500 frames make 1200 columns of 40, which cover 48000. An empty take still
    // gets one column of one frame, so add never divides by zero.
    per_ = std::max<uint64_t>(1, frames / columns_);
    // Windows overlap by half until a take is long enough for a 400th of it to be the larger step;
    // from there the number of windows over the take stays near 400 per channel.
    hop_ = std::max<uint64_t>(fftSize / 2, frames / 400);
    // Starting at opposite infinities, a column that got no sample keeps lo above hi, which
    // drawPicture tests for.
    lo_.assign(columns_, INFINITY);
    hi_.assign(columns_, -INFINITY);
    power_.assign(fftSize / 2, 0.0);
}

// Blocks must come in order and without gaps, but may have any length: frame_, pending_ and next_
// carry the position and the unfinished windows from one call to the next. The first loop does
// levels and columns, the second the spectra.
void Analysis::add(const float *interleaved, size_t frames)
{
    // Column by column: no division per sample.
    const uint64_t first = frame_;
    for (size_t i = 0; i < frames;) {
        const size_t col = (size_t)(frame_ / per_);
        if (col >= columns_ && frame_ >= takeFrames_ && col < mostColumns_) {
            // Past the take, a render's tail: more columns of the same width.
            columns_ = col + 1;
            lo_.resize(columns_, INFINITY);
            hi_.resize(columns_, -INFINITY);
        }
        // The end, within this block, of the run that can be handled alike. With 40 frames a
        // column and frame_ at 70, column 1 ends 10 frames on. Frames of the take beyond its last
        // column run up to the take's end, so that the tail test above is made afresh there. Past
        // mostColumns_ the rest of the block counts for the levels only.
        const size_t upto = col < columns_
            ? (size_t)std::min<uint64_t>(frames, i + ((uint64_t)(col + 1) * per_ - frame_))
            : frame_ < takeFrames_ ? (size_t)std::min<uint64_t>(frames, i + (takeFrames_ - frame_))
                                   : frames;
        float lo = INFINITY, hi = -INFINITY, peak = (float)peak_;
        double sum = 0;
        uint64_t over = 0;
        for (size_t k = i * channels_; k < upto * channels_; k++) {
            float x = interleaved[k], a = std::fabs(x);
            // Written as a negation because a comparison with NaN is false.
            if (!(a <= FLT_MAX)) {  // NaN or infinite: counted, and taken as 0
                // Kept as a frame, not a sample: in stereo with i at 0, sample 7 is in frame 3.
                if (nonFinite_++ == 0) firstNonFinite_ = frame_ + (k / channels_ - i);
                x = a = 0;
            }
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
            // Merged, not assigned, since a column may be spread over several calls.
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
            // pending_[c] holds the samples from frame next_[c] on, so copying resumes after the
            // last one held. When the hop is longer than a window, next_[c] may lie beyond this
            // block and nothing is copied.
            const uint64_t from = std::max(first, next_[c] + p.size());
            const uint64_t to = std::min(end, next_[c] + fftSize);
            for (uint64_t at = from; at < to; at++) {
                const float x = interleaved[(size_t)(at - first) * channels_ + c];
                p.push_back(std::fabs(x) <= FLT_MAX ? x : 0.0f);
            }
            // An unfinished window waits for the next block; one still unfinished at the end of
            // the audio is left out of the spectrum.
            if (p.size() < fftSize) break;
            spectrumFrame(p.data());
            // The next window starts a hop later; what it shares with this one stays.
            const uint64_t keep = hop_ < fftSize ? fftSize - hop_ : 0;
            // Exactly fftSize samples are held here; with a hop of half a window the second half
            // stays as the start of the next.
            p.erase(p.begin(), p.end() - (ptrdiff_t)keep);
            next_[c] += hop_;
            if (next_[c] + p.size() >= end && keep == 0) break;
        }
    }
}

// Over the samples of all channels together; no frames give 0 instead of a division by zero.
double Analysis::rms() const { return frame_ ? std::sqrt(sum_ / ((double)frame_ * channels_)) : 0; }

double Analysis::powerDb(size_t k) const
{
    // Dividing by the windows of one channel averages over time but adds the channels' powers. The
    // tiny term keeps the logarithm finite: no power at all reads as -200 dB.
    return 10 * std::log10(power_[k] / std::max<double>(windows_ / channels_, 1) + 1e-20);
}

// Adds the power of one window of fftSize samples to power_, by an in-place radix-2 FFT, which
// needs fftSize to be a power of two. Nothing is scaled by the window's length, so the decibels
// are good for comparison and are not dBFS.
void Analysis::spectrumFrame(const float *x)
{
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
    // Puts the input in bit-reversed order. j counts along with i, carrying from the top bit down:
    // of 8 samples, 1 trades places with 4. Swapping only when i < j keeps a pair from being
    // swapped back.
    for (size_t i = 1, j = 0; i < fftSize; i++) {
        size_t bit = fftSize >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= fftSize; len <<= 1)
        for (size_t i = 0; i < fftSize; i += len)
            for (size_t k = 0; k < len / 2; k++) {
                // The table is made for the full length; shorter stages step through it in strides
                // of fftSize / len.
                auto u = a[i + k], v = a[i + k + len / 2] * twiddle[k * (fftSize / len)];
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    // The input is real, so the upper half of the bins mirrors the lower and is not needed.
    for (size_t k = 0; k < fftSize / 2; k++) power_[k] += std::norm(a[k]);
    windows_++;
}

std::string minutesSeconds(double s)
{
    char b[32];
    // Catches NaN as well as negative times. Fractions are dropped: 125.9 gives 2:05.
    if (!(s >= 0)) s = 0;
    std::snprintf(b, sizeof b, "%d:%02d", (int)s / 60, (int)s % 60);
    return b;
}

namespace {

// printf into a string.
template <typename... A>
void say(std::string &to, const char *fmt, A... a)
{
    char b[1024];
    // One call adds at most 1023 characters; anything longer is cut there.
    std::snprintf(b, sizeof b, fmt, a...);
    to += b;
}

}  // namespace

std::string tableHeader(const std::string &take, double seconds, int rate, int channels,
    const std::string &kind, const std::string &through, const std::string &writtenAs)
{
    std::string t;
    say(t, "kestrum: %s, %.2f s, %d Hz, %d channel%s, %s, through %s in Pd, written as %s\n\n",
        take.c_str(), seconds, rate, channels, channels == 1 ? "" : "s", kind.c_str(), through.c_str(),
        writtenAs.c_str());
    // These widths match those of the rows in tableBody, where the speed is 8 digits wide plus its
    // x; change them together.
    say(t, "%-13s %-50s %8s %8s %8s %8s %9s\n", "effect", "settings", "peak in", "rms in", "peak out",
        "rms out", "speed");
    return t;
}

std::string tableBody(const Analysis &in, double seconds, const std::vector<TableRow> &rows,
    const std::vector<std::string> &notes, bool clips,
    const std::vector<std::pair<std::string, std::string>> &chainStages, const std::string &defaults,
    size_t parallel, double wall)
{
    std::string t;
    std::vector<std::string> warnings = notes;
    for (const auto &r : rows) {
        // A row without levels shows dashes for its output and can bring no level warning.
        if (!r.levels) {
            say(t, "%-13s %-50s %8.4f %8.4f %8s %8s %8.0fx\n", r.name.c_str(), r.settings.c_str(), in.peak(),
                in.rms(), "-", "-", seconds / r.wall);
            continue;
        }
        say(t, "%-13s %-50s %8.4f %8.4f %8.4f %8.4f %8.0fx\n", r.name.c_str(), r.settings.c_str(), in.peak(),
            in.rms(), r.levels->peak(), r.levels->rms(), seconds / r.wall);
        // Level warnings follow the caller's notes, in the order of the rows.
        std::string w = levelWarning(r.file, *r.levels, clips);
        if (!w.empty()) warnings.push_back(w);
    }
    if (!warnings.empty()) say(t, "\n");
    for (const auto &w : warnings) say(t, "%s\n", w.c_str());
    if (!chainStages.empty()) {
        say(t, "\nchain: examples/pedalboard.pd's effects in its order at its defaults:\n");
        for (const auto &s : chainStages) say(t, "  %-13s %s\n", s.first.c_str(), s.second.c_str());
    }
    say(t, "\ndefaults: %s\n", defaults.c_str());
    say(t, "speed: seconds of audio per second of each render's whole Pd run, start-up included");
    const size_t n = rows.size();
    // Total audio over the elapsed time of the whole batch: 8 renders of 10 s in 4 s make 20x,
    // whatever the single rows say.
    if (n > 1)
        say(t, ";\n%zu renders, %zu at a time: %.0f s of audio in %.2f s, %.0fx", n, parallel, seconds * n, wall,
            seconds * n / wall);
    say(t, "\n");
    return t;
}

namespace {

const char *const noteNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// The nearest note of equal temperament ("E2"; MIDI 60 is C4) and how far
// from it, in cents.
std::string noteName(double midi, double &cents)
{
    const long n = std::lround(midi);
    cents = 100 * (midi - (double)n);
    // Integer division rounds towards zero, so negative numbers are shifted first to round down.
    // 40.2 gives n = 40, 20 cents, octave 3 - 1 = 2 and name 4, E: E2.
    const long octave = (n >= 0 ? n / 12 : (n - 11) / 12) - 1;
    return std::string(noteNames[((n % 12) + 12) % 12]) + std::to_string(octave);
}

}  // namespace

std::string notesHeld(const std::vector<Heard> &heard, double reference)
{
    // A note held: the pitches in a row, while found, whose nearest note is
    // the same.
    std::string t;
    say(t, "\ntuner~: the notes held (A4 = %g Hz), each its median:\n", reference);
    size_t held = 0;
    for (size_t i = 0; i < heard.size();) {
        // A found of 0 or more marks an event, lost or found, and ends a held note; a negative one
        // marks a pitch.
        if (heard[i].found >= 0) {
            i++;
            continue;
        }
        double cents;
        const std::string name = noteName(heard[i].note, cents);
        std::vector<double> notes;
        size_t j = i;
        double c;
        // The first pitch matches its own name, so notes is not empty when the median is taken.
        for (; j < heard.size() && heard[j].found < 0 && noteName(heard[j].note, c) == name; j++)
            notes.push_back(heard[j].note);
        std::sort(notes.begin(), notes.end());
        const double median = notes.size() % 2 ? notes[notes.size() / 2]
                                               : (notes[notes.size() / 2 - 1] + notes[notes.size() / 2]) / 2;
        // Called for the cents alone: the median lies among pitches that round to the same note,
        // so the name still holds.
        noteName(median, cents);
        say(t, "  %8.3f to %8.3f s  %-4s %+6.1f cents  (%zu pitch%s)\n", heard[i].seconds, heard[j - 1].seconds,
            name.c_str(), cents, notes.size(), notes.size() == 1 ? "" : "es");
        held++;
        i = j;
    }
    if (held == 0) say(t, "  none: it found no pitch\n");
    return t;
}

std::string pitchTable(const std::vector<Heard> &heard, double reference)
{
    std::string t;
    say(t, "\ntuner~: every pitch, at the end of the block it came after:\n");
    say(t, "%10s  %-4s %7s %11s %10s\n", "time (s)", "note", "cents", "MIDI", "Hz");
    for (const Heard &h : heard) {
        if (h.found >= 0) {
            say(t, "%10.4f  %s\n", h.seconds, h.found ? "(found)" : "(lost)");
            continue;
        }
        double cents;
        const std::string name = noteName(h.note, cents);
        // Note 69 is the reference itself, and 12 more double it: 81 at 440 Hz gives 880.
        say(t, "%10.4f  %-4s %+7.2f %11.6f %10.4f\n", h.seconds, name.c_str(), cents, h.note,
            reference * std::pow(2.0, (h.note - 69) / 12));
    }
    return t;
}

std::string levelWarning(const std::string &file, const Analysis &a, bool clips)
{
    char b[160];
    // A peak of exactly 1 is full scale and brings no warning; a peak of 2 reads as +6.0 dBFS.
    if (a.peak() == 0) return file + ": silent: every sample is 0";
    if (a.peak() > 1) {
        std::snprintf(b, sizeof b, ": peaks at %+.1f dBFS, above full scale (%llu samples)%s",
            20 * std::log10(a.peak()), (unsigned long long)a.over(),
            clips ? ", clipped to it in this format" : "");
        return file + b;
    }
    return "";
}

namespace {

// A string in gnuplot's double quotes, where a backslash escapes: any
// quote or backslash a file name holds stays itself.
std::string gpString(const std::string &s)
{
    std::string q = "\"";
    for (char c : s) q += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return q + "\"";
}

std::string number(double v)
{
    char b[64];
    // 17 significant digits are enough to read back the same double.
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// A title gnuplot shows whatever the name holds: control bytes (a newline
// ends gnuplot's string) become '?'.
std::string printable(const std::string &s)
{
    std::string t;
    // As unsigned char, the bytes of UTF-8 letters are 128 and up and pass unchanged; as signed
    // ones they would fall below 32.
    for (unsigned char c : s) t += c < 32 || c == 127 ? '?' : (char)c;
    return t;
}

// Runs gnuplot in the folder `dirFd` with `args`, no shell between: true when it
// succeeds; what it said lands in `said`.
bool runGnuplot(int dirFd, const std::vector<std::string> &args, std::string &said)
{
    int fds[2];
    // O_CLOEXEC closes both pipe ends when gnuplot starts; the copies dup2 makes on 1 and 2 stay
    // open.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        std::vector<char *> argv = {const_cast<char *>("gnuplot")};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (fchdir(dirFd) == 0) execvp("gnuplot", argv.data());
        // Reached only if fchdir or execvp failed. Standard error is the pipe by now, so the
        // reason lands in said; _exit then leaves without running the parent's exit handlers in
        // the child.
        std::fprintf(stderr, "gnuplot: %s\n", std::strerror(errno));
        _exit(127);
    }
    // While the parent held its own write end, read would not report the end of the output.
    close(fds[1]);
    char b[512];
    // Read to the end before waiting: gnuplot would block on a full pipe and waitpid would not
    // return.
    for (ssize_t got; (got = read(fds[0], b, sizeof b)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        said.append(b, (size_t)got);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// names and outs run in parallel, names[i] belonging to outs[i]. Each pair gets a .wave and a
// .spectrum file in plot, the input's values beside the output's; picture.gp then carries the
// settings for the script.
void drawPicture(int dirFd, const std::string &png, const std::string &title,
    const std::vector<std::string> &names, const Analysis &in,
    const std::vector<const Analysis *> &outs, int rate, double seconds)
{
    if (mkdirat(dirFd, "plot", 0700) != 0 && errno != EEXIST)
        throw Failure("plot: cannot write the picture's data: " + errnoText());
    // A folder left from an earlier run is used again, but O_NOFOLLOW refuses a link of that name.
    const int plot = openat(dirFd, "plot", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (plot < 0) throw Failure("plot: cannot write the picture's data: " + errnoText());
    // Closes the folder on every way out, a thrown Failure included.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{plot};
    std::string list;
    // As wide as the longest render: the tails past the take are drawn too,
    // where there is nothing (the input past its end) a flat 0.
    size_t columns = in.columns();
    for (const Analysis *o : outs) columns = std::max(columns, o->columns());
    auto lo = [](const Analysis &a, size_t c) { return c < a.columns() && a.lo(c) <= a.hi(c) ? a.lo(c) : 0.0f; };
    auto hi = [](const Analysis &a, size_t c) { return c < a.columns() && a.lo(c) <= a.hi(c) ? a.hi(c) : 0.0f; };
    // Widened along with the columns, so the time axis reaches the end of the longest tail.
    seconds = std::max(seconds, in.columnTime(columns, rate));
    for (size_t i = 0; i < names.size(); i++) {
        const Analysis &out = *outs[i];
        std::ostringstream w, s;
        for (size_t c = 0; c < columns; c++)
            w << in.columnTime(c, rate) << ' ' << lo(in, c) << ' ' << hi(in, c) << ' ' << lo(out, c) << ' ' << hi(out, c)
              << '\n';
        // Bin 0, the constant offset, is left out here and in the search for the top below.
        for (size_t k = 1; k < Analysis::fftSize / 2; k++)
            s << (double)k * rate / Analysis::fftSize << ' ' << in.powerDb(k) << ' ' << out.powerDb(k) << '\n';
        writeFileAt(plot, names[i] + ".wave", w.str(), "plot/" + names[i] + ".wave");
        writeFileAt(plot, names[i] + ".spectrum", s.str(), "plot/" + names[i] + ".spectrum");
        list += (list.empty() ? "" : " ") + names[i];
    }
    double top = -INFINITY;
    // The input's loudest bin sets the scale: 43.2 dB is rounded up to 50, and 10 more give a
    // dbtop of 60.
    for (size_t k = 1; k < Analysis::fftSize / 2; k++) top = std::fmax(top, in.powerDb(k));
    writeFileAt(dirFd, "picture.gp",
        "dir = 'plot'\neffects = " + gpString(list) + "\nout = " + gpString(png) + "\nseconds = " + number(seconds) +
            "\nfmax = " + number(std::min(12000.0, rate / 2.0)) + "\ndbtop = " +
            number(std::ceil(top / 10) * 10 + 10) + "\nname = " + gpString(printable(title)) + "\n",
        "picture.gp");
    std::string said;
    // picture.gp comes first so that its variables are set when the script runs; both it and plot
    // are found because gnuplot starts in dirFd.
    if (runGnuplot(dirFd, {"picture.gp", kt::sourceDir() + "/scripts/effects.gp"}, said)) return;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    // Keeps the failure on one line, however many gnuplot printed.
    std::replace(said.begin(), said.end(), '\n', ' ');
    throw Failure("gnuplot could not draw the picture" + (said.empty() ? "" : ": " + said));
}

}  // namespace render
