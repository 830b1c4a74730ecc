// looper~ in a real Pd: the dry signal passes; a take's length to the
// sample and its loop bit for bit between the fades; time kept over a
// thousand repeats; a layer and its undo; stop, play, clear; a file
// written and read back; an object deleted while it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "pd_test.h"

// Held to exact 32-bit outputs; Pd64 has its own tests (pd_pd64_test.cpp).
KT_FILE_NEEDS_32BIT_PD("compares exact 32-bit outputs");

using namespace kt;

namespace {

const int fade = 221;  // 5 ms at 44100 Hz, rounded

PdRun looper(std::vector<float> in, std::vector<TimedMessage> during, int block = 64)
{
    PdRun r;
    r.object = "looper~ 10";
    r.input = std::move(in);
    r.blockSize = block;
    r.during = std::move(during);
    r.messageOutlets = {1};
    return r;
}

// The input: noise for the take, then silence, so that the output after
// the take is the loop alone.
std::vector<float> takeThenSilence(int take, int total, uint32_t seed = 3)
{
    auto v = noise(take, 0.5f, seed);
    v.resize(total, 0.0f);
    return v;
}

// The words the looper said, in order.
std::vector<std::string> wordsOf(const PdResult &r)
{
    std::vector<std::string> w;
    for (const auto &m : r.messages) w.push_back(m.selector);
    return w;
}

}  // namespace

TEST(Looper, TheDrySignalPassesUntilTold)
{
    KT_NEEDS("looper~");
    auto r = looper(noise(20000), {});
    auto res = runBothLayouts(r);
    EXPECT_TRUE(sameBits(res.output, asRecorded(r.input)));
    EXPECT_TRUE(res.messages.empty());
}

// record at block 10, record again at block 60: a loop of 50 blocks that
// plays from its start at once, then round and round, what was recorded
// bit for bit but for the 5 ms fades at its start (the fade-in) and its
// seam (the crossfade from its tail).
TEST(Looper, ATakePlaysFromItsStartAtOnceBitForBit)
{
    KT_NEEDS("looper~");
    for (int block : {64, 1, 512}) {
        SCOPED_TRACE("block " + std::to_string(block));
        // Messages land on Pd's 64-sample ticks: blocks of the run's size.
        const int a = block >= 64 ? 10 * 64 / block * 1 : 640, b = block >= 64 ? 60 * 64 / block : 3840;
        const int start = a * block, end = b * block, L = end - start;
        auto in = noise(60000, 0.5f, 5);
        for (int i = end; i < (int)in.size(); i++) in[i] = 0;
        auto res = runBothLayouts(looper(in, {{a, 0, "record"}, {b, 0, "record"}}, block));
        EXPECT_EQ(wordsOf(res), (std::vector<std::string>{"recording", "length", "playing"}));
        ASSERT_EQ(res.messages.size(), 3u);
        EXPECT_NEAR(res.messages[1].value, L / 44100.0, 1e-6);
        // During the take the dry signal alone.
        for (int i = 0; i < end; i++) ASSERT_EQ(bitsOf(res.output[i]), bitsOf(in[i])) << i;
        for (int i = end; i < (int)in.size(); i++) {
            const int j = (i - end) % L;
            const float want = in[start + j];
            if (j >= fade) {
                ASSERT_EQ(bitsOf(res.output[i]), bitsOf(want)) << "sample " << i << ", loop position " << j;
            } else if (i < end + L) {
                // The fade-in: a rising share of the loop.
                ASSERT_LE(std::fabs(res.output[i]), std::fabs(want) + 1e-7f) << i;
            } else {
                // The seam: from the tail (what followed the take) into the start.
                const float tail = in[end + j];
                ASSERT_LE(res.output[i], std::max(tail, want) + 1e-6f) << i;
                ASSERT_GE(res.output[i], std::min(tail, want) - 1e-6f) << i;
            }
        }
        // The fades by hand: a raised cosine over 221 samples, whose gain at
        // its middle sample (110) is 1/2: half the loop in the fade-in, half
        // the tail and half the loop at the seam.
        const int mid = (fade - 1) / 2;
        EXPECT_EQ(bitsOf(res.output[end + mid]), bitsOf((float)(0.5 * (double)in[start + mid])));
        EXPECT_EQ(bitsOf(res.output[end + L + mid]),
            bitsOf((float)(0.5 * (double)in[end + mid] + 0.5 * (double)in[start + mid])));
        // The fade is 5 ms: the first sample after it is the loop's own.
        EXPECT_NE(bitsOf(res.output[end + L + fade - 1]), bitsOf(in[start + fade - 1]));
    }
}

