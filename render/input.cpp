// Recordings read through libsndfile with a file tool's checks, and fed to Pd.
// Never writes the recording; writes only into the scratch folder it is given.
#include "input.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"
#include "output.h"
#include "report.h"

namespace render {

namespace {

const char *typeOf(mode_t m)
{
    if (S_ISDIR(m)) return "is a folder";
    if (S_ISFIFO(m)) return "is a pipe (FIFO)";
    if (S_ISCHR(m)) return "is a character device";
    if (S_ISBLK(m)) return "is a block device";
    if (S_ISSOCK(m)) return "is a socket";
    return "is not a regular file";
}

std::string majorName(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV: return "WAV";
    case SF_FORMAT_WAVEX: return "WAV (extensible)";
    case SF_FORMAT_RF64: return "RF64";
    case SF_FORMAT_W64: return "W64";
    case SF_FORMAT_AIFF: return "AIFF";
    case SF_FORMAT_FLAC: return "FLAC";
    case SF_FORMAT_OGG: return "OGG";
    case SF_FORMAT_MPEG: return "MP3";
    case SF_FORMAT_CAF: return "CAF";
    case SF_FORMAT_AU: return "AU";
    default: return "sound file";
    }
}

std::string minorName(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: return "8-bit";
    case SF_FORMAT_PCM_16: return "16-bit";
    case SF_FORMAT_PCM_24: return "24-bit";
    case SF_FORMAT_PCM_32: return "32-bit integer";
    case SF_FORMAT_FLOAT: return "32-bit float";
    case SF_FORMAT_DOUBLE: return "64-bit float";
    case SF_FORMAT_VORBIS: return "Vorbis";
    case SF_FORMAT_OPUS: return "Opus";
    case SF_FORMAT_MPEG_LAYER_III: return "layer III";
    case SF_FORMAT_ULAW: return "u-law";
    case SF_FORMAT_ALAW: return "A-law";
    default: return "compressed";
    }
}

// "name : 123 (should be 45)" in libsndfile's log of the header.
bool logged(const std::string &log, const std::string &name, uint64_t &said, uint64_t &real)
{
    size_t at = log.find("\n" + name);
    if (at == std::string::npos) return false;
    size_t colon = log.find(':', at), end = log.find('\n', at + 1);
    if (colon == std::string::npos || colon > end) return false;
    std::string l = log.substr(colon + 1, end - colon - 1);
    unsigned long long a = 0, b = 0;
    if (std::sscanf(l.c_str(), " %llu (should be %llu)", &a, &b) != 2) return false;
    said = a;
    real = b;
    return true;
}

}  // namespace

Input::Input(const std::string &p) : path(p)
{
    auto fail = [&](const std::string &why) { return Failure(path + ": " + why); };
    // Checked before it is opened: a FIFO or a device would block or never end.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw fail(errnoText());
    if (!S_ISREG(st.st_mode)) throw fail(std::string(typeOf(st.st_mode)) + ", not a sound file");
    if (st.st_size == 0) throw fail("empty file, not a sound file");
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw fail(errnoText());
    // Whatever the name now points at must still be that regular file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw fail("changed while it was opened");
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    {
        // A RIFF size must at least hold the WAVE format and data headers
        // (writers that stream leave it at 0 or at its largest value).
        unsigned char h[12];
        if (pread(fd, h, 12, 0) == 12 && (!std::memcmp(h, "RIFF", 4) || !std::memcmp(h, "RF64", 4))) {
            uint32_t said = h[4] | h[5] << 8 | h[6] << 16 | (uint32_t)h[7] << 24;
            if (!std::memcmp(h, "RIFF", 4) && said != 0 && said != 0xFFFFFFFFu && said < 36) {
                close(fd);
                throw fail("malformed: its RIFF size " + std::to_string(said) +
                    " ends before its format and data chunks");
            }
        }
    }
    dev = st.st_dev;
    ino = st.st_ino;
    SF_INFO info{};
    sf_ = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!sf_) {
        // libsndfile's log of the header it refused tells more than its error.
        char buf[8192] = {0};
        sf_command(nullptr, SFC_GET_LOG_INFO, buf, sizeof buf);
        const std::string log = buf;
        size_t r = log.find("Sample Rate   : ");
        if (r != std::string::npos) {
            long long said = std::atoll(log.c_str() + r + 16);
            if (said <= 0)  // a rate past 2^31 - 1 reads as negative
                throw fail("unsupported sample rate " + std::to_string((uint32_t)(int32_t)said) +
                    " Hz (8000 to 192000 Hz are supported)");
        }
        std::string why = sf_strerror(nullptr);
        while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
        throw fail("not a sound file libsndfile reads (" + why + ")");
    }
    format_ = info.format;
    channels = info.channels;
    rate = info.samplerate;
    frames = info.frames < 0 ? 0 : (uint64_t)info.frames;

    const int major = format_ & SF_FORMAT_TYPEMASK;
    if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_AIFF ||
        major == SF_FORMAT_RF64 || major == SF_FORMAT_W64) {
        char buf[8192] = {0};
        sf_command(sf_, SFC_GET_LOG_INFO, buf, sizeof buf);
        std::string log = std::string("\n") + buf;
        uint64_t said, real;
        // A data chunk longer than the file: the recording was cut off.
        // Writers that stream leave its size at 0 or at its largest value.
        if ((logged(log, "data", said, real) || logged(log, "SSND", said, real)) && said > real &&
            said != 0xFFFFFFFFu && said != 0)
            throw fail("truncated: the data chunk holds " + std::to_string(real) + " of its " +
                std::to_string(said) + " bytes");
        if (logged(log, "RIFF", said, real) && said < real && said != 0xFFFFFFFFu && said != 0 &&
            said < 36)
            throw fail("malformed: the RIFF size " + std::to_string(said) + " ends before its chunks");
        const int sub = format_ & SF_FORMAT_SUBMASK;
        pdReads_ = (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) &&
            (sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_FLOAT) &&
            log.find("***") == std::string::npos && log.find("should be") == std::string::npos &&
            log.find("weird") == std::string::npos;
    }
    if (channels < 1 || channels > 8)
        throw fail("unsupported: " + std::to_string(channels) + " channels (1 to 8 are supported)");
    if (rate < 8000 || rate > 192000)
        throw fail("unsupported sample rate " + std::to_string((unsigned)rate) +
            " Hz (8000 to 192000 Hz are supported)");
    if (frames == 0) throw fail("no samples: the recording is empty");
    // Integers become floats as Pd's soundfiler makes them (the sample
    // scaled by 2^-(bits-1)); libsndfile does the same with normalisation on.
    sf_command(sf_, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
}

