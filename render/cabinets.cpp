// cabinet~'s impulse responses: the library's cabinets by name, or a player's own file.
// Reads the cabinets folder and the response; writes only into the scratch folder it is given.
#include "cabinets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"
#include "input.h"
#include "output.h"
#include "pd_run.h"

namespace render {

namespace {

bool isFolder(const std::string &path)
{
    struct stat st;
    // stat follows links, so a link to a folder counts; a path that is missing or cannot be
    // examined is simply not a folder.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const double longestSeconds = 10;  // cabinet~ takes responses up to 10 s

}  // namespace

std::string cabinetsFolder()
{
    // The first of these that exists wins, so their order is the order of preference. Nothing is
    // cached: each call looks at the disk again.
    for (const std::string &f : {kt::libraryDir() + "/../cabinets", kt::libraryDir() + "/pd-tree/kestrum/cabinets",
             kt::sourceDir() + "/cabinets"})
        if (isFolder(f)) return f;
    // With no folder found a path still comes back. libraryCabinets() then fails to open it and
    // returns an empty map, and responseFile() can name it in its message.
    return kt::sourceDir() + "/cabinets";
}

std::map<std::string, std::map<int, std::string>> libraryCabinets()
{
    std::map<std::string, std::map<int, std::string>> out;
    const std::string folder = cabinetsFolder();
    DIR *d = opendir(folder.c_str());
    if (!d) return out;
    // "<name>-<rate>.wav"
    while (dirent *e = readdir(d)) {
        const std::string f = e->d_name;
        // The last dash splits name from rate, so a name may hold dashes itself:
        // "cab-4x12-closed-48000.wav" gives "cab-4x12-closed" and 48000.
        const size_t dash = f.find_last_of('-');
        // The length test has to come first: size() is unsigned, and size() - 4 would wrap on a
        // shorter name.
        if (f.size() < 5 || f.compare(f.size() - 4, 4, ".wav") != 0 || dash == std::string::npos || dash == 0)
            continue;
        // For "a-44100.wav", 11 characters with the dash at 1, this takes 11 - 4 - 1 - 1 = 5
        // characters from position 2: "44100".
        const std::string rate = f.substr(dash + 1, f.size() - 4 - dash - 1);
        // Six digits at most keep the number within what atoi can return.
        if (rate.empty() || rate.find_first_not_of("0123456789") != std::string::npos || rate.size() > 6) continue;
        out[f.substr(0, dash)][std::atoi(rate.c_str())] = folder + "/" + f;
    }
    closedir(d);
    return out;
}

std::string responseFile(const std::string &name, int rate)
{
    const auto cabinets = libraryCabinets();
    const std::string folder = cabinetsFolder();
    // A name with a slash is taken as a path at once; one without is tried as a cabinet, then as a
    // file in the folder, and last as a path.
    if (name.find('/') == std::string::npos) {
        auto c = cabinets.find(name);
        if (c != cabinets.end()) {
            // The file at the take's rate, else the one nearest to it.
            auto best = c->second.begin();
            // Distance is the ratio of the rates, not their difference: for a take at 64000 Hz,
            // 44100 (ratio 1.45) beats 96000 (ratio 1.5). An exact match scores 0, which nothing
            // beats, and a tie keeps the lower rate, as the map is sorted.
            for (auto r = c->second.begin(); r != c->second.end(); ++r)
                if (std::fabs(std::log((double)r->first / rate)) < std::fabs(std::log((double)best->first / rate)))
                    best = r;
            return best->second;
        }
        struct stat st;
        if (!name.empty() && stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return folder + "/" + name;
    }
    struct stat st;
    if (!name.empty() && stat(name.c_str(), &st) == 0) return name;  // what it is, Input says
    std::string names;
    for (const auto &c : cabinets) names += (names.empty() ? "" : ", ") + c.first;
    throw Failure("cabinet~: ir=" + name + ": no cabinet of that name and no such file (the cabinets in " + folder +
        ": " + (names.empty() ? "none" : names) + ")");
}

std::vector<float> resampleResponse(const std::vector<float> &x, int from, int to)
{
    // A Blackman-windowed sinc, cut at 0.45 of the lower rate, 32 zero
    // crossings on each side.
    const double cutoff = 0.45 * std::min(from, to), zeros = 32;
    // From 96000 to 48000 Hz the cutoff is 21600 Hz and the half width 32 / 43200 s, about 71
    // input samples on each side.
    const double halfWidth = zeros / (2 * cutoff);  // seconds
    // Rounded up so that the tail is kept: 1000 samples from 44100 to 48000 Hz become 1089.
    const size_t n = (size_t)std::ceil((double)x.size() * to / from);
    std::vector<float> y(n);
    for (size_t m = 0; m < n; m++) {
        const double t = (double)m / to;
        // The sum is clamped to the samples there are, so the response counts as silent before its
        // start and after its end.
        const long first = std::max(0L, (long)std::ceil((t - halfWidth) * from));
        const long last = std::min((long)x.size() - 1, (long)std::floor((t + halfWidth) * from));
        double sum = 0;
        for (long k = first; k <= last; k++) {
            const double d = t - (double)k / from, v = d / halfWidth;
            const double u = 2 * cutoff * d;
            const double sinc = u == 0 ? 1 : std::sin(M_PI * u) / (M_PI * u);
            // The window is 1 in the middle and 0.42 - 0.5 + 0.08 = 0 at both ends, so samples
            // enter and leave the sum without a step.
            const double window = 0.42 + 0.5 * std::cos(M_PI * v) + 0.08 * std::cos(2 * M_PI * v);
            sum += x[(size_t)k] * sinc * window;
        }
        // The interpolation's 2 cutoff / from, times from / to: each
        // frequency's gain through the convolution is the same at `to`.
        y[m] = (float)(sum * 2 * cutoff / to);
    }
    return y;
}

int writeResponse(const std::string &path, int rate, int dirFd, const std::string &file,
    const std::string &shownAs, std::string &note)
{
    const std::string what = "cabinet~: ir=";
    std::vector<std::vector<float>> channels;
    int from = 0;
    try {
        Input in(path);
        // Where the length is known this refuses a long file before any of it is decoded; the same
        // test after decoding covers the rest.
        if (in.lengthKnown() && (double)in.frames > longestSeconds * in.rate)
            throw Failure(path + ": longer than 10 s (cabinet~ takes responses of up to 10 s)");
        channels.resize((size_t)in.channels);
        static const volatile int never = 0;
        auto take = [&](const float *p, size_t k) {
            // k counts frames, and the samples are interleaved: for stereo, k = 3 brings six, of
            // which 0, 2 and 4 go to the first channel.
            for (size_t i = 0; i < k * channels.size(); i++) channels[i % channels.size()].push_back(p[i]);
        };
        const Damage damage = in.decode(take, &never);
        if (damage.any()) throw Failure(path + ": " + damage.describe(in.rate));
        if ((double)in.frames > longestSeconds * in.rate)
            throw Failure(path + ": longer than 10 s (cabinet~ takes responses of up to 10 s)");
        // Checked before resampling, where one NaN would spread to each output sample within the
        // filter's reach.
        for (const auto &c : channels)
            for (float v : c)
                if (!std::isfinite(v)) throw Failure(path + ": holds samples that are NaN or infinite");
        from = in.rate;
    } catch (const Failure &f) {
        throw Failure(what + f.what());
    }
    // When the rates agree the samples stay as decoded and `note` is not touched.
    if (from != rate) {
        for (auto &c : channels) c = resampleResponse(c, from, rate);
        char b[160];
        std::snprintf(b, sizeof b, "its %d Hz response brought to %d Hz", from, rate);
        note = b;
    }
    const size_t ch = channels.size(), frames = channels[0].size();
    std::vector<float> interleaved(frames * ch);
    for (size_t i = 0; i < frames; i++)
        for (size_t c = 0; c < ch; c++) interleaved[i * ch + c] = channels[c][i];
    const std::string header = floatWavHeader(frames, (int)ch, rate, false);
    // O_EXCL and O_NOFOLLOW make the open fail when the name is already taken, even by a link,
    // rather than write over what is there.
    const int fd = openat(dirFd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure(shownAs + ": cannot write: " + errnoText());
    try {
        writeAll(fd, header.data(), header.size(), shownAs);
        writeAll(fd, interleaved.data(), interleaved.size() * 4, shownAs);
    } catch (...) {
        // Only the descriptor is released here; a partly written file stays in the folder.
        close(fd);
        throw;
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (close(fd) != 0) throw Failure(shownAs + ": cannot write: " + errnoText());
    return (int)ch;
}

}  // namespace render
