#include "pd_run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace kt {

std::string buildDir() { return KT_BUILD_DIR; }
std::string sourceDir() { return KT_SOURCE_DIR; }

// Another Pd (one built from source, or a foreign one behind an emulator)
// and a library built for it come from the environment.
std::string pdCommand()
{
    const char *c = std::getenv("KT_PD");
    return c && *c ? c : "pd";
}

std::string libraryDir()
{
    const char *d = std::getenv("KT_LIBRARY_DIR");
    return d && *d ? d : buildDir();
}

std::string libraryDirForHelp()
{
    return libraryDir() == buildDir() ? buildDir() + "/pd-tree/kestrum/bin" : libraryDir();
}

Canvas::Canvas(std::string header) : header_(std::move(header)) {}

int Canvas::add(const std::string &line)
{
    lines_.push_back(line);
    return count_++;
}

int Canvas::obj(const std::string &text) { return add("#X obj 10 " + y() + " " + text + ";"); }
int Canvas::msg(const std::string &text) { return add("#X msg 10 " + y() + " " + text + ";"); }

int Canvas::objAt(int x, int y, const std::string &text)
{
    return add("#X obj " + std::to_string(x) + " " + std::to_string(y) + " " + text + ";");
}

int Canvas::msgAt(int x, int y, const std::string &text)
{
    return add("#X msg " + std::to_string(x) + " " + std::to_string(y) + " " + text + ";");
}

void Canvas::declare(const std::string &text) { lines_.push_back("#X declare " + text + ";"); }

void Canvas::connect(int from, int outlet, int to, int inlet)
{
    connections_.push_back("#X connect " + std::to_string(from) + " " +
        std::to_string(outlet) + " " + std::to_string(to) + " " + std::to_string(inlet) + ";");
}

int Canvas::sub(const Canvas &child, const std::string &name)
{
    return add(child.str() + "#X restore 300 " + y() + " pd " + name + ";");
}

std::string Canvas::str() const
{
    std::string s = header_ + "\n";
    for (const auto &l : lines_) s += l + "\n";
    for (const auto &c : connections_) s += c + "\n";
    return s;
}

std::string Canvas::messagesTo(const std::string &receiver) const
{
    std::string s;
    auto add = [&](const std::string &record) {
        // "#X obj 10 35 osc~;" -> "\\; receiver obj 10 35 osc~"
        if (record.rfind("#X ", 0) != 0 || record.find('\n') != std::string::npos)
            throw std::runtime_error("not a plain record: " + record);
        s += " \\; " + receiver + " " + record.substr(3, record.size() - 4);
    };
    for (const auto &l : lines_) add(l);
    for (const auto &c : connections_) add(c);
    return s;
}

std::string Canvas::y() const { return std::to_string(10 + 25 * (count_ % 40)); }

