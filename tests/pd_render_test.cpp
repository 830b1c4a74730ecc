// The renderer (scripts/render.sh, build/kestrum_render) on sound files made
// with sox and libsndfile: its output must be, bit for bit, what the same
// objects give in the test fixture's Pd fed the samples Pd's soundfiler reads
// (libsndfile's floats for the formats Pd does not read); bad input is
// refused in one line and leaves nothing behind; the input never changes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <sndfile.h>

#include "pd_test.h"

// The renderer is a tool of the build machine, run in its own Pd.
KT_FILE_SKIPS_UNDER_EMULATION("the renderer runs in the build machine's own Pd");
KT_FILE_NEEDS_32BIT_PD("the renderer runs in the build machine's own Pd");

using namespace kt;

namespace {

struct ToolRun {
    int rc = -1;
    std::string out, err;
};

std::string quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the renderer in `dir` with a small ring, so that even a short file
// wraps it many times (and Pd waits for room again and again).
ToolRun render(const std::string &dir, const std::vector<std::string> &args,
    const std::string &ring = "4096", const std::string &prefix = "")
{
    std::string cmd = "cd " + quoted(dir) + " && KT_RENDER_RING=" + ring + " " + prefix +
        quoted(buildDir() + "/kestrum_render");
    for (const auto &a : args) cmd += " " + quoted(a);
    cmd += " > tool.out 2> tool.err";
    ToolRun r;
    int status = std::system(cmd.c_str());
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(dir + "/tool.out");
    r.err = slurp(dir + "/tool.err");
    unlink((dir + "/tool.out").c_str());
    unlink((dir + "/tool.err").c_str());
    return r;
}

std::string freshDir(const std::string &name)
{
    std::string base = buildDir() + "/test-runs";
    mkdir(base.c_str(), 0755);
    std::string tmpl = base + "/render-" + name + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

void sox(const std::string &args)
{
    // -R: the same dither noise every run.
    std::string cmd = "sox -R " + args + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::set<std::string> listing(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::string digest(const std::string &path)
{
    std::string cmd = "sha256sum " + quoted(path);
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out.substr(0, 64);
}

uint32_t le32(const std::string &s, size_t at)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data()) + at;
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// The float samples Pd's own soundfiler reads from a 16- or 24-bit or float
// file: what a patch that loads the recording gets.
std::vector<std::vector<float>> pdReads(const std::string &file, int channels)
{
    std::string arrays, tables;
    for (int c = 0; c < channels; c++) {
        arrays += " a" + std::to_string(c);
        tables += "#X obj 10 " + std::to_string(100 + 30 * c) + " table a" + std::to_string(c) + ";\n";
    }
    std::string patch = "#N canvas 0 0 400 400 12;\n" + tables +
        "#X obj 10 10 loadbang;\n"
        "#X msg 10 40 read -resize " + file + arrays + ";\n"
        "#X obj 10 70 soundfiler;\n"
        "#X msg 200 10 write -bytes 4 -wave got.wav" + arrays + ";\n"
        "#X obj 200 40 soundfiler;\n"
        "#X msg 200 70 \\; pd quit;\n"
        "#X obj 10 300 t b b;\n";
    const int t = channels + 6;  // the trigger's index
    patch += "#X connect " + std::to_string(channels) + " 0 " + std::to_string(t) + " 0;\n"
        "#X connect " + std::to_string(t) + " 1 " + std::to_string(channels + 1) + " 0;\n"
        "#X connect " + std::to_string(channels + 1) + " 0 " + std::to_string(channels + 2) + " 0;\n"
        "#X connect " + std::to_string(t) + " 0 " + std::to_string(channels + 3) + " 0;\n"
        "#X connect " + std::to_string(channels + 3) + " 0 " + std::to_string(channels + 4) + " 0;\n"
        "#X connect " + std::to_string(channels + 4) + " 0 " + std::to_string(channels + 5) + " 0;\n";
    std::string dir;
    PatchOptions o;
    o.libraryDir = "-";
    o.keepDir = &dir;
    std::string console = runPatch(patch, o);
    auto got = readFloatWav(dir + "/got.wav");
    removeRunDir(dir);
    EXPECT_FALSE(consoleHasError(console)) << console;
    return got;
}

// A file in a format Pd does not read: libsndfile's normalised floats.
std::vector<std::vector<float>> sndfileReads(const std::string &file)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) {
        ADD_FAILURE() << file << ": " << sf_strerror(nullptr);
        return {};
    }
    std::vector<float> all((size_t)info.frames * info.channels);
    all.resize((size_t)sf_readf_float(f, all.data(), info.frames) * info.channels);
    sf_close(f);
    std::vector<std::vector<float>> out(info.channels);
    for (size_t i = 0; i < all.size(); i++) out[i % info.channels].push_back(all[i]);
    return out;
}

// What a render wrote: 32-bit float, the rate and the channels.
struct Output {
    int format = 0, channels = 0, rate = 0, bits = 0;
    std::vector<std::vector<float>> samples;
};

// The chunks of a RIFF file: name -> (offset of the body, size).
std::map<std::string, std::pair<size_t, uint32_t>> riffChunks(const std::string &raw)
{
    std::map<std::string, std::pair<size_t, uint32_t>> c;
    for (size_t at = 12; at + 8 <= raw.size();) {
        uint32_t len = le32(raw, at + 4);
        c[raw.substr(at, 4)] = {at + 8, len};
        at += 8 + len + (len & 1);
    }
    return c;
}

// A 32-bit float WAV with the standard header: a format chunk of 18 bytes
// (extension size 0), a fact chunk with the frame count, sizes that add up.
Output readOutput(const std::string &path)
{
    Output o;
    std::string raw = slurp(path);
    if (raw.size() < 58) {
        ADD_FAILURE() << path << " is missing or short";
        return o;
    }
    EXPECT_EQ(raw.compare(0, 4, "RIFF"), 0) << path;
    EXPECT_EQ(raw.compare(8, 4, "WAVE"), 0) << path;
    EXPECT_EQ(le32(raw, 4), raw.size() - 8) << path;
    auto chunks = riffChunks(raw);
    EXPECT_EQ(chunks.count("PEAK"), 0u) << path;
    auto fmt = chunks["fmt "], fact = chunks["fact"], data = chunks["data"];
    EXPECT_EQ(fmt.second, 18u) << path;
    o.format = (unsigned char)raw[fmt.first] | (unsigned char)raw[fmt.first + 1] << 8;
    o.channels = (unsigned char)raw[fmt.first + 2] | (unsigned char)raw[fmt.first + 3] << 8;
    o.rate = (int)le32(raw, fmt.first + 4);
    o.bits = (unsigned char)raw[fmt.first + 14] | (unsigned char)raw[fmt.first + 15] << 8;
    EXPECT_EQ(le32(raw, fmt.first + 8), (uint32_t)(o.rate * 4 * o.channels)) << path << ": byte rate";
    EXPECT_EQ((unsigned char)raw[fmt.first + 12], 4 * o.channels) << path << ": block align";
    EXPECT_EQ(raw[fmt.first + 16] | raw[fmt.first + 17] << 8, 0) << path << ": extension size";
    EXPECT_EQ(fact.second, 4u) << path << ": fact chunk";
    EXPECT_EQ(data.first + data.second, raw.size()) << path << ": data last";
    if (o.channels > 0) {
        EXPECT_EQ(le32(raw, fact.first), data.second / (4 * o.channels)) << path;
    }
    o.samples = sndfileReads(path);
    return o;
}

// A player's setting as the fixture sends it: a float at the inlet, or the
// selector's message. Stated here from the objects' inlets, apart from the
// renderer's own table.
struct Sent {
    std::string arg;  // name=value, as given to the renderer
    Message message;  // what the object gets
};

struct RenderCase {
    const char *name;
    std::string soxFormat;  // sox's output options; "" when libsndfile makes it
    std::string synth;      // sox's synth effect chain
    int channels, rate;
    bool pdReads;  // a format Pd's soundfiler reads: its floats are the input
    std::string effect;
    std::vector<Sent> settings;
    std::string extension = ".wav";
    int sndfileFormat = 0;  // libsndfile's format for the file it makes
};

void PrintTo(const RenderCase &c, std::ostream *os) { *os << c.name; }

// A plucked chord as floats, written by libsndfile in `format`.
void sndfileMake(const std::string &path, int format, int channels, int rate, double seconds)
{
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    const size_t frames = (size_t)(seconds * rate);
    std::vector<float> x(frames * channels);
    for (size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            x[i * channels + c] = (float)(0.4 * std::exp(-3.0 * i / rate) *
                std::sin(2 * M_PI * (110.0 * (c + 1)) * i / rate));
    ASSERT_EQ(sf_writef_float(f, x.data(), (sf_count_t)frames), (sf_count_t)frames);
    sf_close(f);
}

const std::vector<RenderCase> &renderCases()
{
    static const std::vector<RenderCase> v = {
        {"Stereo16Bit48k", "-e signed-integer -b 16 -c 2 -r 48000",
            "synth 1.5 pluck 220 pluck 330 gain -2", 2, 48000, true, "tremolo~",
            {{"freq=31.4", {1, "31.4"}}, {"amplitude=0.8", {2, "0.8"}}}},
        {"Mono24Bit96k", "-e signed-integer -b 24 -c 1 -r 96000", "synth 0.9 pluck 110 gain -1",
            1, 96000, true, "eco~", {{"atraso=300", {1, "300"}}, {"decaimento=0.5", {2, "0.5"}}}},
        {"MonoFloat44k", "-e floating-point -b 32 -c 1 -r 44100",
            "synth 1 sine 196 sine 392 remix 1,2 gain -6", 1, 44100, true, "overdrive~",
            {{"limiar=0.3", {1, "0.3"}}, {"fator=200", {2, "200"}}}},
        {"StereoFloat8k", "-e floating-point -b 32 -c 2 -r 8000", "synth 1.2 pluck 147 pluck 196",
            2, 8000, true, "flanger~",
            {{"sweep=3", {1, "3"}}, {"delay=25", {2, "25"}}, {"frequenciaLFO=2", {3, "2"}}}},
        {"Stereo32BitInteger192k", "-e signed-integer -b 32 -c 2 -r 192000",
            "synth 0.3 pluck 82 pluck 110", 2, 192000, false, "volumepedal~",
            {{"volume=0.5", {1, "0.5"}}}},
        // A plucked note dying into quiet noise: the gate opens and shuts.
        {"GateMono16Bit44k", "-e signed-integer -b 16 -c 1 -r 44100",
            "synth 1 pluck 220 fade 0 1 0.7 : synth 0.5 whitenoise gain -40", 1, 44100, true,
            "noisegate~", {{"verbose=0", {0, "verbose 0"}}}},
        {"GateStereo24Bit48kPlayersSettings", "-e signed-integer -b 24 -c 2 -r 48000",
            "synth 1 pluck 220 pluck 330 fade 0 1 0.7 : synth 0.5 whitenoise gain -50", 2, 48000,
            true, "noisegate~",
            {{"threshold=0.01", {0, "threshold 0.01"}}, {"hold=40", {0, "hold 40"}},
                {"fade=5", {0, "fade 5"}}, {"verbose=0", {0, "verbose 0"}}}},
        {"OctaveStereo16Bit44k", "-e signed-integer -b 16 -c 2 -r 44100",
            "synth 0.8 pluck 110 pluck 165", 2, 44100, true, "octaverup~", {}},
        // The other files a player has: from a recorder, a DAW, a phone.
        {"Aiff16BitStereo44k", "-t aiff -e signed-integer -b 16 -c 2 -r 44100",
            "synth 0.6 pluck 220 pluck 330", 2, 44100, true, "volumepedal~", {{"volume=0.7", {1, "0.7"}}},
            ".aif"},
        {"Aiff24BitMono48k", "-t aiff -e signed-integer -b 24 -c 1 -r 48000", "synth 0.6 pluck 196",
            1, 48000, true, "eco~", {{"atraso=50", {1, "50"}}, {"decaimento=0.3", {2, "0.3"}}}, ".aif"},
        {"Flac24BitStereo48k", "-e signed-integer -b 24 -c 2 -r 48000", "synth 0.6 pluck 147 pluck 220",
            2, 48000, false, "tremolo~", {{"freq=20", {1, "20"}}, {"amplitude=1", {2, "1"}}}, ".flac"},
        {"Flac16BitMono8k", "-e signed-integer -b 16 -c 1 -r 8000", "synth 1.5 pluck 110", 1, 8000,
            false, "volumepedal~", {{"volume=0.5", {1, "0.5"}}}, ".flac"},
        {"Wav8BitUnsigned22k", "-e unsigned-integer -b 8 -c 1 -r 22050", "synth 0.6 sine 440", 1,
            22050, false, "volumepedal~", {{"volume=0.9", {1, "0.9"}}}},
        {"WavDoubleFloat44k", "-e floating-point -b 64 -c 1 -r 44100", "synth 0.4 sine 440", 1, 44100,
            false, "volumepedal~", {{"volume=0.9", {1, "0.9"}}}},
        {"WavALaw8k", "-e a-law -c 1 -r 8000", "synth 1.5 sine 440", 1, 8000, false, "volumepedal~",
            {{"volume=0.9", {1, "0.9"}}}},
        {"FourChannels16Bit44k", "-e signed-integer -b 16 -c 4 -r 44100",
            "synth 0.4 pluck 110 pluck 165 pluck 220 pluck 330", 4, 44100, true, "flanger~", {}},
        {"Rf64Float96k", "", "", 2, 96000, false, "volumepedal~", {{"volume=0.5", {1, "0.5"}}}, ".wav",
            SF_FORMAT_RF64 | SF_FORMAT_FLOAT},
        {"W64Pcm24At88k", "", "", 1, 88200, false, "volumepedal~", {{"volume=0.5", {1, "0.5"}}}, ".w64",
            SF_FORMAT_W64 | SF_FORMAT_PCM_24},
        {"OggVorbis44k", "", "", 2, 44100, false, "tremolo~", {{"freq=10", {1, "10"}}, {"amplitude=1", {2, "1"}}},
            ".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"OggOpus48k", "", "", 1, 48000, false, "volumepedal~", {{"volume=0.8", {1, "0.8"}}}, ".opus",
            SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"Mp3Stereo44k", "", "", 2, 44100, false, "volumepedal~", {{"volume=0.8", {1, "0.8"}}}, ".mp3",
            SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
        {"AifcFloat32k", "", "", 1, 32000, true, "volumepedal~", {{"volume=0.8", {1, "0.8"}}}, ".aifc",
            SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
    };
    return v;
}

class Render : public ::testing::TestWithParam<RenderCase> {};

std::vector<std::vector<float>> samplesOf(const RenderCase &c, const std::string &file)
{
    return c.pdReads ? pdReads(file, c.channels) : sndfileReads(file);
}

// A board with no settings: the renders below send only their own.
std::string emptyBoard(const std::string &dir)
{
    std::ofstream(dir + "/board.txt") << "";
    return "KT_BOARD_DEFAULTS=" + quoted(dir + "/board.txt") + " ";
}

}  // namespace

TEST_P(Render, GivesWhatTheObjectGivesInPd)
{
    const RenderCase &c = GetParam();
    KT_NEEDS(c.effect);
    const std::string dir = freshDir(c.name);
    const std::string in = dir + "/take" + c.extension;
    if (c.sndfileFormat)
        sndfileMake(in, c.sndfileFormat, c.channels, c.rate, 0.5);
    else
        sox("-n " + c.soxFormat + " " + quoted(in) + " " + c.synth);
    const std::string before = digest(in);
    const auto samples = samplesOf(c, in);
    ASSERT_EQ((int)samples.size(), c.channels);
    ASSERT_GT(samples[0].size(), 4096u * 2) << "the file should wrap the ring";

    std::vector<std::string> args = {in, dir + "/out", c.effect};
    for (const auto &s : c.settings) args.push_back(s.arg);
    ToolRun r = render(dir, args, "4096", emptyBoard(dir));
    ASSERT_EQ(r.rc, 0) << r.err << r.out;
    EXPECT_EQ(digest(in), before) << "the input is unchanged";
    unlink((dir + "/board.txt").c_str());

    Output o = readOutput(dir + "/out/take-" + c.effect + ".wav");
    EXPECT_EQ(o.format, 3);
    EXPECT_EQ(o.bits, 32);
    EXPECT_EQ(o.rate, c.rate);
    ASSERT_EQ(o.channels, c.channels);
    for (int ch = 0; ch < c.channels; ch++) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        PdRun run;
        run.object = c.effect;
        run.input = samples[ch];
        run.sampleRate = c.rate;
        for (const auto &s : c.settings) run.before.push_back(s.message);
        PdResult want = runPd(run);
        ASSERT_TRUE(want.ok) << want.problem;
        EXPECT_TRUE(sameBits(o.samples[ch], want.output));
    }
    // The picture and the table, named after the input and the effect.
    EXPECT_EQ(slurp(dir + "/out/take-" + c.effect + ".png").substr(1, 3), "PNG");
    EXPECT_NE(slurp(dir + "/out/take-" + c.effect + ".txt").find(c.effect + " "), std::string::npos);
    EXPECT_EQ(listing(dir + "/out").size(), 3u) << "no scratch files left";
    EXPECT_EQ(listing(dir), (std::set<std::string>{"out", "take" + c.extension}));
    removeRunDir(dir);
}

INSTANTIATE_TEST_SUITE_P(Files, Render, ::testing::ValuesIn(renderCases()),
    [](const auto &p) { return std::string(p.param.name); });

namespace {

// The pedalboard (examples/pedalboard.pd) from its input to its volume
// pedal, bypasses off, at the values its sliders load with, as its own
// [dbtorms] and [* 0.01] make them (-66 dBFS is 0.0005011872, 60 % is
// 0.59999996 in 32 bits).
struct ChainStage {
    std::string object;
    std::vector<Message> before;
};

const std::vector<ChainStage> pedalboard = {
    {"noisegate~", {{0, "threshold 0.0005011872"}, {0, "hold 150"}, {0, "fade 20"}, {0, "verbose 0"}}},
    {"overdrive~", {{2, "2560"}, {1, "1"}, {0, "oversample 4"}}},
    {"octaverup~", {}},
    {"hip~ 30", {}},
    {"hip~ 30", {}},
    {"flanger~", {{3, "1"}, {1, "2.4"}, {2, "6"}, {0, "feedback 0.36"}, {0, "mix 0.5"}, {0, "interpolate 1"}}},
    {"tremolo~", {{0, "rate 5"}, {0, "depth 0.5"}}},
    {"eco~", {{1, "300"}, {2, "0.35"}, {0, "wet 0.59999996"}, {0, "dry 1"}}},
    {"volumepedal~", {{1, "1"}}},
};

}  // namespace

TEST(RenderChain, IsThePedalboardsChainInItsOrder)
{
    if (!everyClassBuilt()) GTEST_SKIP() << "the chain needs every class";
    const std::string dir = freshDir("chain");
    const std::string in = dir + "/riff.wav";
    sox("-n -e signed-integer -b 16 -c 2 -r 44100 " + quoted(in) +
        " synth 1.2 pluck 110 pluck 147 : synth 0.3 pluck 196 pluck 247");
    const auto samples = pdReads(in, 2);
    ToolRun r = render(dir, {in, dir, "chain"});
    ASSERT_EQ(r.rc, 0) << r.err << r.out;
    Output o = readOutput(dir + "/riff-chain.wav");
    ASSERT_EQ(o.channels, 2);
    EXPECT_EQ(o.rate, 44100);
    for (int ch = 0; ch < 2; ch++) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        // Stage by stage: each stage's recorded output feeds the next. That
        // is the chain's own signal as long as tabwrite~ zeroed nothing on
        // the way (no flags).
        std::vector<float> signal = samples[ch];
        for (const auto &s : pedalboard) {
            PdRun run;
            run.object = s.object;
            run.input = signal;
            run.before = s.before;
            PdResult res = runPd(run);
            ASSERT_TRUE(res.ok) << s.object << ": " << res.problem;
            ASSERT_EQ(*std::max_element(res.flags.begin(), res.flags.end()), 0.0f) << s.object;
            signal = res.output;
        }
        EXPECT_TRUE(sameBits(o.samples[ch], signal));
    }
    EXPECT_EQ(slurp(in).substr(0, 4), "RIFF");
    removeRunDir(dir);
}

TEST(RenderAll, EveryEffectAndTheChainWithPictureAndTable)
{
    if (!everyClassBuilt()) GTEST_SKIP() << "every effect is rendered";
    const std::string dir = freshDir("all");
    const std::string in = dir + "/take.wav";
    sox("-n -e signed-integer -b 16 -c 1 -r 44100 " + quoted(in) + " synth 0.5 pluck 220");
    ToolRun r = render(dir, {in, dir + "/out"});
    ASSERT_EQ(r.rc, 0) << r.err << r.out;
    std::set<std::string> want = {"take-effects.png", "take-effects.txt", "take-chain.wav"};
    for (const auto &e : {"noisegate~", "overdrive~", "octaverup~", "flanger~", "tremolo~",
             "eco~", "volumepedal~"})
        want.insert(std::string("take-") + e + ".wav");
    EXPECT_EQ(listing(dir + "/out"), want);
    const std::string table = slurp(dir + "/out/take-effects.txt");
    for (const auto &f : want) {
        if (f.size() < 5 || f.compare(f.size() - 4, 4, ".wav")) continue;
        std::string effect = f.substr(5, f.size() - 9);
        EXPECT_NE(table.find("\n" + effect + " "), std::string::npos) << effect << " row\n" << table;
        Output o = readOutput(dir + "/out/" + f);
        EXPECT_EQ(o.channels, 1);
        ASSERT_EQ(o.samples.size(), 1u);
        EXPECT_EQ(o.samples[0].size(), 22050u) << f;
    }
    EXPECT_NE(r.out.find(table.substr(0, 40)), std::string::npos) << "the table is also shown";
    EXPECT_EQ(slurp(dir + "/out/take-effects.png").substr(1, 3), "PNG");
    removeRunDir(dir);
}

TEST(RenderInput, IsNeverChangedAlsoInItsOwnFolder)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("own");
    const std::string in = dir + "/take.wav";
    sox("-n -e signed-integer -b 24 -c 2 -r 48000 " + quoted(in) + " synth 0.5 pluck 220 pluck 330");
    const std::string before = digest(in);
    ASSERT_EQ(before.size(), 64u);
    for (int run = 0; run < 2; run++) {  // the second run replaces the first's outputs
        ToolRun r = render(dir, {in, dir, "eco~", "atraso=100"});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(digest(in), before);
        EXPECT_EQ(listing(dir),
            (std::set<std::string>{"take.wav", "take-eco~.wav", "take-eco~.png", "take-eco~.txt"}));
    }
    // An output name that is a link to the input is refused, not written through.
    unlink((dir + "/take-eco~.wav").c_str());
    ASSERT_EQ(symlink("take.wav", (dir + "/take-eco~.wav").c_str()), 0);
    ToolRun r = render(dir, {in, dir, "eco~"});
    EXPECT_NE(r.rc, 0);
    EXPECT_NE(r.err.find("is the input itself"), std::string::npos) << r.err;
    EXPECT_EQ(digest(in), before);
    removeRunDir(dir);
}

