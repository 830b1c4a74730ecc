// Help patches, the pedalboard example and the installed package, each
// opened in a real headless Pd with DSP running; the README's own install
// steps as a new user runs them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cmath>
#include <complex>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "pd_test.h"

using namespace kt;

namespace {

// What a test needs to know of a patch's main canvas: how many objects it
// holds, and which object feeds the left channel of its dac~.
struct PatchShape {
    int objects = 0;
    int dacSource = -1;
};

PatchShape shapeOf(const std::string &text)
{
    PatchShape s;
    int depth = 0, dac = -1;
    std::vector<std::pair<int, int>> toDac;
    std::istringstream in(text);
    std::string line, record;
    // Records end with ';' not preceded by a backslash; they may span lines.
    while (std::getline(in, line)) {
        record += line + "\n";
        size_t e = record.find_last_not_of(" \n");
        if (e == std::string::npos || record[e] != ';' || (e > 0 && record[e - 1] == '\\'))
            continue;
        std::string r = record;
        record.clear();
        if (r.rfind("#N canvas", 0) == 0) {
            depth++;
            continue;
        }
        if (r.rfind("#X restore", 0) == 0) {
            depth--;
            if (depth == 1) s.objects++;
            continue;
        }
        if (depth != 1) continue;
        std::smatch m;
        if (std::regex_search(r, m, std::regex("^#X connect (\\d+) 0 (\\d+) 0;"))) {
            toDac.push_back({std::stoi(m[1]), std::stoi(m[2])});
            continue;
        }
        if (std::regex_search(r, std::regex("^#X (obj|msg|text|floatatom|symbolatom|listbox)"))) {
            if (std::regex_search(r, std::regex("^#X obj \\d+ \\d+ dac~"))) dac = s.objects;
            s.objects++;
        }
    }
    for (auto [from, to] : toDac)
        if (to == dac) s.dacSource = from;
    return s;
}

// Opens a patch file in Pd with DSP on, taps what goes to its dac~ with
// an env~ added to its canvas, prints the loudest level seen and quits
// after `ms` of logical time. `libFlags` says how the library is found.
std::string openAndListen(const std::string &dir, const std::string &file,
    const std::string &libFlags, double ms = 4000)
{
    PatchShape s = shapeOf(slurp(dir + "/" + file));
    std::string c = "pd-" + file;
    std::string tap;
    if (s.dacSource >= 0) {
        int env = s.objects, send = s.objects + 1;
        tap = " \\; " + c + " obj 0 0 env~ 4096 \\; " + c + " obj 0 30 s kt-env \\; " + c +
            " connect " + std::to_string(s.dacSource) + " 0 " + std::to_string(env) + " 0 \\; " +
            c + " connect " + std::to_string(env) + " 0 " + std::to_string(send) + " 0";
    }
    Canvas p("#N canvas 0 0 400 300 12;");
    int load = p.obj("loadbang");
    int open = p.msg("\\; pd open " + file + " " + dir + tap + " \\; pd dsp 1");
    int wait = p.obj("delay " + std::to_string(ms));
    int report = p.msg("\\; kt-report bang \\; pd quit");
    // The loudest level: a running maximum, printed on the report.
    int level = p.obj("r kt-env");
    int most = p.obj("max");
    int keep = p.obj("t f");
    int asked = p.obj("r kt-report");
    int held = p.obj("f");
    int print = p.obj("print kt-level");
    p.connect(load, 0, open, 0);
    p.connect(load, 0, wait, 0);
    p.connect(wait, 0, report, 0);
    p.connect(level, 0, most, 0);
    p.connect(most, 0, keep, 0);
    p.connect(keep, 0, most, 1);
    p.connect(keep, 0, held, 1);
    p.connect(asked, 0, held, 0);
    p.connect(held, 0, print, 0);
    PatchOptions opt;
    opt.libraryDir = "-";
    opt.extraFlags = libFlags;
    return runPatch(p.str(), opt);
}

// Runs a patch that writes its recording to out.wav and quits; returns
// the recording's first channel (empty if there is none) and the console.
std::vector<float> runForRecording(const std::string &patch, PatchOptions opt, std::string *console)
{
    std::string dir;
    opt.keepDir = &dir;
    *console = runPatch(patch, opt);
    std::vector<float> out;
    try {
        out = readFloatWav(dir + "/out.wav").at(0);
    } catch (...) {
    }
    removeRunDir(dir);
    return out;
}

// Renders what a patch file sends to the left channel of its dac~, for
// `seconds` after DSP starts, through a tabwrite~ added to its canvas.
// `inject` is appended to the message that opens the patch (more messages
// to its canvases); `drive` may add objects to the test's own canvas,
// started by its loadbang (the second argument) when DSP starts.
std::vector<float> renderPatch(const std::string &dir, const std::string &file,
    const std::string &libFlags, double seconds, std::string *console,
    const std::string &inject = "", const std::function<void(Canvas &, int)> &drive = nullptr)
{
    PatchShape s = shapeOf(slurp(dir + "/" + file));
    EXPECT_GE(s.dacSource, 0) << file << " has no dac~";
    int n = (int)(seconds * 44100);
    std::string c = "pd-" + file, tw = std::to_string(s.objects), rec = std::to_string(s.objects + 1);
    std::string tap = " \\; " + c + " obj 0 0 tabwrite~ kt-out \\; " + c + " obj 0 30 r kt-rec \\; " +
        c + " connect " + std::to_string(s.dacSource) + " 0 " + tw + " 0 \\; " + c + " connect " +
        rec + " 0 " + tw + " 0";
    Canvas p("#N canvas 0 0 400 300 12;");
    int load = p.obj("loadbang");
    int open = p.msg("\\; pd open " + file + " " + dir + tap + inject + " \\; pd dsp 1 \\; kt-rec bang");
    int wait = p.obj("delay " + std::to_string(seconds * 1000 + 50));
    int write = p.msg("write -bytes 4 -wave out.wav kt-out");
    int files = p.obj("soundfiler");
    int quit = p.msg("\\; pd quit");
    p.obj("array define kt-out " + std::to_string(n));
    p.connect(load, 0, open, 0);
    p.connect(load, 0, wait, 0);
    p.connect(wait, 0, write, 0);
    p.connect(write, 0, files, 0);
    p.connect(files, 0, quit, 0);
    if (drive) drive(p, load);
    PatchOptions opt;
    opt.libraryDir = "-";
    opt.extraFlags = libFlags;
    return runForRecording(p.str(), opt, console);
}

// The records of a patch file, each with its line ends: a record ends with
// a ';' that no backslash escapes, and may span lines. Joined, they give
// the file back.
std::vector<std::string> patchRecords(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line, record;
    while (std::getline(in, line)) {
        record += line + "\n";
        size_t e = record.find_last_not_of(" \n");
        if (e == std::string::npos || record[e] != ';' || (e > 0 && record[e - 1] == '\\')) continue;
        out.push_back(record);
        record.clear();
    }
    if (!record.empty()) out.push_back(record);
    return out;
}

// Walks the records of a patch with the name of the canvas each belongs
// to ("main" for the patch itself, else the subpatch's name) and its
// index among that canvas's objects (-1 for what is no object there: a
// connection, coords, an array's data). `visit` may rewrite the record.
void walkPatch(std::string &text,
    const std::function<void(std::string &record, const std::string &canvas, int index)> &visit)
{
    std::vector<std::pair<std::string, int>> stack;  // canvas name, objects so far
    std::string out;
    for (std::string r : patchRecords(text)) {
        std::smatch m;
        if (r.rfind("#N canvas", 0) == 0) {
            // A subpatch's header names it: "#N canvas x y w h name vis;".
            bool named = std::regex_search(r, m, std::regex("^#N canvas -?\\d+ -?\\d+ \\d+ \\d+ (\\S+) \\d+;"));
            stack.push_back({stack.empty() || !named ? "main" : std::string(m[1]), 0});
        } else if (r.rfind("#X restore", 0) == 0 && !stack.empty()) {
            stack.pop_back();
            if (!stack.empty()) visit(r, stack.back().first, stack.back().second++);
        } else if (!stack.empty()) {
            bool object = std::regex_search(r, std::regex("^#X (obj|msg|text|floatatom|symbolatom|listbox) "));
            visit(r, stack.back().first, object ? stack.back().second++ : -1);
        }
        out += r;
    }
    text = out;
}

// The pedalboard with the bypass toggles of the named pedals loading
// ticked.
std::string withBypassed(std::string text, const std::set<std::string> &pedals)
{
    walkPatch(text, [&](std::string &r, const std::string &canvas, int) {
        if (pedals.count(canvas))
            r = std::regex_replace(r, std::regex("^(#X obj \\d+ \\d+ tgl 15 1 \\S+ empty bypass [^;]* )0 1;"),
                "$011 1;");
    });
    return text;
}

// The pedalboard with the slider labelled `label` on pedal `pedal` loading
// at position `position` (hundredths of a pixel).
std::string withSliderAt(std::string text, const std::string &pedal, const std::string &label,
    int position)
{
    int found = 0;
    walkPatch(text, [&](std::string &r, const std::string &canvas, int) {
        std::regex slider("^(#X obj \\d+ \\d+ hsl (\\S+ ){8}" + label + " [^;]* )-?\\d+ (\\d+;)");
        if (canvas == pedal && std::regex_search(r, slider)) {
            r = std::regex_replace(r, slider, "$01" + std::to_string(position) + " $03");
            found++;
        }
    });
    EXPECT_EQ(found, 1) << "no slider " << label << " on " << pedal;
    return text;
}

// In the subpatch `canvas`: the index of the first object whose record
// matches `what`, and how many objects it holds.
std::pair<int, int> findObject(std::string text, const std::string &canvas, const std::string &what)
{
    int index = -1, count = 0;
    walkPatch(text, [&](std::string &r, const std::string &c, int i) {
        if (c != canvas || i < 0) return;
        count = i + 1;
        if (index < 0 && std::regex_search(r, std::regex(what))) index = i;
    });
    return {index, count};
}

// A copy of the pedalboard, changed, in a folder of its own in the build
// tree beside a copy of the crossfade~ abstraction it uses.
std::string pedalboardVariant(const std::string &name, const std::string &text)
{
    // One folder per test: tests run side by side, and two may make the same variant.
    std::string dir = buildDir() + "/pedalboard-" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
    EXPECT_EQ(std::system(("mkdir -p '" + dir + "' && cp '" + sourceDir() + "/examples/crossfade~.pd' '" +
                              dir + "/'").c_str()),
        0);
    std::ofstream(dir + "/pedalboard.pd") << text;
    return dir;
}

// Output steps: sample-to-sample differences larger than `size`, and the
// largest difference, from sample `from` up to `to`.
int stepsAbove(const std::vector<float> &x, float size)
{
    int n = 0;
    for (size_t i = 1; i < x.size(); i++) n += std::fabs(x[i] - x[i - 1]) > size;
    return n;
}

float largestStep(const std::vector<float> &x, size_t from, size_t to)
{
    float most = 0;
    for (size_t i = std::max<size_t>(from, 1); i < std::min(to, x.size()); i++)
        most = std::max(most, std::fabs(x[i] - x[i - 1]));
    return most;
}

// Blocks of 64 samples that are all zero in `gated` while a note of `dry`
// still sounds: its RMS over the 1024 samples before the block (two
// periods of the riff's lowest note) is above `level`. A block's own RMS
// is no measure of a low note: near a sawtooth's zero crossing it falls
// far below the note's level.
int mutedWhileSounding(const std::vector<float> &gated, const std::vector<float> &dry, double level)
{
    int muted = 0;
    size_t n = std::min(gated.size(), dry.size());
    for (size_t b = 1024; b + 64 <= n; b += 64) {
        bool silent = true;
        for (size_t i = b; i < b + 64 && silent; i++) silent = gated[i] == 0.0f;
        double sum = 0;
        for (size_t i = b - 1024; i < b; i++) sum += (double)dry[i] * dry[i];
        muted += silent && std::sqrt(sum / 1024) > level;
    }
    return muted;
}

// Mean square of a signal, in all and below two frequencies, from its
// discrete Fourier transform (Parseval: the bins below f carry the energy
// below f). Only the low bins are needed, so they are summed directly.
struct Energy {
    double total = 0, below20 = 0, below30 = 0;
};

Energy energyOf(const std::vector<float> &x, int sampleRate)
{
    Energy e;
    size_t n = x.size();
    for (float v : x) e.total += (double)v * v;
    e.total /= n;
    double seconds = (double)n / sampleRate;
    int k30 = (int)std::ceil(30 * seconds), k20 = (int)std::ceil(20 * seconds);
    for (int k = 0; k < k30; k++) {
        std::complex<double> sum = 0, w = 1, step = std::polar(1.0, -2 * M_PI * k / n);
        for (size_t i = 0; i < n; i++) {
            sum += (double)x[i] * w;
            w *= step;
        }
        double p = std::norm(sum) / ((double)n * n) * (k == 0 ? 1 : 2);
        e.below30 += p;
        if (k < k20) e.below20 += p;
    }
    return e;
}

double dB(double meanSquare) { return 10 * std::log10(meanSquare); }

double loudest(const std::string &console)
{
    std::smatch m;
    if (std::regex_search(console, m, std::regex("kt-level: ([0-9.e+-]+)"))) return std::stod(m[1]);
    return -1;
}

// The body of the first fenced block after `heading` in a Markdown text
// whose fence line is "```" + `info`; empty when there is none.
std::string fencedBlock(const std::string &text, const std::string &heading,
    const std::string &info)
{
    size_t at = text.find("\n" + heading + "\n");
    if (at == std::string::npos) return "";
    size_t end = text.find("\n## ", at + 1);
    std::string section = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t open = section.find("\n```" + info + "\n");
    if (open == std::string::npos) return "";
    open += 5 + info.size();
    size_t close = section.find("\n```", open - 1);
    return close == std::string::npos ? "" : section.substr(open, close + 1 - open);
}

std::string shellQuote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A fresh folder outside the source and build trees.
std::string freshDir(const std::string &what)
{
    std::string t = "/tmp/kestrum-" + what + "-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? buf.data() : "";
}

// Runs a command as a user whose home is `home`: nothing of this machine's
// environment but PATH goes along.
int runAs(const std::string &home, const std::string &cwd, const std::string &command,
    const std::string &log)
{
    const char *path = std::getenv("PATH");
    std::string cmd = "cd " + shellQuote(cwd) + " && env -i HOME=" + shellQuote(home) +
        " PATH=" + shellQuote(path ? path : "/usr/bin:/bin") + " LANG=C.UTF-8 " + command +
        " > " + shellQuote(log) + " 2>&1";
    return std::system(cmd.c_str());
}

}  // namespace