namespace {

std::string fmt(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string makeTempDir()
{
    std::string base = buildDir() + "/test-runs";
    mkdir(base.c_str(), 0755);
    std::string tmpl = base + "/run-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed in " + base);
    return buf.data();
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

void removeDir(const std::string &dir)
{
    if (std::getenv("KT_KEEP_RUNS")) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {}
}

// Under wine every Pd of a test process runs in one prefix, one after
// another. Debian's wineserver wrapper passes -p0: a server started by a
// wine ends the moment its last client does, and each Pd would start a
// new one (and wineboot with it). A server kept for good (wineserver -p,
// until wineserver -k) is started before the first run (a no-op while
// one runs). The wineserver lies beside the wine program.
bool isWine(const std::string &word) { return word.find("wine") != std::string::npos; }

std::string wineProgram()
{
    std::istringstream words(pdCommand());
    std::string w;
    while (words >> w)
        if (isWine(w)) return w;
    return "wine64";
}

void keepWineServer()
{
    static bool kept = false;
    if (kept) return;
    kept = true;
    std::string wine = wineProgram();
    size_t slash = wine.rfind('/');
    std::string server = slash == std::string::npos ? "wineserver" : wine.substr(0, slash + 1) + "wineserver";
    static std::string stop;
    // This process's prefix is its own (one per test process): the
    // server it kept ends with it.
    stop = server + " -k >/dev/null 2>&1; " + server + " -w >/dev/null 2>&1";
    std::atexit([] { std::system(stop.c_str()); });
    std::system((server + " -p >/dev/null 2>&1").c_str());
}

// Debian's wine64 has no preloader: nothing reserves the addresses
// Windows needs before the loader's brk heap is placed, anywhere in the
// GiB above the loader (linked at 0x7d000000). About one start in 5000
// it covers 0x7ffe0000, where the shared user data must go, and
// wine exits at once with status 1 ("failed to map the shared user
// data"). Without address randomisation the heap starts right after the
// loader. setarch is given only where the command does not start with it.
std::string wineLauncher()
{
    return pdCommand().rfind("setarch", 0) == 0 ? "" : "setarch -R";
}

std::string runPdIn(const std::string &dir, const std::string &patchFile,
    int sampleRate, const std::string &libraryDir, const std::string &extraFlags,
    const std::string &launcher = "", const std::string &flagsBefore = "", bool realTime = false)
{
    std::string lib = libraryDir.empty() ? kt::libraryDir() : libraryDir;
    std::string libFlags = " " + flagsBefore + (lib == "-" ? "" : " -path '" + lib + "' -lib kestrum");
    const bool wine = isWine(pdCommand());
    std::string cmd = "cd '" + dir + "' && timeout 1200 " + launcher + " " +
        (wine ? wineLauncher() + " " : "") + pdCommand() +
        " -nogui -nosound" + (realTime ? "" : " -batch") + " -noprefs"
                                                           " -stderr -r " +
        std::to_string(sampleRate) + libFlags + " " + extraFlags + " " +
        patchFile + " > console.txt 2>&1";
    if (wine) keepWineServer();
    int rc = std::system(cmd.c_str());
    std::string console = slurp(dir + "/console.txt");
    // A wine that ends before Pd printed a line is not started again: the
    // cause is named (wine's own messages are in the console when
    // WINEDEBUG lets them through, see scripts/platforms.sh).
    if (wine && rc != 0 && console.empty())
        console = "[wine exited with status " + std::to_string(rc >> 8) +
            " before Pd printed anything; run with WINEDEBUG=err+all to see why]\n";
    // Windows Pd ends its lines with CR LF.
    console.erase(std::remove(console.begin(), console.end(), '\r'), console.end());
    if (rc != 0)
        console += "\n[pd exited with status " + std::to_string(rc) + "]\n";
    return console;
}

// With KT_RECORD_DIR set, every run's output file is kept there, named
// after the object's class and a hash of the patch and its input, so that
// the same test run in two hosts can be compared afterwards.
void record(const std::string &dir, const std::string &object)
{
    const char *to = std::getenv("KT_RECORD_DIR");
    if (!to || !*to) return;
    // Beside the recordings, what the host's flags can be held to
    // (kestrum_compare_runs reads it). Set first: the question is a run
    // that is recorded too.
    static bool told = false;
    if (!told) {
        told = true;
        writeFile(std::string(to) + "/host.txt", std::string("nan-flags ") + (hostFlagsNaN() ? "yes" : "no") + "\n");
    }
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const std::string &part : {slurp(dir + "/patch.pd"), slurp(dir + "/in.wav")})
        for (unsigned char c : part) h = (h ^ c) * 1099511628211ull;
    char name[32];
    std::snprintf(name, sizeof name, "-%016llx.wav", (unsigned long long)h);
    const std::string cls = object.substr(0, object.find(' '));
    writeFile(std::string(to) + "/" + cls + name, slurp(dir + "/out.wav"));
    // The messages too, as two channels the comparison reads as it reads
    // an output: the values, and each one's outlet and time.
    if (!slurp(dir + "/msgs.wav").empty()) {
        auto m = readFloatWav(dir + "/msgs.wav");
        std::vector<float> v;
        for (size_t i = 0; i < m.at(0).size() && m.at(1)[i] >= 0; i++) {
            v.push_back(m[2][i]);
            v.push_back(m[1][i] * 100000 + m[0][i]);
        }
        if (!v.empty()) writeFloatWav(std::string(to) + "/" + cls + "-m" + name, v, 44100, 2);
    }
}

uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }

void put32(std::string &s, uint32_t v)
{
    for (int i = 0; i < 4; i++) s += (char)((v >> (8 * i)) & 0xFF);
}
void put16(std::string &s, uint16_t v)
{
    s += (char)(v & 0xFF);
    s += (char)(v >> 8);
}

}  // namespace

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool consoleHasError(const std::string &console)
{
    static const char *bad[] = {"couldn't create", "can't load", "error",
        "connection failed", "warning", "no such", "bad arguments",
        "pd exited with status"};
    for (const char *b : bad)
        if (console.find(b) != std::string::npos) return true;
    return false;
}

namespace {

// A WAVE file of IEEE float samples of `bytes` bytes each.
void writeWav(const std::string &path, const std::string &data, int bytes, int sampleRate,
    int channels)
{
    std::string s = "RIFF";
    put32(s, (uint32_t)(4 + 8 + 16 + 8 + data.size()));
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, 3);  // IEEE float
    put16(s, (uint16_t)channels);
    put32(s, (uint32_t)sampleRate);
    put32(s, (uint32_t)(sampleRate * bytes * channels));
    put16(s, (uint16_t)(bytes * channels));
    put16(s, (uint16_t)(8 * bytes));
    s += "data";
    put32(s, (uint32_t)data.size());
    s += data;
    writeFile(path, s);
}

