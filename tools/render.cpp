// Renders a recording through the library's effects in a real headless Pd
// and writes each result as a 32-bit float WAV at the recording's rate and
// channel count, with a table of levels and render speed and a picture of
// input and output.
//
//   kestrum_render <input.wav> <output folder> [<effect> [name=value ...] | chain]
//   kestrum_render --phrase <file.wav>   (writes the built-in guitar phrase)
//
// With no effect: every effect at the settings below, then the pedalboard's
// chain. The input may be 16-, 24- or 32-bit integer or 32-bit float WAV
// (also WAVE_FORMAT_EXTENSIBLE), mono or stereo, 8 kHz to 192 kHz; each
// channel runs through its own object.
//
// The recording is streamed: it is converted once to 32-bit float in a
// scratch folder inside the output folder, and Pd reads and writes it in
// chunks (soundfiler into tables, one tabplay~ and tabwrite~ per channel),
// starting each chunk in the block right after the last one ended, so the
// objects see one unbroken signal. Memory stays a few chunks whatever the
// recording's length. Every output is written under a scratch name and
// renamed into place at the end: a failed render leaves nothing behind.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "classes.h"
#include "pd_run.h"

namespace {

// ---------------------------------------------------------------- controls

// A control a player sets by name: a float at inlet `inlet`, or, with a
// selector, the message "<selector> <value>" at that inlet. Controls are
// sent in the order given, before the first block.
struct Control {
    const char *effect, *name;
    int inlet;
    const char *selector;
};

const Control controlTable[] = {
    {"noisegate~", "threshold", 0, "threshold"}, {"noisegate~", "hold", 0, "hold"},
    {"noisegate~", "fade", 0, "fade"}, {"noisegate~", "verbose", 0, "verbose"},
    {"overdrive~", "limiar", 1, ""},
    {"overdrive~", "fator", 2, ""},
    {"flanger~", "sweep", 1, ""},
    {"flanger~", "delay", 2, ""},
    {"flanger~", "frequenciaLFO", 3, ""},
    {"tremolo~", "freq", 1, ""},
    {"tremolo~", "amplitude", 2, ""},
    {"eco~", "atraso", 1, ""},
    {"eco~", "decaimento", 2, ""},
    {"volumepedal~", "volume", 1, ""},
};

struct Setting {
    std::string name, value;
};

// One object of a render, with its settings (names from controlTable;
// Pd's own objects take none).
struct Stage {
    std::string object;
    std::vector<Setting> settings;
};

// The effects in guitar order, at the main job's settings.
const std::vector<Stage> effectSettings = {
    {"noisegate~", {}},
    {"overdrive~", {{"limiar", "0.25"}, {"fator", "400"}}},
    {"octaverup~", {}},
    {"flanger~", {{"delay", "6"}, {"sweep", "2.5"}, {"frequenciaLFO", "1"}}},
    {"tremolo~", {{"freq", "31.4159265"}, {"amplitude", "1"}}},
    {"eco~", {{"atraso", "300"}, {"decaimento", "0.5"}}},
    {"volumepedal~", {{"volume", "0.5"}}},
};

// examples/pedalboard.pd from its input to its volume pedal, every bypass
// off, at the values its sliders load with (each slider gives exactly the
// float of the number written here). Left out: the bypass crossfades (at
// bypass off they pass the effect times exactly 1 once their first 10 ms
// fade-in is over) and the monitor level [*~ 0.5] before dac~.
const std::vector<Stage> pedalboardChain = {
    // The threshold slider loads the float just above 0.03.
    {"noisegate~", {{"verbose", "0"}, {"threshold", "0.0300000012"}, {"hold", "25"}, {"fade", "10"}}},
    {"overdrive~", {{"limiar", "1"}, {"fator", "300"}}},
    {"octaverup~", {}},
    {"hip~ 20", {}},
    {"hip~ 20", {}},
    {"flanger~", {{"sweep", "2.5"}, {"delay", "6"}, {"frequenciaLFO", "1"}}},
    {"tremolo~", {{"freq", "31.4"}, {"amplitude", "1"}}},
    {"eco~", {{"atraso", "300"}, {"decaimento", "0.4"}}},
    {"volumepedal~", {{"volume", "1"}}},
};

std::vector<const Control *> controlsOf(const std::string &effect)
{
    std::vector<const Control *> out;
    for (const auto &c : controlTable)
        if (effect == c.effect) out.push_back(&c);
    return out;
}

const Control *findControl(const std::string &effect, const std::string &name)
{
    for (const Control *c : controlsOf(effect))
        if (name == c->name) return c;
    return nullptr;
}

// A number as Pd reads one in a patch: -?(digits[.digits] | .digits)[e[+-]digits].
bool isPdNumber(const std::string &s)
{
    size_t i = 0, n = s.size();
    auto digits = [&] {
        size_t from = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') i++;
        return i > from;
    };
    if (i < n && s[i] == '-') i++;
    bool whole = digits();
    bool frac = false;
    if (i < n && s[i] == '.') {
        i++;
        frac = digits();
    }
    if (!whole && !frac) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < n && (s[i] == '+' || s[i] == '-')) i++;
        if (!digits()) return false;
    }
    return i == n;
}

std::string settingsText(const Stage &s)
{
    if (s.settings.empty()) return controlsOf(s.object).empty() ? "(no controls)" : "(defaults)";
    std::string t;
    for (const auto &v : s.settings) t += (t.empty() ? "" : " ") + v.name + "=" + v.value;
    return t;
}