TEST(Help, EveryHelpPatchOpensCleanAndSounds)
{
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        std::string console = openAndListen(sourceDir() + "/help", c + "-help.pd", "-path '" + libraryDir() + "' -lib kestrum");
        std::string rest = withoutGateLines(console);
        EXPECT_FALSE(consoleHasError(rest)) << rest;
        // env~ gives dB with 100 for a full-scale sine: the example plays.
        EXPECT_GT(loudest(console), 50) << rest;
    }
}

// In a Pd with multichannel signals, the two-channel example of every help
// patch, built as a click on its message builds it, creates cleanly and
// plays on both channels.
TEST(Help, TwoChannelExampleBuildsCleanAndPlaysOnBothChannels)
{
    KT_NEEDS_MULTICHANNEL();
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        const std::string file = c + "-help.pd";
        BuiltExample e = builtExample(slurp(sourceDir() + "/help/" + file));
        ASSERT_FALSE(e.name.empty()) << "no two-channel example";
        // What feeds each inlet of the example's dac~, tapped by an env~.
        int objects = 0, dac = -1;
        std::vector<std::pair<int, int>> wires;  // from, dac inlet
        for (const auto &r : e.records) {
            std::istringstream in(r);
            std::string kind;
            in >> kind;
            if (kind == "obj" || kind == "msg" || kind == "text") {
                int x, y;
                std::string cls;
                in >> x >> y >> cls;
                if (cls == "dac~") dac = objects;
                objects++;
            } else if (kind == "connect") {
                int from, outlet, to, inlet;
                in >> from >> outlet >> to >> inlet;
                if (to == dac) wires.push_back({from, inlet});
            }
        }
        ASSERT_EQ(wires.size(), 2u) << "the example's dac~ should have a left and a right input";
        const std::string to = " \\; pd-" + e.name + " ";
        std::string tap;
        for (const auto &[from, inlet] : wires) {
            const int env = objects++, send = objects++;
            const std::string k = std::to_string(inlet);
            tap += to + "obj 400 " + std::to_string(20 + 60 * inlet) + " env~ 4096" + to + "obj 400 " +
                std::to_string(50 + 60 * inlet) + " s kt-env-" + k + to + "connect " +
                std::to_string(from) + " 0 " + std::to_string(env) + " 0" + to + "connect " +
                std::to_string(env) + " 0 " + std::to_string(send) + " 0";
        }
        Canvas p("#N canvas 0 0 400 300 12;");
        int load = p.obj("loadbang");
        int open = p.msg("\\; pd open " + file + " " + sourceDir() + "/help " + e.statements + tap +
            " \\; pd dsp 1");
        int wait = p.obj("delay 3000");
        int report = p.msg("\\; kt-report bang \\; pd quit");
        p.connect(load, 0, open, 0);
        p.connect(load, 0, wait, 0);
        p.connect(wait, 0, report, 0);
        // The loudest level of each channel, printed on the report.
        for (int k = 0; k < 2; k++) {
            int level = p.obj("r kt-env-" + std::to_string(k));
            int most = p.obj("max");
            int keep = p.obj("t f");
            int asked = p.obj("r kt-report");
            int held = p.obj("f");
            int print = p.obj("print kt-level-" + std::to_string(k));
            p.connect(level, 0, most, 0);
            p.connect(most, 0, keep, 0);
            p.connect(keep, 0, most, 1);
            p.connect(keep, 0, held, 1);
            p.connect(asked, 0, held, 0);
            p.connect(held, 0, print, 0);
        }
        PatchOptions opt;
        opt.libraryDir = "-";
        opt.extraFlags = "-path '" + libraryDir() + "' -lib kestrum";
        std::string console = runPatch(p.str(), opt);
        EXPECT_FALSE(consoleHasError(console)) << console;
        for (int k = 0; k < 2; k++) {
            std::smatch m;
            const std::string label = "kt-level-" + std::to_string(k) + ": ([0-9.e+-]+)";
            ASSERT_TRUE(std::regex_search(console, m, std::regex(label))) << console;
            // env~ gives dB with 100 for a full-scale sine.
            EXPECT_GT(std::stod(m[1]), 50) << (k ? "right" : "left") << " channel\n" << console;
        }
    }
}

