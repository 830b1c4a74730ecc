// A render's outputs: 32-bit float WAV by hand, 24-bit WAV and FLAC by libsndfile.
// Writes only the file it is given; knows nothing of Pd or folders.
#include "output.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "failure.h"

namespace render {

// Turns a format name into a Format and writes interleaved float frames by one of two routes. The
// float route uses its own descriptor: a header for zero frames, then the samples, then the header
// again with the real count on close. The other formats go through a libsndfile handle. At most
// one of fd_ and sf_ is set, and write and close choose the route by it. Failures to open, write
// or close are thrown as Failure.
Format parseFormat(const std::string &name)
{
    if (name == "float" || name == "wav") return Format::Float;
    if (name == "wav24" || name == "24") return Format::Wav24;
    if (name == "flac") return Format::Flac;
    throw Failure("--format " + name + ": known are float (32-bit float WAV), wav24, flac");
}

const char *extensionOf(Format f) { return f == Format::Flac ? ".flac" : ".wav"; }

const char *describe(Format f)
{
    switch (f) {
    case Format::Wav24: return "24-bit WAV";
    case Format::Flac: return "24-bit FLAC";
    default: return "32-bit float WAV";
    }
}

Output::Output(int dirFd, const std::string &name, const std::string &shownAs, Format f, int channels, int rate)
    : path_(shownAs), channels_(channels), rate_(rate)
{
    // O_EXCL makes this fail when the name already exists, so an earlier output is not
    // overwritten.
    int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure(path_ + ": cannot write: " + errnoText());
    if (f == Format::Float) {
        // libsndfile leaves the float format chunk without its extension
        // size; this header has it, and the fact chunk.
        fd_ = fd;
        header();
        return;
    }
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = (f == Format::Flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
    // SF_TRUE hands the descriptor to libsndfile, which closes it in sf_close; fd_ stays -1 on
    // this route.
    sf_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!sf_) throw Failure(path_ + ": cannot write: " + sf_strerror(nullptr));
    // Samples above full scale are clipped to it (not wrapped): the report says when.
    sf_command(sf_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    sf_command(sf_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

// Releases what close() did not, reporting no errors. A float file dropped this way keeps a frame
// count of zero in its header.
Output::~Output()
{
    if (sf_) sf_close(sf_);
    if (fd_ >= 0) ::close(fd_);
}

void Output::header()
{
    const std::string h = floatWavHeader(frames_, channels_, rate_, true);
    if (pwrite(fd_, h.data(), h.size(), 0) != (ssize_t)h.size())
        throw Failure(path_ + ": cannot write: " + errnoText());
    // pwrite leaves the file position alone, so it has to be moved past the header before samples
    // follow.
    if (lseek(fd_, 0, SEEK_END) < 0) throw Failure(path_ + ": cannot write: " + errnoText());
}

void Output::write(const float *p, size_t frames)
{
    errno = 0;
    if (fd_ >= 0) {
        // The header's sizes are 32 bits wide; the 64 bytes held back leave room for the 50 the
        // RIFF size adds to the samples.
        if ((frames_ + frames) * channels_ * 4 > 0xFFFFFFFFull - 64)
            throw Failure(path_ + ": too long for a WAV file (4 GB)");
        writeAll(fd_, p, frames * channels_ * 4, path_);
        frames_ += frames;
        return;
    }
    if (sf_writef_float(sf_, p, (sf_count_t)frames) != (sf_count_t)frames)
        throw Failure(path_ + ": cannot write: " + (errno ? errnoText() : sf_strerror(sf_)));
}

void Output::close()
{
    if (fd_ >= 0) {
        header();
        int fd = fd_;
        // Cleared before the close, so the destructor does not close the same number again when
        // this throws.
        fd_ = -1;
        if (::close(fd) != 0) throw Failure(path_ + ": cannot write: " + errnoText());
        return;
    }
    SNDFILE *s = sf_;
    sf_ = nullptr;
    errno = 0;
    sf_write_sync(s);
    int e = sf_error(s);
    // Taken before sf_close, which frees the handle that sf_strerror reads.
    std::string why = errno ? errnoText() : sf_strerror(s);
    if (sf_close(s) != 0 || e) throw Failure(path_ + ": cannot write: " + why);
}

namespace {

void put16(std::string &s, uint16_t v)
{
    s += (char)(v & 0xFF);
    s += (char)(v >> 8);
}
void put32(std::string &s, uint32_t v)
{
    for (int i = 0; i < 4; i++) s += (char)((v >> (8 * i)) & 0xFF);
}

}  // namespace

void writeAll(int fd, const void *p, size_t n, const std::string &path)
{
    const char *c = static_cast<const char *>(p);
    while (n) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw Failure(path + ": cannot write: " + (w < 0 ? errnoText() : "no room"));
        c += w;
        n -= (size_t)w;
    }
}

std::string floatWavHeader(uint64_t frames, int channels, int rate, bool fact)
{
    const uint64_t bytes = frames * channels * 4;
    std::string h = "RIFF";
    // Everything after the first 8 bytes: 48000 stereo frames are 384000 bytes, giving 384050 with
    // the fact chunk.
    put32(h, (uint32_t)((fact ? 50 : 36) + bytes));
    h += "WAVEfmt ";
    put32(h, fact ? 18 : 16);
    put16(h, 3);
    put16(h, (uint16_t)channels);
    put32(h, (uint32_t)rate);
    put32(h, (uint32_t)(rate * 4 * channels));
    put16(h, (uint16_t)(4 * channels));
    put16(h, 32);
    if (fact) {
        put16(h, 0);
        h += "fact";
        put32(h, 4);
        put32(h, (uint32_t)frames);
    }
    h += "data";
    put32(h, (uint32_t)bytes);
    return h;
}

}  // namespace render
