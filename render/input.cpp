// Recordings read through libsndfile with a file tool's checks, and fed to Pd.
// Never writes the recording; writes only into the scratch folder it is given.
#include "input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <mpg123.h>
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

// Whether an MP3's first frame is a Xing, Info or VBRI tag, which gives
// the stream's length (after an ID3v2 tag, if there is one).
bool hasLengthTag(int fd)
{
    unsigned char h[10];
    off_t at = 0;
    if (pread(fd, h, 10, 0) == 10 && !std::memcmp(h, "ID3", 3))
        at = 10 + (h[5] & 0x10 ? 10 : 0) + ((off_t)(h[6] & 0x7f) << 21 | (h[7] & 0x7f) << 14 | (h[8] & 0x7f) << 7 | (h[9] & 0x7f));
    unsigned char b[4096];
    const ssize_t n = pread(fd, b, sizeof b, at);
    for (ssize_t i = 0; i + 1 < n; i++) {
        if (b[i] != 0xFF || (b[i + 1] & 0xE0) != 0xE0) continue;
        const std::string frame((const char *)b + i, (size_t)std::min<ssize_t>(n - i, 200));
        return frame.find("Xing") != std::string::npos || frame.find("Info") != std::string::npos ||
            frame.find("VBRI") != std::string::npos;
    }
    return false;
}

// mpg123 reads our descriptor by position, whatever else reads it.
struct Mp3Source {
    int fd;
    off_t at;
};
mpg123_ssize_t mp3Read(void *u, void *p, size_t n)
{
    Mp3Source *s = static_cast<Mp3Source *>(u);
    ssize_t got;
    while ((got = pread(s->fd, p, n, s->at)) < 0 && errno == EINTR) {}
    if (got > 0) s->at += got;
    return got;
}
off_t mp3Seek(void *u, off_t offset, int whence)
{
    Mp3Source *s = static_cast<Mp3Source *>(u);
    struct stat st;
    const off_t end = fstat(s->fd, &st) == 0 ? st.st_size : 0;
    const off_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? s->at + offset
                                                                      : end + offset;
    return to < 0 ? -1 : (s->at = to);
}

}  // namespace

Input::Input(const std::string &p) : path(p)
{
    // A file refused is closed again: a folder of takes opens many.
    try {
        open();
    } catch (...) {
        release();
        throw;
    }
}