TEST(Help, HelpPatchesDocumentTheirInletsAndReference)
{
    for (const auto &c : builtClasses()) {
        SCOPED_TRACE(c);
        std::string text = slurp(sourceDir() + "/help/" + c + "-help.pd");
        EXPECT_NE(text.find("#X restore"), std::string::npos);
        EXPECT_NE(text.find("pd reference;"), std::string::npos);
        EXPECT_NE(text.find("pd META;"), std::string::npos);
        EXPECT_NE(text.find("VERSION"), std::string::npos);
        EXPECT_NE(text.find("dac~"), std::string::npos);
        // Opens on its own from the installed help folder, and names the licence.
        EXPECT_EQ(text.rfind("#N canvas", 0), 0u);
        EXPECT_NE(text.find("\n#X declare -lib ../bin/kestrum;\n"), std::string::npos);
        EXPECT_NE(text.find(" declare -lib ../bin/kestrum;"), std::string::npos);
        EXPECT_NE(text.find("LICENSE BSD-3-Clause"), std::string::npos);
        EXPECT_EQ(text.find("see the kestrum README"), std::string::npos);
    }
    // The objects that keep time follow the rate of their (sub)patch.
    for (const char *c : {"tremolo~", "eco~", "flanger~"})
        EXPECT_NE(slurp(sourceDir() + "/help/" + c + "-help.pd").find("follows the sample rate of the patch or subpatch"),
            std::string::npos) << c;
    EXPECT_NE(slurp(sourceDir() + "/help/noisegate~-help.pd").find("verbose 0"), std::string::npos);
}