// A render: one output file.
struct Job {
    std::string name;      // "eco~" or "chain": the output's suffix
    std::string settings;  // for the table
    std::vector<Stage> stages;
};

// ---------------------------------------------------------------- errors

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string errnoText() { return std::strerror(errno); }

// The scratch folder inside the output folder; removed on every way out.
std::string scratchDir;
std::vector<std::string> madeFolders;  // output folders this run made, outermost first
volatile std::sig_atomic_t interrupted = 0;
void stopAll();

void removeTree(const std::string &dir)
{
    if (dir.empty()) return;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string p = dir + "/" + n;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(p);
            else
                unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

void onSignal(int)
{
    interrupted = 1;
    stopAll();
}

// ---------------------------------------------------------------- WAV

uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

struct WavInfo {
    int channels = 0, rate = 0, bits = 0;
    bool isFloat = false;
    uint64_t dataOffset = 0, frames = 0;
    std::string describe() const
    {
        return std::to_string(bits) + "-bit " + (isFloat ? "float" : "integer");
    }
};

// Reads and checks a WAV file's header; throws a Failure with one line
// naming the file and what is wrong with it.
WavInfo readWavHeader(const std::string &path)
{
    auto fail = [&](const std::string &why) { return Failure(path + ": " + why); };
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw fail(errnoText());
    if (S_ISDIR(st.st_mode)) throw fail("is a folder, not a WAV file");
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) throw fail(errnoText());
    std::unique_ptr<FILE, int (*)(FILE *)> closer(f, std::fclose);
    const uint64_t size = (uint64_t)st.st_size;
    if (size == 0) throw fail("empty file, not a WAV file");
    unsigned char head[12];
    size_t got = std::fread(head, 1, 12, f);
    if (got >= 4 && !std::memcmp(head, "RIFX", 4))
        throw fail("big-endian WAV (RIFX) is not supported: little-endian WAV is");
    if (got >= 4 && !std::memcmp(head, "RF64", 4))
        throw fail("RF64 (WAV over 4 GB) is not supported");
    if (got < 12 || std::memcmp(head, "RIFF", 4) || std::memcmp(head + 8, "WAVE", 4))
        throw fail(got < 12 && !std::memcmp(head, "RIFF", std::min<size_t>(got, 4))
                ? "truncated: the file ends inside its header"
                : "not a WAV file (no RIFF/WAVE header)");
    WavInfo w;
    bool haveFormat = false;
    uint64_t pos = 12;
    int blockAlign = 0;
    for (;;) {
        unsigned char ch[8];
        if (std::fseek(f, (long)pos, SEEK_SET) != 0 || std::fread(ch, 1, 8, f) != 8)
            throw fail(haveFormat ? "truncated: no data chunk" : "truncated: no format chunk");
        uint64_t len = le32(ch + 4);
        if (!std::memcmp(ch, "fmt ", 4)) {
            unsigned char fm[40] = {0};
            if (len < 16) throw fail("malformed format chunk");
            size_t want = (size_t)std::min<uint64_t>(len, 40);
            if (std::fread(fm, 1, want, f) != want)
                throw fail("truncated: the file ends inside its format chunk");
            int tag = le16(fm);
            w.channels = le16(fm + 2);
            w.rate = (int)std::min<uint32_t>(le32(fm + 4), 0x7fffffff);
            blockAlign = le16(fm + 12);
            w.bits = le16(fm + 14);
            if (tag == 0xFFFE) {
                if (len < 40) throw fail("malformed extensible format chunk");
                tag = le16(fm + 24);  // the sub-format GUID's first two bytes
            }
            if (tag == 3 && w.bits == 32)
                w.isFloat = true;
            else if (tag == 1 && (w.bits == 16 || w.bits == 24 || w.bits == 32))
                w.isFloat = false;
            else if (tag == 1 || tag == 3)
                throw fail("unsupported format: " + std::to_string(w.bits) + "-bit " +
                    (tag == 3 ? "float" : "integer") +
                    " samples (16-, 24-, 32-bit integer and 32-bit float are supported)");
            else {
                char t[16];
                std::snprintf(t, sizeof t, "0x%04x", tag);
                throw fail(std::string("unsupported format: encoding ") + t +
                    " (only plain PCM integer and float are supported)");
            }
            if (w.channels < 1 || w.channels > 2)
                throw fail("unsupported format: " + std::to_string(w.channels) +
                    " channels (mono and stereo are supported)");
            if (w.rate < 8000 || w.rate > 192000)
                throw fail("unsupported sample rate " + std::to_string(w.rate) +
                    " Hz (8000 to 192000 Hz are supported)");
            if (blockAlign != w.channels * w.bits / 8)
                throw fail("malformed format chunk (block size does not match the sample size)");
            haveFormat = true;
        } else if (!std::memcmp(ch, "data", 4)) {
            if (!haveFormat) throw fail("malformed: the data chunk comes before the format chunk");
            const uint64_t body = pos + 8, available = size - body;
            // Writers that stream leave the size at its largest value.
            if (len == 0xFFFFFFFFu) len = available - available % blockAlign;
            if (len > available)
                throw fail("truncated: the data chunk holds " + std::to_string(available) +
                    " of its " + std::to_string(len) + " bytes");
            if (len % blockAlign)
                throw fail("truncated: the data ends inside a sample frame");
            if (len == 0) throw fail("no samples: the data chunk is empty");
            w.dataOffset = body;
            w.frames = len / blockAlign;
            return w;
        }
        pos += 8 + len + (len & 1);
        if (pos >= size)
            throw fail(haveFormat ? "truncated: no data chunk" : "truncated: no format chunk");
    }
}