void Input::release()
{
    if (sf_) sf_close(sf_);
    sf_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void Input::open()
{
    auto fail = [&](const std::string &why) { return Failure(path + ": " + why); };
    // Checked before it is opened: a FIFO or a device would block or never end.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw fail(errnoText());
    if (!S_ISREG(st.st_mode)) throw fail(std::string(typeOf(st.st_mode)) + ", not a sound file");
    if (st.st_size == 0) throw fail("empty file, not a sound file");
    const int fd = fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw fail(errnoText());
    // Whatever the name now points at must still be that regular file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw fail("changed while it was opened");
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    {
        // A RIFF size must at least hold the WAVE format and data headers
        // (writers that stream leave it at 0 or at its largest value).
        unsigned char h[12];
        if (pread(fd, h, 12, 0) == 12 && (!std::memcmp(h, "RIFF", 4) || !std::memcmp(h, "RF64", 4))) {
            uint32_t said = h[4] | h[5] << 8 | h[6] << 16 | (uint32_t)h[7] << 24;
            if (!std::memcmp(h, "RIFF", 4) && said != 0 && said != 0xFFFFFFFFu && said < 36)
                throw fail("malformed: its RIFF size " + std::to_string(said) +
                    " ends before its format and data chunks");
        }
    }
    dev = st.st_dev;
    ino = st.st_ino;
    opened_ = st;
    // Our own descriptor stays, for Pd and for reading again; libsndfile
    // has one of its own on the same open file.
    const int forSndfile = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (forSndfile < 0) throw fail(errnoText());
    SF_INFO info{};
    {
        // libsndfile's MP3 decoder speaks on standard error about damaged
        // files; what it finds is said here, in one line.
        const int err = dup(2), null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, 2);
        sf_ = sf_open_fd(forSndfile, SFM_READ, &info, SF_TRUE);
        if (err >= 0) dup2(err, 2);
        for (int f : {err, null})
            if (f >= 0) close(f);
    }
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
    declared_ = frames;
    // A FLAC that does not say its length says SF_COUNT_MAX; an MP3's
    // length is libsndfile's estimate unless a tag gives it (below): both
    // are read to their real end.
    if (info.frames == SF_COUNT_MAX) lengthKnown_ = false;

    const int major = format_ & SF_FORMAT_TYPEMASK;
    if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_AIFF ||
        major == SF_FORMAT_RF64 || major == SF_FORMAT_W64) {
        char buf[8192] = {0};
        sf_command(sf_, SFC_GET_LOG_INFO, buf, sizeof buf);
        std::string log = std::string("\n") + buf;
        uint64_t said, real;
        // A data chunk longer than the file: the recording was cut off,
        // and its header still says how long it was. Writers that stream
        // leave its size at 0 or at its largest value.
        if ((logged(log, "data", said, real) || logged(log, "SSND", said, real)) && said > real &&
            said != 0xFFFFFFFFu && said != 0 && real > 0)
            declared_ = (uint64_t)((long double)frames * said / real + 0.5);
        if (logged(log, "RIFF", said, real) && said < real && said != 0xFFFFFFFFu && said != 0 &&
            said < 36)
            throw fail("malformed: the RIFF size " + std::to_string(said) + " ends before its chunks");
        const int sub = format_ & SF_FORMAT_SUBMASK;
        // Pd reads the container's bits whole (12 bits in 16 it does not
        // take) and little-endian RIFF only (not RIFX).
        const std::string bitWidth = "\n  Bit Width     : ";
        const size_t width = log.find(bitWidth);
        const int bits = width == std::string::npos ? 0 : std::atoi(log.c_str() + width + bitWidth.size());
        const int container = sub == SF_FORMAT_PCM_16 ? 16 : sub == SF_FORMAT_PCM_24 ? 24
                                                                                     : 32;
        pdReads_ = (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) &&
            (sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_FLOAT) &&
            (format_ & SF_FORMAT_ENDMASK) == 0 && bits == container &&
            log.find("***") == std::string::npos && log.find("should be") == std::string::npos &&
            log.find("weird") == std::string::npos;
    }
    // An MP3's length is libsndfile's estimate (from the first frame's
    // bit rate) unless a tag in its first frame gives it.
    if (major == SF_FORMAT_MPEG && !hasLengthTag(fd_)) lengthKnown_ = false;
    if (channels < 1 || channels > 8)
        throw fail("unsupported: " + std::to_string(channels) + " channels (1 to 8 are supported)");
    if (rate < 8000 || rate > 192000)
        throw fail("unsupported sample rate " + std::to_string((unsigned)rate) +
            " Hz (8000 to 192000 Hz are supported)");
    if (frames == 0 && lengthKnown_) throw fail("no samples: the recording is empty");
    // Integers become floats as Pd's soundfiler makes them (the sample
    // scaled by 2^-(bits-1)); libsndfile does the same with normalisation on.
    sf_command(sf_, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
}

Input::~Input() { release(); }

namespace {

// The file as libsndfile sees it through virtual I/O on our descriptor;
// `shownLength` is the length it is told (the real one, or more).
struct VirtualFile {
    int fd;
    sf_count_t at, length, shownLength;
};

sf_count_t vLength(void *u) { return static_cast<VirtualFile *>(u)->shownLength; }
sf_count_t vTell(void *u) { return static_cast<VirtualFile *>(u)->at; }
sf_count_t vSeek(sf_count_t offset, int whence, void *u)
{
    VirtualFile *f = static_cast<VirtualFile *>(u);
    const sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f->at + offset
                                                                           : f->length + offset;
    if (to < 0) return -1;
    return f->at = to;
}
sf_count_t vRead(void *p, sf_count_t n, void *u)
{
    VirtualFile *f = static_cast<VirtualFile *>(u);
    ssize_t got;
    while ((got = pread(f->fd, p, (size_t)n, f->at)) < 0 && errno == EINTR) {}
    if (got < 0) return 0;
    f->at += got;
    return got;
}
sf_count_t vWrite(const void *, sf_count_t, void *) { return 0; }

// libsndfile closes a virtual file without telling it: each lives as long
// as the renderer.
std::vector<std::unique_ptr<VirtualFile>> virtualFiles;

}  // namespace