TEST(Help, PedalboardLoadsAndPlays)
{
    if (!everyClassBuilt()) GTEST_SKIP() << "the pedalboard needs every class";
    std::string console =
        openAndListen(sourceDir() + "/examples", "pedalboard.pd", "-path '" + libraryDir() + "' -lib kestrum", 6000);
    std::string rest = withoutGateLines(console);
    EXPECT_FALSE(consoleHasError(rest)) << rest;
    EXPECT_GT(loudest(console), 40) << rest;
    std::string text = slurp(sourceDir() + "/examples/pedalboard.pd");
    size_t at = 0;
    for (const char *fx : {"noisegate~", "overdrive~", "octaverup~", "flanger~", "tremolo~",
             "eco~", "volumepedal~"}) {
        size_t p = text.find(std::string(" ") + fx + ";");
        ASSERT_NE(p, std::string::npos) << fx;
        EXPECT_GT(p, at) << fx << " out of the guitar order";
        at = p;
    }
}

TEST(Install, PackageFolderLoadsAndFindsItsHelp)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("installs the native build");
    std::string prefix = buildDir() + "/test-install";
    std::string cmd = "rm -rf '" + prefix + "' && '" KT_CMAKE "' --install '" + buildDir() +
        "' --prefix '" + prefix + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char *f : {"/kestrum/bin/kestrum.pd_linux", "/kestrum/help/eco~-help.pd",
             "/kestrum/examples/pedalboard.pd", "/kestrum/examples/crossfade~.pd", "/kestrum/README.md",
             "/kestrum/LICENSE"})
        EXPECT_TRUE(std::ifstream(prefix + f).good()) << f;

    // The objects come from the installed binary, and their help from the
    // installed help folder, through each class's help symbol.
    std::string p = placeAndOpenHelp(builtClasses(), "-lib kestrum/bin/kestrum");
    PatchOptions opt;
    opt.libraryDir = "-";
    opt.extraFlags = "-path '" + prefix + "'";
    std::string console = runPatch(p, opt);
    EXPECT_EQ(console.find("couldn't find help"), std::string::npos) << console;
    EXPECT_FALSE(consoleHasError(console)) << console;
}

