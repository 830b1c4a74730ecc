// The renderer (scripts/render.sh, build/kestrum_render) on sound files made
// with sox and libsndfile: its output must be, bit for bit, what the same
// objects give in the test fixture's Pd fed the samples Pd's soundfiler reads
// (libsndfile's floats for the formats Pd does not read); bad input is
// refused in one line and leaves nothing behind; the input never changes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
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
KT_FILE_NEEDS_A_MAIN_PD("the renderer runs in the build machine's own Pd");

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

// `v` followed by silence up to `n` samples.
std::vector<float> withZeros(std::vector<float> v, size_t n)
{
    if (v.size() < n) v.resize(n, 0.0f);
    return v;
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
        "#X msg 10 40 read -resize " +
        file + arrays + ";\n"
                        "#X obj 10 70 soundfiler;\n"
                        "#X msg 200 10 write -bytes 4 -wave got.wav" +
        arrays + ";\n"
                 "#X obj 200 40 soundfiler;\n"
                 "#X msg 200 70 \\; pd quit;\n"
                 "#X obj 10 300 t b b;\n";
    const int t = channels + 6;  // the trigger's index
    patch += "#X connect " + std::to_string(channels) + " 0 " + std::to_string(t) + " 0;\n"
                                                                                    "#X connect " +
        std::to_string(t) + " 1 " + std::to_string(channels + 1) + " 0;\n"
                                                                   "#X connect " +
        std::to_string(channels + 1) + " 0 " + std::to_string(channels + 2) + " 0;\n"
                                                                              "#X connect " +
        std::to_string(t) + " 0 " + std::to_string(channels + 3) + " 0;\n"
                                                                   "#X connect " +
        std::to_string(channels + 3) + " 0 " + std::to_string(channels + 4) + " 0;\n"
                                                                              "#X connect " +
        std::to_string(channels + 4) + " 0 " + std::to_string(channels + 5) + " 0;\n";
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
        // Past the take's end, Pd's readsf~ gives silence: the tail.
        ASSERT_GE(o.samples[ch].size(), samples[ch].size());
        run.input = withZeros(samples[ch], o.samples[ch].size());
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
    {"overdrive~", {{2, "1485"}, {1, "1"}, {0, "oversample 4"}}},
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
        // Over the take (the tail's tiny values, which tabwrite~ zeroes
        // between stages, go on in the chain itself).
        ASSERT_GE(o.samples[ch].size(), samples[ch].size());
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
        EXPECT_TRUE(sameBits(std::vector<float>(o.samples[ch].begin(), o.samples[ch].begin() + signal.size()), signal));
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
        EXPECT_NE(table.find("\n" + effect + " "), std::string::npos) << effect << " row\n"
                                                                      << table;
        Output o = readOutput(dir + "/out/" + f);
        EXPECT_EQ(o.channels, 1);
        ASSERT_EQ(o.samples.size(), 1u);
        EXPECT_GE(o.samples[0].size(), 22050u) << f;
        EXPECT_LE(o.samples[0].size(), 22050u + 441000u) << f << ": a tail of 10 s at most";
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
        {"InputIsAFolderWithoutTakes", [](const std::string &d) {
             mkdir((d + "/in.wav").c_str(), 0755);
             return std::string("in.wav"); },
            "", "no sound file to render in it", "in.wav"},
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
        {{"wah~"}, {"unknown effect 'wah~'", "noisegate~", "overdrive~", "octaverup~", "flanger~", "tremolo~", "eco~", "volumepedal~", "chain"}},
        {{"tremolo~", "speed=3"}, {"unknown control 'speed'", "freq", "amplitude", "depth", "rate"}},
        {{"eco~", "atraso=300", "wobble=0.5"},
            {"unknown control 'wobble'", "atraso (ms), decaimento", "dry", "wet",
                "also time = atraso (ms), feedback = decaimento", "the board's: echo-time (ms)"}},
        {{"octaverup~", "gain=2"}, {"unknown control 'gain'", "no controls"}},
        {{"overdrive~", "limiar=high"}, {"'high' is not a number"}},
        {{"overdrive~", "fator=1,5"}, {"'1,5' is not a number"}},
        {{"flanger~", "delay=nan"}, {"'nan' is not a number"}},
        {{"volumepedal~", "volume="}, {"'' is not a number"}},
        {{"volumepedal~", "volume"}, {"is not a number"}},
        {{"volumepedal~", "volume=1e"}, {"'1e' is not a number"}},
        {{"volumepedal~", "volume=e3"}, {"'e3' is not a number"}},
        {{"chain", "volume=1"}, {"chain takes no settings"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        std::vector<std::string> args = {"in.wav", "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = render(dir, args);
        expectOneLine(r, c.message[0], c.message[0]);
        for (const auto &m : c.message) EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n"
                                                                                    << r.err;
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
        // Quotes the picture's title must keep.
        {"NameStartingWithAQuote", "'take.wav", craftedWav({fmtChunk(1, 1, 44100, 16, 2), dataChunk()})},
        {"NameWithTwoQuotes", "a''b.wav", craftedWav({fmtChunk(1, 1, 44100, 16, 2), dataChunk()})},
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
    run.input = withZeros(run.input, o.samples[0].size());  // and the 100 ms of quiet it ends on
    run.before = {{1, "0.5"}};
    PdResult want = runPd(run);
    ASSERT_TRUE(want.ok) << want.problem;
    EXPECT_TRUE(sameBits(o.samples[0], want.output));
    EXPECT_EQ(listing(dir + "/out"), (std::set<std::string>{stem + "-volumepedal~.wav", stem + "-volumepedal~.png", stem + "-volumepedal~.txt"}));
    EXPECT_EQ(slurp(in), c.bytes);
    removeRunDir(dir);
}

INSTANTIATE_TEST_SUITE_P(Files, RenderCrafted, ::testing::ValuesIn(craftedCases()),
    [](const auto &p) { return std::string(p.param.name); });

namespace {

// The renderer started in the background with its output to files.
pid_t startRender(const std::string &dir, const std::vector<std::string> &args,
    const std::vector<std::string> &env = {}, const std::string &launcher = "")
{
    pid_t pid = fork();
    if (pid == 0) {
        int out = open((dir + "/tool.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((dir + "/tool.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
        const std::string tool = buildDir() + "/kestrum_render";
        std::vector<std::string> words;
        std::istringstream l(launcher);
        for (std::string w; l >> w;) words.push_back(w);
        words.push_back(tool);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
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
        EXPECT_NE(err.find(sig == SIGPIPE ? "SIGPIPE" : (sig == SIGHUP ? "SIGHUP" : "SIGINT")), std::string::npos) << err;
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
        ToolRun r = render(dir, {"--no-tail", "--format", f, "in.wav", "out", "volumepedal~", "volume=4"}, "4096",
            emptyBoard(dir));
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
        ToolRun r = render(dir, {"--no-tail", "in.wav", "out", "volumepedal~", "volume=1"});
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
        run.input = withZeros(input[0], o.samples[0].size());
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
        const auto got = readOutput(dir + "/out/in-volumepedal~.wav").samples[0];
        PdRun run;
        run.object = "volumepedal~";
        run.input = withZeros(input[0], got.size());
        run.before = {{1, "0.25"}};
        EXPECT_TRUE(sameBits(got, runPd(run).output));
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
        {"recording Pd cannot read", "s|kt_read open [^ ]*|kt_read open ../gone.wav|", "Pd failed rendering eco~",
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

// The smallest rings, a block or two of Pd's: Pd and the renderer take
// turns at every block, and the render still finishes, bit for bit what a
// large ring gives.
TEST(RenderRing, OfOneOrTwoBlocksFinishes)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("smallring");
    sox("-n -e signed-integer -b 16 -c 2 -r 44100 " + quoted(dir + "/in.wav") + " synth 1 pluck 220 pluck 330");
    ToolRun big = render(dir, {"in.wav", "big", "eco~"}, "131072");
    ASSERT_EQ(big.rc, 0) << big.err;
    const std::string want = slurp(dir + "/big/in-eco~.wav");
    for (const std::string ring : {"64", "128"}) {
        SCOPED_TRACE("ring of " + ring + " frames");
        ToolRun r = render(dir, {"in.wav", "out" + ring, "eco~"}, ring, "timeout 60 ");
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(dir + "/out" + ring + "/in-eco~.wav") == want) << "the output differs";
    }
    removeRunDir(dir);
}

// The time left falls as the render goes: Pd here plays in real time (no
// -batch), so a 6 s take takes 6 s and every look sees it further on.
TEST(RenderReport, TheTimeLeftFallsAsTheRenderGoes)
{
    KT_NEEDS("volumepedal~");
    const std::string dir = freshDir("timeleft");
    sox("-n -e signed-integer -b 16 -c 1 -r 44100 " + quoted(dir + "/in.wav") + " synth 6 sine 220");
    const std::string realTime = editedPd(dir, "!for a; do shift; [ \"$a\" = -batch ] || set -- \"$@\" \"$a\"; done");
    ToolRun r = render(dir, {"in.wav", "out", "volumepedal~"}, "4096", "KT_PROGRESS=1 " + realTime);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<int> left;  // seconds, line by line
    std::istringstream lines(r.err);
    for (std::string l; std::getline(lines, l, '\r');) {
        int m, s;
        const size_t at = l.rfind(", ");
        if (at != std::string::npos && std::sscanf(l.c_str() + at, ", %d:%d left", &m, &s) == 2) left.push_back(m * 60 + s);
    }
    ASSERT_GE(left.size(), 8u) << r.err;
    EXPECT_GE(left.front(), 3) << r.err;
    EXPECT_LE(left.back(), 1) << r.err;
    // A look while the machine is busy may see it a second or two later.
    for (size_t i = 1; i < left.size(); i++) EXPECT_LE(left[i], left[i - 1] + 2) << "line " << i << "\n"
                                                                                 << r.err;
    removeRunDir(dir);
}

namespace {

// Interleaved floats of a whole file as libsndfile reads them, and its
// frame count.
std::vector<float> sndfileInterleaved(const std::string &file, SF_INFO &info)
{
    info = SF_INFO{};
    SNDFILE *f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> all;
    std::vector<float> b(4096 * (size_t)info.channels);
    for (sf_count_t got; (got = sf_readf_float(f, b.data(), 4096)) > 0;)
        all.insert(all.end(), b.begin(), b.begin() + got * info.channels);
    sf_close(f);
    return all;
}

std::vector<float> interleave(const std::vector<std::vector<float>> &ch)
{
    std::vector<float> v;
    for (size_t i = 0; i < (ch.empty() ? 0 : ch[0].size()); i++)
        for (const auto &c : ch) v.push_back(c[i]);
    return v;
}

// An MP3 of 3 s written by libsndfile at a variable bit rate, loud at its
// start and quiet after, its first frame (the Xing tag that gives the
// length) taken away: libsndfile's estimate from the first frame is far
// too short.
void vbrMp3WithoutTag(const std::string &path)
{
    SF_INFO info{};
    info.channels = 1;
    info.samplerate = 44100;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    int vbr = SF_BITRATE_MODE_VARIABLE;
    sf_command(f, SFC_SET_BITRATE_MODE, &vbr, sizeof vbr);
    std::vector<float> x(44100 * 3);
    uint32_t seed = 7;
    for (size_t i = 0; i < x.size(); i++) {
        seed = seed * 1664525u + 1013904223u;
        x[i] = i < 2000 ? (float)((double)(seed >> 8) / (1 << 23) - 1.0) * 0.5f : 0.01f * (float)std::sin(i * 0.05);
    }
    sf_writef_float(f, x.data(), (sf_count_t)x.size());
    sf_close(f);
    std::string bytes = slurp(path);
    ASSERT_EQ(bytes.compare(0, 2, "\xff\xfb"), 0);
    ASSERT_NE(bytes.substr(0, 200).find("Xing"), std::string::npos);
    // MPEG-1 layer III: 144 * bit rate / rate bytes, and the padding bit.
    const int rates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    const unsigned char h2 = (unsigned char)bytes[2];
    const size_t first = 144 * rates[h2 >> 4] * 1000 / 44100 + ((h2 >> 1) & 1);
    writeBytes(path, bytes.substr(first));
}

struct WholeCase {
    const char *name, *file;
    void (*make)(const std::string &path);
    double seconds;  // the length the render must have (within 0.05 s)
};

void PrintTo(const WholeCase &c, std::ostream *os) { *os << c.name; }

const std::vector<WholeCase> &wholeCases()
{
    static const std::vector<WholeCase> v = {
        {"VbrMp3WithoutItsTag", "take.mp3", vbrMp3WithoutTag, 3.0},
        {"CbrMp3BySox", "take.mp3",
            [](const std::string &p) { sox("-n -c 2 -r 44100 -C 128 " + quoted(p) + " synth 3 pluck 220 pluck 330"); },
            3.0},
        {"FlacOfUnknownLength", "take.flac",
            [](const std::string &p) {
                sox("-n -b 16 -c 1 -r 44100 " + quoted(p) + " synth 3 pluck 220");
                // STREAMINFO's 36-bit sample count, 0: "unknown".
                std::string b = slurp(p);
                b[21] = (char)((unsigned char)b[21] & 0xF0);
                for (int i = 22; i < 26; i++) b[i] = 0;
                writeBytes(p, b);
            },
            3.0},
        {"OggWithoutItsLastPage", "take.ogg",
            [](const std::string &p) {
                sox("-n -c 1 -r 44100 " + quoted(p) + " synth 3 pluck 220");
                const std::string b = slurp(p);
                writeBytes(p, b.substr(0, b.rfind("OggS")));
            },
            -1},
        {"Wav12BitIn16", "take.wav",
            [](const std::string &p) {
                std::string data;
                for (int k = 0; k < 22050; k++) data += le((uint16_t)(int16_t)((k * 300 % 20000 - 10000) & ~15), 2);
                writeBytes(p, craftedWav({fmtChunk(1, 1, 44100, 12, 2), chunkOf("data", data)}));
            },
            0.5},
        {"RifxBigEndian", "take.wav",
            [](const std::string &p) {
                auto be = [](uint32_t v, int n) {
                    std::string s;
                    for (int i = n - 1; i >= 0; i--) s += (char)((v >> (8 * i)) & 0xFF);
                    return s;
                };
                std::string data;
                for (int k = 0; k < 22050; k++) data += be((uint16_t)(int16_t)(k * 300 % 20000 - 10000), 2);
                std::string fmt = be(1, 2) + be(1, 2) + be(44100, 4) + be(88200, 4) + be(2, 2) + be(16, 2);
                std::string body = "WAVEfmt " + be(16, 4) + fmt + "data" + be((uint32_t)data.size(), 4) + data;
                writeBytes(p, "RIFX" + be((uint32_t)body.size(), 4) + body);
            },
            0.5},
    };
    return v;
}

class RenderWhole : public ::testing::TestWithParam<WholeCase> {};

}  // namespace

// Every file libsndfile reads is rendered whole: a length the header only
// estimates (an MP3 without its tag, sox's MP3, a FLAC that does not say
// it, an OGG without its last page) is read to the real end; a WAV Pd
// cannot read as it is (12 bits in 16, big-endian RIFX) is decoded for it.
// Through volumepedal~ at 1 the output is the decoded input, bit for bit,
// as far as libsndfile reads it.
TEST_P(RenderWhole, IsReadToItsRealEnd)
{
    KT_NEEDS("volumepedal~");
    const WholeCase &c = GetParam();
    const std::string dir = freshDir(c.name);
    const std::string in = dir + "/" + c.file;
    c.make(in);
    if (HasFatalFailure()) return;
    SF_INFO info;
    const std::vector<float> want = sndfileInterleaved(in, info);
    ASSERT_FALSE(want.empty()) << "libsndfile reads none of it";
    ToolRun r = render(dir, {"--no-tail", in, dir + "/out", "volumepedal~", "volume=1"});
    ASSERT_EQ(r.rc, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("damaged"), std::string::npos) << r.out;
    const std::string stem = std::string(c.file).substr(0, std::string(c.file).find('.'));
    Output o = readOutput(dir + "/out/" + stem + "-volumepedal~.wav");
    ASSERT_EQ(o.channels, info.channels);
    const std::vector<float> got = interleave(o.samples);
    const double seconds = (double)o.samples[0].size() / info.samplerate;
    EXPECT_NEAR(seconds, c.seconds > 0 ? c.seconds : (double)info.frames / info.samplerate, 0.05);
    // As far as libsndfile reads, the same floats.
    const size_t n = std::min(got.size(), want.size());
    size_t differ = 0;
    for (size_t i = 0; i < n; i++) differ += std::memcmp(&got[i], &want[i], 4) != 0;
    EXPECT_EQ(differ, 0u) << "of " << n << " samples";
    removeRunDir(dir);
}

INSTANTIATE_TEST_SUITE_P(Files, RenderWhole, ::testing::ValuesIn(wholeCases()),
    [](const auto &p) { return std::string(p.param.name); });

namespace {

// Files in a folder, counted.
size_t filesIn(const std::string &dir) { return listing(dir).size(); }

// A folder of `n` files.
void folderOfFiles(const std::string &dir, int n)
{
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < n; i++) std::ofstream(dir + "/f" + std::to_string(i)) << i;
}

// Runs `body` in a child process as the unprivileged user nobody; returns
// its pid.
template <typename F>
pid_t asNobody(F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        body();
        _exit(0);
    }
    return pid;
}

}  // namespace

// A shared folder (1777, as /tmp): another user plants a scratch folder
// that looks stale and keeps swapping its subfolders for links to a folder
// of root's while root's render clears stale scratch. Root's render
// leaves another user's folder alone, and removes its own through
// descriptors without following a link: root's folder keeps every file.
// Repeated, as the race would hit a renderer that walks paths again.
TEST(RenderAttacked, AnotherUsersLinksNeverLeadItOutOfTheFolder)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be attacked by another user";
    const std::string dir = freshDir("attacked");
    // In /tmp, where any user reaches it (a checkout may be private).
    char tmpl[] = "/tmp/kestrum-render-attack-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    struct Remover {
        std::string dir;
        ~Remover() { std::system(("rm -rf '" + dir + "'").c_str()); }
    } remover{base};
    chmod(base.c_str(), 0755);
    const std::string shared = base + "/shared", victim = base + "/victim";
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 01777);
    folderOfFiles(victim, 300);
    good(dir);
    for (int attempt = 0; attempt < 10; attempt++) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string planted = shared + "/.kestrum-render-999999999-1-attack" + std::to_string(attempt);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t attacker = asNobody([&] {
            // Subfolders holding files of the names root's folder holds: a
            // renderer that has opened one and removes its files by path
            // removes root's once the subfolder is a link.
            mkdir(planted.c_str(), 0777);
            const int n = 20;
            for (int i = 0; i < n; i++) folderOfFiles(planted + "/d" + std::to_string(i), 300);
            (void)!write(ready[1], "r", 1);
            for (;;)
                for (int i = 0; i < n; i++) {
                    const std::string d = planted + "/d" + std::to_string(i), x = planted + "/x" + std::to_string(i);
                    if (rename(d.c_str(), x.c_str()) != 0) continue;
                    symlink(victim.c_str(), d.c_str());
                    usleep(300);
                    unlink(d.c_str());
                    rename(x.c_str(), d.c_str());
                }
        });
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        close(ready[1]);
        ToolRun r = render(dir, {"in.wav", shared, "volumepedal~"});
        kill(attacker, SIGKILL);
        waitpid(attacker, nullptr, 0);
        EXPECT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ(filesIn(victim), 300u) << "files outside the output folder were deleted";
        struct stat st;
        EXPECT_EQ(lstat(planted.c_str(), &st), 0) << "another user's folder was removed";
    }
    removeRunDir(dir);
}

// A render in another pid namespace (a container on a shared folder) is
// live while it runs: another render into that folder leaves its scratch
// alone, and it finishes.
TEST(RenderScratch, ALiveRenderInAnotherPidNamespaceKeepsItsScratch)
{
    KT_NEEDS("eco~");
    if (geteuid() != 0 || std::system("unshare --pid --fork --mount-proc true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs a new pid namespace (root and unshare)";
    const std::string dir = freshDir("namespace");
    const std::string in = longTake(dir);
    good(dir);
    mkdir((dir + "/out").c_str(), 0755);
    pid_t pid = startRender(dir, {in, dir + "/out", "eco~"}, {"KT_RENDER_RING=4096"}, "unshare --pid --fork --mount-proc");
    std::vector<pid_t> pds;
    for (int i = 0; i < 20000 && pds.empty(); i++, usleep(1000))
        for (pid_t p : pdPidsBelow(dir + "/out/"))
            if (slurp("/proc/" + std::to_string(p) + "/comm") == "pd\n") pds.push_back(p);
    ASSERT_FALSE(pds.empty()) << "Pd never started";
    for (pid_t p : pds) kill(p, SIGSTOP);
    ToolRun r = render(dir, {"in.wav", "out", "volumepedal~"});
    for (pid_t p : pds) kill(p, SIGCONT);
    EXPECT_EQ(r.rc, 0) << r.err;
    int status = 0;
    ASSERT_TRUE(endsWithin(pid, 60, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir + "/tool.err");
    EXPECT_TRUE(listing(dir + "/out").count("long-eco~.wav")) << slurp(dir + "/tool.err");
    removeRunDir(dir);
}

// Two renders making the same new folder at once both render into it.
TEST(RenderTogether, TwoRendersMakeOneNewFolder)
{
    KT_NEEDS("volumepedal~");
    KT_NEEDS("eco~");
    const std::string dir = freshDir("makeone");
    good(dir);
    for (int attempt = 0; attempt < 10; attempt++) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string out = dir + "/new" + std::to_string(attempt) + "/a/b";
        mkdir((dir + "/run1").c_str(), 0755);
        mkdir((dir + "/run2").c_str(), 0755);
        pid_t a = startRender(dir + "/run1", {dir + "/in.wav", out, "volumepedal~"});
        pid_t b = startRender(dir + "/run2", {dir + "/in.wav", out, "eco~"});
        int sa = 0, sb = 0;
        waitpid(a, &sa, 0);
        waitpid(b, &sb, 0);
        EXPECT_EQ(sa, 0) << slurp(dir + "/run1/tool.err");
        EXPECT_EQ(sb, 0) << slurp(dir + "/run2/tool.err");
        EXPECT_EQ(listing(out).size(), 6u);
    }
    removeRunDir(dir);
}

// A signal while the render waits to publish (another render holds the
// folder): one line, nothing published, the older outputs as they were.
TEST(RenderSignals, OneWhilePublishingGivesOneLineAndNoOutput)
{
    KT_NEEDS("volumepedal~");
    const std::string dir = freshDir("publishsignal");
    good(dir);
    ToolRun first = render(dir, {"in.wav", "out", "volumepedal~", "volume=0.5"});
    ASSERT_EQ(first.rc, 0) << first.err;
    const std::string older = slurp(dir + "/out/in-volumepedal~.wav");
    mkdir((dir + "/run").c_str(), 0755);
    int fd = open((dir + "/out").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    pid_t pid = startRender(dir + "/run", {dir + "/in.wav", dir + "/out", "volumepedal~", "volume=0.25"});
    for (int i = 0; i < 20000 && slurp(dir + "/run/tool.out").find("\nwriting ") == std::string::npos; i++)
        usleep(1000);
    usleep(100000);
    kill(pid, SIGTERM);
    usleep(100000);
    flock(fd, LOCK_UN);
    close(fd);
    int status = 0;
    ASSERT_TRUE(endsWithin(pid, 30, status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = slurp(dir + "/run/tool.err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("SIGTERM"), std::string::npos) << err;
    EXPECT_TRUE(slurp(dir + "/out/in-volumepedal~.wav") == older) << "the older output was replaced";
    EXPECT_EQ(listing(dir + "/out"), (std::set<std::string>{"in-volumepedal~.wav", "in-volumepedal~.png", "in-volumepedal~.txt"}));
    removeRunDir(dir);
}

// A signal at any moment: one line and no output, or every output and no
// line; never a part, never silence with exit status 1.
TEST(RenderSignals, AtAnyMomentEveryOutputOrNone)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("anymoment");
    sox("-n -e signed-integer -b 16 -c 2 -r 48000 " + quoted(dir + "/in.wav") + " synth 20 sawtooth 110 sawtooth 165");
    const std::set<std::string> every = {"in-eco~.wav", "in-eco~.png", "in-eco~.txt"};
    for (int delay = 0; delay <= 400; delay += 25) {
        SCOPED_TRACE("after " + std::to_string(delay) + " ms");
        const std::string out = dir + "/out" + std::to_string(delay);
        pid_t pid = startRender(dir, {dir + "/in.wav", out, "eco~"}, {"KT_RENDER_RING=4096"});
        usleep(delay * 1000);
        kill(pid, SIGINT);
        int status = 0;
        ASSERT_TRUE(endsWithin(pid, 30, status));
        const std::string err = slurp(dir + "/tool.err");
        const std::set<std::string> there = listing(out);
        if (WIFSIGNALED(status)) {
            // Before the renderer has begun at all, the signal ends it.
            EXPECT_EQ(WTERMSIG(status), SIGINT);
            EXPECT_TRUE(there.empty());
        } else if (WEXITSTATUS(status) == 0) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(there, every);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_NE(err.find("SIGINT"), std::string::npos) << err;
            EXPECT_TRUE(there.empty()) << there.size() << " files left";
        }
    }
    removeRunDir(dir);
}

// Publishing that fails half way (here an output's name is a folder)
// leaves the older outputs in place, bytes and all, and none of the new.
TEST(RenderPublish, ThatFailsLeavesTheOlderOutputs)
{
    KT_NEEDS("volumepedal~");
    const std::string dir = freshDir("publishfails");
    good(dir);
    ToolRun first = render(dir, {"in.wav", "out", "volumepedal~", "volume=0.5"});
    ASSERT_EQ(first.rc, 0) << first.err;
    const std::string wav = slurp(dir + "/out/in-volumepedal~.wav"), txt = slurp(dir + "/out/in-volumepedal~.txt");
    unlink((dir + "/out/in-volumepedal~.png").c_str());
    folderOfFiles(dir + "/out/in-volumepedal~.png", 1);
    ToolRun r = render(dir, {"in.wav", "out", "volumepedal~", "volume=0.25"});
    expectOneLine(r, "cannot write", "out/in-volumepedal~.png");
    EXPECT_TRUE(slurp(dir + "/out/in-volumepedal~.wav") == wav) << "the older output is gone or replaced";
    EXPECT_TRUE(slurp(dir + "/out/in-volumepedal~.txt") == txt) << "the older table is gone or replaced";
    EXPECT_EQ(listing(dir + "/out"), (std::set<std::string>{"in-volumepedal~.wav", "in-volumepedal~.png", "in-volumepedal~.txt"}));
    removeRunDir(dir);
}

// Sizes from the environment are checked whole: a ring of 2^62 frames, or
// one that is not a number, is refused before Pd starts.
TEST(RenderArguments, ARingTooLargeIsRefused)
{
    const std::string dir = freshDir("hugering");
    good(dir);
    for (const std::string ring : {"4611686018427387904", "18446744073709551616", "4096x", "-4096"}) {
        SCOPED_TRACE(ring);
        ToolRun r = render(dir, {"in.wav", "out", builtClasses().front()}, ring);
        expectOneLine(r, "KT_RENDER_RING", ring.size() > 10 ? "too large" : "not a power of two");
        EXPECT_EQ(listing(dir), std::set<std::string>{"in.wav"});
    }
    removeRunDir(dir);
}

// Pd reads the very file that was checked: the take swapped for a FIFO the
// moment the renderer has opened it (its scratch folder appears) is not
// what Pd opens, and the render finishes as it would have. Repeated, as
// the swap would hit a Pd that opens the take by its name.
TEST(RenderAttacked, ATakeSwappedForAFifoIsNotWhatPdReads)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("fifoswap");
    good(dir);
    ToolRun plain = render(dir, {"in.wav", "plain", "eco~"});
    ASSERT_EQ(plain.rc, 0) << plain.err;
    const std::string want = slurp(dir + "/plain/in-eco~.wav");
    for (int attempt = 0; attempt < 5; attempt++) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        good(dir);
        mkfifo((dir + "/fifo").c_str(), 0644);
        const std::string out = dir + "/out" + std::to_string(attempt);
        mkdir(out.c_str(), 0755);
        pid_t pid = startRender(dir, {dir + "/in.wav", out, "eco~"});
        int status = 0;
        bool over = false;
        while (listing(out).empty() && !over) {
            over = waitpid(pid, &status, WNOHANG) == pid;
            usleep(50);
        }
        ASSERT_EQ(rename((dir + "/fifo").c_str(), (dir + "/in.wav").c_str()), 0);
        if (!over) {
            ASSERT_TRUE(endsWithin(pid, 20, status)) << "it hangs on the FIFO";
        }
        EXPECT_EQ(status, 0) << slurp(dir + "/tool.err");
        EXPECT_TRUE(slurp(out + "/in-eco~.wav") == want) << "Pd read something else";
        unlink((dir + "/in.wav").c_str());
    }
    removeRunDir(dir);
}

// A take cut short while Pd renders it (Pd held still meanwhile, so that
// the cut always lands mid-render) stops the render with one line.
TEST(RenderAttacked, ATakeCutShortWhileRenderingStopsIt)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("shrinks");
    const std::string in = longTake(dir);
    mkdir((dir + "/out").c_str(), 0755);
    pid_t pid = startRender(dir, {in, dir + "/out", "eco~"}, {"KT_RENDER_RING=4096"});
    std::vector<pid_t> pds = renderersPd(dir + "/out/", pid);
    ASSERT_FALSE(pds.empty()) << "Pd never started";
    for (pid_t p : pds) kill(p, SIGSTOP);
    ASSERT_EQ(truncate(in.c_str(), 100000), 0);
    for (pid_t p : pds) kill(p, SIGCONT);
    int status = 0;
    ASSERT_TRUE(endsWithin(pid, 60, status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = slurp(dir + "/tool.err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("long.wav: changed while it was rendered (it shrank"), std::string::npos) << err;
    EXPECT_TRUE(listing(dir + "/out").empty());
    removeRunDir(dir);
}

// Every wait is bounded: a Pd that gives nothing (here held still) is
// stopped after KT_RENDER_STALL seconds, with one line.
TEST(RenderPdFaults, APdThatGivesNothingIsStopped)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("stall");
    const std::string in = longTake(dir);
    mkdir((dir + "/out").c_str(), 0755);
    pid_t pid = startRender(dir, {in, dir + "/out", "eco~"}, {"KT_RENDER_RING=4096", "KT_RENDER_STALL=1"});
    std::vector<pid_t> pds = renderersPd(dir + "/out/", pid);
    ASSERT_FALSE(pds.empty()) << "Pd never started";
    for (pid_t p : pds) kill(p, SIGSTOP);
    int status = 0;
    const bool ended = endsWithin(pid, 20, status);
    for (pid_t p : pds) kill(p, SIGCONT);
    ASSERT_TRUE(ended) << "it waits for ever";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = slurp(dir + "/tool.err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("Pd gave nothing for 1 s"), std::string::npos) << err;
    EXPECT_TRUE(listing(dir + "/out").empty());
    removeRunDir(dir);
}

namespace {

struct DamagedCase {
    const char *name, *file;
    void (*make)(const std::string &path);
    const char *says;  // part of the line
    bool whole;        // the render keeps the take's whole length (a gap in it)
    double seconds;    // the take's length before it was damaged
};

void PrintTo(const DamagedCase &c, std::ostream *os) { *os << c.name; }

void cutAt(const std::string &path, double share)
{
    const std::string b = slurp(path);
    writeBytes(path, b.substr(0, (size_t)(b.size() * share)));
}

const std::vector<DamagedCase> &damagedCases()
{
    static const std::vector<DamagedCase> v = {
        {"WavCutInHalf", "take.wav",
            [](const std::string &p) {
                sox("-n -e signed-integer -b 16 -c 1 -r 44100 " + quoted(p) + " synth 2 sine 440");
                cutAt(p, 0.5);
            },
            "damaged: it could not be read from 1.00 s on (1.00 s of its 2.00 s)", false, 2},
        {"FlacCutShort", "take.flac",
            [](const std::string &p) {
                sox("-n -b 24 -c 2 -r 48000 " + quoted(p) + " synth 4 pluck 220 pluck 330");
                cutAt(p, 0.5);
            },
            "damaged: it could not be read from ", false, 4},
        {"FlacWithACorruptFrame", "take.flac",
            [](const std::string &p) {
                sox("-n -b 24 -c 2 -r 48000 " + quoted(p) + " synth 4 pluck 220 pluck 330");
                std::string b = slurp(p);
                const size_t at = b.find("\xff\xf8", b.size() / 2);
                ASSERT_NE(at, std::string::npos);
                for (size_t i = at; i < at + 2000; i++) b[i] = 0;
                writeBytes(p, b);
            },
            "could not be read (at ", true, 4},
        {"Mp3CutShort", "take.mp3",
            [](const std::string &p) {
                sndfileMake(p, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 44100, 3);
                cutAt(p, 0.6);
            },
            "damaged: it could not be read from ", false, 3},
    };
    return v;
}

class RenderDamaged : public ::testing::TestWithParam<DamagedCase> {};

}  // namespace

// A damaged take is rendered as far as it can be read, with one line
// naming it and how much could not be read, in seconds; --strict refuses
// it in that line.
TEST_P(RenderDamaged, IsRenderedAsFarAsItReadsAndSaysSo)
{
    KT_NEEDS("volumepedal~");
    const DamagedCase &c = GetParam();
    const std::string dir = freshDir(c.name);
    const std::string in = dir + "/" + c.file;
    c.make(in);
    if (HasFatalFailure()) return;
    ToolRun r = render(dir, {"--no-tail", in, dir + "/out", "volumepedal~", "volume=1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const size_t at = r.out.find("\n" + in + ": damaged:");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_EQ(line.find("frames"), std::string::npos) << line;
    const std::string stem = std::string(c.file).substr(0, std::string(c.file).find('.'));
    Output o = readOutput(dir + "/out/" + stem + "-volumepedal~.wav");
    ASSERT_FALSE(o.samples.empty());
    const double seconds = (double)o.samples[0].size() / o.rate;
    if (c.whole)
        EXPECT_NEAR(seconds, c.seconds, 1e-9) << "the gap keeps the take's length";
    else
        EXPECT_LT(seconds, c.seconds - 0.5);
    EXPECT_GT(o.samples[0].size(), 1000u);
    // --strict: refused in one line, nothing written.
    ToolRun s = render(dir, {"--strict", in, dir + "/strict", "volumepedal~"});
    expectOneLine(s, "refused (--strict)", c.file);
    EXPECT_NE(s.err.find(c.says), std::string::npos) << s.err;
    EXPECT_FALSE(listing(dir).count("strict"));
    removeRunDir(dir);
}

INSTANTIATE_TEST_SUITE_P(Files, RenderDamaged, ::testing::ValuesIn(damagedCases()),
    [](const auto &p) { return std::string(p.param.name); });

// A float take holding a NaN and an infinity renders, and says so.
TEST(RenderReport, ATakeWithNaNOrInfinityRendersAndSaysSo)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("nan");
    std::vector<float> x(44100);
    for (size_t i = 0; i < x.size(); i++) x[i] = 0.3f * (float)std::sin(i * 0.03);
    x[441] = NAN;
    x[882] = INFINITY;
    writeFloatWav(dir + "/in.wav", x, 44100);
    ToolRun r = render(dir, {"in.wav", "out", "eco~"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("in.wav: 2 samples are NaN or infinite (the first at 0.010 s)"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(dir + "/out/in-eco~.png").substr(1, 3), "PNG");
    EXPECT_NE(slurp(dir + "/out/in-eco~.txt").find("NaN or infinite"), std::string::npos);
    removeRunDir(dir);
}

namespace {

// Where a render with a tail of at most `tail` frames ends, from the
// objects' own output past the take (`out`, the take being `take` frames
// long): at the first frame from the take's end on before which the output
// has stayed below -90 dBFS for 100 ms (`quiet` frames), or `tail` frames
// past the take's end.
size_t tailEnd(const std::vector<float> &out, size_t take, size_t quiet, size_t tail)
{
    const float level = 3.16227766e-5f;
    size_t run = 0;
    for (size_t k = 0; k < out.size(); k++) {
        if (k >= take && (run >= quiet || k >= take + tail)) return k;
        run = std::fabs(out[k]) < level ? run + 1 : 0;
    }
    return out.size();
}

// The loudest of the last `n` samples.
float lastPeak(const std::vector<float> &v, size_t n)
{
    float peak = 0;
    for (size_t i = v.size() - std::min(n, v.size()); i < v.size(); i++) peak = std::max(peak, std::fabs(v[i]));
    return peak;
}

}  // namespace

// Effects ring on past the take's end: the render goes on until the output
// has stayed below -90 dBFS for 100 ms (10 s at most, or --tail's seconds)
// and ends there, on that quiet, for every effect and the chain; a take
// that ends on 100 ms of quiet keeps its length; --no-tail keeps the
// take's length.
TEST(RenderTail, GoesOnUntilTheOutputHasStayedQuiet)
{
    const std::string dir = freshDir("tail");
    // A note 0.5 s before the end, cut by it; and one that ends 0.3 s before it.
    sox("-n -e signed-integer -b 16 -c 1 -r 44100 " + quoted(dir + "/in.wav") +
        " synth 2 pluck 220 fade 0 2 0.1 pad 1.5 0 trim 0 2");
    sox("-n -e signed-integer -b 16 -c 1 -r 44100 " + quoted(dir + "/ends-quiet.wav") +
        " synth 1.7 pluck 220 fade 0 1.7 0.1 pad 0 0.3");
    const std::map<std::string, std::vector<float>> inputs = {
        {"in.wav", pdReads(dir + "/in.wav", 1)[0]}, {"ends-quiet.wav", pdReads(dir + "/ends-quiet.wav", 1)[0]}};
    ASSERT_EQ(inputs.at("in.wav").size(), 88200u);
    ASSERT_EQ(inputs.at("ends-quiet.wav").size(), 88200u);
    const size_t quiet = 4410;  // 100 ms
    struct Case {
        std::string take, effect;
        std::vector<Sent> settings;
        std::vector<std::string> options;
        double tailSeconds;
        long frames;  // the length the render must have, where it is plain; -1: the rule's
    };
    const std::vector<Case> cases = {
        {"in.wav", "eco~", {{"atraso=300", {1, "300"}}, {"decaimento=0.6", {2, "0.6"}}}, {}, 10, -1},
        {"in.wav", "eco~", {{"atraso=300", {1, "300"}}, {"decaimento=0.6", {2, "0.6"}}}, {"--tail", "0.5"}, 0.5,
            88200 + 22050},
        {"in.wav", "eco~", {{"atraso=300", {1, "300"}}, {"decaimento=0.6", {2, "0.6"}}}, {"--no-tail"}, 0, 88200},
        {"in.wav", "flanger~", {{"feedback=0.9", {0, "feedback 0.9"}}}, {}, 10, -1},
        {"in.wav", "overdrive~", {{"oversample=4", {0, "oversample 4"}}}, {}, 10, -1},
        // Nothing rings on: the take and its 100 ms of quiet.
        {"in.wav", "tremolo~", {{"depth=0.5", {0, "depth 0.5"}}, {"rate=5", {0, "rate 5"}}}, {}, 10, 88200 + 4410},
        {"in.wav", "volumepedal~", {{"volume=0.5", {1, "0.5"}}}, {}, 10, 88200 + 4410},
        {"ends-quiet.wav", "tremolo~", {{"depth=0.5", {0, "depth 0.5"}}, {"rate=5", {0, "rate 5"}}}, {}, 10, 88200},
        {"ends-quiet.wav", "volumepedal~", {{"volume=0.5", {1, "0.5"}}}, {"--tail", "3"}, 3, 88200},
    };
    for (const Case &c : cases) {
        std::string trace = c.take + " " + c.effect;
        for (const auto &o : c.options) trace += " " + o;
        SCOPED_TRACE(trace);
        if (!built(c.effect)) continue;
        const std::vector<float> &input = inputs.at(c.take);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {c.take, "out", c.effect});
        for (const auto &s : c.settings) args.push_back(s.arg);
        ToolRun r = render(dir, args, "4096", emptyBoard(dir));
        ASSERT_EQ(r.rc, 0) << r.err;
        const std::string out = dir + "/out/" + c.take.substr(0, c.take.size() - 4) + "-" + c.effect + ".wav";
        const std::vector<float> got = readOutput(out).samples[0];
        PdRun run;
        run.object = c.effect;
        run.input = withZeros(input, input.size() + 44100 * 12);
        for (const auto &s : c.settings) run.before.push_back(s.message);
        PdResult want = runPd(run);
        ASSERT_TRUE(want.ok) << want.problem;
        const size_t end = tailEnd(want.output, input.size(), quiet, (size_t)std::lround(c.tailSeconds * 44100));
        EXPECT_EQ(got.size(), end);
        if (c.frames >= 0) {
            EXPECT_EQ((long)got.size(), c.frames);
        }
        EXPECT_TRUE(sameBits(got, std::vector<float>(want.output.begin(), want.output.begin() + std::min(end, want.output.size()))));
        if (c.tailSeconds == 10) {
            EXPECT_LT(lastPeak(got, quiet), 3.16227766e-5f) << "it ends on 100 ms of quiet";
        }
        if (c.effect == "eco~" && c.tailSeconds == 10) {
            EXPECT_GT(got.size(), input.size() + 44100) << "the echoes go on";
        }
        unlink(out.c_str());
    }
    // The chain too, ending on the quiet past its last echo, not on a click.
    if (everyClassBuilt()) {
        ToolRun r = render(dir, {"in.wav", "out", "chain"});
        ASSERT_EQ(r.rc, 0) << r.err;
        const std::vector<float> got = readOutput(dir + "/out/in-chain.wav").samples[0];
        EXPECT_GT(got.size(), inputs.at("in.wav").size() + quiet);
        EXPECT_LT(lastPeak(got, quiet), 3.16227766e-5f) << "the chain's render ends on a click";
        EXPECT_GE(lastPeak(std::vector<float>(got.begin(), got.end() - quiet), 1), 3.16227766e-5f)
            << "it ends as soon as it has been quiet for 100 ms";
    }
    removeRunDir(dir);
}

// A folder of takes: every sound file in it rendered, each as it renders
// alone, a line for each file skipped and why (the renderer's own outputs
// among them); a take that fails fails the run, the others still render.
TEST(RenderFolder, OfTakesRendersEverySoundFileInIt)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("takes");
    const std::string takes = dir + "/takes";
    mkdir(takes.c_str(), 0755);
    sox("-n -e signed-integer -b 16 -c 1 -r 44100 " + quoted(takes + "/a.wav") + " synth 0.5 pluck 220");
    sox("-n -b 24 -c 2 -r 48000 " + quoted(takes + "/b.flac") + " synth 0.7 pluck 330 pluck 440");
    std::ofstream(takes + "/notes.txt") << "take b is the keeper\n";
    mkdir((takes + "/older").c_str(), 0755);
    // Alone, for comparison.
    for (const char *t : {"a.wav", "b.flac"}) {
        ToolRun r = render(dir, {takes + "/" + t, dir + "/alone", "eco~"});
        ASSERT_EQ(r.rc, 0) << r.err;
    }
    ToolRun r = render(dir, {takes, takes, "eco~"});
    ASSERT_EQ(r.rc, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    for (const char *t : {"a", "b"})
        EXPECT_TRUE(slurp(takes + "/" + t + "-eco~.wav") == slurp(dir + "/alone/" + t + "-eco~.wav")) << t;
    EXPECT_NE(r.out.find(takes + "/notes.txt: skipped: not a sound file"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(takes + "/older: skipped: is a folder"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 takes rendered, 0 failed, 2 files skipped"), std::string::npos) << r.out;
    // Again into the same folder: the outputs are not takes.
    r = render(dir, {takes, takes, "eco~"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find(takes + "/a-eco~.wav: skipped: the renderer's output for a.wav"), std::string::npos) << r.out;
    EXPECT_FALSE(listing(takes).count("a-eco~-eco~.wav"));
    // A damaged take refused (--strict): the others render, the run fails.
    sox("-n -e signed-integer -b 16 -c 1 -r 44100 " + quoted(takes + "/c.wav") + " synth 1 sine 440");
    cutAt(takes + "/c.wav", 0.5);
    r = render(dir, {"--strict", takes, dir + "/strict", "volumepedal~"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("c.wav: damaged"), std::string::npos) << r.err;
    EXPECT_TRUE(listing(dir + "/strict").count("a-volumepedal~.wav"));
    EXPECT_TRUE(listing(dir + "/strict").count("b-volumepedal~.wav"));
    EXPECT_FALSE(listing(dir + "/strict").count("c-volumepedal~.wav"));
    removeRunDir(dir);
}

// The whole board (examples/pedalboard~.pd, one per channel) in the
// render's Pd: bit for bit what the same abstraction gives in the test's
// Pd sent the same messages, at its defaults, with settings in the board's
// own names, and from a preset; never above 0 dBFS, however hot.
TEST(RenderBoard, IsTheBoardItselfWithItsNamesAndPresets)
{
    if (!everyClassBuilt()) GTEST_SKIP() << "the board holds every class";
    const std::string dir = freshDir("wholeboard");
    sox("-n -e signed-integer -b 16 -c 2 -r 44100 " + quoted(dir + "/in.wav") +
        " synth 1.5 pluck 110 pluck 165 : synth 0.5 pluck 196 pluck 247");
    const auto input = pdReads(dir + "/in.wav", 2);
    // A preset of our own, in the board's file format, the slots named as
    // the board names them.
    std::ofstream(dir + "/mine.txt")
        << "echo-mix 100 echo-time 120 drive-bypass 1 preset-name wet;\ntremolo-depth 90 preset-name deep;\n";
    // The board's own third slot, every control it keeps, as the board's
    // recall sends them (all but the slot's name).
    std::vector<Message> shipped;
    {
        std::ifstream f(sourceDir() + "/examples/pedalboard-presets.txt");
        std::string line;
        for (int k = 0; k < 3; k++) std::getline(f, line, ';');
        std::istringstream words(line);
        for (std::string name, value; words >> name >> value;)
            if (name != "preset-name") shipped.push_back({0, name + " " + value});
        EXPECT_GT(shipped.size(), 50u) << "the shipped presets file";
    }
    struct Case {
        std::vector<std::string> args;      // before and after the input and folder
        std::vector<Message> messages;      // what the board gets, at its left inlet
    };
    const std::vector<Case> cases = {
        {{"board"}, {}},
        {{"board", "drive-boost=900", "echo-mix=100"}, {{0, "drive-boost 900"}, {0, "echo-mix 100"}}},
        {{"--preset", "2", "--presets", "mine.txt", "board", "tremolo-rate=9"},
            {{0, "tremolo-depth 90"}, {0, "tremolo-rate 9"}}},
        {{"--preset", "1", "--presets", "mine.txt", "board"},
            {{0, "echo-mix 100"}, {0, "echo-time 120"}, {0, "drive-bypass 1"}}},
        {{"--preset", "3", "board"}, shipped},
        // Hot: the limiter keeps it below full scale.
        {{"board", "drive-boost=1000", "drive-level=11", "output-level=6"},
            {{0, "drive-boost 1000"}, {0, "drive-level 11"}, {0, "output-level 6"}}},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (const auto &a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        std::vector<std::string> args;
        size_t at = std::find(c.args.begin(), c.args.end(), "board") - c.args.begin();
        args.insert(args.end(), c.args.begin(), c.args.begin() + at);
        args.insert(args.end(), {"in.wav", "out"});
        args.insert(args.end(), c.args.begin() + at, c.args.end());
        ToolRun r = render(dir, args);
        ASSERT_EQ(r.rc, 0) << r.err;
        Output o = readOutput(dir + "/out/in-board.wav");
        ASSERT_EQ(o.channels, 2);
        float peak = 0;
        for (int ch = 0; ch < 2; ch++) {
            PdRun run;
            run.object = "pedalboard~";
            run.flagsAfter = "-path " + quoted(sourceDir() + "/examples");
            run.input = withZeros(input[ch], o.samples[ch].size());
            run.before = c.messages;
            PdResult want = runPd(run);
            ASSERT_TRUE(want.ok) << want.problem;
            EXPECT_TRUE(sameBits(o.samples[ch], want.output)) << "channel " << ch;
            for (float x : o.samples[ch]) peak = std::max(peak, std::fabs(x));
        }
        EXPECT_LT(peak, 1.0f) << "above 0 dBFS";
        EXPECT_GT(peak, 0.01f) << "silent";
    }
    // Names the board does not have are refused, naming the way to see them.
    ToolRun bad = render(dir, {"in.wav", "out", "board", "drive-gain=3"});
    expectOneLine(bad, "board: unknown control 'drive-gain'", "--help");
    ToolRun nine = render(dir, {"--preset", "9", "in.wav", "out", "board"});
    expectOneLine(nine, "--preset 9", "1 to 8");
    removeRunDir(dir);
}

// An effect alone takes the board's names too: short ("clip"), another
// name for the object's own control, in the object's units; in full
// ("drive-clip"), in the board's units, as the board's own conversions
// make them ([+ 100] [dbtorms], [* 0.01] in 32-bit floats: -6 dBFS is
// 0.50118721, 60 % is 0.59999996). Each gives the bytes the object's own
// names give.
TEST(RenderBoard, AnEffectTakesTheBoardsNames)
{
    const std::string dir = freshDir("boardnames");
    sox("-n -e signed-integer -b 16 -c 1 -r 44100 " + quoted(dir + "/in.wav") + " synth 0.6 pluck 220 gain -3");
    struct Case {
        std::string effect;
        std::vector<std::string> board, own;
    };
    const std::vector<Case> cases = {
        {"overdrive~", {"boost=500", "clip=0.5"}, {"fator=500", "limiar=0.5"}},
        {"overdrive~", {"drive-boost=500", "drive-clip=-6"}, {"fator=500", "limiar=0.50118721"}},
        {"overdrive~", {"clip=0.3", "drive-boost=250"}, {"limiar=0.3", "fator=250"}},
        {"eco~", {"time=120", "feedback=0.5", "mix=0.6"}, {"atraso=120", "decaimento=0.5", "wet=0.6"}},
        {"eco~", {"echo-time=120", "echo-feedback=0.5", "echo-mix=60"}, {"atraso=120", "decaimento=0.5", "wet=0.59999996"}},
        {"noisegate~", {"gate-threshold=-40", "gate-verbose=0"}, {"threshold=0.0099999998", "verbose=0"}},
        {"flanger~", {"rate=2", "mix=0.25"}, {"frequenciaLFO=2", "mix=0.25"}},
        {"flanger~", {"flanger-rate=2", "flanger-mix=25"}, {"frequenciaLFO=2", "mix=0.25"}},
        {"tremolo~", {"tremolo-depth=50", "tremolo-rate=3"}, {"depth=0.5", "rate=3"}},
        {"volumepedal~", {"volume-volume=50"}, {"volume=0.5"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.effect + " " + c.board[0]);
        if (!built(c.effect)) continue;
        std::vector<std::string> a = {"in.wav", "board", c.effect}, b = {"in.wav", "own", c.effect};
        a.insert(a.end(), c.board.begin(), c.board.end());
        b.insert(b.end(), c.own.begin(), c.own.end());
        ToolRun ra = render(dir, a), rb = render(dir, b);
        ASSERT_EQ(ra.rc, 0) << ra.err;
        ASSERT_EQ(rb.rc, 0) << rb.err;
        EXPECT_TRUE(slurp(dir + "/board/in-" + c.effect + ".wav") == slurp(dir + "/own/in-" + c.effect + ".wav"));
    }
    // The board's own units under a short name are the object's: clip=-6
    // is limiar=-6, not -6 dBFS.
    if (built("overdrive~")) {
        ToolRun ra = render(dir, {"in.wav", "board", "overdrive~", "clip=-6"});
        ToolRun rb = render(dir, {"in.wav", "own", "overdrive~", "limiar=0.50118721"});
        ASSERT_EQ(ra.rc, 0) << ra.err;
        ASSERT_EQ(rb.rc, 0) << rb.err;
        EXPECT_FALSE(slurp(dir + "/board/in-overdrive~.wav") == slurp(dir + "/own/in-overdrive~.wav"));
        EXPECT_NE(ra.out.find("limiar=-6"), std::string::npos) << ra.out;
    }
    // --help lists, per effect, the object's names, the short ones and the
    // board's, each with its units.
    ToolRun h = render(dir, {"--help"});
    for (const char *line : {"overdrive~   limiar (peak), fator (%), oversample (\xc3\x97)\n",
             "also boost = fator (%), clip = limiar (peak)\n",
             "the board's: drive-boost (%), drive-clip (dBFS), drive-oversample (\xc3\x97)\n",
             "also time = atraso (ms), feedback = decaimento (\xc3\x97), mix = wet (\xc3\x97)\n",
             "the board's: echo-time (ms), echo-feedback, echo-mix (%), echo-dry (\xc3\x97)\n"})
        EXPECT_NE(h.out.find(line), std::string::npos) << line << h.out;
    removeRunDir(dir);
}

// A WAV Pd reads as it is (by descriptor) and the same WAV decoded to a
// float copy first (KT_RENDER_DECODE) give the same output and levels.
TEST(RenderInput, ReadByPdOrDecodedGivesTheSameBytes)
{
    KT_NEEDS("eco~");
    const std::string dir = freshDir("decodeornot");
    sox("-n -e signed-integer -b 24 -c 2 -r 48000 " + quoted(dir + "/in.wav") + " synth 1 pluck 220 pluck 330");
    ToolRun a = render(dir, {"in.wav", "direct", "eco~"});
    ToolRun b = render(dir, {"in.wav", "decoded", "eco~"}, "4096", "KT_RENDER_DECODE=1 ");
    ASSERT_EQ(a.rc, 0) << a.err;
    ASSERT_EQ(b.rc, 0) << b.err;
    EXPECT_TRUE(slurp(dir + "/direct/in-eco~.wav") == slurp(dir + "/decoded/in-eco~.wav"));
    auto row = [](const std::string &table) { return table.substr(table.find("\neco~ "), 90); };
    EXPECT_EQ(row(a.out), row(b.out));
    removeRunDir(dir);
}

namespace {

// A float WAV of `channels` (each its own vector) at `rate`, by libsndfile.
void writeFloats(const std::string &path, const std::vector<std::vector<float>> &channels, int rate)
{
    SF_INFO info{};
    info.channels = (int)channels.size();
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path;
    std::vector<float> x;
    for (size_t i = 0; i < channels[0].size(); i++)
        for (const auto &c : channels) x.push_back(c[i]);
    sf_writef_float(f, x.data(), (sf_count_t)channels[0].size());
    sf_close(f);
}

// The RMS of a sine of `hz` through cabinet~ with the library's
// `cabinet` rendered at `rate`, once the response has settled, in dB.
double cabinetGainDb(const std::string &dir, const std::string &cabinet, int rate, double hz)
{
    const std::string take = "sine-" + std::to_string(rate) + "-" + std::to_string((int)hz) + ".wav";
    std::vector<float> sine((size_t)rate / 2);
    for (size_t i = 0; i < sine.size(); i++) sine[i] = (float)(0.25 * std::sin(2 * M_PI * hz * i / rate));
    writeFloats(dir + "/" + take, {sine}, rate);
    ToolRun r = render(dir, {"--no-tail", take, "gain", "cabinet~", "ir=" + cabinet});
    EXPECT_EQ(r.rc, 0) << r.err;
    const auto got = readOutput(dir + "/gain/" + take.substr(0, take.size() - 4) + "-cabinet~.wav").samples;
    if (got.empty()) return 0;
    double in = 0, out = 0;
    for (size_t i = (size_t)rate / 10; i < sine.size(); i++) {
        in += (double)sine[i] * sine[i];
        out += (double)got[0][i] * got[0][i];
    }
    return 10 * std::log10(out / in);
}

}  // namespace

// cabinet~ rendered through the library's own cabinets (the file at the
// take's rate, or the nearest brought to it) or a response of the
// player's: bit for bit what cabinet~ gives in Pd with that response in
// its array; each channel of the take through that channel of the response.
TEST(RenderCabinet, ConvolvesWithTheLibrarysCabinetsOrThePlayersOwn)
{
    KT_NEEDS("cabinet~");
    const std::string dir = freshDir("cabinet");
    sox("-n -e signed-integer -b 16 -c 1 -r 48000 " + quoted(dir + "/in.wav") + " synth 0.8 pluck 110 gain -12");
    const auto input = pdReads(dir + "/in.wav", 1)[0];
    struct Case {
        std::vector<std::string> args;
        std::string response;  // the file whose samples are the array
        std::vector<Message> before;
    };
    const std::string cabinets = sourceDir() + "/cabinets/";
    const std::vector<Case> cases = {
        {{}, cabinets + "cab-4x12-closed-48000.wav", {}},
        {{"ir=cab-2x12-bright", "level=-6"}, cabinets + "cab-2x12-bright-48000.wav", {{0, "level -6"}}},
        {{"ir=cab-1x12-open-48000.wav"}, cabinets + "cab-1x12-open-48000.wav", {}},
        {{"ir=" + cabinets + "cab-1x12-open-48000.wav"}, cabinets + "cab-1x12-open-48000.wav", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(defaults)" : c.args[0]);
        std::vector<std::string> args = {"in.wav", "out", "cabinet~"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = render(dir, args);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.out.find(c.args.empty() ? "ir=cab-4x12-closed" : c.args[0]), std::string::npos) << r.out;
        const auto got = readOutput(dir + "/out/in-cabinet~.wav").samples[0];
        PdRun run;
        run.object = "cabinet~ kt_ir";
        run.input = withZeros(input, got.size());
        run.arrays = {{"kt_ir", sndfileReads(c.response)[0], {}}};
        run.before = c.before;
        PdResult want = runPd(run);
        ASSERT_TRUE(want.ok) << want.problem;
        EXPECT_TRUE(sameBits(got, want.output));
        EXPECT_GT(got.size(), input.size()) << "the cabinet rings on past the take";
    }
    // A stereo response of the player's: the left channel halved, the right
    // 10 samples late; a stereo take goes through it channel by channel (to
    // the transforms' rounding: a millionth).
    {
        std::vector<float> left(64, 0.0f), right(64, 0.0f);
        left[0] = 0.5f;
        right[10] = 1;
        writeFloats(dir + "/mine.wav", {left, right}, 48000);
        sox("-n -e floating-point -b 32 -c 2 -r 48000 " + quoted(dir + "/two.wav") +
            " synth 0.5 sine 220 sine 330 gain -6");
        const auto take = pdReads(dir + "/two.wav", 2);
        ToolRun r = render(dir, {"--no-tail", "two.wav", "out", "cabinet~", "ir=mine.wav"});
        ASSERT_EQ(r.rc, 0) << r.err;
        const auto got = readOutput(dir + "/out/two-cabinet~.wav").samples;
        ASSERT_EQ(got.size(), 2u);
        ASSERT_EQ(got[0].size(), take[0].size());
        size_t wrong = 0;
        for (size_t i = 0; i < take[0].size(); i++) {
            wrong += std::fabs(got[0][i] - 0.5f * take[0][i]) > 1e-6f;
            wrong += std::fabs(got[1][i] - (i >= 10 ? take[1][i - 10] : 0.0f)) > 1e-6f;
        }
        EXPECT_EQ(wrong, 0u);
    }
    // At a rate the library has no file for, the nearest one is brought to
    // it, each frequency at its gain: a note at 1 or 3 kHz through it is as
    // loud as through the file it came from at that file's rate.
    for (const std::string cab : {"cab-4x12-closed", "cab-2x12-bright"})
        for (double hz : {1000.0, 3000.0})
            for (const auto &rates : std::vector<std::pair<int, int>>{{96000, 48000}, {32000, 44100}}) {
                SCOPED_TRACE(cab + " at " + std::to_string((int)hz) + " Hz, " + std::to_string(rates.first) +
                    " Hz from " + std::to_string(rates.second) + " Hz");
                EXPECT_NEAR(cabinetGainDb(dir, cab, rates.first, hz), cabinetGainDb(dir, cab, rates.second, hz), 0.05);
            }
    ToolRun r = render(dir, {"--no-tail", "sine-96000-1000.wav", "out", "cabinet~"});
    EXPECT_NE(r.out.find("cabinet~: ir=cab-4x12-closed: its 48000 Hz response brought to 96000 Hz"), std::string::npos)
        << r.out;
    // A response that is none, or that cabinet~ cannot take, in one line.
    std::ofstream(dir + "/notes.txt") << "not a sound\n";
    writeFloats(dir + "/long.wav", {std::vector<float>(48000 * 11, 0.001f)}, 48000);
    std::vector<float> nan(64, 0.0f);
    nan[3] = NAN;
    writeFloats(dir + "/nan.wav", {nan}, 48000);
    struct Bad {
        std::string arg, says;
    };
    for (const Bad &b : std::vector<Bad>{{"ir=cab-9x9", "no cabinet of that name and no such file"},
             {"ir=", "which response?"}, {"ir=notes.txt", "not a sound file libsndfile reads"},
             {"ir=long.wav", "longer than 10 s"}, {"ir=nan.wav", "NaN or infinite"}}) {
        SCOPED_TRACE(b.arg);
        ToolRun bad = render(dir, {"in.wav", "refused", "cabinet~", b.arg});
        expectOneLine(bad, b.says, "cabinet~");
        EXPECT_FALSE(listing(dir).count("refused"));
    }
    ToolRun bad = render(dir, {"in.wav", "refused", "cabinet~", "ir=cab-9x9"});
    EXPECT_NE(bad.err.find("cab-1x12-open, cab-2x12-bright, cab-4x12-closed"), std::string::npos) << bad.err;
    removeRunDir(dir);
}

namespace {

// The lines of a tuner's file: every pitch (time, note, cents, MIDI, Hz)
// and the (found) and (lost) between them.
struct PitchLine {
    double seconds;
    std::string note;
    double cents, midi;
};

std::vector<PitchLine> pitchLines(const std::string &file)
{
    std::vector<PitchLine> v;
    std::istringstream in(file.substr(file.find("every pitch")));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);  // the columns
    while (std::getline(in, line)) {
        std::istringstream f(line);
        PitchLine p{};
        f >> p.seconds >> p.note;
        if (p.note[0] != '(') f >> p.cents >> p.midi;
        v.push_back(p);
    }
    return v;
}

}  // namespace

// tuner~ rendered: the notes it heard in the table, every pitch in
// <take>-tuner~.txt, each the value tuner~ sends in Pd at the end of the
// same block; no sound and no picture.
TEST(RenderTuner, WritesThePitchesItFound)
{
    KT_NEEDS("tuner~");
    const std::string dir = freshDir("tuner");
    // A4 19.56 cents sharp (445 Hz), a rest, E2 in tune (82.4069 Hz).
    sox("-n -e floating-point -b 32 -c 1 -r 44100 " + quoted(dir + "/in.wav") +
        " synth 0.6 sine 445 gain -6 pad 0 0.3 : synth 0.6 sine 82.406889 gain -6");
    const auto input = pdReads(dir + "/in.wav", 1)[0];
    struct Case {
        std::vector<std::string> settings;
        std::vector<std::string> notes;  // "<note> <cents>" of each note held
        std::vector<Message> before;
    };
    for (const Case &c : std::vector<Case>{{{}, {"A4 +19.6", "E2 +0.0"}, {}},
             {{"reference=445"}, {"A4 +0.0", "E2 -19.6"}, {{0, "reference 445"}}}}) {
        SCOPED_TRACE(c.settings.empty() ? "440 Hz" : c.settings[0]);
        std::vector<std::string> args = {"in.wav", "out", "tuner~"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        ToolRun r = render(dir, args);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(listing(dir + "/out"), std::set<std::string>{"in-tuner~.txt"});
        // The notes held, in the table.
        const std::string held = r.out.substr(r.out.find("tuner~: the notes held"));
        std::istringstream lines(held);
        std::string line;
        std::getline(lines, line);
        std::vector<std::string> notes;
        while (std::getline(lines, line) && line.find(" s ") != std::string::npos) {
            std::istringstream f(line);
            std::string from, to, s, note;
            double cents;
            f >> from >> to >> to >> s >> note >> cents;
            char b[32];
            std::snprintf(b, sizeof b, "%s %+.1f", note.c_str(), std::fabs(cents) < 0.05 ? 0.0 : cents);
            notes.push_back(b);
        }
        EXPECT_EQ(notes, c.notes) << held;
        // Every pitch, as tuner~ gives it in Pd.
        const auto got = pitchLines(slurp(dir + "/out/in-tuner~.txt"));
        PdRun run;
        run.object = "tuner~";
        run.input = withZeros(input, input.size() + 4410);
        run.messageOutlets = {0, 1};
        run.before = c.before;
        PdResult want = runPd(run);
        ASSERT_TRUE(want.ok) << want.problem;
        ASSERT_EQ(got.size(), want.messages.size());
        ASSERT_GT(got.size(), 50u);
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE("pitch " + std::to_string(i));
            const PdMessage &m = want.messages[i];
            EXPECT_NEAR(got[i].seconds, m.sample / 44100, 0.00005);
            if (m.outlet == 1) {
                EXPECT_EQ(got[i].note, m.value == 1 ? "(found)" : "(lost)");
            } else {
                EXPECT_NEAR(got[i].midi, m.value, 1e-6) << got[i].note;  // six decimals
            }
        }
    }
    removeRunDir(dir);
}

// looper~ rendered with its messages at times into the take: bit for bit
// what looper~ gives in Pd sent them at the start of the blocks those times
// fall in; its words in the table; a time past the take refused.
TEST(RenderLooper, PlaysTheLoopItsTimesRecord)
{
    KT_NEEDS("looper~");
    const std::string dir = freshDir("looper");
    sox("-n -e signed-integer -b 16 -c 2 -r 44100 " + quoted(dir + "/in.wav") +
        " synth 2 pluck 220 pluck 330 fade 0 2 0.2 gain -6");
    const auto input = pdReads(dir + "/in.wav", 2);
    struct Case {
        std::vector<std::string> settings;
        std::vector<TimedMessage> during;  // at blocks of 64 at 44.1 kHz
        std::string says;
    };
    const std::vector<Case> cases = {
        // 0.2 s is in block 137, 0.9 s in block 620: a loop of 483 blocks.
        {{"record=0.2", "play=0.9"}, {{137, 0, "record"}, {620, 0, "play"}}, "length 0.700952411"},
        {{"play=0.9", "record=0.2", "overdub=1.2", "overdub=1.5", "undo=1.7", "stop=1.9"},
            {{137, 0, "record"}, {620, 0, "play"}, {826, 0, "overdub"}, {1033, 0, "overdub"}, {1171, 0, "undo"},
                {1309, 0, "stop"}},
            "1.699 s undone, 1.900 s stopped"},
        {{"record=0", "record=0.5"}, {{0, 0, "record"}, {344, 0, "record"}}, "0.000 s recording"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings[0] + " " + c.settings[1]);
        std::vector<std::string> args = {"--tail", "1", "in.wav", "out", "looper~"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        ToolRun r = render(dir, args);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.out.find("looper~ said"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        Output o = readOutput(dir + "/out/in-looper~.wav");
        ASSERT_EQ(o.channels, 2);
        for (int ch = 0; ch < 2; ch++) {
            PdRun run;
            run.object = "looper~ 3";
            run.input = withZeros(input[ch], o.samples[ch].size());
            run.during = c.during;
            PdResult want = runPd(run);
            ASSERT_TRUE(want.ok) << want.problem;
            EXPECT_TRUE(sameBits(o.samples[ch], want.output)) << "channel " << ch;
        }
    }
    ToolRun late = render(dir, {"in.wav", "refused", "looper~", "record=0", "play=30"});
    expectOneLine(late, "looper~: play=30: past the end of in.wav (2.00 s)", "play=30");
    ToolRun word = render(dir, {"in.wav", "refused", "looper~", "go=1"});
    expectOneLine(word, "looper~: unknown message 'go'", "record, play, overdub, undo, stop, clear");
    ToolRun when = render(dir, {"in.wav", "refused", "looper~", "record=-1"});
    expectOneLine(when, "'-1' is not a time in seconds", "record=-1");
    EXPECT_FALSE(listing(dir).count("refused"));
    removeRunDir(dir);
}