// Integer samples become floats as Pd's soundfiler makes them: the sample
// as a signed integer scaled by 2^-(bits-1) (exact for 16 and 24 bits; a
// 32-bit sample rounds to the nearest float, ties to even).
void decode(const WavInfo &w, const unsigned char *p, size_t frames, float *out)
{
    const size_t n = frames * w.channels;
    if (w.isFloat) {
        std::memcpy(out, p, n * 4);
    } else if (w.bits == 16) {
        for (size_t i = 0; i < n; i++)
            out[i] = (float)((int16_t)le16(p + 2 * i) * (1.0 / 32768));
    } else if (w.bits == 24) {
        for (size_t i = 0; i < n; i++) {
            const unsigned char *q = p + 3 * i;
            int32_t v = (int32_t)((uint32_t)q[0] << 8 | (uint32_t)q[1] << 16 | (uint32_t)q[2] << 24);
            out[i] = (float)(v * (1.0 / 2147483648.0));
        }
    } else {
        for (size_t i = 0; i < n; i++)
            out[i] = (float)((int32_t)le32(p + 4 * i) * (1.0 / 2147483648.0));
    }
}

void put16(std::string &s, uint16_t v) { s += (char)(v & 0xFF); s += (char)(v >> 8); }
void put32(std::string &s, uint32_t v)
{
    for (int i = 0; i < 4; i++) s += (char)((v >> (8 * i)) & 0xFF);
}

std::string floatWavHeader(uint64_t frames, int channels, int rate)
{
    const uint64_t bytes = frames * channels * 4;
    std::string s = "RIFF";
    put32(s, (uint32_t)(36 + bytes));
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, 3);
    put16(s, (uint16_t)channels);
    put32(s, (uint32_t)rate);
    put32(s, (uint32_t)(rate * 4 * channels));
    put16(s, (uint16_t)(4 * channels));
    put16(s, 32);
    s += "data";
    put32(s, (uint32_t)bytes);
    return s;
}

// A file written start to end; every write checked.
class Writer {
public:
    explicit Writer(const std::string &path) : path_(path)
    {
        f_ = std::fopen(path.c_str(), "wb");
        if (!f_) throw Failure(path + ": cannot write: " + errnoText());
    }
    ~Writer()
    {
        if (f_) std::fclose(f_);
    }
    void write(const void *p, size_t n)
    {
        if (n && std::fwrite(p, 1, n, f_) != n)
            throw Failure(path_ + ": cannot write: " + errnoText());
    }
    void close()
    {
        FILE *f = f_;
        f_ = nullptr;
        if (std::fclose(f) != 0) throw Failure(path_ + ": cannot write: " + errnoText());
    }

private:
    std::string path_;
    FILE *f_;
};

// ---------------------------------------------------------------- analysis

// Peak and RMS over every channel, the picture's waveform (min and max per
// column) and the average power spectrum (Hann windows of 4096, channels
// averaged), all gathered as the samples stream by. The windows overlap by
// half, or on a long recording lie evenly spaced, about 400 of them per
// channel: enough for the picture's average at a fixed cost.
class Analysis {
public:
    static const size_t fftSize = 4096;

    Analysis(uint64_t frames, int channels)
        : channels_(channels), pending_(channels), next_(channels, 0)
    {
        columns_ = (size_t)std::min<uint64_t>(1200, frames);
        per_ = frames / columns_;
        hop_ = std::max<uint64_t>(fftSize / 2, frames / 400);
        lo_.assign(columns_, INFINITY);
        hi_.assign(columns_, -INFINITY);
        power_.assign(fftSize / 2, 0.0);
    }

    void add(const float *interleaved, size_t frames)
    {
        for (size_t i = 0; i < frames; i++, frame_++) {
            size_t col = (size_t)(frame_ / per_);
            for (int c = 0; c < channels_; c++) {
                float x = interleaved[i * channels_ + c];
                peak_ = std::fmax(peak_, std::fabs(x));
                sum_ += (double)x * x;
                if (col < columns_) {
                    lo_[col] = std::fmin(lo_[col], x);
                    hi_[col] = std::fmax(hi_[col], x);
                }
            }
        }
        // Of each channel, keep the samples from the next window's start:
        // pending_[c][i] is the sample at frame next_[c] + i.
        const uint64_t end = frame_, first = frame_ - frames;
        for (int c = 0; c < channels_; c++) {
            auto &p = pending_[c];
            for (uint64_t at = std::max(first, next_[c]); at < end; at++)
                p.push_back(interleaved[(size_t)(at - first) * channels_ + c]);
            const uint64_t base = next_[c];
            for (; next_[c] + fftSize <= end; next_[c] += hop_)
                spectrumFrame(&p[(size_t)(next_[c] - base)]);
            p.erase(p.begin(), p.begin() + (size_t)std::min<uint64_t>(next_[c] - base, p.size()));
        }
    }