SNDFILE *Input::openAgain(bool wholeLength)
{
    static SF_VIRTUAL_IO io = {vLength, vSeek, vRead, vWrite, vTell};
    virtualFiles.emplace_back(new VirtualFile{fd_, 0, (sf_count_t)opened_.st_size,
        wholeLength ? (sf_count_t)opened_.st_size * 64 + (1 << 30) : (sf_count_t)opened_.st_size});
    SF_INFO info{};
    SNDFILE *s = sf_open_virtual(&io, SFM_READ, &info, virtualFiles.back().get());
    if (s) sf_command(s, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    return s;
}

std::string Input::changed() const
{
    struct stat now;
    if (fstat(fd_, &now) != 0) return "it cannot be read any more: " + errnoText();
    if (now.st_size < opened_.st_size)
        return "it shrank from " + std::to_string(opened_.st_size) + " to " + std::to_string(now.st_size) + " bytes";
    // Renamed over or unlinked, the file read is still the one checked:
    // its change time then moves with its link count, nothing else.
    const bool sameLinks = now.st_nlink == opened_.st_nlink;
    if (now.st_size != opened_.st_size || now.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec ||
        (sameLinks && (now.st_ctim.tv_sec != opened_.st_ctim.tv_sec || now.st_ctim.tv_nsec != opened_.st_ctim.tv_nsec)))
        return "it was written to";
    return "";
}

// An MP3 is decoded by mpg123 itself, as libsndfile has it decode (the same
// flags, so the same floats), to its real end: libsndfile stops at its
// estimate of the length.
uint64_t Input::decodeMp3(const std::function<void(const float *, size_t)> &each, const volatile int *stop)
{
    int err = 0;
    mpg123_handle *h = mpg123_new(nullptr, &err);
    if (!h) throw Failure(path + ": cannot decode MP3: " + mpg123_plain_strerror(err));
    struct Closer {
        mpg123_handle *h;
        ~Closer() { mpg123_delete(h); }
    } closer{h};
    mpg123_param(h, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_GAPLESS | MPG123_QUIET, 0.0);
    Mp3Source source{fd_, 0};
    mpg123_replace_reader_handle(h, mp3Read, mp3Seek, nullptr);
    long r = 0;
    int ch = 0, enc = 0;
    if (mpg123_open_handle(h, &source) != MPG123_OK || mpg123_getformat(h, &r, &ch, &enc) != MPG123_OK)
        throw Failure(path + ": cannot decode MP3: " + mpg123_strerror(h));
    if (r != rate || ch != channels)
        throw Failure(path + ": its MP3 frames change their rate or channels: not supported");
    mpg123_format_none(h);
    mpg123_format(h, r, ch, MPG123_ENC_FLOAT_32);
    std::vector<float> buf(65536 * (size_t)channels);
    uint64_t at = 0;
    for (;;) {
        if (*stop) throw Failure("interrupted");
        size_t bytes = 0;
        const int k = mpg123_read(h, reinterpret_cast<unsigned char *>(buf.data()), buf.size() * 4, &bytes);
        const size_t n = bytes / (4 * (size_t)channels);
        if (n > 0) each(buf.data(), n);
        at += n;
        if (k == MPG123_DONE) break;
        if (k == MPG123_NEW_FORMAT) {
            if (mpg123_getformat(h, &r, &ch, &enc) != MPG123_OK || r != rate || ch != channels)
                throw Failure(path + ": its MP3 frames change their rate or channels: not supported");
            continue;
        }
        if (k != MPG123_OK) break;  // damaged from here: what was read stays
    }
    return at;
}

Damage Input::decode(const std::function<void(const float *, size_t)> &each, const volatile int *stop)
{
    Damage d;
    d.declared = lengthKnown_ ? declared_ : 0;
    if ((format_ & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        frames = decodeMp3(each, stop);
        if (lengthKnown_ && frames < declared_) {
            d.cut = true;
            d.cutAt = frames;
        }
        return d;
    }
    SNDFILE *s = openAgain(!lengthKnown_);
    if (!s) throw Failure(path + ": cannot be read again: " + sf_strerror(nullptr));
    const size_t step = 65536;
    std::vector<float> buf(step * (size_t)channels);
    uint64_t at = 0;
    for (;;) {
        if (*stop) {
            sf_close(s);
            throw Failure("interrupted");
        }
        const sf_count_t got = sf_readf_float(s, buf.data(), (sf_count_t)step);
        // libsndfile says what went wrong with the read that met it (a
        // short one), and forgets it at the next.
        const bool failed = got < (sf_count_t)step && sf_error(s);
        if (got > 0) {
            each(buf.data(), (size_t)got);
            at += (uint64_t)got;
        }
        if (got == (sf_count_t)step) continue;
        if (!failed || !lengthKnown_ || at >= declared_) break;
        // A stretch that cannot be read: where does it read again? A step
        // of 1024 frames at first, growing, so that a long damaged stretch
        // takes a few tries, not thousands.
        sf_close(s);
        s = nullptr;
        uint64_t again = 0;
        for (uint64_t to = at + 1024, stride = 1024; to < declared_; to += stride) {
            if (*stop) throw Failure("interrupted");
            SNDFILE *t = openAgain(false);
            if (t && sf_seek(t, (sf_count_t)to, SEEK_SET) == (sf_count_t)to) {
                s = t;
                again = to;
                break;
            }
            if (t) sf_close(t);
            if (to - at > 64 * 1024) stride *= 2;
        }
        if (!s) break;
        // The silence in its place keeps what follows at its time.
        std::fill(buf.begin(), buf.end(), 0.0f);
        for (uint64_t left = again - at; left > 0;) {
            const size_t k = (size_t)std::min<uint64_t>(left, step);
            each(buf.data(), k);
            left -= k;
        }
        d.gaps.push_back({at, again - at});
        at = again;
    }
    if (s) sf_close(s);
    if (lengthKnown_ && at < declared_) {
        d.cut = true;
        d.cutAt = at;
    }
    frames = at;
    return d;
}

std::string Damage::describe(int rate) const
{
    auto secs = [&](uint64_t f) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f s", (double)f / rate);
        return std::string(b);
    };
    std::string t = "damaged:";
    uint64_t lost = 0;
    for (const auto &g : gaps) lost += g.second;
    if (!gaps.empty()) {
        t += " " + secs(lost) + " could not be read (";
        for (size_t i = 0; i < gaps.size() && i < 3; i++) t += (i ? ", " : "at ") + secs(gaps[i].first);
        t += gaps.size() > 3 ? ", ...)" : ")";
        t += ", rendered as silence";
    }
    if (cut)
        t += std::string(gaps.empty() ? "" : ";") + " it could not be read from " + secs(cutAt) + " on (" +
            secs(declared - cutAt) + " of its " + secs(declared) + ")";
    return t;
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

// The recording decoded to 32-bit float WAV with a plain 44-byte header,
// what Pd reads exactly, into `fd`; its header is written last, when the
// length is known.
Damage writePdFloatWav(int fd, const std::string &shownAs, Input &in, const volatile int *stop)
{
    const uint64_t most = (0xFFFFFFFFull - 64) / (4 * (uint64_t)in.channels);
    const std::string tooLong = in.path + ": too long: Pd reads WAV files up to 4 GB";
    if (in.lengthKnown() && in.frames > most) throw Failure(tooLong);
    writeAll(fd, floatWavHeader(0, in.channels, in.rate, false).data(), 44, shownAs);
    uint64_t written = 0;
    Damage d = in.decode(
        [&](const float *p, size_t n) {
            if (written + n > most) throw Failure(tooLong);
            writeAll(fd, p, n * (size_t)in.channels * 4, shownAs);
            written += n;
        },
        stop);
    if (in.frames == 0) throw Failure(in.path + ": no samples: the recording is empty");
    // Pd's soundfiler reads this plain header on every version.
    const std::string h = floatWavHeader(in.frames, in.channels, in.rate, false);
    if (pwrite(fd, h.data(), h.size(), 0) != (ssize_t)h.size())
        throw Failure(shownAs + ": cannot write: " + errnoText());
    return d;
}

}  // namespace

InputFeed::InputFeed(Input &in, int scratchFd, const std::string &shownScratch, bool mayPassTheFile,
    const volatile int *stop)
    : in_(in)
{
    if (in.pdReadsItself() && mayPassTheFile) {
        // Pd opens /dev/fd/<n>: the very file checked, whatever its name
        // has come to point at since.
        passFd = in.fd();
        pdPath = "/dev/fd/" + std::to_string(passFd);
        return;
    }
    copy_ = openat(scratchFd, "in.wav", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string shownAs = shownScratch + "/in.wav";
    if (copy_ < 0) throw Failure(shownAs + ": cannot write: " + errnoText());
    damage = writePdFloatWav(copy_, shownAs, in, stop);
    pdPath = "../in.wav";
}

void InputFeed::startLevels(Analysis &levels, const std::function<bool()> &stopping,
    const std::function<void()> &failed)
{
    pass_ = std::thread([this, &levels, stopping, failed] {
        try {
            const size_t step = 65536;
            const int ch = in_.channels;
            std::vector<float> buf(step * (size_t)ch);
            for (uint64_t at = 0; at < in_.frames && !stopping() && !abandoned_; at += step) {
                const size_t k = (size_t)std::min<uint64_t>(step, in_.frames - at);
                if (copy_ < 0) {
                    in_.read(buf.data(), k);
                } else {
                    // The float copy, as written: its frames after the header.
                    const size_t bytes = k * (size_t)ch * 4;
                    char *p = reinterpret_cast<char *>(buf.data());
                    for (size_t got = 0; got < bytes;) {
                        const ssize_t r = pread(copy_, p + got, bytes - got, (off_t)(44 + at * ch * 4 + got));
                        if (r < 0 && errno == EINTR) continue;
                        if (r <= 0) throw Failure(in_.path + ": its float copy cannot be read: " + errnoText());
                        got += (size_t)r;
                    }
                }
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
    if (copy_ >= 0) close(copy_);
}

std::string InputFeed::finish()
{
    if (pass_.joinable()) pass_.join();
    return failure_;
}

}  // namespace render