namespace {

struct BadCase {
    const char *name;
    // Makes the input (or the output folder) in `dir`; returns the
    // arguments of the render.
    std::string (*make)(const std::string &dir);
    std::string outFolder;  // relative to dir ("" = out)
    std::string reason;     // part of the one-line message
    std::string named;      // the file the message names (relative to dir)
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

void writeBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Crafted WAV files: little-endian fields and chunks by hand.
std::string le(uint32_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; i++) s += (char)((v >> (8 * i)) & 0xFF);
    return s;
}

std::string chunkOf(const std::string &name, const std::string &body, bool pad = true)
{
    return name + le((uint32_t)body.size(), 4) + body + (pad && body.size() % 2 ? std::string(1, '\0') : "");
}

std::string garbageGuid() { return std::string("\xde\xad\xbe\xef\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16); }

std::string fmtChunk(int tag, int channels, uint32_t rate, int bits, int align, const std::string &guid = "")
{
    std::string b = le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * (uint32_t)align, 4) + le(align, 2) + le(bits, 2);
    if (!guid.empty()) b += le(22, 2) + le(bits, 2) + le(4, 4) + guid;
    return chunkOf("fmt ", b);
}

// 100 mono 16-bit samples: k * 300 mod 20000 - 10000.
std::vector<int16_t> craftedSamples()
{
    std::vector<int16_t> v;
    for (int k = 0; k < 100; k++) v.push_back((int16_t)(k * 300 % 20000 - 10000));
    return v;
}

std::string dataChunk(uint32_t declared = 0)
{
    std::string b;
    for (int16_t x : craftedSamples()) b += le((uint16_t)x, 2);
    return declared ? "data" + le(declared, 4) + b : chunkOf("data", b);
}

std::string craftedWav(const std::vector<std::string> &chunks, uint32_t riff = 0)
{
    std::string body = "WAVE";
    for (const auto &c : chunks) body += c;
    return "RIFF" + le(riff ? riff : (uint32_t)body.size(), 4) + body;
}

std::string good(const std::string &dir)
{
    sox("-n -e signed-integer -b 16 -c 1 -r 44100 " + quoted(dir + "/in.wav") + " synth 0.2 sine 440");
    return "in.wav";
}

const std::vector<BadCase> &badCases()
{
    static const std::vector<BadCase> v = {
        {"MissingFile", [](const std::string &) { return std::string("in.wav"); }, "",
            "No such file", "in.wav"},
        {"EmptyFile", [](const std::string &d) { writeBytes(d + "/in.wav", ""); return std::string("in.wav"); },
            "", "empty", "in.wav"},
        {"NotAWav", [](const std::string &d) { writeBytes(d + "/in.wav", "a text file, not sound\n"); return std::string("in.wav"); },
            "", "not a sound file", "in.wav"},
        {"Truncated", [](const std::string &d) {
             good(d);
             std::string s = slurp(d + "/in.wav");
             writeBytes(d + "/in.wav", s.substr(0, s.size() / 2));
             return std::string("in.wav"); },
            "", "truncated", "in.wav"},
        {"HeaderOnly", [](const std::string &d) {
             good(d);
             writeBytes(d + "/in.wav", slurp(d + "/in.wav").substr(0, 30));
             return std::string("in.wav"); },
            "", "data", "in.wav"},
        {"NineChannels", [](const std::string &d) {
             sox("-n -e signed-integer -b 16 -c 9 -r 44100 " + quoted(d + "/in.wav") + " synth 0.2 sine 440");
             return std::string("in.wav"); },
            "", "9 channels", "in.wav"},
        {"RateTooLow", [](const std::string &d) {
             sox("-n -e signed-integer -b 16 -r 4000 " + quoted(d + "/in.wav") + " synth 0.2 sine 440");
             return std::string("in.wav"); },
            "", "4000 Hz", "in.wav"},
        {"Fifo", [](const std::string &d) {
             mkfifo((d + "/in.wav").c_str(), 0644);
             return std::string("in.wav"); },
            "", "is a pipe", "in.wav"},
        {"DevZero", [](const std::string &d) {
             symlink("/dev/zero", (d + "/in.wav").c_str());
             return std::string("in.wav"); },
            "", "character device", "in.wav"},
        {"ExtensibleWithGarbageGuid", [](const std::string &d) {
             writeBytes(d + "/in.wav", craftedWav({fmtChunk(0xFFFE, 1, 44100, 16, 2, garbageGuid()), dataChunk()}));
             return std::string("in.wav"); },
            "", "unimplemented format", "in.wav"},
        {"TwoFormatChunks", [](const std::string &d) {
             writeBytes(d + "/in.wav", craftedWav({fmtChunk(1, 1, 44100, 16, 2), fmtChunk(1, 2, 44100, 16, 4), dataChunk()}));
             return std::string("in.wav"); },
            "", "not a sound file libsndfile reads", "in.wav"},
        {"RiffSizeFour", [](const std::string &d) {
             writeBytes(d + "/in.wav", craftedWav({fmtChunk(1, 1, 44100, 16, 2), dataChunk()}, 4));
             return std::string("in.wav"); },
            "", "RIFF size 4", "in.wav"},
        {"RateTwoToThe31", [](const std::string &d) {
             writeBytes(d + "/in.wav", craftedWav({fmtChunk(1, 1, 0x80000000u, 16, 2), dataChunk()}));
             return std::string("in.wav"); },
            "", "sample rate 2147483648 Hz", "in.wav"},
        {"RateAllOnes", [](const std::string &d) {
             writeBytes(d + "/in.wav", craftedWav({fmtChunk(1, 1, 0xFFFFFFFFu, 16, 2), dataChunk()}));
             return std::string("in.wav"); },
            "", "sample rate 4294967295 Hz", "in.wav"},
        {"FolderIsAFile", [](const std::string &d) {
             writeBytes(d + "/out", "x");
             return good(d); },
            "out", "not a folder", "out"},
        {"FolderBelowAFile", [](const std::string &d) {
             writeBytes(d + "/file", "x");
             return good(d); },
            "file/out", "not a folder", "file/out"},
        {"InputIsAFolder", [](const std::string &d) {
             mkdir((d + "/in.wav").c_str(), 0755);
             return std::string("in.wav"); },
            "", "is a folder", "in.wav"},
    };
    return v;
}

class RenderRefuses : public ::testing::TestWithParam<BadCase> {};

// One line on standard error, and a non-zero exit.
void expectOneLine(const ToolRun &r, const std::string &reason, const std::string &named)
{
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
}

}  // namespace

TEST_P(RenderRefuses, BadInputInOneLineLeavingNothing)
{
    const BadCase &c = GetParam();
    const std::string effect = builtClasses().front();  // any effect will do
    const std::string dir = freshDir(c.name);
    std::string input = c.make(dir);
    const std::string out = c.outFolder.empty() ? "out" : c.outFolder;
    const auto before = listing(dir);
    // A FIFO or a device is not read here either: it would never end.
    struct stat st;
    const bool regular = stat((dir + "/" + input).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const std::string digestBefore = regular ? digest(dir + "/" + input) : "";
    ToolRun r = render(dir, {input, out, effect}, "4096", "timeout 20 ");
    expectOneLine(r, c.reason, c.named);
    EXPECT_NE(r.rc, 124) << "it hung";
    EXPECT_EQ(listing(dir), before) << "nothing written";
    if (regular) {
        EXPECT_EQ(digest(dir + "/" + input), digestBefore);
    }
    removeRunDir(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderRefuses, ::testing::ValuesIn(badCases()),
    [](const auto &p) { return std::string(p.param.name); });

TEST(RenderFolder, ThatCannotBeWrittenIsRefused)
{
    // Root writes into any folder: the renderer then runs as nobody.
    const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const std::string dir = freshDir("readonly");
    chmod(dir.c_str(), 0755);
    good(dir);
    mkdir((dir + "/out").c_str(), 0555);
    // The board's defaults beside the input, by a path from the folder:
    // the checkout may lie where nobody may look (a clone in mktemp -d).
    writeBytes(dir + "/defaults.txt", slurp(sourceDir() + "/examples/pedalboard-defaults.txt"));
    ToolRun r = render(dir, {"in.wav", "out", builtClasses().front()}, "4096",
        "KT_BOARD_DEFAULTS=defaults.txt " + as);
    expectOneLine(r, "cannot write here", "out");
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_TRUE(listing(dir + "/out").empty());
    chmod((dir + "/out").c_str(), 0755);
    removeRunDir(dir);
}

// A Pd that fails (here one that exits at once) gives one line, and the
// output folders the render made are gone again.
TEST(RenderPd, ThatFailsLeavesNothing)
{
    const std::string effect = builtClasses().front();
    const std::string dir = freshDir("pdfails");
    good(dir);
    ToolRun r = render(dir, {"in.wav", "made/for/it", effect}, "4096", "KT_PD=false ");
    expectOneLine(r, "Pd failed rendering " + effect, "status 1");
    EXPECT_EQ(listing(dir), std::set<std::string>{"in.wav"});
    removeRunDir(dir);
}

// Stopped while it renders (Ctrl-C, or a signal), it stops its Pds and
// leaves nothing in the output folder.
TEST(RenderInterrupted, LeavesNothingBehind)
{
    if (!everyClassBuilt()) GTEST_SKIP() << "every effect is rendered";
    const std::string dir = freshDir("interrupted");
    const std::string in = dir + "/long.wav";
    sox("-n -e signed-integer -b 16 -c 2 -r 48000 " + quoted(in) + " synth 60 sawtooth 110 sawtooth 165");
    mkdir((dir + "/out").c_str(), 0755);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string tool = buildDir() + "/kestrum_render", out = dir + "/out";
        execl(tool.c_str(), tool.c_str(), in.c_str(), out.c_str(), (char *)nullptr);
        _exit(127);
    }
    // Once its scratch folder is there, it is converting or rendering.
    while (listing(dir + "/out").empty()) usleep(1000);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << "it finished before the signal";
    EXPECT_TRUE(listing(dir + "/out").empty());
    removeRunDir(dir);
}

// Unknown effects, controls and values that are not numbers are refused
// before anything is read or written, naming what is known.
TEST(RenderArguments, UnknownEffectControlOrValueIsRefused)
{
    const std::string dir = freshDir("args");
    good(dir);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> message;
    };
    const std::vector<Case> cases = {
        {{"wah~"}, {"unknown effect 'wah~'", "noisegate~", "overdrive~", "octaverup~", "flanger~",
                       "tremolo~", "eco~", "volumepedal~", "chain"}},
        {{"tremolo~", "speed=3"}, {"unknown control 'speed'", "freq", "amplitude", "depth", "rate"}},
        {{"eco~", "atraso=300", "feedback=0.5"}, {"unknown control 'feedback'", "atraso", "decaimento", "dry", "wet"}},
        {{"octaverup~", "gain=2"}, {"unknown control 'gain'", "no controls"}},
        {{"overdrive~", "limiar=high"}, {"'high' is not a number"}},
        {{"overdrive~", "fator=1,5"}, {"'1,5' is not a number"}},
        {{"flanger~", "delay=nan"}, {"'nan' is not a number"}},
        {{"volumepedal~", "volume="}, {"'' is not a number"}},
        {{"volumepedal~", "volume"}, {"is not a number"}},
        {{"chain", "volume=1"}, {"chain takes no settings"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        std::vector<std::string> args = {"in.wav", "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = render(dir, args);
        expectOneLine(r, c.message[0], c.message[0]);
        for (const auto &m : c.message) EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
        EXPECT_EQ(listing(dir), std::set<std::string>{"in.wav"});
    }
    // Numbers as Pd reads them are taken.
    if (built("volumepedal~"))
        for (const char *v : {"volume=-0.5", "volume=.5", "volume=2.", "volume=1e-3", "volume=5E+1"}) {
            ToolRun r = render(dir, {"in.wav", "out", "volumepedal~", v});
            EXPECT_EQ(r.rc, 0) << v << ": " << r.err;
        }
    removeRunDir(dir);
}

namespace {

// Crafted files a reader easily gets wrong, which are sound: each renders
// the 100 samples it holds.
struct CraftedCase {
    const char *name, *file;
    std::string bytes;
};

void PrintTo(const CraftedCase &c, std::ostream *os) { *os << c.name; }

std::vector<CraftedCase> craftedCases()
{
    return {
        // An odd-sized chunk before the data, with its pad byte.
        {"OddChunkPadByte", "take.wav", craftedWav({fmtChunk(1, 1, 44100, 16, 2), chunkOf("LIST", "abc"), dataChunk()})},
        // A writer that streamed: RIFF and data sizes at their largest value.
        {"StreamedDataSize", "take.wav", craftedWav({fmtChunk(1, 1, 44100, 16, 2), dataChunk(0xFFFFFFFFu)}, 0xFFFFFFFFu)},
        // A block align of 0 must not crash the reader.
        {"BlockAlignZero", "take.wav", craftedWav({fmtChunk(1, 1, 44100, 16, 0), dataChunk()})},
        {"NameWithTwoDots", "take.01.wav", craftedWav({fmtChunk(1, 1, 44100, 16, 2), dataChunk()})},
        {"NameWithANewline", "take\nnew.wav", craftedWav({fmtChunk(1, 1, 44100, 16, 2), dataChunk()})},
        {"NameWithEveryOddByte", "t\x01\x7f\xff' \"$(x)`;\\.wav", craftedWav({fmtChunk(1, 1, 44100, 16, 2), dataChunk()})},
    };
}

class RenderCrafted : public ::testing::TestWithParam<CraftedCase> {};

}  // namespace

TEST_P(RenderCrafted, RendersTheSamplesItHolds)
{
    KT_NEEDS("volumepedal~");
    const CraftedCase &c = GetParam();
    const std::string dir = freshDir(c.name);
    const std::string in = dir + "/" + c.file;
    writeBytes(in, c.bytes);
    ToolRun r = render(dir, {in, dir + "/out", "volumepedal~", "volume=0.5"}, "4096", emptyBoard(dir));
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string stem = std::string(c.file).substr(0, std::string(c.file).size() - 4);
    Output o = readOutput(dir + "/out/" + stem + "-volumepedal~.wav");
    ASSERT_EQ(o.channels, 1);
    PdRun run;
    run.object = "volumepedal~";
    for (int16_t x : craftedSamples()) run.input.push_back((float)x / 32768);
    run.before = {{1, "0.5"}};
    PdResult want = runPd(run);
    ASSERT_TRUE(want.ok) << want.problem;
    EXPECT_TRUE(sameBits(o.samples[0], want.output));
    EXPECT_EQ(listing(dir + "/out"), (std::set<std::string>{stem + "-volumepedal~.wav",
                                         stem + "-volumepedal~.png", stem + "-volumepedal~.txt"}));
    EXPECT_EQ(slurp(in), c.bytes);
    removeRunDir(dir);
}

INSTANTIATE_TEST_SUITE_P(Files, RenderCrafted, ::testing::ValuesIn(craftedCases()),
    [](const auto &p) { return std::string(p.param.name); });

namespace {

// The renderer started in the background with its output to files.
pid_t startRender(const std::string &dir, const std::vector<std::string> &args,
    const std::vector<std::string> &env = {})
{
    pid_t pid = fork();
    if (pid == 0) {
        int out = open((dir + "/tool.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((dir + "/tool.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
        const std::string tool = buildDir() + "/kestrum_render";
        std::vector<char *> argv = {const_cast<char *>(tool.c_str())};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Pds whose working folder lies below `dir`.
std::vector<pid_t> pdPidsBelow(const std::string &dir)
{
    std::vector<pid_t> n;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            char cwd[4096];
            ssize_t len = readlink(("/proc/" + std::string(e->d_name) + "/cwd").c_str(), cwd, sizeof cwd - 1);
            if (len <= 0) continue;
            cwd[len] = 0;
            if (std::string(cwd).rfind(dir, 0) == 0) n.push_back(std::atoi(e->d_name));
        }
        closedir(d);
    }
    return n;
}

int pdsBelow(const std::string &dir) { return (int)pdPidsBelow(dir).size(); }

pid_t parentOf(pid_t p)
{
    std::string s = slurp("/proc/" + std::to_string(p) + "/stat");
    if (s.empty()) return 0;
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// A process that is gone or a zombie.
bool ended(pid_t pid)
{
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    return s.empty() || s.substr(s.rfind(')') + 2, 1) == "Z";
}

std::string longTake(const std::string &dir)
{
    const std::string in = dir + "/long.wav";
    sox("-n -e signed-integer -b 16 -c 2 -r 48000 " + quoted(in) + " synth 120 sawtooth 110 sawtooth 165");
    return in;
}

}  // namespace

// Killed outright, the renderer cannot clean up: its Pd dies with it, and
// the next render into that folder removes the scratch folder it left.
TEST(RenderKilled, ItsPdEndsAndTheNextRenderRemovesItsScratch)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("killed");
    const std::string in = longTake(dir);
    mkdir((dir + "/out").c_str(), 0755);
    pid_t pid = startRender(dir, {in, dir + "/out", "eco~"}, {"KT_RENDER_RING=4096"});
    // Once Pd runs below the scratch folder, kill the renderer.
    for (int i = 0; i < 20000 && pdsBelow(dir + "/out/") == 0; i++) usleep(1000);
    ASSERT_GT(pdsBelow(dir + "/out/"), 0) << "Pd never started";
    // Pd stopped first: a Pd that only dies when it next writes to its
    // console would wait for ever; the kernel's kill on its parent's death
    // ends it even stopped.
    // Only the renderer's own child: Pd's watchdog (its child, even before
    // it runs the watchdog's program) ends when Pd does and is left running.
    std::vector<pid_t> pds;
    for (int i = 0; i < 20000 && pds.empty(); i++, usleep(1000))
        for (pid_t p : pdPidsBelow(dir + "/out/"))
            if (parentOf(p) == pid && slurp("/proc/" + std::to_string(p) + "/comm") == "pd\n")
                pds.push_back(p);
    ASSERT_FALSE(pds.empty());
    for (pid_t p : pds) kill(p, SIGSTOP);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; i++, usleep(1000)) {
        gone = true;
        for (pid_t p : pds) gone = gone && ended(p);
    }
    std::string states;
    for (pid_t p : pds) states += slurp("/proc/" + std::to_string(p) + "/stat") + "\n";
    EXPECT_TRUE(gone) << "an orphaned Pd goes on: " << states;
    for (pid_t p : pds) kill(p, SIGKILL), kill(p, SIGCONT);
    for (int i = 0; i < 3000 && pdsBelow(dir + "/out/") > 0; i++) usleep(1000);
    EXPECT_EQ(pdsBelow(dir + "/out/"), 0) << "an orphaned Pd goes on";
    ASSERT_EQ(listing(dir + "/out").size(), 1u) << "the scratch folder it left";
    // A scratch folder of a live process is left alone.
    std::string self = slurp("/proc/self/stat");
    std::istringstream fields(self.substr(self.rfind(')') + 2));
    std::string start;
    for (int f = 3; f <= 22; f++) fields >> start;
    const std::string liveName = ".kestrum-render-" + std::to_string(getpid()) + "-" + start + "-live00";
    const std::string live = dir + "/out/" + liveName;
    mkdir(live.c_str(), 0755);
    good(dir);
    ToolRun r = render(dir, {"in.wav", "out", "eco~"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(listing(dir + "/out"),
        (std::set<std::string>{"in-eco~.wav", "in-eco~.png", "in-eco~.txt", liveName}));
    removeRunDir(dir);
}

// A closed pipe (| head -n 1) and a closed terminal stop it as Ctrl-C does:
// one line, non-zero exit, nothing left, no Pd left running.
TEST(RenderSignals, PipeAndHangupStopItLikeInterrupt)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("signals");
    const std::string in = longTake(dir);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        mkdir((dir + "/out").c_str(), 0755);
        pid_t pid = startRender(dir, {in, dir + "/out", "eco~"}, {"KT_RENDER_RING=4096"});
        for (int i = 0; i < 20000 && pdsBelow(dir + "/out/") == 0; i++) usleep(1000);
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal";
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::string err = slurp(dir + "/tool.err");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(sig == SIGPIPE ? "SIGPIPE" : sig == SIGHUP ? "SIGHUP" : "SIGINT"), std::string::npos) << err;
        EXPECT_TRUE(listing(dir + "/out").empty());
        EXPECT_EQ(pdsBelow(dir + "/out/"), 0);
        rmdir((dir + "/out").c_str());
    }
    // The real pipe: its reader goes after the first line.
    const std::string cmd = "cd " + quoted(dir) + " && KT_RENDER_RING=4096 " + quoted(buildDir() + "/kestrum_render") +
        " long.wav out eco~ 2> pipe.err | head -c 10 > /dev/null; echo ${PIPESTATUS[0]} > rc";
    ASSERT_EQ(std::system(("bash -c " + quoted(cmd)).c_str()), 0);
    EXPECT_EQ(slurp(dir + "/rc"), "1\n");
    EXPECT_FALSE(listing(dir).count("out") && !listing(dir + "/out").empty());
    removeRunDir(dir);
}

// A disk that fills (here a file size limit) says so, naming the file.
TEST(RenderDisk, FullSaysSoAndLeavesNothing)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("full");
    good(dir);
    // 200 kB: the input's float copy fits (35 kB), the outputs do not all.
    ToolRun r = render(dir, {"in.wav", "out", "eco~", "decaimento=0.99"}, "4096", "ulimit -f 40; ");
    expectOneLine(r, "File too large", "out/");
    EXPECT_EQ(listing(dir), std::set<std::string>{"in.wav"});
    removeRunDir(dir);
    // Not enough room at all: refused before anything is written.
    if (geteuid() == 0 && std::system("mountpoint -q /proc") == 0) {
        const std::string small = freshDir("small");
        if (std::system(("mount -t tmpfs -o size=64k tmpfs " + quoted(small) + " 2>/dev/null").c_str()) == 0) {
            good(small);
            ToolRun t = render(small, {"in.wav", "out", "eco~"});
            expectOneLine(t, "not enough room on the disk", "out");
            EXPECT_EQ(listing(small), std::set<std::string>{"in.wav"});
            std::system(("umount " + quoted(small)).c_str());
        }
        rmdir(small.c_str());
    }
}

// A player is told when an output is silent or goes above 0 dBFS.
TEST(RenderReport, SaysSilentOrAboveFullScale)
{
    KT_NEEDS("volumepedal~");
    const std::string dir = freshDir("report");
    good(dir);
    struct Case {
        std::string volume, line;
    };
    for (const Case &c : std::vector<Case>{{"0", "silent"}, {"2", "above full scale"}, {"0.5", ""}}) {
        SCOPED_TRACE(c.volume);
        ToolRun r = render(dir, {"in.wav", "out", "volumepedal~", "volume=" + c.volume}, "4096", "KT_PROGRESS=1 ");
        ASSERT_EQ(r.rc, 0) << r.err;
        const std::string table = slurp(dir + "/out/in-volumepedal~.txt");
        if (c.line.empty()) {
            EXPECT_EQ(r.out.find("silent"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("full scale"), std::string::npos) << r.out;
        } else {
            const size_t at = r.out.find("\nout/in-volumepedal~.wav: ");
            ASSERT_NE(at, std::string::npos) << r.out;
            EXPECT_NE(r.out.substr(at, r.out.find('\n', at + 1) - at).find(c.line), std::string::npos) << r.out;
            EXPECT_NE(table.find(c.line), std::string::npos) << table;
        }
    }
    removeRunDir(dir);
}

// --format: 24-bit WAV and FLAC, samples above full scale clipped to it.
TEST(RenderFormat, TwentyFourBitWavAndFlacClipAboveFullScale)
{
    KT_NEEDS("volumepedal~");
    const std::string dir = freshDir("format");
    good(dir);
    const auto input = pdReads(dir + "/in.wav", 1);
    for (const std::string f : {"wav24", "flac"}) {
        SCOPED_TRACE(f);
        ToolRun r = render(dir, {"--format", f, "in.wav", "out", "volumepedal~", "volume=4"}, "4096", emptyBoard(dir));
        ASSERT_EQ(r.rc, 0) << r.err;
        const std::string out = dir + "/out/in-volumepedal~." + (f == "flac" ? "flac" : "wav");
        SF_INFO info{};
        SNDFILE *s = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(s, nullptr) << out;
        sf_close(s);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, f == "flac" ? SF_FORMAT_FLAC : SF_FORMAT_WAV);
        auto got = sndfileReads(out);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), input[0].size());
        // Full scale at most, and 4 times the input where that is below it.
        const double lsb = 1.0 / 8388608;
        for (size_t i = 0; i < got[0].size(); i++) {
            ASSERT_LE(std::fabs(got[0][i]), 1.0f) << i;
            double want = std::max(-1.0, std::min(1.0 - lsb, 4.0 * input[0][i]));
            ASSERT_NEAR(got[0][i], want, 1.01 * lsb) << i;
        }
        EXPECT_NE(r.out.find("clipped"), std::string::npos) << r.out;
    }
    removeRunDir(dir);
}

// The input's levels come from the renderer's own reading of the file, the
// output's from Pd: through volumepedal~ at 1 they are one signal, so the
// table shows the same peak and RMS in and out, whatever the sample size.
TEST(RenderLevels, TheInputsAreWhatPdReads)
{
    KT_NEEDS("volumepedal~");
    for (const char *bits : {"16", "24"}) {
        SCOPED_TRACE(std::string(bits) + "-bit");
        const std::string dir = freshDir("levels");
        sox("-n -e signed-integer -b " + std::string(bits) + " -c 2 -r 48000 " + quoted(dir + "/in.wav") +
            " synth 3 sawtooth 110 sine 3000 gain -2");
        ToolRun r = render(dir, {"in.wav", "out", "volumepedal~", "volume=1"});
        ASSERT_EQ(r.rc, 0) << r.err;
        std::istringstream table(r.out);
        std::string row;
        while (std::getline(table, row) && row.rfind("volumepedal~ ", 0) != 0) {}
        std::istringstream f(row);
        std::string name, settings, peakIn, rmsIn, peakOut, rmsOut;
        f >> name >> settings >> peakIn >> rmsIn >> peakOut >> rmsOut;
        EXPECT_EQ(peakIn, peakOut) << row;
        EXPECT_EQ(rmsIn, rmsOut) << row;
        EXPECT_NE(peakIn, "0.0000") << row;
        removeRunDir(dir);
    }
}

// A single effect without settings takes the pedalboard's values for it,
// read from examples/pedalboard-defaults.txt at run time.
TEST(RenderBoard, AnEffectWithoutSettingsTakesTheBoardsValues)
{
    const std::string dir = freshDir("board");
    sox("-n -e signed-integer -b 16 -c 1 -r 44100 " + quoted(dir + "/in.wav") + " synth 0.5 pluck 220");
    const auto input = pdReads(dir + "/in.wav", 1);
    // The inlet (or the left inlet's selector) of each control, from the objects.
    const std::map<std::string, Message> how = {{"tremolo~ freq", {1, ""}}, {"tremolo~ amplitude", {2, ""}},
        {"volumepedal~ volume", {1, ""}}, {"overdrive~ limiar", {1, ""}}, {"overdrive~ fator", {2, ""}},
        {"eco~ atraso", {1, ""}}, {"eco~ decaimento", {2, ""}}};
    std::map<std::string, std::vector<Message>> board;
    {
        std::ifstream f(sourceDir() + "/examples/pedalboard-defaults.txt");
        for (std::string cls, sel, val; f >> cls >> sel >> val;) {
            val.pop_back();  // the ';'
            auto h = how.find(cls + " " + sel);
            Message m = h == how.end() ? Message{0, sel + " " + val} : Message{h->second.inlet, val};
            board[cls].push_back(m);
        }
    }
    for (const std::string e : {"tremolo~", "volumepedal~", "overdrive~", "eco~"}) {
        SCOPED_TRACE(e);
        if (!built(e)) continue;
        ToolRun r = render(dir, {"in.wav", "out", e});
        ASSERT_EQ(r.rc, 0) << r.err;
        Output o = readOutput(dir + "/out/in-" + e + ".wav");
        PdRun run;
        run.object = e;
        run.input = input[0];
        run.before = board[e];
        PdResult want = runPd(run);
        ASSERT_TRUE(want.ok) << want.problem;
        EXPECT_TRUE(sameBits(o.samples[0], want.output));
        EXPECT_EQ(r.out.find("silent"), std::string::npos) << r.out;
    }
    // The file is read at run time: another board gives other values, and
    // controls the classes are gaining are names the renderer knows.
    std::ofstream(dir + "/b.txt") << "volumepedal~ volume 0.25;\ntremolo~ depth 0.5;\ntremolo~ rate 5;\n";
    if (built("volumepedal~")) {
        ToolRun r = render(dir, {"in.wav", "out", "volumepedal~"}, "4096", "KT_BOARD_DEFAULTS=b.txt ");
        ASSERT_EQ(r.rc, 0) << r.err;
        PdRun run;
        run.object = "volumepedal~";
        run.input = input[0];
        run.before = {{1, "0.25"}};
        EXPECT_TRUE(sameBits(readOutput(dir + "/out/in-volumepedal~.wav").samples[0], runPd(run).output));
    }
    std::ofstream(dir + "/bad.txt") << "tremolo~ wobble 3;\n";
    ToolRun r = render(dir, {"in.wav", "out", "eco~"}, "4096", "KT_BOARD_DEFAULTS=bad.txt ");
    expectOneLine(r, "bad.txt: line 1", "wobble");
    removeRunDir(dir);
}

// Two renders into one folder: one at a time moves its outputs there, so
// that the set in the folder always comes from one render. Here the test
// holds the folder as another render would while publishing.
TEST(RenderTogether, TwoRendersIntoOneFolderDoNotMix)
{
    KT_NEEDS("volumepedal~");
    const std::string dir = freshDir("together");
    good(dir);
    mkdir((dir + "/out").c_str(), 0755);
    mkdir((dir + "/run").c_str(), 0755);
    int fd = open((dir + "/out").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    pid_t pid = startRender(dir + "/run", {dir + "/in.wav", dir + "/out", "volumepedal~"});
    for (int i = 0; i < 20000 && slurp(dir + "/run/tool.out").find("\nwriting ") == std::string::npos; i++)
        usleep(1000);
    ASSERT_NE(slurp(dir + "/run/tool.out").find("\nwriting "), std::string::npos) << slurp(dir + "/run/tool.err");
    usleep(200000);
    for (const auto &f : listing(dir + "/out"))
        EXPECT_EQ(f.rfind(".kestrum-render-", 0), 0u) << f << " appeared while another render publishes";
    flock(fd, LOCK_UN);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0) << slurp(dir + "/run/tool.err");
    EXPECT_EQ(listing(dir + "/out"),
        (std::set<std::string>{"in-volumepedal~.wav", "in-volumepedal~.png", "in-volumepedal~.txt"}));
    removeRunDir(dir);
}

namespace {

// A Pd that runs the renderer's patch changed by `edit` (a sed script, or
// with a leading ! a command run in Pd's folder first): the faults of the
// way audio goes in and out of Pd, with a real Pd.
std::string editedPd(const std::string &dir, const std::string &edit)
{
    const std::string script = dir + "/edited-pd.sh";
    std::ofstream(script) << (edit[0] == '!' ? edit.substr(1) : "sed -i " + quoted(edit) + " patch.pd") << "\nexec "
                          << pdCommand() << " \"$@\"\n";
    return "KT_PD=" + quoted("sh " + script) + " ";
}

// CPU seconds a process has used (user and system).
double cpuSeconds(pid_t p)
{
    std::string s = slurp("/proc/" + std::to_string(p) + "/stat");
    if (s.empty()) return 0;
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string f;
    unsigned long long user = 0, sys = 0;
    for (int i = 3; i <= 13; i++) rest >> f;
    rest >> user >> sys;
    return (double)(user + sys) / sysconf(_SC_CLK_TCK);
}

// The renderer's own Pd child (not its watchdog) once it runs.
std::vector<pid_t> renderersPd(const std::string &dir, pid_t renderer)
{
    std::vector<pid_t> pds;
    for (int i = 0; i < 20000 && pds.empty(); i++, usleep(1000))
        for (pid_t p : pdPidsBelow(dir))
            if (parentOf(p) == renderer && slurp("/proc/" + std::to_string(p) + "/comm") == "pd\n")
                pds.push_back(p);
    return pds;
}

// Waits at most `seconds` for the renderer; one that is still there is killed.
bool endsWithin(pid_t pid, double seconds, int &status)
{
    for (int i = 0; i < seconds * 1000; i++, usleep(1000))
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

}  // namespace

// What Pd hands back is checked: a ring Pd cannot use whole, a Pd that
// quits before the recording's end, a recording Pd cannot stream, each
// stop the render with one line that says so, and leave nothing behind.
TEST(RenderPdFaults, EachStopsItInOneLineLeavingNothing)
{
    KT_NEEDS("eco~");
    struct Case {
        std::string name, edit, reason, named;
    };
    // The edit runs in Pd's folder before Pd starts: a sed script on the
    // patch, or (starting with !) a command.
    const std::vector<Case> cases = {
        {"ring cut short", "!truncate -s 6000 ring", "not a ring of 1 channels (6000 bytes)", "kt_tap~: ring"},
        {"Pd quits before the end", "s/kt_go bang/kt_go bang \\\\; pd quit/", "quit before the recording's end",
            "(0 of "},
        {"recording Pd cannot read", "s|open \\.\\./in\\.wav|open ../gone.wav|", "Pd failed rendering eco~",
            "gone.wav"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = freshDir("pdfaults");
        good(dir);
        ToolRun r = render(dir, {"in.wav", "made/for/it", "eco~"}, "4096", editedPd(dir, c.edit));
        expectOneLine(r, c.reason, c.named);
        EXPECT_FALSE(listing(dir).count("made")) << "the folders it made stay";
        removeRunDir(dir);
    }
}

// Pd killed while the renderer waits for its ring: stopped first, so the
// renderer is surely asleep; the render stops at once with one line.
TEST(RenderPdFaults, PdKilledWhileTheRendererWaitsStopsIt)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("pdkilled");
    const std::string in = longTake(dir);
    mkdir((dir + "/out").c_str(), 0755);
    pid_t pid = startRender(dir, {in, dir + "/out", "eco~"}, {"KT_RENDER_RING=4096"});
    std::vector<pid_t> pds = renderersPd(dir + "/out/", pid);
    ASSERT_FALSE(pds.empty()) << "Pd never started";
    for (pid_t p : pds) kill(p, SIGSTOP);
    usleep(200000);
    for (pid_t p : pds) kill(p, SIGKILL);
    int status = 0;
    ASSERT_TRUE(endsWithin(pid, 20, status)) << "the renderer waits for a Pd that is gone";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = slurp(dir + "/tool.err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("Pd failed rendering eco~"), std::string::npos) << err;
    EXPECT_NE(err.find("killed by signal 9"), std::string::npos) << err;
    EXPECT_TRUE(listing(dir + "/out").empty());
    removeRunDir(dir);
}

// The renderer stopped: Pd fills the ring and sleeps (it does not spin on
// a core); the renderer killed, Pd ends too.
TEST(RenderPdFaults, PdWaitingForTheRendererSleepsAndEndsWithIt)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("rendererkilled");
    const std::string in = longTake(dir);
    mkdir((dir + "/out").c_str(), 0755);
    pid_t pid = startRender(dir, {in, dir + "/out", "eco~"}, {"KT_RENDER_RING=4096"});
    std::vector<pid_t> pds = renderersPd(dir + "/out/", pid);
    ASSERT_FALSE(pds.empty()) << "Pd never started";
    kill(pid, SIGSTOP);
    usleep(500000);  // Pd fills the ring meanwhile, starting up included
    const double before = cpuSeconds(pds[0]);
    usleep(1000000);
    const double used = cpuSeconds(pds[0]) - before;
    EXPECT_LT(used, 0.3) << "Pd spins while it waits for room";
    EXPECT_FALSE(ended(pds[0])) << "Pd should wait for the renderer, not end";
    kill(pid, SIGKILL);
    kill(pid, SIGCONT);
    waitpid(pid, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 5000 && !gone; i++, usleep(1000)) gone = ended(pds[0]);
    EXPECT_TRUE(gone) << "an orphaned Pd goes on waiting";
    if (!gone) kill(pds[0], SIGKILL);
    removeRunDir(dir);
}

// Progress: each output by name, and the time left. However fast the
// machine, Pd is held still once the first frames are in the output, so the
// renderer looks at a part-done render several times.
TEST(RenderReport, ShowsEachOutputsProgressAndTheTimeLeft)
{
    KT_NEEDS("volumepedal~");
    const std::string dir = freshDir("progress");
    const std::string in = longTake(dir);
    mkdir((dir + "/out").c_str(), 0755);
    pid_t pid = startRender(dir, {in, dir + "/out", "volumepedal~"}, {"KT_RENDER_RING=4096", "KT_PROGRESS=1"});
    std::vector<pid_t> pds = renderersPd(dir + "/out/", pid);
    ASSERT_FALSE(pds.empty()) << "Pd never started";
    // The output in the scratch folder past its header and a ring's worth:
    // frames have been taken from Pd.
    auto written = [&] {
        off_t most = 0;
        struct stat st;
        for (const auto &f : listing(dir + "/out"))
            if (f.rfind(".kestrum-render-", 0) == 0 &&
                stat((dir + "/out/" + f + "/long-volumepedal~.wav").c_str(), &st) == 0)
                most = std::max(most, st.st_size);
        return most;
    };
    int status = 0;
    bool over = false;
    while (written() < 4096 * 2 * 2 + 1024 && !over) {
        over = waitpid(pid, &status, WNOHANG) == pid;
        usleep(100);
    }
    ASSERT_FALSE(over) << "the render ended before its output could be seen growing";
    for (pid_t p : pds) kill(p, SIGSTOP);
    usleep(800000);
    for (pid_t p : pds) kill(p, SIGCONT);
    ASSERT_TRUE(endsWithin(pid, 60, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string err = slurp(dir + "/tool.err");
    EXPECT_NE(err.find("rendering volumepedal~ "), std::string::npos) << err;
    EXPECT_NE(err.find(" left"), std::string::npos) << err;
    removeRunDir(dir);
}