// A looper~ that reads loop.wav (its bytes given) and plays it as soon
// as it says it has read it; n samples of its output from that block on.
// It waits on what the looper says (its thread reads the file), not on
// a time: "unread" quits at once, and two minutes of the clock's time
// without a word give up.
// Its words are in the console ("kt_status: read loop.wav").
std::vector<float> playRead(const std::string &wav, int n, std::string *console,
    const std::string &object = "looper~ 10", bool withFile = true)
{
    Canvas p("#N canvas 0 0 600 600 12;");
    p.obj("table kt_out " + std::to_string(n));
    int load = p.obj("loadbang");
    int seq = p.obj("t b b");
    int read = p.msg("read loop.wav");
    int dsp = p.msg("\\; pd dsp 1");
    int lp = p.obj(object);
    int status = p.obj("print kt_status");
    p.connect(lp, 1, status, 0);
    int rec = p.obj("tabwrite~ kt_out");
    int route = p.obj("route read unread");
    int both = p.obj("t b b");
    int play = p.msg("play");
    int wait = p.obj("delay " + num(n * 1000.0 / 44100 + 50));
    int write = p.msg("write -bytes 4 -wave out.wav kt_out");
    int sf = p.obj("soundfiler");
    int quit = p.msg("\\; pd quit");
    int giveUp = clockBound(p, 120);
    int tell = p.obj("print kt_wait");
    int gaveUp = p.msg("gave up");
    p.connect(load, 0, seq, 0);
    p.connect(seq, 1, dsp, 0);
    p.connect(seq, 0, read, 0);
    p.connect(read, 0, lp, 0);
    p.connect(lp, 0, rec, 0);
    p.connect(lp, 1, route, 0);
    p.connect(route, 0, both, 0);
    p.connect(both, 1, play, 0);
    p.connect(play, 0, lp, 0);
    p.connect(both, 0, rec, 0);
    p.connect(both, 0, wait, 0);
    p.connect(wait, 0, write, 0);
    p.connect(write, 0, sf, 0);
    p.connect(sf, 0, quit, 0);
    p.connect(route, 1, quit, 0);
    p.connect(giveUp, 0, gaveUp, 0);
    p.connect(gaveUp, 0, tell, 0);
    p.connect(giveUp, 0, quit, 0);
    std::string dir;
    PatchOptions opt;
    if (withFile) opt.files = {{"loop.wav", wav}};
    opt.keepDir = &dir;
    *console = runPatch(p.str(), opt);
    std::vector<float> out;
    try {
        out = readFloatWav(dir + "/out.wav").at(0);
    } catch (...) {
    }
    removeRunDir(dir);
    return out;
}

// A loop of 1001 samples (read from a file, so that its length is no
// multiple of a block) after 1000 repeats starts on sample 1000 * 1001 of
// its playing, exactly.
TEST(Looper, KeepsTimeOverAThousandRepeats)
{
    KT_NEEDS("looper~");
    const int L = 1001, repeats = 1000;
    auto loop = noise(L, 0.5f, 8);
    std::string console;
    auto out = playRead(floatWavBytes(loop, 44100), L * (repeats + 2), &console);
    ASSERT_EQ(out.size(), (size_t)L * (repeats + 2)) << console;
    EXPECT_FALSE(consoleHasError(console)) << console;
    for (int k : {1, 2, repeats, repeats + 1}) {
        SCOPED_TRACE("repeat " + std::to_string(k));
        for (int j = 0; j < L; j++)
            ASSERT_EQ(bitsOf(out[(size_t)k * L + j]), bitsOf(loop[j])) << "position " << j;
    }
}