TEST(Install, ReadmeStepsInAnEmptyHomeGiveALibraryAPatchAnywhereLoads)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("installs the native build");
    // The commands and the declare line as the README gives them, so that
    // this test follows the README and fails when it drifts.
    std::string readme = slurp(sourceDir() + "/README.md");
    std::string steps = fencedBlock(readme, "## Install and load", "sh");
    ASSERT_NE(steps, "") << "no sh block under Install and load";
    EXPECT_NE(steps.find("-DKESTRUM_TESTS=OFF"), std::string::npos) << steps;
    EXPECT_NE(steps.find("--prefix ~/.local/lib/pd/extra"), std::string::npos) << steps;
    std::smatch m;
    std::string rest = readme.substr(readme.find("## Install and load"));
    ASSERT_TRUE(std::regex_search(rest, m, std::regex("\n\\[(declare [^\\]\n]*)\\]\n")));
    const std::string declare = m[1];
    EXPECT_EQ(declare, "declare -lib kestrum/bin/kestrum");

    std::string root = freshDir("readme");
    ASSERT_NE(root, "");
    SCOPED_TRACE("folders kept in " + root + " if this fails");
    const std::string home = root + "/home", source = root + "/source", patches = root + "/patches",
        other = root + "/other-home";
    for (const auto &d : {home, source, patches, other}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;

    // A clean source folder: what git tracks (or, outside a checkout, the
    // tree without build folders).
    std::string copy = "cd " + shellQuote(sourceDir()) +
        " && { git ls-files -z > " + shellQuote(root + "/files") + " 2>/dev/null && [ -s " +
        shellQuote(root + "/files") + " ] && tar --null -T " + shellQuote(root + "/files") +
        " --ignore-failed-read -cf - || tar --exclude='./build*' --exclude=./out -cf - . ; } | tar -C " +
        shellQuote(source) + " -xf -";
    ASSERT_EQ(std::system(copy.c_str()), 0);

    // The README's steps, word for word, by a user with an empty home.
    ASSERT_EQ(runAs(home, source, "bash -euc " + shellQuote(steps), root + "/install.log"), 0)
        << slurp(root + "/install.log");
    const std::string pkg = home + "/.local/lib/pd/extra/kestrum";
    for (const char *f : {"/bin/kestrum.pd_linux", "/LICENSE", "/README.md", "/help/eco~-help.pd",
             "/examples/pedalboard.pd", "/examples/crossfade~.pd"})
        EXPECT_TRUE(std::ifstream(pkg + f).good()) << pkg << f;
    // A player's build looks for neither GoogleTest nor clang.
    std::string cache;
    for (const char *dir : {"/build-install", "/build"}) {
        cache = slurp(source + dir + "/CMakeCache.txt");
        if (!cache.empty()) break;
    }
    ASSERT_NE(cache, "");
    EXPECT_EQ(cache.find("GTest"), std::string::npos);
    EXPECT_EQ(cache.find("CLANG"), std::string::npos);
    EXPECT_NE(cache.find("KESTRUM_TESTS:BOOL=OFF"), std::string::npos);

    // A patch elsewhere with the README's declare and one object of every
    // class, run as the user would (no -path, no -lib, no -noprefs: the
    // empty home holds no preferences). noisegate~ reports once DSP runs.
    // The README's steps build every class, whatever this build holds.
    auto patchWith = [&](bool declared) {
        Canvas p("#N canvas 0 0 600 400 12;");
        if (declared) {
            p.declare(declare.substr(8));
            p.objAt(20, 20, declare);
        }
        for (size_t i = 0; i < libraryClasses().size(); i++)
            p.objAt(20, 60 + 30 * (int)i, libraryClasses()[i]);
        int load = p.objAt(300, 20, "loadbang");
        int dsp = p.msgAt(300, 50, "\\; pd dsp 1");
        int wait = p.objAt(300, 80, "delay 10");
        int quit = p.msgAt(300, 110, "\\; pd quit");
        p.connect(load, 0, dsp, 0);
        p.connect(load, 0, wait, 0);
        p.connect(wait, 0, quit, 0);
        return p.str();
    };
    std::ofstream(patches + "/declared.pd") << patchWith(true);
    std::ofstream(patches + "/plain.pd") << patchWith(false);
    const std::string pd = "timeout 300 " + pdCommand() + " -nogui -nosound -batch -stderr ";
    struct Case {
        const char *what;
        std::string home, patch, prefs;
        bool loads;
    } cases[] = {
        {"the declare line finds the installed library", home, "declared.pd", "", true},
        {"a Startup entry loads it for a patch without declare", home, "plain.pd",
            "nloadlib: 1\nloadlib1: kestrum/bin/kestrum\n", true},
        // Nothing else on this machine supplies the library: the runs
        // above found it in the home folder.
        {"another user's empty home has no library", other, "declared.pd", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string prefs = c.home + "/.pdsettings";
        if (c.prefs.empty())
            unlink(prefs.c_str());
        else
            std::ofstream(prefs) << c.prefs;
        std::string log = root + "/console.txt";
        ASSERT_EQ(runAs(c.home, patches, pd + c.patch, log), 0) << slurp(log);
        std::string console = slurp(log);
        std::string others = withoutGateLines(console);
        if (c.loads) {
            EXPECT_FALSE(consoleHasError(others)) << others;
            EXPECT_NE(console.find("amplitude estimada: "), std::string::npos) << others;
        } else {
            size_t failed = 0;
            for (size_t at = 0; (at = console.find("couldn't create", at)) != std::string::npos; at++)
                failed++;
            EXPECT_EQ(failed, libraryClasses().size()) << console;
        }
    }
    unlink((home + "/.pdsettings").c_str());
    if (!std::getenv("KT_KEEP_RUNS") && !HasFailure())
        if (std::system(("rm -rf " + shellQuote(root)).c_str()) != 0) {}
}

namespace {

// The pedalboard's pedals, the subpatches that show their controls on
// their faces, in the order the signal runs through them.
const std::vector<std::string> pedals = {"gate", "drive", "octave", "flanger", "tremolo", "echo",
    "volume"};

std::string pedalboardText() { return slurp(sourceDir() + "/examples/pedalboard.pd"); }

std::string pedalboardLib() { return "-path '" + libraryDir() + "' -lib kestrum"; }

// The pedalboard as it loads, or a variant of it, rendered for 10 s.
std::vector<float> renderPedalboard(const std::string &variant, const std::string &text,
    std::string *console, const std::string &inject = "",
    const std::function<void(Canvas &, int)> &drive = nullptr)
{
    std::string dir = variant.empty() ? sourceDir() + "/examples" : pedalboardVariant(variant, text);
    std::vector<float> out = renderPatch(dir, "pedalboard.pd", pedalboardLib(), 10, console, inject, drive);
    EXPECT_FALSE(consoleHasError(*console)) << console->substr(0, 2000);
    EXPECT_EQ(out.size(), 441000u);
    return out;
}

}  // namespace

// Each pedal is one graph-on-parent box holding one bypass toggle and one
// [crossfade~], the abstraction beside the patch: the crossfade is written
// once, and no pedal mixes with a line~ of its own.
TEST(Help, PedalboardPedalsShareOneCrossfade)
{
    std::string text = pedalboardText();
    std::map<std::string, int> toggles, crossfades, gop;
    walkPatch(text, [&](std::string &r, const std::string &canvas, int) {
        if (std::regex_search(r, std::regex("^#X obj \\d+ \\d+ tgl 15 1 \\S+ empty bypass [^;]* 0 1;")))
            toggles[canvas]++;
        if (std::regex_search(r, std::regex("^#X obj \\d+ \\d+ crossfade~;"))) crossfades[canvas]++;
        if (std::regex_search(r, std::regex("^#X coords 0 -1 1 1 \\d+ \\d+ [13] "))) gop[canvas]++;
    });
    for (const auto &p : pedals) {
        SCOPED_TRACE(p);
        EXPECT_EQ(toggles[p], 1);
        EXPECT_EQ(crossfades[p], 1);
        EXPECT_EQ(gop[p], 1);
    }
    EXPECT_EQ(crossfades["input"], 1) << "the input switch crossfades too";
    EXPECT_EQ(gop["input"], 1);
    int all = 0;
    for (const auto &[canvas, n] : crossfades) all += n;
    EXPECT_EQ(all, 8);
    EXPECT_FALSE(std::regex_search(text, std::regex("(^|\n)#X obj \\d+ \\d+ line~")));
    // The effects in guitar order, one in each pedal.
    for (size_t i = 0; i < pedals.size(); i++) {
        const char *fx[] = {"noisegate~", "overdrive~", "octaverup~", "flanger~", "tremolo~", "eco~",
            "volumepedal~"};
        EXPECT_GE(findObject(text, pedals[i], std::string("^#X obj \\d+ \\d+ ") + fx[i] + ";").first, 0)
            << fx[i] << " in " << pedals[i];
    }
}

// The pedalboard at the settings it loads with against the same patch with
// every bypass ticked: about as loud above 30 Hz, and little energy left
// below 20 Hz (the octave's offset, modulated by the tremolo, thumps).
TEST(Help, PedalboardChainSoundsAsLoudAsTheBypassAndHasNoThump)
{
    if (!everyClassBuilt()) GTEST_SKIP() << "the pedalboard needs every class";
    std::string text = pedalboardText();
    std::string chainConsole, dryConsole;
    std::vector<float> chain = renderPedalboard("", text, &chainConsole);
    std::vector<float> dry =
        renderPedalboard("bypassed", withBypassed(text, {pedals.begin(), pedals.end()}), &dryConsole);
    // The gate starts quiet.
    EXPECT_EQ(chainConsole.find("amplitude estimada"), std::string::npos) << chainConsole.substr(0, 2000);
    ASSERT_EQ(chain.size(), dry.size());
    ASSERT_GT(chain.size(), 44100u * 9);
    // Three turns of the 2.4 s riff, after the first has filled the echoes.
    size_t from = (size_t)(2.4 * 44100), len = (size_t)(7.2 * 44100);
    Energy c = energyOf({chain.begin() + from, chain.begin() + from + len}, 44100);
    Energy d = energyOf({dry.begin() + from, dry.begin() + from + len}, 44100);
    double chainAbove30 = dB(c.total - c.below30), dryAbove30 = dB(d.total - d.below30);
    float chainPeak = 0, dryPeak = 0;
    for (size_t i = from; i < from + len; i++) {
        chainPeak = std::max(chainPeak, std::fabs(chain[i]));
        dryPeak = std::max(dryPeak, std::fabs(dry[i]));
    }
    std::printf("pedalboard: RMS above 30 Hz %.1f dBFS (chain) vs %.1f dBFS (bypassed); "
                "below 20 Hz %.1f%% of the chain's energy (%.1f dBFS), %.1f%% bypassed; "
                "peaks %.3f and %.3f\n",
        chainAbove30, dryAbove30, 100 * c.below20 / c.total, dB(c.below20), 100 * d.below20 / d.total,
        chainPeak, dryPeak);
    EXPECT_LT(chainPeak, 1) << "the chain clips at the dac~";
    EXPECT_GT(dryAbove30, -40) << "the bypassed chain is silent";
    EXPECT_LT(std::fabs(chainAbove30 - dryAbove30), 6);
    EXPECT_LT(c.below20, 0.05 * c.total);
}

// The gate holds every note of the riff while it sounds: with every other
// pedal bypassed, no 64-sample block of the output is muted where the riff
// before it is above the gate's threshold. Over 10 s at the settings it
// loads with, the output steps (sample to sample by more than 0.05) no
// more often than half as much again as with the gate bypassed. The plain
// gate's rule (hold and fade 0) shows that both measures see its faults.
TEST(Help, PedalboardGateHoldsRingingNotesWithoutClicks)
{
    if (!everyClassBuilt()) GTEST_SKIP() << "the pedalboard needs every class";
    std::string text = pedalboardText();
    std::string plain = std::regex_replace(withSliderAt(text, "gate", "hold", 0),
        std::regex("\n(#X msg \\d+ \\d+ fade )\\d+;"), "\n$010;");
    ASSERT_NE(plain.find(" fade 0;"), std::string::npos);
    std::set<std::string> allButGate(pedals.begin() + 1, pedals.end());
    std::string console;
    std::vector<float> dry = renderPedalboard("bypassed", withBypassed(text, {pedals.begin(), pedals.end()}), &console);
    // Both pass through the pedalboard's [*~ 0.5] before its dac~: the
    // gate's threshold, 0.03 RMS, is 0.015 here.
    int muted = mutedWhileSounding(renderPedalboard("gate-only", withBypassed(text, allButGate), &console),
        dry, 0.5 * 0.03);
    int mutedPlain = mutedWhileSounding(
        renderPedalboard("gate-plain-only", withBypassed(plain, allButGate), &console), dry, 0.5 * 0.03);
    int steps = stepsAbove(renderPedalboard("", text, &console), 0.05f);
    int stepsNoGate = stepsAbove(renderPedalboard("no-gate", withBypassed(text, {"gate"}), &console), 0.05f);
    int stepsPlain = stepsAbove(renderPedalboard("gate-plain", plain, &console), 0.05f);
    std::printf("pedalboard: %d blocks muted while the riff sounds (%d with hold and fade 0); %d output "
                "steps above 0.05 in 10 s (%d with the gate bypassed, %d with hold and fade 0)\n",
        muted, mutedPlain, steps, stepsNoGate, stepsPlain);
    EXPECT_EQ(muted, 0);
    EXPECT_LE(steps, 1.5 * stepsNoGate);
    EXPECT_GT(mutedPlain, 100) << "the measure misses the plain gate's muted blocks";
    EXPECT_GT(stepsPlain, 100) << "the measure misses the plain gate's steps";
}

// A player drags the tremolo's rate slider (40 steps over 1.3 s, from 5 to
// 10 Hz) while the riff plays: no output step is larger than the largest
// one at rest.
TEST(Help, PedalboardTremoloRateMovesWithoutAClick)
{
    if (!everyClassBuilt()) GTEST_SKIP() << "the pedalboard needs every class";
    std::string text = pedalboardText();
    auto [slider, objects] = findObject(text, "tremolo", "^#X obj \\d+ \\d+ hsl (\\S+ ){8}rad/s ");
    ASSERT_GE(slider, 0) << "no rate slider on the tremolo";
    // A receiver added to the tremolo's subpatch moves the slider as a
    // drag does: the slider sends its value on to its readout and tremolo~.
    std::string inject = " \\; pd-tremolo obj 0 0 r kt-rate \\; pd-tremolo connect " +
        std::to_string(objects) + " 0 " + std::to_string(slider) + " 0";
    const double startMs = 4000, stepMs = 33;
    auto drag = [&](Canvas &p, int load) {
        int wait = p.obj("delay " + std::to_string(startMs));
        int tick = p.obj("metro " + std::to_string(stepMs));
        int count = p.obj("f");
        int next = p.obj("+ 1");
        int split = p.obj("moses 40");
        int stop = p.msg("stop");
        int plusOne = p.obj("+ 1");
        int scale = p.obj("* 0.785");
        int rate = p.obj("+ 31.4");
        int send = p.obj("s kt-rate");
        p.connect(load, 0, wait, 0);
        p.connect(wait, 0, tick, 0);
        p.connect(tick, 0, count, 0);
        p.connect(count, 0, next, 0);
        p.connect(next, 0, count, 1);
        p.connect(count, 0, split, 0);
        p.connect(split, 0, plusOne, 0);
        p.connect(plusOne, 0, scale, 0);
        p.connect(scale, 0, rate, 0);
        p.connect(rate, 0, send, 0);
        p.connect(split, 1, stop, 0);
        p.connect(stop, 0, tick, 0);
    };
    std::string restConsole, movedConsole;
    std::vector<float> rest = renderPedalboard("", text, &restConsole);
    std::vector<float> moved = renderPedalboard("", text, &movedConsole, inject, drag);
    // Pd's clock runs between blocks: the first move reaches the block in
    // which its time falls.
    size_t from = (size_t)(startMs / 1000 * 44100) / 64 * 64,
           to = (size_t)((startMs + 41 * stepMs) / 1000 * 44100);
    // The run that moves the slider is the run at rest until it moves.
    ASSERT_EQ(rest.size(), moved.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + from, moved.begin()));
    EXPECT_FALSE(std::equal(rest.begin() + from, rest.begin() + to, moved.begin() + from))
        << "the slider did not move";
    float atRest = largestStep(rest, (size_t)(2.4 * 44100), rest.size());
    float moving = largestStep(moved, from, to);
    std::printf("pedalboard: largest output step %.4f while the tremolo's rate moves, %.4f at rest\n",
        moving, atRest);
    EXPECT_LE(moving, atRest);
}