    double peak() const { return peak_; }
    double rms() const { return frame_ ? std::sqrt(sum_ / ((double)frame_ * channels_)) : 0; }
    size_t columns() const { return columns_; }
    double columnTime(size_t c, int rate) const { return (double)(c * per_) / rate; }
    float lo(size_t c) const { return lo_[c]; }
    float hi(size_t c) const { return hi_[c]; }
    double powerDb(size_t k) const
    {
        return 10 * std::log10(power_[k] / std::max<double>(windows_ / channels_, 1) + 1e-20);
    }

private:
    void spectrumFrame(const float *x)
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
        for (size_t i = 1, j = 0; i < fftSize; i++) {
            size_t bit = fftSize >> 1;
            for (; j & bit; bit >>= 1) j ^= bit;
            j ^= bit;
            if (i < j) std::swap(a[i], a[j]);
        }
        for (size_t len = 2; len <= fftSize; len <<= 1)
            for (size_t i = 0; i < fftSize; i += len)
                for (size_t k = 0; k < len / 2; k++) {
                    auto u = a[i + k], v = a[i + k + len / 2] * twiddle[k * (fftSize / len)];
                    a[i + k] = u + v;
                    a[i + k + len / 2] = u - v;
                }
        for (size_t k = 0; k < fftSize / 2; k++) power_[k] += std::norm(a[k]);
        windows_++;
    }

    int channels_;
    std::vector<std::vector<float>> pending_;
    std::vector<uint64_t> next_;
    size_t columns_;
    uint64_t per_, hop_, frame_ = 0;
    double windows_ = 0, peak_ = 0, sum_ = 0;
    std::vector<float> lo_, hi_;
    std::vector<double> power_;
};

void writePlotData(const std::string &base, const Analysis &in, const Analysis &out, int rate)
{
    std::ofstream w(base + ".wave");
    for (size_t c = 0; c < in.columns(); c++)
        w << in.columnTime(c, rate) << ' ' << in.lo(c) << ' ' << in.hi(c) << ' ' << out.lo(c)
          << ' ' << out.hi(c) << '\n';
    std::ofstream s(base + ".spectrum");
    for (size_t k = 1; k < Analysis::fftSize / 2; k++)
        s << (double)k * rate / Analysis::fftSize << ' ' << in.powerDb(k) << ' '
          << out.powerDb(k) << '\n';
    if (!w || !s) throw Failure(base + ": cannot write the picture's data");
}

// ---------------------------------------------------------------- Pd