// The channels of a WAVE file of IEEE float samples of `bytes` bytes each.
template <class T>
std::vector<std::vector<T>> readWav(const std::string &path)
{
    const int bytes = sizeof(T);
    std::string raw = slurp(path);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(raw.data());
    if (raw.size() < 12 || raw.compare(0, 4, "RIFF") || raw.compare(8, 4, "WAVE"))
        throw std::runtime_error("not a WAV file: " + path);
    int channels = 0, bits = 0;
    size_t pos = 12;
    while (pos + 8 <= raw.size()) {
        std::string id = raw.substr(pos, 4);
        size_t len = le32(p + pos + 4);
        size_t body = pos + 8;
        if (id == "fmt ") {
            channels = le16(p + body + 2);
            bits = le16(p + body + 14);
        } else if (id == "data") {
            if (bits != 8 * bytes || channels < 1)
                throw std::runtime_error("not " + std::to_string(8 * bytes) + "-bit float: " + path);
            size_t frames = std::min(len, raw.size() - body) / (bytes * channels);
            std::vector<std::vector<T>> out(channels, std::vector<T>(frames));
            for (size_t i = 0; i < frames; i++)
                for (int c = 0; c < channels; c++)
                    std::memcpy(&out[c][i], p + body + bytes * (i * channels + c), bytes);
            return out;
        }
        pos = body + len + (len & 1);
    }
    throw std::runtime_error("no data chunk: " + path);
}

// The arrays' tables at the top level, their files in dir, and the
// soundfiler messages that fill them (after the reading of in.wav).
std::string arraysInto(Canvas &top, const std::vector<PdArray> &arrays, const std::string &dir,
    int sampleRate)
{
    std::string reads;
    for (size_t k = 0; k < arrays.size(); k++) {
        const PdArray &a = arrays[k];
        const bool wide = !a.data64.empty();
        const size_t size = wide ? a.data64.size() : a.data.size();
        top.obj("table " + a.name + " " + std::to_string(size ? size : 1));
        if (!size) continue;
        const std::string file = "array-" + std::to_string(k) + ".wav";
        if (wide)
            writeDoubleWav(dir + "/" + file, a.data64, sampleRate);
        else
            writeFloatWav(dir + "/" + file, a.data, sampleRate);
        reads += " \\, read " + file + " " + a.name;
    }
    return reads;
}

}  // namespace

void writeFloatWav(const std::string &path, const std::vector<float> &samples,
    int sampleRate, int channels)
{
    writeWav(path, std::string(reinterpret_cast<const char *>(samples.data()), samples.size() * 4),
        4, sampleRate, channels);
}

void writeDoubleWav(const std::string &path, const std::vector<double> &samples, int sampleRate)
{
    writeWav(path, std::string(reinterpret_cast<const char *>(samples.data()), samples.size() * 8),
        8, sampleRate, 1);
}

std::vector<std::vector<float>> readFloatWav(const std::string &path) { return readWav<float>(path); }

std::string floatWavBytes(const std::vector<float> &samples, int sampleRate, int channels)
{
    std::string dir = makeTempDir();
    writeFloatWav(dir + "/f.wav", samples, sampleRate, channels);
    std::string bytes = slurp(dir + "/f.wav");
    removeDir(dir);
    return bytes;
}
std::vector<std::vector<double>> readDoubleWav(const std::string &path) { return readWav<double>(path); }

std::string runPatch(const std::string &patch, const PatchOptions &options)
{
    std::string dir = makeTempDir();
    writeFile(dir + "/patch.pd", patch);
    for (const auto &f : options.files) writeFile(dir + "/" + f.first, f.second);
    std::string console = runPdIn(dir, "patch.pd", options.sampleRate, options.libraryDir,
        options.extraFlags, options.launcher, "", options.realTime);
    if (options.keepDir)
        *options.keepDir = dir;
    else
        removeDir(dir);
    return console;
}

void removeRunDir(const std::string &dir) { removeDir(dir); }