// The pedalboard's switch, crossfade~.pd beside it, run alone between two
// constant signals: it ramps from one to the other in about 10 ms (no
// step) after its toggle flips, and passes either signal exactly at the
// ends.
TEST(Help, PedalboardCrossfadeTakes10ms)
{
    Canvas p("#N canvas 0 0 600 400 12;");
    // Its inlets: the switch, the signal 1 passes, the one 0 passes.
    int mix = p.objAt(20, 150, "crossfade~");
    int one = p.objAt(120, 20, "sig~ 1");
    int minusOne = p.objAt(220, 20, "sig~ -1");
    int rec = p.objAt(20, 250, "tabwrite~ kt-out");
    p.objAt(300, 250, "array define kt-out 4410");
    int load = p.objAt(400, 20, "loadbang");
    int seq = p.objAt(400, 50, "t b b b");
    int off = p.msgAt(400, 80, "0");
    int dsp = p.msgAt(460, 80, "\\; pd dsp 1");
    int flipAt = p.objAt(400, 110, "delay 20");
    int on = p.msgAt(400, 140, "1");
    int endAt = p.objAt(500, 110, "delay 120");
    int write = p.msgAt(500, 140, "write -bytes 4 -wave out.wav kt-out");
    int files = p.objAt(500, 170, "soundfiler");
    int quit = p.msgAt(500, 200, "\\; pd quit");
    p.connect(one, 0, mix, 1);
    p.connect(minusOne, 0, mix, 2);
    p.connect(mix, 0, rec, 0);
    p.connect(load, 0, seq, 0);
    p.connect(seq, 2, off, 0);
    p.connect(off, 0, mix, 0);
    p.connect(seq, 1, dsp, 0);
    p.connect(seq, 0, rec, 0);
    p.connect(seq, 0, flipAt, 0);
    p.connect(flipAt, 0, on, 0);
    p.connect(on, 0, mix, 0);
    p.connect(seq, 0, endAt, 0);
    p.connect(endAt, 0, write, 0);
    p.connect(write, 0, files, 0);
    p.connect(files, 0, quit, 0);
    PatchOptions opt;
    opt.libraryDir = "-";
    opt.extraFlags = "-path '" + sourceDir() + "/examples'";
    std::string console;
    std::vector<float> out = runForRecording(p.str(), opt, &console);
    EXPECT_FALSE(consoleHasError(console)) << console;
    ASSERT_EQ(out.size(), 4410u) << console;
    // Past the first ramp (the untoggled state at load), up to the flip.
    size_t i = 600;
    for (; i < out.size() && out[i] == -1.0f; i++) {
    }
    ASSERT_GT(i, 700u) << "the unticked state should pass the second signal exactly";
    size_t start = i;
    for (; i < out.size() && out[i] != 1.0f; i++) {
        EXPECT_GE(out[i], out[i - 1]) << "sample " << i;
        EXPECT_LE(out[i] - out[i - 1], 2.0f / 350) << "sample " << i;
    }
    ASSERT_LT(i, out.size()) << "the ticked state should pass the first signal exactly";
    // line~ ramps over whole blocks: 10 ms is six 64-sample blocks at 44.1 kHz.
    double ms = (i - start) * 1000.0 / 44100;
    EXPECT_GT(ms, 8);
    EXPECT_LT(ms, 11);
    for (; i < out.size(); i++) ASSERT_EQ(out[i], 1.0f) << "sample " << i;
}