// A word for sh, and a string for gnuplot, whatever they hold.
std::string shellQuoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string gpString(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

std::string fmtNumber(double v)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// The patch: per channel tabplay~ -> stages -> tabwrite~ on chunk-long
// tables. When channel 0's tabplay~ ends (its bang comes before the next
// block), the recorded chunk k is written to out-k.wav and announced on
// the console, then chunk k+1 is read and both players and recorders
// restart, in time for that next block.
std::string chunkPatch(const Job &job, int channels, uint64_t chunk, uint64_t chunks)
{
    kt::Canvas p("#N canvas 0 0 800 600 12;");
    std::string ins, outs;
    for (int c = 0; c < channels; c++) {
        p.obj("table kt_in" + std::to_string(c) + " " + std::to_string(chunk));
        p.obj("table kt_out" + std::to_string(c) + " " + std::to_string(chunk));
        ins += " kt_in" + std::to_string(c);
        outs += " kt_out" + std::to_string(c);
    }
    int go = p.obj("r kt_go");
    int firstPlay = -1;
    for (int c = 0; c < channels; c++) {
        int play = p.obj("tabplay~ kt_in" + std::to_string(c));
        if (c == 0) firstPlay = play;
        p.connect(go, 0, play, 0);
        int prev = play;
        for (size_t s = 0; s < job.stages.size(); s++) {
            int o = p.obj(job.stages[s].object);
            p.connect(prev, 0, o, 0);
            std::vector<int> wired;
            for (const auto &set : job.stages[s].settings) {
                int inlet = findControl(job.stages[s].object, set.name)->inlet;
                if (std::find(wired.begin(), wired.end(), inlet) != wired.end()) continue;
                wired.push_back(inlet);
                int r = p.obj("r kt_s" + std::to_string(s) + "_" + std::to_string(inlet));
                p.connect(r, 0, o, inlet);
            }
            prev = o;
        }
        int rec = p.obj("tabwrite~ kt_out" + std::to_string(c));
        p.connect(go, 0, rec, 0);
        p.connect(prev, 0, rec, 0);
    }
    std::string settings;
    for (size_t s = 0; s < job.stages.size(); s++)
        for (const auto &set : job.stages[s].settings) {
            const Control *c = findControl(job.stages[s].object, set.name);
            settings += "\\; kt_s" + std::to_string(s) + "_" + std::to_string(c->inlet) + " " +
                (*c->selector ? std::string(c->selector) + " " : "") + set.value + " ";
        }
    int load = p.obj("loadbang");
    int seq = p.obj("t b b b");
    int read0 = p.msg("read -skip 0 ../in.wav" + ins);
    int sfRead = p.obj("soundfiler");
    int setBox = p.msg(settings.empty() ? "\\; kt_none bang" : settings);
    int start = p.msg("\\; pd dsp 1 \\; kt_go bang");
    p.obj("r kt_none");
    p.connect(load, 0, seq, 0);
    p.connect(seq, 2, read0, 0);
    p.connect(read0, 0, sfRead, 0);
    p.connect(seq, 1, setBox, 0);
    p.connect(seq, 0, start, 0);

    // Chunk k ended: write it, announce it, then read and start k+1 (or quit).
    int count = p.obj("f 0");
    int fan = p.obj("t f f f");
    int write = p.msg("write -bytes 4 -wave out-\\$1.wav" + outs);
    int sfWrite = p.obj("soundfiler");
    int say = p.obj("print kt_chunk");
    int next = p.obj("+ 1");
    int keep = p.obj("t f f");
    int more = p.obj("moses " + std::to_string(chunks));
    int restart = p.obj("t b f");
    int skip = p.obj("* " + std::to_string(chunk));
    int read = p.msg("read -skip \\$1 ../in.wav" + ins);
    int startNext = p.msg("\\; kt_go bang");
    int quit = p.msg("\\; pd quit");
    p.connect(firstPlay, 1, count, 0);
    p.connect(count, 0, fan, 0);
    p.connect(fan, 2, write, 0);
    p.connect(write, 0, sfWrite, 0);
    p.connect(fan, 1, say, 0);
    p.connect(fan, 0, next, 0);
    p.connect(next, 0, keep, 0);
    p.connect(keep, 1, count, 1);
    p.connect(keep, 0, more, 0);
    p.connect(more, 0, restart, 0);
    p.connect(restart, 1, skip, 0);
    p.connect(skip, 0, read, 0);
    p.connect(read, 0, sfRead, 0);
    p.connect(restart, 0, startNext, 0);
    p.connect(more, 1, quit, 0);
    return p.str();
}

bool isGateLine(const std::string &l)
{
    return l == "n\xe3o" || l.rfind("amplitude estimada: ", 0) == 0;
}

std::string clock(double s)
{
    char b[32];
    std::snprintf(b, sizeof b, "%d:%02d", (int)s / 60, (int)s % 60);
    return b;
}

struct Input {
    std::string path;
    WavInfo wav;
    double seconds;
};

// Renders run side by side, each in its own Pd. Slot i holds the Pd of
// render i while it runs, so that a signal or a failure stops every one.
const int maxJobs = 16;
std::atomic<pid_t> pdChildren[maxJobs];
std::atomic<bool> stopping{false};

void stopAll()
{
    stopping = true;
    for (auto &p : pdChildren) {
        pid_t pid = p.load();
        if (pid > 0) kill(pid, SIGTERM);
    }
}

struct JobState {
    std::atomic<uint64_t> framesDone{0};
    double wall = 0;
    std::string failure;
};

// Runs render `slot` through Pd in its own folder `dir`, which holds the
// patch and its chunks (the converted input is ../in.wav); streams the
// chunks into `outPath` and `out`.
void runJob(const Job &job, int slot, const Input &in, uint64_t chunk, const std::string &dir,
    const std::string &outPath, Analysis &out, JobState &state)
{
    const int channels = in.wav.channels;
    const uint64_t frames = in.wav.frames;
    const uint64_t chunks = (frames + chunk - 1) / chunk;
    if (mkdir(dir.c_str(), 0755) != 0) throw Failure(dir + ": cannot write: " + errnoText());
    {
        std::ofstream patch(dir + "/patch.pd", std::ios::binary);
        patch << chunkPatch(job, channels, chunk, chunks);
        if (!patch) throw Failure(dir + ": cannot write the patch");
    }
    Writer w(outPath);
    w.write(floatWavHeader(frames, channels, in.wav.rate).data(), 44);

    const std::string cmd = "exec " + kt::pdCommand() +
        " -nogui -nosound -batch -noprefs -stderr -r " + std::to_string(in.wav.rate) +
        " -path " + shellQuoted(kt::libraryDir()) + " -lib kestrum patch.pd";
    int fds[2];
    // Close-on-exec: a Pd started by another render must not hold this pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) throw Failure("cannot start Pd: " + errnoText());
    auto t0 = std::chrono::steady_clock::now();
    if (stopping) throw Failure("stopped");
    pid_t pid = fork();
    if (pid < 0) throw Failure("cannot start Pd: " + errnoText());
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
        _exit(127);
    }
    pdChildren[slot] = pid;
    if (stopping) kill(pid, SIGTERM);
    close(fds[1]);
    FILE *console = fdopen(fds[0], "r");

    std::string problems, tail;
    uint64_t done = 0;
    std::vector<float> buf;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    auto finish = [&](int *status) {
        std::free(line);
        std::fclose(console);
        waitpid(pid, status, 0);
        pdChildren[slot] = 0;
    };
    try {
        while ((len = getline(&line, &cap, console)) >= 0 || (errno == EINTR && !stopping)) {
            if (len < 0) {
                clearerr(console);
                continue;
            }
            std::string l(line, (size_t)len);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (isGateLine(l)) continue;
            if (l.rfind("kt_chunk: ", 0) == 0) {
                uint64_t k = std::strtoull(l.c_str() + 10, nullptr, 10);
                if (k != done) throw Failure("Pd announced chunk " + l.substr(10) + " out of order");
                const std::string file = dir + "/out-" + std::to_string(k) + ".wav";
                WavInfo cw = readWavHeader(file);
                const uint64_t take = std::min<uint64_t>(chunk, frames - k * chunk);
                if (!cw.isFloat || cw.channels != channels || cw.frames != chunk)
                    throw Failure(file + ": not the chunk Pd was asked for");
                std::ifstream f(file, std::ios::binary);
                f.seekg((std::streamoff)cw.dataOffset);
                buf.resize(take * channels);
                f.read(reinterpret_cast<char *>(buf.data()), (std::streamsize)(buf.size() * 4));
                if (!f) throw Failure(file + ": short chunk from Pd");
                f.close();
                unlink(file.c_str());
                w.write(buf.data(), buf.size() * 4);
                out.add(buf.data(), take);
                done++;
                state.framesDone = std::min(done * chunk, frames);
                continue;
            }
            if (kt::consoleHasError(l)) problems += l + "\n";
            tail += l + "\n";
            if (tail.size() > 4000) tail.erase(0, tail.size() - 2000);
        }
    } catch (...) {
        kill(pid, SIGTERM);
        finish(nullptr);
        throw;
    }
    int status = 0;
    finish(&status);
    state.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (stopping) throw Failure("stopped");
    if (!problems.empty() || done != chunks || !WIFEXITED(status) || WEXITSTATUS(status)) {
        std::string first = problems.empty() ? tail : problems;
        if (WIFEXITED(status) && WEXITSTATUS(status))
            first += "[Pd exited with status " + std::to_string(WEXITSTATUS(status)) + "]";
        else if (WIFSIGNALED(status))
            first += "[Pd was killed by signal " + std::to_string(WTERMSIG(status)) + "]";
        std::replace(first.begin(), first.end(), '\n', ' ');
        throw Failure("Pd failed rendering " + job.name + " (" + std::to_string(done) + " of " +
            std::to_string(chunks) + " chunks): " + first);
    }
    w.close();
}