namespace {

// What the host's tabwrite~ and expr~ make of extreme samples: one short
// run of "*~ 1" on a tiny value, +inf, NaN and 1.
struct Extremes {
    bool zeroes;    // tabwrite~ stores them as 0
    bool flagsNaN;  // the flag of the NaN is NaN
};

const Extremes &extremes()
{
    static const Extremes e = [] {
        PdRun r;
        r.object = "*~ 1";
        r.input = {1e-30f, INFINITY, NAN, 1.0f};
        PdResult res = runPd(r);
        if (!res.ok) {
            std::fprintf(stderr, "could not ask the host about tabwrite~:\n%s\n", res.problem.c_str());
            return Extremes{true, true};
        }
        Extremes x{res.output[0] == 0.0f, res.flags[2] == (float)NaN};
        std::fprintf(stderr, "this host's tabwrite~ %s; its expr~ %s\n",
            x.zeroes ? "stores NaN, infinities and extreme magnitudes as 0" : "keeps every bit",
            x.flagsNaN ? "tells a NaN from an infinity" : "takes a NaN for an infinity");
        return x;
    }();
    return e;
}

}  // namespace

std::string pdEmulator()
{
    std::istringstream words(pdCommand());
    for (std::string w; words >> w;) {
        std::string name = w.substr(w.rfind('/') + 1);
        if (name.rfind("wine", 0) == 0) return "wine";
        if (name.rfind("qemu-", 0) == 0) return "qemu";
    }
    return "";
}

bool isBuildMachinesPd() { return pdCommand() == "pd"; }

bool tabwriteZeroesBigOrSmall() { return extremes().zeroes; }
bool hostFlagsNaN() { return extremes().flagsNaN; }

const PdHost &pdHost()
{
    static const PdHost host = [] {
        // The version from Pd's own warning about a newer file format, the
        // float's size from a sum that 32 bits cannot hold (16777217 is
        // 16777216 in a 32-bit float), multichannel from [snake~].
        Canvas p("#N canvas 0 0 600 600 12;");
        int load = p.obj("loadbang");
        int order = p.obj("t b b");
        int big = p.msg("16777217");
        int minus = p.obj("- 16777216");
        int print = p.obj("print kt-float");
        int ask = p.msg("\\; pd version 1000 \\; pd quit");
        p.obj("snake~ in 2");
        p.connect(load, 0, order, 0);
        p.connect(order, 1, big, 0);
        p.connect(big, 0, minus, 0);
        p.connect(minus, 0, print, 0);
        p.connect(order, 0, ask, 0);
        PatchOptions o;
        o.libraryDir = "-";
        const std::string console = runPatch(p.str(), o);
        PdHost h;
        const std::string mark = "newer than this version (";
        size_t at = console.find(mark);
        double version = at == std::string::npos ? 0 : std::atof(console.c_str() + at + mark.size());
        if (version <= 0)
            throw std::runtime_error("the Pd under test (" + pdCommand() +
                ") did not say its version:\n" + console);
        h.major = (int)version;
        h.minor = (int)std::lround((version - h.major) * 100);
        if (console.find("kt-float: 1") != std::string::npos)
            h.floatSize = 64;
        else if (console.find("kt-float: 0") == std::string::npos)
            throw std::runtime_error("the Pd under test did not print its sum:\n" + console);
        h.multichannel = console.find("couldn't create") == std::string::npos;
        std::fprintf(stderr, "this host: Pd %d.%d, %d-bit floats, %s multichannel signals\n",
            h.major, h.minor, h.floatSize, h.multichannel ? "with" : "without");
        return h;
    }();
    return host;
}

bool hostHasMultichannel()
{
    const PdHost &h = pdHost();
    if (!h.multichannel && (h.major > 0 || h.minor >= 54))
        throw std::runtime_error("Pd " + std::to_string(h.major) + "." + std::to_string(h.minor) +
            " should have multichannel signals, but [snake~] could not be made");
    return h.multichannel;
}

bool PdMessage::operator==(const PdMessage &o) const
{
    return outlet == o.outlet && sample == o.sample && selector == o.selector &&
        std::memcmp(&value, &o.value, sizeof value) == 0;
}

void PrintTo(const PdMessage &m, std::ostream *os)
{
    *os << "{outlet " << m.outlet << " after sample " << m.sample << ": " << m.selector << " "
        << fmt(m.value) << "}";
}