// A layer over a loop: each pass after it plays the loop plus the layer
// (added in Pd's sample type), between the punch's fades; undo brings
// back the loop before it, bit for bit, after a 5 ms crossfade.
TEST(Looper, AnUndoneLayerLeavesTheLoopBitForBit)
{
    KT_NEEDS("looper~");
    const int L = 40 * 64;  // the take: blocks 10 to 50
    auto in = noise(80 * 64, 0.5f, 11);
    auto layer = noise(L, 0.25f, 12);
    // The layer over the second pass (blocks 90 to 130), exactly one pass.
    in.resize(300 * 64, 0.0f);
    for (int j = 0; j < L; j++) in[90 * 64 + j] = layer[j];
    for (int i = 50 * 64; i < 90 * 64; i++) in[i] = 0;
    auto r = looper(in, {{10, 0, "record"}, {50, 0, "record"}, {90, 0, "overdub"}, {130, 0, "overdub"}, {210, 0, "undo"}});
    auto res = runBothLayouts(r);
    EXPECT_EQ(wordsOf(res), (std::vector<std::string>{"recording", "length", "playing", "overdubbing", "playing", "undone"}));
    // Passes start at block 50 + 40 k. The pass from block 170 on holds
    // the layer (past the punch's fades), the one from block 250 not.
    const float *loop = &in[10 * 64];
    for (int j = fade; j < L - fade; j++) {
        const float layered = loop[j] + layer[j];
        ASSERT_EQ(bitsOf(res.output[170 * 64 + j]), bitsOf(layered)) << "layered, position " << j;
        ASSERT_EQ(bitsOf(res.output[250 * 64 + j]), bitsOf(loop[j])) << "undone, position " << j;
    }
    // Before the undo's crossfade ends the layer still sounds; after it, not.
    EXPECT_NE(bitsOf(res.output[210 * 64 + 10]), bitsOf(loop[(210 - 50) * 64 % L + 10]));
    EXPECT_EQ(bitsOf(res.output[210 * 64 + fade + 10]), bitsOf(loop[(210 - 50) * 64 % L + fade + 10]));
}

// stop fades out within 5 ms and leaves the dry signal; play starts the
// loop again from its start with a fade-in; clear forgets it.
TEST(Looper, StopPlayAndClear)
{
    KT_NEEDS("looper~");
    const int L = 30 * 64;
    auto in = takeThenSilence(40 * 64, 200 * 64);
    for (int i = 0; i < 10 * 64; i++) in[i] = 0;
    auto res = runBothLayouts(looper(in, {{10, 0, "record"}, {40, 0, "record"}, {60, 0, "stop"}, {100, 0, "play"}, {150, 0, "clear"}, {170, 0, "play"}}));
    EXPECT_EQ(wordsOf(res), (std::vector<std::string>{"recording", "length", "playing", "stopped", "playing", "empty"}));
    for (int i = 60 * 64 + fade; i < 100 * 64; i++) ASSERT_EQ(res.output[i], 0.0f) << "stopped, " << i;
    EXPECT_NE(res.output[60 * 64 + 10], 0.0f) << "no fade-out";
    const float *loop = &in[10 * 64];
    for (int j = fade; j < L; j++) ASSERT_EQ(bitsOf(res.output[100 * 64 + j]), bitsOf(loop[j])) << j;
    for (int i = 150 * 64 + fade; i < 200 * 64; i++) ASSERT_EQ(res.output[i], 0.0f) << "cleared, " << i;
}