// ---------------------------------------------------------------- phrase

// Karplus-Strong plucks: a short riff of open-position notes, then a
// quiet noisy tail so the gate has something to shut.
std::vector<float> guitarPhrase(int sampleRate)
{
    const double notes[] = {82.41, 110.0, 146.83, 196.0, 246.94, 196.0, 146.83, 164.81};
    const double noteSeconds = 0.45;
    std::vector<float> out((size_t)(sampleRate * (noteSeconds * 8 + 0.8)), 0.0f);
    uint32_t seed = 2024;
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (double)(seed >> 8) / (1 << 23) - 1.0;
    };
    for (int k = 0; k < 8; k++) {
        size_t start = (size_t)(k * noteSeconds * sampleRate);
        int period = (int)std::lround(sampleRate / notes[k]);
        std::vector<double> line(period);
        for (auto &v : line) v = 0.5 * rnd();
        size_t len = (size_t)(2.0 * sampleRate);
        for (size_t i = 0, p = 0; i < len && start + i < out.size(); i++) {
            size_t q = (p + 1) % period;
            double v = line[p];
            line[p] = 0.996 * 0.5 * (line[p] + line[q]);
            p = q;
            out[start + i] += (float)(0.6 * v);
        }
    }
    for (size_t i = (size_t)(8 * noteSeconds * sampleRate); i < out.size(); i++)
        out[i] = out[i] * 0.02f + (float)(0.004 * rnd());
    return out;
}

// ---------------------------------------------------------------- main

void usage(FILE *to)
{
    std::fprintf(to,
        "usage: scripts/render.sh <input.wav> <output folder> [<effect> [name=value ...] | chain]\n"
        "  no effect: every effect at the main job's settings, then the chain\n"
        "  effects and their controls:\n");
    for (const auto &s : effectSettings) {
        std::string names;
        for (const Control *c : controlsOf(s.object)) names += std::string(" ") + c->name;
        std::fprintf(to, "    %-13s%s\n", s.object.c_str(), names.empty() ? " (none)" : names.c_str());
    }
    std::fprintf(to, "    %-13s %s\n", "chain", "the pedalboard's chain at its defaults (no controls)");
}

// The main job renders every class of the library (CMake's list) once:
// a class added there without its settings here stops the renderer.
void checkEffectSettings()
{
    std::vector<std::string> rendered;
    for (const auto &s : effectSettings) rendered.push_back(s.object);
    std::vector<std::string> all = kt::libraryClasses();
    std::sort(rendered.begin(), rendered.end());
    std::sort(all.begin(), all.end());
    if (rendered != all)
        throw Failure("the renderer's effects are not the library's classes (" KESTRUM_ALL_CLASS_LIST ")");
}

std::string knownEffects()
{
    std::string t;
    for (const auto &s : effectSettings) t += s.object + ", ";
    return t + "chain";
}

std::vector<Job> parseJobs(int argc, char **argv)
{
    std::vector<Job> jobs;
    if (argc == 3) {
        for (const auto &s : effectSettings) jobs.push_back({s.object, settingsText(s), {s}});
        jobs.push_back({"chain", "the pedalboard's chain (below)", pedalboardChain});
        return jobs;
    }
    std::string effect = argv[3];
    if (effect == "chain") {
        if (argc > 4)
            throw Failure("chain takes no settings: it runs at the pedalboard's defaults");
        jobs.push_back({"chain", "the pedalboard's chain (below)", pedalboardChain});
        return jobs;
    }
    const Stage *known = nullptr;
    for (const auto &s : effectSettings)
        if (s.object == effect || s.object == effect + "~") known = &s;
    if (!known) throw Failure("unknown effect '" + effect + "': known are " + knownEffects());
    Stage stage{known->object, {}};
    auto controls = controlsOf(stage.object);
    std::string names;
    for (const Control *c : controls) names += std::string(names.empty() ? "" : ", ") + c->name;
    for (int i = 4; i < argc; i++) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        std::string name = a.substr(0, eq);
        if (!findControl(stage.object, name))
            throw Failure(stage.object + ": unknown control '" + name + "': " +
                (controls.empty() ? "it has no controls"
                                  : "its controls are " + names + " (as name=value)"));
        if (eq == std::string::npos || !isPdNumber(a.substr(eq + 1)))
            throw Failure(stage.object + ": " + a + ": '" +
                (eq == std::string::npos ? "" : a.substr(eq + 1)) +
                "' is not a number (write name=value, as 0.5, -3, 1e-3)");
        stage.settings.push_back({name, a.substr(eq + 1)});
    }
    jobs.push_back({stage.object, settingsText(stage), {stage}});
    return jobs;
}

