// Reading recordings and writing outputs through libsndfile, with the checks
// a file tool needs: regular files only, sizes that add up, room on the disk.
#include "files.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <pthread.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "failure.h"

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
    // The mask leaves only the container's bits of the format word; minorName() takes the sample
    // coding from the same word.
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
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return "8-bit";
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
    // The newline pins the name to the start of a line, so a caller puts one before the log to let
    // its first line match.
    size_t at = log.find("\n" + name);
    if (at == std::string::npos) return false;
    // A colon past the end of this line belongs to a later entry and does not count.
    size_t colon = log.find(':', at), end = log.find('\n', at + 1);
    if (colon == std::string::npos || colon > end) return false;
    std::string l = log.substr(colon + 1, end - colon - 1);
    unsigned long long a = 0, b = 0;
    // Both numbers are needed, so only an entry that libsndfile marked as wrong counts: "data :
    // 1000 (should be 400)" gives said = 1000 and real = 400. Without a match neither output is
    // touched.
    if (std::sscanf(l.c_str(), " %llu (should be %llu)", &a, &b) != 2) return false;
    said = a;
    real = b;
    return true;
}

}  // namespace

// Goes from cheap checks to costly ones: the kind of file, its first bytes, libsndfile's reading
// of the header, its log, then the limits on channels, rate and length. An Input that has been
// constructed therefore has 1 to 8 channels, a rate of 8000 to 192000 Hz and at least one frame.
Input::Input(const std::string &p) : path(p)
{
    auto fail = [&](const std::string &why) { return Failure(path + ": " + why); };
    // Checked before it is opened: a FIFO or a device would block or never end.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw fail(errnoText());
    if (!S_ISREG(st.st_mode)) throw fail(std::string(typeOf(st.st_mode)) + ", not a sound file");
    if (st.st_size == 0) throw fail("empty file, not a sound file");
    // The name may have come to mean a FIFO since the stat above; with O_NONBLOCK opening one for
    // reading returns at once instead of waiting for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw fail(errnoText());
    // Whatever the name now points at must still be that regular file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw fail("changed while it was opened");
    }
    // The flag was only for the open; the reads that follow are ordinary blocking ones.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    {
        // A RIFF size must at least hold the WAVE format and data headers
        // (writers that stream leave it at 0 or at its largest value).
        unsigned char h[12];
        // pread leaves the file position at 0, where libsndfile has to start. A file of fewer than
        // 12 bytes skips this and is left for libsndfile to judge.
        if (pread(fd, h, 12, 0) == 12 && (!std::memcmp(h, "RIFF", 4) || !std::memcmp(h, "RF64", 4))) {
            uint32_t said = h[4] | h[5] << 8 | h[6] << 16 | (uint32_t)h[7] << 24;
            // The size counts what follows its own field: 4 bytes of "WAVE", 8 + 16 of format
            // chunk and 8 of data header make 36.
            if (!std::memcmp(h, "RIFF", 4) && said != 0 && said != 0xFFFFFFFFu && said < 36) {
                close(fd);
                throw fail("malformed: its RIFF size " + std::to_string(said) +
                    " ends before its format and data chunks");
            }
        }
    }
    // Taken from the open descriptor, so they identify the file being read even if the name is
    // later given to another.
    dev = st.st_dev;
    ino = st.st_ino;
    SF_INFO info{};
    // SF_TRUE hands the descriptor to libsndfile: sf_close closes it, and nothing here may close
    // it again.
    sf_ = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!sf_) {
        // libsndfile's log of the header it refused tells more than its error.
        char buf[8192] = {0};
        // There is no handle after a failed open; a null one asks for the log of the last attempt.
        sf_command(nullptr, SFC_GET_LOG_INFO, buf, sizeof buf);
        const std::string log = buf;
        size_t r = log.find("Sample Rate   : ");
        if (r != std::string::npos) {
            // The label searched for is 16 characters long, so the number starts at r + 16.
            long long said = std::atoll(log.c_str() + r + 16);
            if (said <= 0)  // a rate past 2^31 - 1 reads as negative
                throw fail("unsupported sample rate " + std::to_string((uint32_t)(int32_t)said) +
                    " Hz (8000 to 192000 Hz are supported)");
        }
        // The trailing full stop and newline go, as the text is put inside brackets.
        std::string why = sf_strerror(nullptr);
        while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
        throw fail("not a sound file libsndfile reads (" + why + ")");
    }
    format_ = info.format;
    channels = info.channels;
    rate = info.samplerate;
    // A negative count becomes 0 and is refused below as an empty recording.
    frames = info.frames < 0 ? 0 : (uint64_t)info.frames;

    const int major = format_ & SF_FORMAT_TYPEMASK;
    if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_AIFF ||
        major == SF_FORMAT_RF64 || major == SF_FORMAT_W64) {
        char buf[8192] = {0};
        sf_command(sf_, SFC_GET_LOG_INFO, buf, sizeof buf);
        std::string log = std::string("\n") + buf;
        // logged() sets both only when it returns true, so each test below must call it before it
        // looks at them.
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
        // True only for 16-bit, 24-bit or float WAV whose header libsndfile logged without
        // complaint. read() relies on it before it takes the raw bytes itself.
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
    // Closes the descriptor as well, which libsndfile owns since the open.
    if (sf_) sf_close(sf_);
}