// write puts the loop into a 32-bit float WAV file beside the patch: its
// data the loop exactly and a chunk "tail" of what followed the take; a
// looper that reads it plays the same loop, seam and all. A layer made
// while the file is written changes the loop, not the file.
TEST(Looper, WritesAndReadsItsLoop)
{
    KT_NEEDS("looper~");
    const int L = 40 * 64;
    auto in = noise(200 * 64, 0.5f, 21);
    for (int i = 0; i < (int)in.size(); i++)
        if (i < 10 * 64 || (i >= 50 * 64 && i < 101 * 64) || i >= 141 * 64) in[i] = 0;
    std::string dir;
    PdRun w = looper(in, {{10, 0, "record"}, {50, 0, "record"}, {100, 0, "write take.wav"}, {101, 0, "overdub"}, {141, 0, "overdub"}});
    w.keepDir = &dir;
    // Its word "written" comes when its thread is done, which may be after
    // the run's last block: the run waits for it.
    w.waitFor = {"written", "unwritten"};
    PdResult first = runPd(w);
    const std::string file = slurp(dir + "/take.wav");
    removeRunDir(dir);
    ASSERT_TRUE(first.ok) << first.problem;
    // "written" once, after the write was asked for; where it falls among
    // the other words is the thread's pace against the batch's logical
    // time, so they are held to their order without it.
    std::vector<std::string> others;
    int written = 0;
    for (const auto &m : first.messages) {
        if (m.selector != "written") {
            others.push_back(m.selector);
            continue;
        }
        written++;
        EXPECT_GE(m.sample, 100 * 64) << "written before it was asked for";
    }
    EXPECT_EQ(written, 1) << first.console;
    EXPECT_EQ(others, (std::vector<std::string>{"recording", "length", "playing", "overdubbing", "playing"}))
        << first.console;
    // The file: RIFF/WAVE, fmt of 32-bit floats, data, tail.
    ASSERT_GT(file.size(), 44u + 4 * L);
    EXPECT_EQ(file.compare(0, 4, "RIFF"), 0);
    auto chunk = [&](const char *id) {
        for (size_t p = 12; p + 8 <= file.size();) {
            uint32_t size;
            std::memcpy(&size, file.data() + p + 4, 4);
            if (file.compare(p, 4, id) == 0) return file.substr(p + 8, size);
            p += 8 + size + (size & 1);
        }
        return std::string();
    };
    const std::string fmt = chunk("fmt "), data = chunk("data"), tail = chunk("tail");
    ASSERT_EQ(fmt.size(), 16u);
    EXPECT_EQ(fmt[0], 3) << "IEEE float";
    EXPECT_EQ(fmt[14], 32) << "32 bits";
    ASSERT_EQ(data.size(), 4u * L);
    ASSERT_EQ(tail.size(), 4u * fade);
    for (int j = 0; j < L; j++) {
        float v;
        std::memcpy(&v, data.data() + 4 * j, 4);
        ASSERT_EQ(bitsOf(v), bitsOf(in[10 * 64 + j])) << "the file's sample " << j;
    }
    for (int j = 0; j < fade; j++) {
        float v;
        std::memcpy(&v, tail.data() + 4 * j, 4);
        ASSERT_EQ(bitsOf(v), bitsOf(in[50 * 64 + j])) << "the tail's sample " << j;
    }
    // Read back, its second pass (the seam's crossfade, then the loop) is
    // the first object's, which played from block 90 on: bit for bit.
    std::string console;
    auto out = playRead(file, 2 * L, &console);
    ASSERT_EQ(out.size(), 2u * L) << console;
    for (int j = 0; j < 11 * 64; j++)
        ASSERT_EQ(bitsOf(out[L + j]), bitsOf(first.output[90 * 64 + j])) << "second pass, sample " << j;
}

// The bytes of a WAV file: a "fmt " chunk of the format, bits, channels
// and rate given, then "data" holding `data`, its size said as `claimed`
// bytes (-1: its own).
std::string wavFile(int format, int bits, int channels, int rate, const std::string &data,
    long claimed = -1)
{
    auto le = [](uint32_t v, int bytes) {
        std::string b;
        for (int i = 0; i < bytes; i++) b += (char)(v >> (8 * i));
        return b;
    };
    const uint32_t size = claimed < 0 ? (uint32_t)data.size() : (uint32_t)claimed;
    const int frame = channels * bits / 8;
    return "RIFF" + le(36 + size, 4) + "WAVEfmt " + le(16, 4) + le(format, 2) + le(channels, 2) +
        le(rate, 4) + le(rate * frame, 4) + le(frame, 2) + le(bits, 2) + "data" + le(size, 4) + data;
}