std::string stemOf(const std::string &path)
{
    std::string base = path.substr(path.find_last_of('/') + 1);
    size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

void makeFolder(const std::string &dir)
{
    std::string sofar;
    size_t pos = 0;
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
        madeFolders.push_back(sofar);
    }
}

int render(int argc, char **argv)
{
    if (argc < 3) {
        usage(stderr);
        return 2;
    }
    const std::vector<Job> jobs = parseJobs(argc, argv);
    Input in;
    in.path = argv[1];
    in.wav = readWavHeader(in.path);
    in.seconds = (double)in.wav.frames / in.wav.rate;
    if (in.wav.frames * in.wav.channels * 4 > 0xFFFFFFFFull - 64)
        throw Failure(in.path + ": too long: a 32-bit float WAV of it would pass 4 GB");
    std::string outDir = argv[2];
    while (outDir.size() > 1 && outDir.back() == '/') outDir.pop_back();
    makeFolder(outDir);

    const std::string stem = stemOf(in.path);
    struct stat inSt;
    stat(in.path.c_str(), &inSt);
    const std::string what = jobs.size() > 1 ? "effects" : jobs[0].name;
    std::vector<std::string> finals;
    for (const auto &j : jobs) finals.push_back(stem + "-" + j.name + ".wav");
    finals.push_back(stem + "-" + what + ".png");
    finals.push_back(stem + "-" + what + ".txt");
    for (const auto &f : finals) {
        // The outputs get names of their own; a link must not make one of
        // them the input.
        struct stat st;
        if (stat((outDir + "/" + f).c_str(), &st) == 0 && st.st_dev == inSt.st_dev &&
            st.st_ino == inSt.st_ino)
            throw Failure(in.path + ": the output " + outDir + "/" + f +
                " is the input itself (a link): choose another output folder");
    }

    std::string tmpl = outDir + "/.kestrum-render-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw Failure(outDir + ": cannot write here: " + errnoText());
    scratchDir = name.data();

    uint64_t chunk = 131072;  // frames: a power of two, so Pd's float skips stay exact
    if (const char *c = std::getenv("KT_RENDER_CHUNK")) chunk = std::strtoull(c, nullptr, 10);
    if (chunk < 64 || (chunk & (chunk - 1))) throw Failure("KT_RENDER_CHUNK: not a power of two of at least 64");

    // The recording once as 32-bit float, which Pd reads exactly.
    Analysis inLevels(in.wav.frames, in.wav.channels);
    {
        Writer w(scratchDir + "/in.wav");
        w.write(floatWavHeader(in.wav.frames, in.wav.channels, in.wav.rate).data(), 44);
        FILE *f = std::fopen(in.path.c_str(), "rb");
        if (!f) throw Failure(in.path + ": " + errnoText());
        std::unique_ptr<FILE, int (*)(FILE *)> closer(f, std::fclose);
        std::fseek(f, (long)in.wav.dataOffset, SEEK_SET);
        const size_t frameBytes = in.wav.channels * in.wav.bits / 8, step = 65536;
        std::vector<unsigned char> raw(step * frameBytes);
        std::vector<float> samples(step * in.wav.channels);
        for (uint64_t at = 0; at < in.wav.frames; at += step) {
            size_t n = (size_t)std::min<uint64_t>(step, in.wav.frames - at);
            if (interrupted) throw Failure("interrupted");
            if (std::fread(raw.data(), frameBytes, n, f) != n)
                throw Failure(in.path + ": truncated while reading");
            decode(in.wav, raw.data(), n, samples.data());
            w.write(samples.data(), n * in.wav.channels * 4);
            inLevels.add(samples.data(), n);
        }
        w.close();
    }

    std::string report;
    auto say = [&](const char *fmt, auto... args) {
        char b[512];
        std::snprintf(b, sizeof b, fmt, args...);
        report += b;
    };
    say("kestrum: %s, %.2f s, %d Hz, %s, %s, through %s in Pd\n\n", in.path.c_str(), in.seconds,
        in.wav.rate, in.wav.channels == 1 ? "mono" : "stereo", in.wav.describe().c_str(),
        jobs.size() > 1 ? "each effect and the chain" : jobs[0].name.c_str());
    say("%-13s %-38s %8s %8s %8s %8s %9s\n", "effect", "settings", "peak in", "rms in",
        "peak out", "rms out", "speed");
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    const size_t headerEnd = report.size();
    mkdir((scratchDir + "/plot").c_str(), 0755);

    // Every render in its own Pd, as many at once as the machine has cores.
    const size_t n = jobs.size();
    std::vector<std::unique_ptr<Analysis>> outs;
    std::vector<JobState> states(n);
    for (size_t i = 0; i < n; i++) outs.emplace_back(new Analysis(in.wav.frames, in.wav.channels));
    const size_t parallel = std::max<size_t>(1, std::min<size_t>({n, (size_t)maxJobs,
        (size_t)std::max(1u, std::thread::hardware_concurrency())}));
    std::atomic<size_t> nextJob{0};
    std::mutex failureLock;
    std::string firstFailure;
    auto worker = [&](int slot) {
        for (size_t i; (i = nextJob++) < n && !stopping;) {
            try {
                runJob(jobs[i], slot, in, chunk, scratchDir + "/" + std::to_string(i),
                    scratchDir + "/" + finals[i], *outs[i], states[i]);
            } catch (const std::exception &e) {
                std::lock_guard<std::mutex> g(failureLock);
                if (firstFailure.empty() && !stopping) firstFailure = e.what();
                stopAll();
            }
        }
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t k = 0; k < parallel; k++) threads.emplace_back(worker, (int)k);
    // A progress line on a terminal once the renders take more than 2 s.
    const bool tty = isatty(2);
    bool shown = false;
    double lastShown = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        uint64_t framesDone = 0;
        for (const auto &st : states) framesDone += st.framesDone;
        const bool all = framesDone == in.wav.frames * n || stopping;
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (tty && t > 2 && t - lastShown >= 0.25 && !stopping) {
            lastShown = t;
            double audio = (double)framesDone / in.wav.rate;
            std::fprintf(stderr, "\r\033[Krendering %s: %3.0f%%, %s of %s of audio, %.0fx real time",
                n > 1 ? (std::to_string(n) + " renders").c_str() : jobs[0].name.c_str(),
                100.0 * framesDone / (in.wav.frames * n), clock(audio).c_str(),
                clock(in.seconds * n).c_str(), audio / t);
            shown = true;
        }
        if (all) break;
    }
    for (auto &th : threads) th.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (shown) std::fprintf(stderr, "\r\033[K");
    if (interrupted) throw Failure("interrupted");
    if (!firstFailure.empty()) throw Failure(firstFailure);

    std::string names;
    for (size_t i = 0; i < n; i++) {
        const Job &j = jobs[i];
        writePlotData(scratchDir + "/plot/" + j.name, inLevels, *outs[i], in.wav.rate);
        names += (names.empty() ? "" : " ") + j.name;
        say("%-13s %-38s %8.4f %8.4f %8.4f %8.4f %8.0fx\n", j.name.c_str(), j.settings.c_str(),
            inLevels.peak(), inLevels.rms(), outs[i]->peak(), outs[i]->rms(),
            in.seconds / states[i].wall);
    }
    for (const auto &j : jobs)
        if (j.name == "chain") {
            say("\nchain: examples/pedalboard.pd's effects in its order at the values it loads with:\n");
            for (const auto &s : j.stages)
                say("  %-13s %s\n", s.object.c_str(), settingsText(s).c_str());
        }
    say("\nspeed: seconds of audio per second of each render's whole Pd run, start-up included");
    if (n > 1)
        say(";\n%zu renders, %zu at a time: %.0f s of audio in %.1f s, %.0fx", n, parallel,
            in.seconds * n, wall, in.seconds * n / wall);
    say("\n");
    std::fputs(report.c_str() + headerEnd, stdout);
    {
        Writer t(scratchDir + "/" + finals[jobs.size() + 1]);
        t.write(report.data(), report.size());
        t.close();
    }

    // The picture: a row per render, waveform left and spectrum right.
    const double nyquist = in.wav.rate / 2.0;
    double top = -INFINITY;
    for (size_t k = 1; k < Analysis::fftSize / 2; k++) top = std::fmax(top, inLevels.powerDb(k));
    {
        std::ofstream v(scratchDir + "/picture.gp");
        v << "dir = 'plot'\neffects = " << gpString(names) << "\nout = "
          << gpString(finals[jobs.size()]) << "\nseconds = " << fmtNumber(in.seconds)
          << "\nfmax = " << fmtNumber(std::min(12000.0, nyquist))
          << "\ndbtop = " << fmtNumber(std::ceil(top / 10) * 10 + 10) << "\nname = "
          << gpString(in.path.substr(in.path.find_last_of('/') + 1)) << "\n";
        if (!v) throw Failure(scratchDir + ": cannot write the picture's settings");
    }
    const std::string gp = "cd " + shellQuoted(scratchDir) + " && gnuplot picture.gp " +
        shellQuoted(kt::sourceDir() + "/scripts/effects.gp");
    if (std::system(gp.c_str()) != 0) throw Failure("gnuplot could not draw the picture");

    for (const auto &f : finals)
        if (std::rename((scratchDir + "/" + f).c_str(), (outDir + "/" + f).c_str()) != 0)
            throw Failure(outDir + "/" + f + ": cannot write: " + errnoText());
    removeTree(scratchDir);
    scratchDir.clear();
    std::printf("wrote");
    for (const auto &f : finals) std::printf(" %s/%s", outDir.c_str(), f.c_str());
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--phrase") {
        const auto phrase = guitarPhrase(44100);
        kt::writeFloatWav(argv[2], phrase, 44100);
        return 0;
    }
    if (argc >= 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        usage(stdout);
        return 0;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    try {
        checkEffectSettings();
        return render(argc, argv);
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "render: %s\n", e.what());
        removeTree(scratchDir);
        // Folders made for the outputs go too (rmdir leaves any that are not empty).
        for (auto f = madeFolders.rbegin(); f != madeFolders.rend(); ++f) rmdir(f->c_str());
        return 1;
    }
}