// A player opens a help patch or the pedalboard straight from the installed
// folder (File > Open, Pd's help browser): no -lib, no -path. Their declare
// of ../bin/kestrum must find the library from where they sit, both when Pd
// opens the file from its command line and from a running patch with DSP on.
TEST(Install, InstalledPatchesOpenWithoutLibOrPath)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("installs the native build");
    std::string prefix = buildDir() + "/test-install-open";
    std::string cmd = "rm -rf '" + prefix + "' && '" KT_CMAKE "' --install '" + buildDir() +
        "' --prefix '" + prefix + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto &c : builtClasses()) files.push_back({prefix + "/kestrum/help", c + "-help.pd"});
    if (everyClassBuilt())
        files.push_back({prefix + "/kestrum/examples", "pedalboard.pd"});
    for (const auto &[dir, file] : files) {
        SCOPED_TRACE(file);
        std::string log = prefix + "/open.txt";
        std::string open = "cd '" + prefix + "' && timeout 120 " + pdCommand() + " -nogui -nosound -batch -noprefs -stderr -open '" +
            dir + "/" + file + "' -send 'pd quit' > '" + log + "' 2>&1";
        EXPECT_EQ(std::system(open.c_str()), 0);
        std::string console = slurp(log);
        EXPECT_EQ(console.find("couldn't create"), std::string::npos) << console;
        EXPECT_FALSE(consoleHasError(console)) << console;

        std::string played = openAndListen(dir, file, "");
        EXPECT_FALSE(consoleHasError(withoutGateLines(played))) << withoutGateLines(played);
        EXPECT_GT(loudest(played), 40) << withoutGateLines(played);
    }
    std::system(("rm -rf '" + prefix + "'").c_str());
}

// The welcome patch Pd's package manager shows after installing: it opens
// from the installed folder with no -lib and no -path, loads every class
// through its own declare, and its "open the pedalboard" message opens the
// installed pedalboard. The click is a loadbang in a copy beside it; the
// pedalboard's canvas then answers a message, which without the click
// reports "no such object".
TEST(Install, WelcomePatchOpensCleanAndOpensThePedalboard)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("installs the native build");
    if (!everyClassBuilt()) GTEST_SKIP() << "the welcome patch shows every class";
    std::string prefix = buildDir() + "/test-install-welcome";
    std::string cmd = "rm -rf '" + prefix + "' && '" KT_CMAKE "' --install '" + buildDir() +
        "' --prefix '" + prefix + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string dir = prefix + "/kestrum";
    std::string welcome = slurp(dir + "/README.deken.pd");
    ASSERT_NE(welcome, "");
    for (const auto &c : libraryClasses())
        EXPECT_NE(welcome.find(" " + c + ";"), std::string::npos) << c;

    // The index of the message that the player clicks.
    int records = 0, click = -1;
    std::istringstream lines(welcome);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("#X connect", 0) == 0 || l.rfind("#X declare", 0) == 0 ||
            l.rfind("#X ", 0) != 0)
            continue;
        if (l.rfind("#X msg", 0) == 0 && l.find(" dir 0 examples;") != std::string::npos) click = records;
        records++;
    }
    ASSERT_GE(click, 0) << "no [dir 0 examples( message";

    struct Case {
        const char *what;
        bool clicked;
    } cases[] = {{"opened as it is", false}, {"with the pedalboard message clicked", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = "README.deken.pd";
        if (c.clicked) {
            file = "welcome-clicked.pd";
            std::ofstream(dir + "/" + file)
                << welcome << "#X obj 600 500 loadbang;\n#X obj 600 530 t b b;\n"
                << "#X msg 600 560 \\; pd-pedalboard.pd vis 0;\n"
                << "#X connect " << records << " 0 " << records + 1 << " 0;\n"
                << "#X connect " << records + 1 << " 1 " << click << " 0;\n"
                << "#X connect " << records + 1 << " 0 " << records + 2 << " 0;\n";
        }
        std::string log = prefix + "/open.txt";
        std::string open = "cd '" + prefix + "' && timeout 120 " + pdCommand() +
            " -nogui -nosound -batch -noprefs -stderr -open '" + dir + "/" + file +
            "' -send 'pd quit' > '" + log + "' 2>&1";
        EXPECT_EQ(std::system(open.c_str()), 0);
        std::string console = slurp(log);
        EXPECT_FALSE(consoleHasError(console)) << console;
    }
    // The probe itself: sent with no pedalboard open, Pd reports it.
    std::ofstream(dir + "/probe.pd") << "#N canvas 0 0 300 200 12;\n#X obj 20 20 loadbang;\n"
                                     << "#X msg 20 50 \\; pd-pedalboard.pd vis 0;\n#X connect 0 0 1 0;\n";
    std::string log = prefix + "/probe.txt";
    std::string probe = "cd '" + prefix + "' && timeout 120 " + pdCommand() +
        " -nogui -nosound -batch -noprefs -stderr -open '" + dir + "/probe.pd' -send 'pd quit' > '" +
        log + "' 2>&1";
    EXPECT_EQ(std::system(probe.c_str()), 0);
    EXPECT_NE(slurp(log).find("no such object"), std::string::npos) << slurp(log);
    std::system(("rm -rf '" + prefix + "'").c_str());
}