PdResult runPd(const PdRun &run)
{
    const bool wide = !run.input64.empty();
    const int N = (int)(wide ? run.input64.size() : run.input.size());
    const int B = run.blockSize;
    // Logical time runs at Pd's rate; the subpatch's samples at its own.
    const double msPerSample = 1000.0 / (run.sampleRate * (double)run.upsampling);
    const std::string blockArgs = std::to_string(B) + " 1 " + fmt(run.upsampling);

    Canvas dut("#N canvas 0 0 600 600 kt_dut 0;");
    int block = dut.obj("block~ " + (run.reblock ? std::to_string(B) : blockArgs));
    if (run.reblock) {
        int set = dut.obj("r kt_block");
        dut.connect(set, 0, block, 0);
    }
    int go = dut.obj("r kt_go");
    int play = dut.obj("tabplay~ kt_in");
    int object = dut.obj(run.object);
    int rec = dut.obj("tabwrite~ kt_out");
    // isnan of expr~ answers false for every sample in Pd 0.51 and 0.52,
    // isinf false in 0.51 and true for a NaN in 0.52: there comparisons
    // tell (a NaN is neither at least 0 nor below it; an infinity lies
    // beyond the largest float). expr~ reads its numbers back from Pd's
    // atoms, written with six digits: the smallest normal float is
    // pow(2, -126).
    int flag = dut.obj("expr~ if(isnan($v1) || ($v1 >= 0) + ($v1 < 0) == 0 \\, 1 \\, if(isinf($v1) || abs($v1) > 3.4028234e38"
                       " \\, if($v1 > 0 \\, 2 \\, 3) \\,"
                       " if($v1 != 0 && abs($v1) < pow(2 \\, -126) \\, 6 \\,"
                       " if($v1 != 0 && abs($v1) < 1e-18 \\, 4 \\, if(abs($v1) > 1e18 \\, 5 \\, 0)))));");
    int recFlag = dut.obj("tabwrite~ kt_flag");
    dut.connect(go, 0, play, 0);
    dut.connect(go, 0, rec, 0);
    dut.connect(go, 0, recFlag, 0);
    dut.connect(play, 0, object, 0);
    dut.connect(object, 0, rec, 0);
    dut.connect(object, 0, flag, 0);
    dut.connect(flag, 0, recFlag, 0);
    if (run.memory == Memory::Separate) {
        // A consumer of the input that must run after the object keeps
        // the input vector alive, so the object writes elsewhere.
        int sum = dut.obj("+~");
        dut.connect(play, 0, sum, 0);
        dut.connect(object, 0, sum, 1);
    }
    // The messages of the outlets asked for: a float's outlet, time and
    // value into three tables, by a counter; any other message printed
    // with its time ("kt_word: <ms> <outlet> <message>").
    const int maxMessages = run.messageOutlets.empty() ? 1 : 2 * (int)run.messageOutlets.size() * (int)(N * (double)run.upsampling / 64 + 16);
    if (!run.messageOutlets.empty()) {
        int timer = dut.obj("timer");
        dut.connect(go, 0, timer, 0);
        int count = dut.obj("f");
        int next = dut.obj("+ 1");
        int index = dut.obj("t b f f f");
        int writeT = dut.obj("tabwrite kt_msg_t"), writeO = dut.obj("tabwrite kt_msg_o"),
            writeV = dut.obj("tabwrite kt_msg_v");
        dut.connect(count, 0, next, 0);
        dut.connect(next, 0, count, 1);
        dut.connect(count, 0, index, 0);
        dut.connect(index, 3, writeT, 1);
        dut.connect(index, 2, writeO, 1);
        dut.connect(index, 1, writeV, 1);
        dut.connect(index, 0, timer, 1);
        dut.connect(timer, 0, writeT, 0);
        for (int k : run.messageOutlets) {
            int route = dut.obj("route float");
            dut.connect(object, k, route, 0);
            int each = dut.obj("t f b");
            dut.connect(route, 0, each, 0);
            dut.connect(each, 1, count, 0);
            int value = dut.obj("t f b");
            dut.connect(each, 0, value, 0);
            int outlet = dut.msg(std::to_string(k));
            dut.connect(value, 1, outlet, 0);
            dut.connect(outlet, 0, writeO, 0);
            dut.connect(value, 0, writeV, 0);
            int word = dut.obj("t a b");
            dut.connect(route, 1, word, 0);
            int wordTimer = dut.obj("timer");
            dut.connect(go, 0, wordTimer, 0);
            dut.connect(word, 1, wordTimer, 1);
            int stamp = dut.obj("list prepend");
            dut.connect(wordTimer, 0, stamp, 1);
            int which = dut.obj("list prepend " + std::to_string(k));
            dut.connect(word, 0, which, 0);
            dut.connect(which, 0, stamp, 0);
            int print = dut.obj("print kt_word");
            dut.connect(stamp, 0, print, 0);
        }
    }
    std::vector<int> inlets;
    for (const auto &m : run.before) inlets.push_back(m.inlet);
    for (const auto &m : run.during) inlets.push_back(m.inlet);
    std::vector<bool> wired(16, false);
    for (int k : inlets) {
        if (k < 0 || k >= 16 || wired[k]) continue;
        wired[k] = true;
        int r = dut.obj("r kt_in_" + std::to_string(k));
        dut.connect(r, 0, object, k);
    }
    for (const auto &m : run.during) {
        // A delay of (k + 1/2) parent ticks lands between two ticks, so no
        // rounding of logical time can move it across a block boundary.
        double samples = (double)m.block * B + 32;
        int d = dut.obj("delay " + fmt(samples * msPerSample));
        int box = dut.msg("\\; kt_in_" + std::to_string(m.inlet) + " " + m.text);
        dut.connect(go, 0, d, 0);
        dut.connect(d, 0, box, 0);
    }

    PdResult result;
    std::string dir = makeTempDir();
    Canvas top("#N canvas 0 0 600 600 12;");
    top.obj("table kt_in " + std::to_string(N));
    top.obj("table kt_out " + std::to_string(N));
    top.obj("table kt_flag " + std::to_string(N));
    top.obj("table kt_msg_t " + std::to_string(maxMessages));
    top.obj("table kt_msg_o " + std::to_string(maxMessages));
    top.obj("table kt_msg_v " + std::to_string(maxMessages));
    const std::string arrayReads = arraysInto(top, run.arrays, dir, run.sampleRate);
    int load = top.obj("loadbang");
    int seq = top.obj("t b b b");
    int read = top.msg("read in.wav kt_in" + arrayReads);
    int sf = top.obj("soundfiler");
    std::string before = run.messageOutlets.empty() ? "" : "\\; kt_msg_o const -1 ";
    for (const auto &m : run.before)
        before += "\\; kt_in_" + std::to_string(m.inlet) + " " + m.text + " ";
    if (run.reblock)
        before += "\\; kt_block set " + blockArgs + " ";
    int beforeBox = top.msg(before.empty() ? "\\; kt_none bang" : before);
    int start = top.msg("\\; pd dsp 1 \\; kt_go bang");
    int goTop = top.obj("r kt_go");
    double endSamples = N + 2.0 * B + 128;
    int end = top.obj("delay " + fmt(endSamples * msPerSample));
    int write = top.msg(std::string("write -bytes ") + (wide ? "8" : "4") +
        " -wave out.wav kt_out kt_flag");
    int sfw = top.obj("soundfiler");
    int quit = top.msg("\\; pd quit");
    top.obj("r kt_none");
    top.sub(dut, "kt_dut");
    top.connect(load, 0, seq, 0);
    top.connect(seq, 2, read, 0);
    top.connect(read, 0, sf, 0);
    top.connect(seq, 1, beforeBox, 0);
    top.connect(seq, 0, start, 0);
    top.connect(goTop, 0, end, 0);
    top.connect(write, 0, sfw, 0);
    top.connect(sfw, 0, quit, 0);
    if (run.messageOutlets.empty()) {
        top.connect(end, 0, write, 0);
    } else {
        // The messages first: the output's file, once written, quits.
        int both = top.obj("t b b");
        int writeMessages = top.msg("write -bytes 4 -wave msgs.wav kt_msg_t kt_msg_o kt_msg_v");
        int sfm = top.obj("soundfiler");
        top.connect(end, 0, both, 0);
        top.connect(both, 1, writeMessages, 0);
        top.connect(writeMessages, 0, sfm, 0);
        top.connect(both, 0, write, 0);
    }

    if (wide)
        writeDoubleWav(dir + "/in.wav", run.input64, run.sampleRate);
    else
        writeFloatWav(dir + "/in.wav", run.input, run.sampleRate);
    writeFile(dir + "/patch.pd", top.str());
    for (const auto &f : run.files) writeFile(dir + "/" + f.first, f.second);
    result.console = runPdIn(dir, "patch.pd", run.sampleRate, run.libraryDir, run.flagsAfter, "",
        run.flagsBefore);
    if (run.expectCreated && consoleHasError(result.console))
        result.problem = "Pd reported a problem running [" + run.object + "]:\n" +
            result.console;
    try {
        if (wide) {
            auto channels = readDoubleWav(dir + "/out.wav");
            result.output64 = channels.at(0);
            result.flags.assign(channels.at(1).begin(), channels.at(1).end());
            result.output.assign(result.output64.size(), 0.0f);
        } else {
            auto channels = readFloatWav(dir + "/out.wav");
            result.output = channels.at(0);
            result.flags = channels.at(1);
        }
        if ((int)result.output.size() != N && result.problem.empty())
            result.problem = "short output from [" + run.object + "]";
        if (!run.messageOutlets.empty()) {
            auto m = readFloatWav(dir + "/msgs.wav");
            const double samplesPerMs = run.sampleRate * (double)run.upsampling / 1000;
            std::vector<PdMessage> floats;
            for (size_t i = 0; i < m.at(0).size() && m.at(1)[i] >= 0; i++)
                floats.push_back({(int)m[1][i], m[0][i] * samplesPerMs, "float", m[2][i]});
            // The words, from the console, by time; a float and a word at
            // the same time keep the order the outlets sent them in.
            std::vector<PdMessage> words;
            for (const auto &line : std::vector<std::string>{[&] {
                     std::vector<std::string> v;
                     std::istringstream in(result.console);
                     for (std::string l; std::getline(in, l);) v.push_back(l);
                     return v;
                 }()}) {
                if (line.rfind("kt_word: ", 0) != 0) continue;
                std::istringstream w(line.substr(9));
                double ms;
                int outlet;
                std::string sel;
                float value = 0;
                w >> ms >> outlet >> sel;
                std::string rest;
                if (w >> rest) value = std::strtof(rest.c_str(), nullptr);
                words.push_back({outlet, ms * samplesPerMs, sel, value});
            }
            std::merge(floats.begin(), floats.end(), words.begin(), words.end(),
                std::back_inserter(result.messages),
                [](const PdMessage &a, const PdMessage &b) { return a.sample < b.sample; });
        }
    } catch (const std::exception &e) {
        if (result.problem.empty())
            result.problem = std::string(e.what()) + "\nconsole:\n" + result.console;
    }
    result.ok = result.problem.empty();
    if (result.ok) record(dir, run.object);
    if (run.keepDir)
        *run.keepDir = dir;
    else if (result.ok)
        removeDir(dir);
    if (!result.ok) result.problem += "\n(run kept in " + dir + ")";
    return result;
}