std::string floatBytes(const std::vector<float> &v)
{
    return std::string((const char *)v.data(), 4 * v.size());
}

// read of a file that is not what it writes: refused, or read, with one
// console line that names the file and says what differs (or why not);
// the words "unread" or "read"; what it reads plays (between the fades)
// as the file holds it.
TEST(Looper, ReadsWhatItCanAndSaysWhatDiffers)
{
    KT_NEEDS("looper~");
    const auto mono = noise(4410, 0.5f, 31), stereo = noise(2 * 4410, 0.5f, 32),
               longer = noise(5000, 0.5f, 33);
    std::vector<float> left;
    for (size_t i = 0; i < stereo.size(); i += 2) left.push_back(stereo[i]);
    // The longest loop of "looper~ 0.1": the float 0.1 is a little more
    // than 0.1, and the memory holds every sample of it.
    const int longest = (int)std::ceil((double)0.1f * 44100);
    struct Case {
        const char *what;
        std::string bytes;
        std::string object;
        std::string line;           // what the one console line about the file holds
        std::vector<float> plays;   // "read": what plays; empty: "unread"
        bool withFile;
    } cases[] = {
        {"text", "not a sound file at all", "looper~ 10", "loop.wav: not a WAV file of 32-bit floats", {}, true},
        {"nothing", "", "looper~ 10", "loop.wav: not a WAV file of 32-bit floats", {}, true},
        {"16-bit", wavFile(1, 16, 1, 44100, std::string(8820, 'x')), "looper~ 10",
            "loop.wav: not a WAV file of 32-bit floats", {}, true},
        {"no channels", wavFile(3, 32, 0, 44100, floatBytes(mono)), "looper~ 10",
            "loop.wav: not a WAV file of 32-bit floats", {}, true},
        {"cut short", wavFile(3, 32, 1, 44100, floatBytes(mono), 4 * 44100), "looper~ 10",
            "loop.wav: can't read its samples", {}, true},
        {"shorter than a fade", wavFile(3, 32, 1, 44100, floatBytes(noise(100))), "looper~ 10",
            "loop.wav: shorter than 5 ms", {}, true},
        {"missing", "", "looper~ 10", "loop.wav: can't open: No such file or directory", {}, false},
        {"48 kHz", wavFile(3, 32, 1, 48000, floatBytes(mono)), "looper~ 10",
            "looper~: loop.wav was recorded at 48000 Hz; it plays at 44100 Hz", mono, true},
        {"two channels into one", wavFile(3, 32, 2, 44100, floatBytes(stereo)), "looper~ 10",
            "looper~: loop.wav has 2 channels: the first is read", left, true},
        {"longer than the memory", wavFile(3, 32, 1, 44100, floatBytes(longer)), "looper~ 0.1",
            "looper~: loop.wav is longer than 0.1 s: its first 0.1 s are read",
            std::vector<float>(longer.begin(), longer.begin() + longest), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string console;
        auto out = playRead(c.bytes, 2 * 4410, &console, c.object, c.withFile);
        std::vector<std::string> lines, words;
        std::istringstream in(console);
        // Not soundfiler's own line on the output, nor the hint Pd 0.51
        // adds to an error ("verbose(4): ... the Find menu").
        for (std::string l; std::getline(in, l);)
            if (l.rfind("out.wav: ", 0) != 0 && l.rfind("verbose(", 0) != 0)
                (l.rfind("kt_status: ", 0) == 0 ? words : lines).push_back(l);
        ASSERT_EQ(lines.size(), 1u) << console;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << console;
        if (c.plays.empty()) {
            EXPECT_TRUE(consoleHasError(console)) << console;
            EXPECT_EQ(words, std::vector<std::string>{"kt_status: unread"});
            continue;
        }
        char length[40];  // as Pd prints a float
        std::snprintf(length, sizeof length, "kt_status: length %g", (float)(c.plays.size() / 44100.0));
        EXPECT_EQ(words, (std::vector<std::string>{length, "kt_status: stopped", "kt_status: read loop.wav", "kt_status: playing"}));
        ASSERT_EQ(out.size(), 2u * 4410) << console;
        for (size_t j = fade; j < c.plays.size(); j++)
            ASSERT_EQ(bitsOf(out[j]), bitsOf(c.plays[j])) << "sample " << j;
    }
    // The longer file's seam crossfades from what follows in the file: at
    // the fade's middle sample, half of each.
    const int mid = (fade - 1) / 2;
    std::string console;
    auto out = playRead(wavFile(3, 32, 1, 44100, floatBytes(longer)), 2 * 4410, &console, "looper~ 0.1");
    ASSERT_EQ(out.size(), 2u * 4410) << console;
    EXPECT_EQ(bitsOf(out[longest + mid]),
        bitsOf((float)(0.5 * (double)longer[longest + mid] + 0.5 * (double)longer[mid])));
}

// A write that Pd's quit or the object's deletion overtakes: the file is
// whole, as Pd waits for it before it exits (on Windows too, where the
// process ends its threads before a library's exit handlers run). One
// deleted before its copy of the loop was made writes nothing, and says
// so. Pd quits at once after the deletion or the write.
TEST(Looper, AWriteOvertakenByQuitOrDeletion)
{
    KT_NEEDS("looper~");
    enum Then { DeletedAfterItsCopy,
        DeletedBeforeItsCopy,
        PdQuits };
    for (Then then : {DeletedAfterItsCopy, DeletedBeforeItsCopy, PdQuits}) {
        SCOPED_TRACE(then == DeletedAfterItsCopy ? "deleted after its copy"
                : then == DeletedBeforeItsCopy   ? "deleted before its copy"
                                                 : "Pd quits while it writes");
        // A 20-second take in a subpatch, written; its copy takes 54
        // blocks (of 16384 frames), about 80 ms.
        Canvas p("#N canvas 0 0 600 600 12;");
        p.sub(Canvas("#N canvas 0 0 400 300 kt_dyn 0;"), "kt_dyn");
        Canvas dyn("");
        int n = dyn.obj("noise~");
        int lp = dyn.obj("looper~ 30");
        int r = dyn.obj("r kt_looper");
        dyn.connect(n, 0, lp, 0);
        dyn.connect(r, 0, lp, 0);
        int load = p.obj("loadbang");
        int make = p.msg("\\; pd dsp 1" + dyn.messagesTo("pd-kt_dyn") + " \\; kt_looper record");
        int t1 = p.obj("delay 20000");
        int end = p.msg("\\; kt_looper record \\; kt_looper write big.wav");
        int t2 = p.obj(std::string("delay ") + (then == DeletedBeforeItsCopy ? "1" : "200"));
        int gone = p.msg(then == PdQuits ? "\\; pd quit" : "\\; pd-kt_dyn clear \\; pd quit");
        p.connect(load, 0, make, 0);
        p.connect(load, 0, t1, 0);
        p.connect(t1, 0, end, 0);
        p.connect(t1, 0, t2, 0);
        p.connect(t2, 0, gone, 0);
        std::string dir;
        PatchOptions opt;
        opt.keepDir = &dir;
        std::string console = runPatch(p.str(), opt);
        const std::string file = slurp(dir + "/big.wav"), part = slurp(dir + "/big.wav.part");
        removeRunDir(dir);
        EXPECT_FALSE(consoleHasError(console)) << console;
        EXPECT_EQ(console.find("pd exited"), std::string::npos) << console;
        EXPECT_TRUE(part.empty()) << "a part file left behind";
        if (then != DeletedBeforeItsCopy) {
            // 20 s at 44100 Hz (to the block), and the tail: every byte there.
            ASSERT_GT(file.size(), 4u * 882000);
            uint32_t size;
            std::memcpy(&size, file.data() + 40, 4);
            EXPECT_EQ(file.size(), 44u + size + 8 + 4 * fade);
        } else {
            EXPECT_TRUE(file.empty());
            EXPECT_NE(console.find("looper~: deleted before big.wav was written"), std::string::npos)
                << console;
        }
    }
}