// Where a player's build installs: with no prefix, into the folder Pd
// searches for every user (/usr/local/lib/pd-externals on Linux); with
// KESTRUM_INSTALL_DIR, into that folder (Debian's /usr/lib/pd/extra),
// README and LICENSE left out when asked. It builds the library alone.
TEST(Install, PlayersBuildInstallsWherePdLooks)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("installs the native build");
    std::string root = freshDir("install-dir");
    ASSERT_NE(root, "");
    SCOPED_TRACE("folders kept in " + root + " if this fails");
    const std::string b = shellQuote(root + "/build"), log = shellQuote(root + "/log.txt");
    auto sh = [&](const std::string &cmd) { return std::system((cmd + " >> " + log + " 2>&1").c_str()); };
    ASSERT_EQ(sh("'" KT_CMAKE "' -S " + shellQuote(sourceDir()) + " -B " + b +
                 " -DKESTRUM_TESTS=OFF -DKESTRUM_INSTALL_README=OFF -DKESTRUM_INSTALL_LICENSE=OFF"), 0)
        << slurp(root + "/log.txt");
    ASSERT_EQ(sh("'" KT_CMAKE "' --build " + b + " -j 2"), 0) << slurp(root + "/log.txt");
    for (const char *tool : {"kestrum_render", "kestrum_pd_bench", "kestrum_compare_runs"})
        EXPECT_FALSE(std::ifstream(root + "/build/" + tool).good()) << tool;

    struct Case {
        std::string configure, folder;
    } cases[] = {
        {"", "/usr/local/lib/pd-externals/kestrum"},
        {"-DKESTRUM_INSTALL_DIR=/usr/lib/pd/extra", "/usr/lib/pd/extra/kestrum"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string dest = root + "/dest";
        std::system(("rm -rf " + shellQuote(dest)).c_str());
        if (!c.configure.empty()) {
            ASSERT_EQ(sh("'" KT_CMAKE "' " + c.configure + " " + b), 0);
        }
        ASSERT_EQ(sh("DESTDIR=" + shellQuote(dest) + " '" KT_CMAKE "' --install " + b), 0)
            << slurp(root + "/log.txt");
        for (const char *f : {"/bin/kestrum.pd_linux", "/help/eco~-help.pd", "/examples/pedalboard.pd",
                 "/README.deken.pd"})
            EXPECT_TRUE(std::ifstream(dest + c.folder + f).good()) << f;
        for (const char *f : {"/README.md", "/LICENSE"})
            EXPECT_FALSE(std::ifstream(dest + c.folder + f).good()) << f;
    }
    std::system(("rm -rf " + shellQuote(root)).c_str());
}

// noisegate~'s help, as a player meets it: only the demo gate reports (the
// title box, a gate with no input, is quiet from load), and a click on its
// 'verbose 0' box stops every line.
TEST(Help, GateHelpObeysItsVerboseBoxes)
{
    KT_NEEDS("noisegate~");
    const std::string file = "noisegate~-help.pd", c = "pd-" + file;
    // The main canvas's 'verbose 0' box (the last in the file, after the
    // subpatches'), clicked 5 pixels inside.
    std::string text = slurp(sourceDir() + "/help/" + file), x, y;
    const std::regex box("\n#X msg (\\d+) (\\d+) verbose 0;");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), box); it != std::sregex_iterator(); ++it) {
        x = std::to_string(std::stoi((*it)[1]) + 5);
        y = std::to_string(std::stoi((*it)[2]) + 5);
    }
    ASSERT_FALSE(x.empty());
    Canvas p("#N canvas 0 0 400 300 12;");
    int load = p.obj("loadbang");
    int open = p.msg("\\; pd open " + file + " " + sourceDir() + "/help \\; " + c +
        " vis 1 \\; pd dsp 1 \\; kt-mark first");
    int wait = p.obj("delay 1000");
    int click = p.msg("\\; kt-mark clicked \\; " + c + " mouse " + x + " " + y + " 1 0 \\; " + c +
        " mouseup " + x + " " + y + " 1");
    int later = p.obj("delay 1000");
    int quit = p.msg("\\; kt-mark end \\; pd quit");
    int mark = p.obj("r kt-mark");
    int print = p.obj("print kt-mark");
    p.connect(load, 0, open, 0);
    p.connect(load, 0, wait, 0);
    p.connect(wait, 0, click, 0);
    p.connect(wait, 0, later, 0);
    p.connect(later, 0, quit, 0);
    p.connect(mark, 0, print, 0);
    PatchOptions opt;
    opt.libraryDir = "-";
    opt.extraFlags = "-path '" + libraryDir() + "' -lib kestrum";
    std::string console = runPatch(p.str(), opt);
    // Pd 0.56 makes no editor for a canvas without the GUI, so a
    // click sent as a message reaches nothing there.
    if (console.find("consistency check failed: editor") != std::string::npos)
        GTEST_SKIP() << "this Pd takes no clicks without its GUI";
    // Level lines between the marks: one gate reports about 689 a second.
    int stage = 0, levels[3] = {0, 0, 0};
    for (const auto &l : consoleLines(console)) {
        if (l.rfind("kt-mark: ", 0) == 0) stage = l == "kt-mark: first" ? 0 : l == "kt-mark: clicked" ? 1 : 2;
        else if (l.rfind("amplitude estimada: ", 0) == 0) levels[stage]++;
    }
    EXPECT_GT(levels[0], 600) << withoutGateLines(console);
    EXPECT_LT(levels[0], 720) << "more than one gate reports";
    EXPECT_EQ(levels[1], 0) << "lines after 'verbose 0' was clicked";
}

// octaverup~'s help plays through two high-passes, as its text says: what
// reaches its dac~ carries next to no offset and little energy below 20 Hz
// (without them, over half of it lies there).
TEST(Help, OctaverHelpTakesOutTheOffset)
{
    KT_NEEDS("octaverup~");
    std::string console;
    auto out = renderPatch(sourceDir() + "/help", "octaverup~-help.pd",
        "-path '" + libraryDir() + "' -lib kestrum", 4, &console);
    ASSERT_FALSE(out.empty()) << console;
    // From 1 s on, past the filters' start.
    std::vector<float> tail(out.begin() + 44100, out.end());
    Energy e = energyOf(tail, 44100);
    double mean = 0;
    for (float v : tail) mean += v;
    mean /= tail.size();
    std::printf("octaverup~ help: mean %.3g, %.3g of the energy below 20 Hz\n", mean,
        e.below20 / e.total);
    EXPECT_GT(e.total, 1e-4);
    EXPECT_LT(e.below20 / e.total, 0.02);
    EXPECT_LT(std::fabs(mean), 1e-3);
}