// Gives exactly n frames, interleaved, or throws. `out` needs room for n * channels floats, and
// each call goes on where the last one ended, so nobody may ask for more than is left of `frames`.
void Input::read(float *out, size_t n)
{
    sf_count_t got;
    const int sub = format_ & SF_FORMAT_SUBMASK;
    // Any byte order marked in the format word leaves the conversion to libsndfile, as the loops
    // below take the low byte first.
    if (pdReads_ && (format_ & SF_FORMAT_ENDMASK) == 0 && (sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24)) {
        // A WAV's little-endian integers, turned into floats here: the
        // sample times 2^-(bits-1), exact, as libsndfile and soundfiler
        // make them, but several times faster than libsndfile's own
        // conversion, the slowest part of a quick render.
        const size_t bytes = sub == SF_FORMAT_PCM_16 ? 2 : 3, count = n * (size_t)channels;
        // The buffer is a member, so later reads of the same size need no new allocation.
        raw_.resize(count * bytes);
        const sf_count_t r = sf_read_raw(sf_, raw_.data(), (sf_count_t)raw_.size());
        // Bytes become whole frames, rounded down: stereo 24-bit has 6 bytes a frame, so 600 bytes
        // are 100 frames. An error counts as 0 and is reported below.
        got = r < 0 ? 0 : r / (sf_count_t)(bytes * (size_t)channels);
        // For 16 bits the bytes 00 80 make 0x8000, which is -32768 and so -1.0. The 24-bit bytes
        // go into the top of a 32-bit word, which puts their sign in its sign bit: 00 00 40 make
        // 0x40000000, and times 2^-31 that is 0.5.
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
    // After a short read the loops above have still filled all of `out`, the end of it not from
    // the file; the throw keeps a caller from using it.
    if (got != (sf_count_t)n) {
        const char *why = sf_strerror(sf_);
        throw Failure(path + ": truncated while reading (" + std::to_string(got) + " of " +
            std::to_string(n) + " frames" + (sf_error(sf_) ? std::string(": ") + why : "") + ")");
    }
}

std::string Input::describe() const { return majorName(format_) + " " + minorName(format_); }

Format parseFormat(const std::string &name)
{
    // "wav" alone means the float format; 24 bits have to be asked for. An unknown name throws
    // rather than falling back to a default.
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

// Declared ahead because Output's methods use both and their definitions come further down.
void writeAll(int fd, const void *p, size_t n, const std::string &path);
std::string floatWavHeader(uint64_t frames, int channels, int rate, bool fact);

// Works in one of two ways: float WAV is written directly through fd_, the 24-bit formats through
// libsndfile and sf_. The other methods tell which by fd_ >= 0. An existing file at the path is
// emptied at once.
Output::Output(const std::string &path, Format f, int channels, int rate)
    : path_(path), channels_(channels), rate_(rate)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure(path + ": cannot write: " + errnoText());
    if (f == Format::Float) {
        // libsndfile leaves the float format chunk without its extension
        // size; this header has it, and the fact chunk.
        fd_ = fd;
        // This header holds the place before the samples; close() writes it again, at the same
        // length, with the final frame count.
        header();
        return;
    }
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = (f == Format::Flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
    sf_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!sf_) throw Failure(path + ": cannot write: " + sf_strerror(nullptr));
    // Samples above full scale are clipped to it (not wrapped): the report says when.
    sf_command(sf_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // A setting of this handle, so it has to be made before the first samples are written.
    sf_command(sf_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

// Covers an output given up halfway: errors go unreported and a float WAV keeps its first header.
// A finished file needs close(), which clears the members so that nothing is closed twice.
Output::~Output()
{
    if (sf_) sf_close(sf_);
    if (fd_ >= 0) ::close(fd_);
}

void Output::header()
{
    const std::string h = floatWavHeader(frames_, channels_, rate_, true);
    // pwrite does not move the file position, and a short write counts as failed.
    if (pwrite(fd_, h.data(), h.size(), 0) != (ssize_t)h.size())
        throw Failure(path_ + ": cannot write: " + errnoText());
    // After the first header the position is still 0; without this step the samples would land on
    // top of it.
    if (lseek(fd_, 0, SEEK_END) < 0) throw Failure(path_ + ": cannot write: " + errnoText());
}

void Output::write(const float *p, size_t frames)
{
    // Cleared so that the message at the end quotes errno only if it was set during this call.
    errno = 0;
    if (fd_ >= 0) {
        // The size fields of a WAV have 32 bits; the 64 bytes held back cover the 58-byte header.
        // For stereo at 48000 Hz the limit falls a little past three hours.
        if ((frames_ + frames) * channels_ * 4 > 0xFFFFFFFFull - 64)
            throw Failure(path_ + ": too long for a WAV file (4 GB)");
        writeAll(fd_, p, frames * channels_ * 4, path_);
        // Counted only once the samples are written, so the final header does not claim frames
        // that failed.
        frames_ += frames;
        return;
    }
    if (sf_writef_float(sf_, p, (sf_count_t)frames) != (sf_count_t)frames)
        throw Failure(path_ + ": cannot write: " + (errno ? errnoText() : sf_strerror(sf_)));
}

void Output::close()
{
    if (fd_ >= 0) {
        // If this throws, fd_ is still set and the destructor closes it.
        header();
        int fd = fd_;
        // Cleared before the close: should that fail and throw, the destructor must not close the
        // same number again.
        fd_ = -1;
        if (::close(fd) != 0) throw Failure(path_ + ": cannot write: " + errnoText());
        return;
    }
    SNDFILE *s = sf_;
    sf_ = nullptr;
    errno = 0;
    sf_write_sync(s);
    // The error and its text are fetched before sf_close, which frees the handle they come from.
    int e = sf_error(s);
    std::string why = errno ? errnoText() : sf_strerror(s);
    if (sf_close(s) != 0 || e) throw Failure(path_ + ": cannot write: " + why);
}

namespace {

void put16(std::string &s, uint16_t v)
{
    s += (char)(v & 0xFF);
    s += (char)(v >> 8);
}
// Lowest byte first whatever the machine's own order, as RIFF has it: 48000 (0xBB80) is appended
// as 80 BB 00 00.
void put32(std::string &s, uint32_t v)
{
    for (int i = 0; i < 4; i++) s += (char)((v >> (8 * i)) & 0xFF);
}

}  // namespace

void writeAll(int fd, const void *p, size_t n, const std::string &path)
{
    const char *c = static_cast<const char *>(p);
    // write may take only part of the data, so the loop goes on from where it stopped. With n = 0
    // nothing is written.
    while (n) {
        ssize_t w = ::write(fd, c, n);
        // A signal came before any byte was taken; the same piece is tried again.
        if (w < 0 && errno == EINTR) continue;
        // A result of 0 counts as a failure, since retrying it could loop for ever.
        if (w <= 0) throw Failure(path + ": cannot write: " + (w < 0 ? errnoText() : "no room"));
        c += w;
        n -= (size_t)w;
    }
}

// RIFF, a format chunk (with its extension size when `fact`, which
// non-PCM formats carry) and, with `fact`, the frame count.
std::string floatWavHeader(uint64_t frames, int channels, int rate, bool fact)
{
    // The fields below keep only the low 32 bits of this, so a caller has to refuse longer
    // recordings beforehand, as Output::write() and writePdFloatWav() do.
    const uint64_t bytes = frames * channels * 4;
    std::string h = "RIFF";
    // What follows the size field, without samples: 4 + 24 + 8 = 36, or 4 + 26 + 12 + 8 = 50 with
    // the longer format chunk and the fact chunk. 1000 stereo frames are 8000 bytes, so 8036 or
    // 8050.
    put32(h, (uint32_t)((fact ? 50 : 36) + bytes));
    h += "WAVEfmt ";
    put32(h, fact ? 18 : 16);
    // Format tag 3 is IEEE float; 1 would be integer PCM.
    put16(h, 3);
    put16(h, (uint16_t)channels);
    put32(h, (uint32_t)rate);
    // Bytes per second, then bytes per frame: 384000 and 8 for stereo at 48000 Hz.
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

// Copies the whole input as float WAV and shows each block to `each` once it is written, so one
// pass over the recording serves both. The header comes first and already states in.frames, which
// holds because in.read() throws when it gets fewer.
void writePdFloatWav(const std::string &path, Input &in, void (*each)(void *, const float *, size_t),
    void *ctx, const volatile int *stop)
{
    if ((uint64_t)in.frames * in.channels * 4 > 0xFFFFFFFFull - 64)
        throw Failure(in.path + ": too long: Pd reads WAV files up to 4 GB");
    // Pd's soundfiler reads this plain header on every version.
    const std::string h = floatWavHeader(in.frames, in.channels, in.rate, false);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure(path + ": cannot write: " + errnoText());
    try {
        writeAll(fd, h.data(), h.size(), path);
        // Frames, not bytes: 150000 frames go as 65536, 65536 and 18928, with memory use that does
        // not grow with the recording.
        const size_t step = 65536;
        std::vector<float> buf(step * in.channels);
        for (uint64_t at = 0; at < in.frames; at += step) {
            // Looked at once a block, so an interrupt takes effect before the next one is read. It
            // is volatile because it changes outside this loop.
            if (*stop) throw Failure("interrupted");
            size_t n = (size_t)std::min<uint64_t>(step, in.frames - at);
            in.read(buf.data(), n);
            writeAll(fd, buf.data(), n * in.channels * 4, path);
            each(ctx, buf.data(), n);
        }
    } catch (...) {
        ::close(fd);
        // The file begun at `path` stays; removing it is left to the caller.
        throw;
    }
    if (::close(fd) != 0) throw Failure(path + ": cannot write: " + errnoText());
}

namespace {

// makeScratch() builds names with this and removeStaleScratch() finds them by it. The leading dot
// keeps them out of plain listings.
const std::string scratchPrefix = ".kestrum-render-";

// The start time of a process (clock ticks since boot), 0 when it is gone.
unsigned long long startOf(long pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The process name stands in brackets and may itself hold spaces or brackets, so fields are
    // counted from the last ')'. A process that is gone gives no text, hence no bracket and 0.
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: state is field 3, start time field 22.
    std::istringstream rest(s.substr(close + 2));
    std::string w;
    for (int field = 3; field <= 22 && rest >> w; field++)
        if (field == 22) return std::strtoull(w.c_str(), nullptr, 10);
    return 0;
}

}  // namespace

std::string makeScratch(const std::string &outDir)
{
    // The name records who made the folder: process number, start time, then a random part. The
    // start time is needed because process numbers are used again. Lying inside outDir, the folder
    // is normally on the same file system, which the renames in publish() require.
    std::string tmpl = outDir + "/" + scratchPrefix + std::to_string(getpid()) + "-" +
        std::to_string(startOf(getpid())) + "-XXXXXX";
    // mkdtemp writes the random letters into the name it is given, so it needs a buffer of its
    // own, ended by a zero.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw Failure(outDir + ": cannot write here: " + errnoText());
    return name.data();
}

void removeStaleScratch(const std::string &outDir)
{
    DIR *d = opendir(outDir.c_str());
    if (!d) return;
    // Collected first and removed after the walk, so the folder does not change while it is being
    // read.
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, scratchPrefix.size(), scratchPrefix)) continue;
        long pid = 0;
        unsigned long long start = 0;
        char tail[16];
        // 15 characters and the closing zero fill `tail` exactly.
        if (std::sscanf(n.c_str() + scratchPrefix.size(), "%ld-%llu-%15s", &pid, &start, tail) != 3 ||
            pid <= 0)
            continue;  // not one of ours: left alone
        // A dead process gives 0 and a reused number another start time; both differ from the
        // name's. A folder marked 1234-5000 is kept while process 1234 still has start time 5000,
        // as its render is running.
        if (startOf(pid) != start) stale.push_back(outDir + "/" + n);
    }
    closedir(d);
    for (const auto &s : stale) removeTree(s);
}

void removeTree(const std::string &dir)
{
    if (dir.empty()) return;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string p = dir + "/" + n;
            struct stat st;
            // lstat looks at a link itself, so a link to a folder is unlinked and what it points
            // to is left alone.
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(p);
            else
                unlink(p.c_str());
        }
        closedir(d);
    }
    // Works only on an empty folder; if something inside could not be removed, the folder stays
    // and no error is reported.
    rmdir(dir.c_str());
}