Input::~Input()
{
    if (sf_) sf_close(sf_);
}

void Input::read(float *out, size_t n)
{
    sf_count_t got;
    const int sub = format_ & SF_FORMAT_SUBMASK;
    if (pdReads_ && (format_ & SF_FORMAT_ENDMASK) == 0 && (sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24)) {
        // A WAV's little-endian integers, turned into floats here: the
        // sample times 2^-(bits-1), exact, as libsndfile and soundfiler
        // make them, but several times faster than libsndfile's own
        // conversion, the slowest part of a quick render.
        const size_t bytes = sub == SF_FORMAT_PCM_16 ? 2 : 3, count = n * (size_t)channels;
        raw_.resize(count * bytes);
        const sf_count_t r = sf_read_raw(sf_, raw_.data(), (sf_count_t)raw_.size());
        got = r < 0 ? 0 : r / (sf_count_t)(bytes * (size_t)channels);
        const unsigned char *b = raw_.data();
        if (bytes == 2)
            for (size_t i = 0; i < count; i++, b += 2)
                out[i] = (float)(int16_t)(uint16_t)(b[0] | b[1] << 8) * (1.0f / 32768.0f);
        else
            for (size_t i = 0; i < count; i++, b += 3)
                out[i] = (float)(int32_t)((uint32_t)b[0] << 8 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 24) *
                    (1.0f / 2147483648.0f);
    } else {
        got = sf_readf_float(sf_, out, (sf_count_t)n);
    }
    if (got != (sf_count_t)n) {
        const char *why = sf_strerror(sf_);
        throw Failure(path + ": truncated while reading (" + std::to_string(got) + " of " +
            std::to_string(n) + " frames" + (sf_error(sf_) ? std::string(": ") + why : "") + ")");
    }
}

std::string Input::describe() const { return majorName(format_) + " " + minorName(format_); }

namespace {

// 32-bit float WAV with a plain 44-byte header: what Pd reads exactly.
void writePdFloatWav(const std::string &path, Input &in, Analysis &levels, const volatile int *stop)
{
    if ((uint64_t)in.frames * in.channels * 4 > 0xFFFFFFFFull - 64)
        throw Failure(in.path + ": too long: Pd reads WAV files up to 4 GB");
    // Pd's soundfiler reads this plain header on every version.
    const std::string h = floatWavHeader(in.frames, in.channels, in.rate, false);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure(path + ": cannot write: " + errnoText());
    try {
        writeAll(fd, h.data(), h.size(), path);
        const size_t step = 65536;
        std::vector<float> buf(step * in.channels);
        for (uint64_t at = 0; at < in.frames; at += step) {
            if (*stop) throw Failure("interrupted");
            size_t n = (size_t)std::min<uint64_t>(step, in.frames - at);
            in.read(buf.data(), n);
            writeAll(fd, buf.data(), n * in.channels * 4, path);
            levels.add(buf.data(), n);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw Failure(path + ": cannot write: " + errnoText());
}


}  // namespace

InputFeed::InputFeed(Input &in, const std::string &scratch, Analysis &levels, bool mayLink,
    const volatile int *stop, const std::function<bool()> &stopping, const std::function<void()> &failed)
    : stopping_(stopping)
{
    bool direct = false;
    if (in.pdReadsItself() && mayLink) {
        char *real = realpath(in.path.c_str(), nullptr);
        direct = real && symlink(real, (scratch + "/in.wav").c_str()) == 0;
        std::free(real);
    }
    if (!direct) {
        writePdFloatWav(scratch + "/in.wav", in, levels, stop);
        return;
    }
    pass_ = std::thread([this, &in, &levels, failed] {
        try {
            const size_t step = 65536;
            std::vector<float> buf(step * in.channels);
            for (uint64_t at = 0; at < in.frames && !stopping_() && !abandoned_; at += step) {
                size_t k = (size_t)std::min<uint64_t>(step, in.frames - at);
                in.read(buf.data(), k);
                levels.add(buf.data(), k);
            }
        } catch (const std::exception &e) {
            failure_ = e.what();
            failed();
        }
    });
}

InputFeed::~InputFeed()
{
    // Whatever way out, the input's pass ends first.
    abandoned_ = true;
    if (pass_.joinable()) pass_.join();
}

std::string InputFeed::finish()
{
    if (pass_.joinable()) pass_.join();
    return failure_;
}

}  // namespace render