PdChannelsResult runPdChannels(const PdRun &run, const std::vector<std::vector<float>> &inputs)
{
    const int C = (int)inputs.size();
    const int N = C ? (int)inputs[0].size() : 0;
    const int B = run.blockSize;
    const double msPerSample = 1000.0 / run.sampleRate;
    const std::string c = std::to_string(C);

    Canvas dut("#N canvas 0 0 600 600 kt_dut 0;");
    dut.obj("block~ " + std::to_string(B));
    int go = dut.obj("r kt_go");
    int in = dut.obj("snake~ in " + c);
    int multi = dut.obj(run.object);
    int split = dut.obj("snake~ out " + c);
    // Growing: a signal of one channel fewer first, swapped for the whole
    // one with DSP off and on again in one message, so that Pd rebuilds
    // the chain once, between two blocks.
    const bool grow = run.growAt >= 0 && C > 1;
    const int fewer = grow ? dut.obj("snake~ in " + std::to_string(C - 1)) : -1;
    dut.connect(grow ? fewer : in, 0, multi, 0);
    dut.connect(multi, 0, split, 0);
    int sum = -1;
    if (run.memory == Memory::Separate) {
        // A later consumer of the input keeps its vector alive, so the
        // object writes elsewhere.
        sum = dut.obj("+~");
        dut.connect(grow ? fewer : in, 0, sum, 0);
        dut.connect(multi, 0, sum, 1);
    }
    if (grow) {
        const std::string cv = "\\; pd-kt_dut ";
        std::string swap = "\\; pd dsp 0 " + cv + "disconnect " + std::to_string(fewer) + " 0 " +
            std::to_string(multi) + " 0 " + cv + "connect " + std::to_string(in) + " 0 " +
            std::to_string(multi) + " 0 ";
        if (sum >= 0)
            swap += cv + "disconnect " + std::to_string(fewer) + " 0 " + std::to_string(sum) + " 0 " +
                cv + "connect " + std::to_string(in) + " 0 " + std::to_string(sum) + " 0 ";
        swap += "\\; pd dsp 1";
        int d = dut.obj("delay " + fmt(((double)run.growAt * B + 32) * msPerSample));
        int box = dut.msg(swap);
        dut.connect(go, 0, d, 0);
        dut.connect(d, 0, box, 0);
    }
    std::vector<int> singles;
    for (int k = 0; k < C; k++) {
        const std::string n = std::to_string(k);
        int play = dut.obj("tabplay~ kt_channel_" + n);
        int rec = dut.obj("tabwrite~ kt_multi_" + n);
        dut.connect(go, 0, play, 0);
        dut.connect(go, 0, rec, 0);
        dut.connect(play, 0, in, k);
        if (grow && k < C - 1) dut.connect(play, 0, fewer, k);
        dut.connect(split, k, rec, 0);
        int play1 = dut.obj("tabplay~ kt_channel_" + n);
        int one = dut.obj(run.object);
        int rec1 = dut.obj("tabwrite~ kt_single_" + n);
        dut.connect(go, 0, play1, 0);
        dut.connect(go, 0, rec1, 0);
        dut.connect(play1, 0, one, 0);
        dut.connect(one, 0, rec1, 0);
        singles.push_back(one);
    }
    std::vector<bool> wired(16, false);
    auto wire = [&](int k) {
        if (k < 0 || k >= 16 || wired[k]) return;
        wired[k] = true;
        int r = dut.obj("r kt_in_" + std::to_string(k));
        dut.connect(r, 0, multi, k);
        for (int one : singles) dut.connect(r, 0, one, k);
    };
    for (const auto &m : run.before) wire(m.inlet);
    for (const auto &m : run.during) wire(m.inlet);
    for (const auto &m : run.during) {
        // Between two ticks, as in runPd.
        int d = dut.obj("delay " + fmt(((double)m.block * B + 32) * msPerSample));
        int box = dut.msg("\\; kt_in_" + std::to_string(m.inlet) + " " + m.text);
        dut.connect(go, 0, d, 0);
        dut.connect(d, 0, box, 0);
    }

    PdChannelsResult result;
    std::string dir = makeTempDir();
    Canvas top("#N canvas 0 0 600 600 12;");
    std::string tables, multis, singles1;
    for (int k = 0; k < C; k++) {
        const std::string n = std::to_string(k);
        top.obj("table kt_channel_" + n + " " + std::to_string(N));
        top.obj("table kt_multi_" + n + " " + std::to_string(N));
        top.obj("table kt_single_" + n + " " + std::to_string(N));
        tables += " kt_channel_" + n;
        multis += " kt_multi_" + n;
        singles1 += " kt_single_" + n;
    }
    const std::string arrayReads = arraysInto(top, run.arrays, dir, run.sampleRate);
    int load = top.obj("loadbang");
    int seq = top.obj("t b b b");
    int read = top.msg("read in.wav" + tables + arrayReads);
    int sf = top.obj("soundfiler");
    std::string before;
    for (const auto &m : run.before)
        before += "\\; kt_in_" + std::to_string(m.inlet) + " " + m.text + " ";
    int beforeBox = top.msg(before.empty() ? "\\; kt_none bang" : before);
    int start = top.msg("\\; pd dsp 1 \\; kt_go bang");
    int goTop = top.obj("r kt_go");
    int end = top.obj("delay " + fmt((N + 2.0 * B + 128) * msPerSample));
    // A file each (a sound file holds up to 64 channels), one after the other.
    int writeMulti = top.msg("write -bytes 4 -wave multi.wav" + multis);
    int sfMulti = top.obj("soundfiler");
    int writeSingle = top.msg("write -bytes 4 -wave single.wav" + singles1);
    int sfSingle = top.obj("soundfiler");
    int quit = top.msg("\\; pd quit");
    top.obj("r kt_none");
    top.sub(dut, "kt_dut");
    top.connect(load, 0, seq, 0);
    top.connect(seq, 2, read, 0);
    top.connect(read, 0, sf, 0);
    top.connect(seq, 1, beforeBox, 0);
    top.connect(seq, 0, start, 0);
    top.connect(goTop, 0, end, 0);
    top.connect(end, 0, writeMulti, 0);
    top.connect(writeMulti, 0, sfMulti, 0);
    top.connect(sfMulti, 0, writeSingle, 0);
    top.connect(writeSingle, 0, sfSingle, 0);
    top.connect(sfSingle, 0, quit, 0);

    std::vector<float> interleaved((size_t)N * C);
    for (int i = 0; i < N; i++)
        for (int k = 0; k < C; k++) interleaved[(size_t)i * C + k] = inputs[k].at(i);
    writeFloatWav(dir + "/in.wav", interleaved, run.sampleRate, C);
    writeFile(dir + "/patch.pd", top.str());
    result.console = runPdIn(dir, "patch.pd", run.sampleRate, run.libraryDir, run.flagsAfter, "",
        run.flagsBefore);
    if (consoleHasError(result.console))
        result.problem = "Pd reported a problem running [" + run.object + "] on " + c +
            " channels:\n" + result.console;
    try {
        result.multi = readFloatWav(dir + "/multi.wav");
        result.single = readFloatWav(dir + "/single.wav");
        if ((int)result.multi.size() != C || (int)result.single.size() != C)
            throw std::runtime_error("wrong channel count in multi.wav or single.wav");
        if ((int)result.multi[0].size() != N && result.problem.empty())
            result.problem = "short output from [" + run.object + "]";
    } catch (const std::exception &e) {
        if (result.problem.empty())
            result.problem = std::string(e.what()) + "\nconsole:\n" + result.console;
    }
    result.ok = result.problem.empty();
    if (result.ok)
        removeDir(dir);
    else
        result.problem += "\n(run kept in " + dir + ")";
    return result;
}

}  // namespace kt