void makeFolder(const std::string &dir, std::vector<std::string> &made)
{
    std::string sofar;
    size_t pos = 0;
    // Goes through the path one part at a time: "a/b/c" is tried as "a", "a/b" and "a/b/c".
    // Searching from pos + 1 steps over a leading slash, so "/x/y" starts with "/x".
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        sofar = dir.substr(0, pos);
        struct stat st;
        if (sofar.empty() || stat(sofar.c_str(), &st) == 0) {
            if (!sofar.empty() && !S_ISDIR(st.st_mode))
                throw Failure(dir + ": cannot write here: " + sofar + " is not a folder");
            continue;
        }
        if (mkdir(sofar.c_str(), 0755) != 0)
            throw Failure(dir + ": cannot make the output folder: " + errnoText());
        // Holds only folders made here, parents first, and is filled as they are made, so a caller
        // has the list even after a throw. Removing them again has to go from the back.
        made.push_back(sofar);
    }
}

void checkRoom(const std::string &dir, uint64_t bytes)
{
    struct statvfs v;
    // If the room cannot be found out the render goes ahead, and a full disk shows up as a failed
    // write.
    if (statvfs(dir.c_str(), &v) != 0) return;
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize.
    const uint64_t free = (uint64_t)v.f_bavail * v.f_frsize;
    if (free < bytes)
        throw Failure(dir + ": not enough room on the disk: the render needs about " +
            std::to_string(bytes / 1000000 + 1) + " MB, " + std::to_string(free / 1000000) +
            " MB are free");
}

void publish(const std::string &scratch, const std::string &outDir, const std::vector<std::string> &names)
{
    // The folder is opened for its descriptor alone, which both the lock and the fsync need.
    int fd = open(outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw Failure(outDir + ": " + errnoText());
    // One render at a time renames into the folder, so that the set of
    // outputs there always comes from one render.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    // With signals held back on this thread, an interrupt cannot end the process between two
    // renames and leave a mixed set. One that arrives meanwhile is delivered when the old mask
    // returns.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // A failure is kept as text and thrown last, after the lock, the descriptor and the signal
    // mask are restored. Once it is set, no further file is renamed.
    std::string failed;
    for (const auto &n : names)
        if (failed.empty() && std::rename((scratch + "/" + n).c_str(), (outDir + "/" + n).c_str()) != 0)
            failed = outDir + "/" + n + ": cannot write: " + errnoText();
    if (!failed.empty())  // none or all: the ones already moved go again
        for (const auto &n : names) unlink((outDir + "/" + n).c_str());
    // The renames are changes to the folder, so it is the folder that is synced to make them last
    // through a crash.
    fsync(fd);
    flock(fd, LOCK_UN);
    ::close(fd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!failed.empty()) throw Failure(failed);
}

}  // namespace render
