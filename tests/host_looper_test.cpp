// looper~ against the test host, for what Pd cannot show: an object
// deleted in every state, its thread held at the file it is about to open
// (a write still finished whole, and every byte given back once the
// thread is done); a write that fails half way, as on a full disk (the
// file that was there stays, nothing else is left); its argument and
// overdub's at NaN, infinities and extremes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>

#include <unistd.h>

#include "classes.h"
#include "signals.h"
#include "twin.h"

using namespace kt;

namespace {

const int fade = 221;  // 5 ms at 44100 Hz
const float inf = std::numeric_limits<float>::infinity(), qnan = std::numeric_limits<float>::quiet_NaN();

class Looper : public kt::HostTest<> {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        if (!built("looper~")) GTEST_SKIP() << "looper~ is not in this build";
        char name[] = "/tmp/kt-looper-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        fake::setCanvasDir(dir);
    }
    void TearDown() override
    {
        fake::holdFiles(false);
        // The files and the folder; a thread still at work keeps its memory
        // until it ends (waited for by the tests that start one).
        std::system(("rm -rf '" + dir + "'").c_str());
        HostTest::TearDown();
    }
    std::string dir;
};

// Blocks of 64 samples of noise (or silence) through the object.
void blocks(fake::Object &o, int count, float level = 0.5f)
{
    static uint32_t seed = 1;
    for (int b = 0; b < count; b++) {
        auto v = noise(64, level, seed++);
        o.perform(v.data(), v.data(), 64);
    }
}

// The words the object said, in order.
std::vector<std::string> words(const fake::Object &o)
{
    std::vector<std::string> w;
    for (const auto &s : o.sent())
        if (s.outlet == 1) w.push_back(s.selector);
    return w;
}

// Waits, up to ten seconds of the clock's time, until `done` holds,
// running the object's clocks (DSP off) between looks, or not.
bool waitFor(const std::function<bool()> &done, bool clocks = true)
{
    for (int k = 0; k < 10000; k++) {
        if (done()) return true;
        if (clocks) fake::passTime(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// A loop of `frames` frames (to the block), playing.
void aLoop(fake::Object &o, int blocksLong)
{
    o.dsp(64);
    o.message("record");
    blocks(o, blocksLong);
    o.message("record");
    blocks(o, 4);
}

std::string bytesOf(const std::string &path)
{
    std::string s;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

std::string lastWord(const fake::Object &o)
{
    const auto w = words(o);
    return w.empty() ? "" : w.back();
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// Deleted in every state it can be in: nothing left behind. Where its
// thread was about to open a file (held there by the host), the object
// goes first; then the thread finishes the write (the file whole) or the
// read, and gives back every byte.
TEST_F(Looper, DeletedInEveryState)
{
    const int L = 1000 * 64;  // longer than a piece of undo or write (16384 frames)
    // A read of a loop another looper~ wrote, its thread held at its open.
    auto readHeld = [](fake::Object &o, const std::string &d) {
        {
            fake::Object w("looper~", 10);
            aLoop(w, 100);
            w.message("write", {fake::Atom(d + "/in.wav")});
            ASSERT_TRUE(waitFor([&] { return lastWord(w) == "written"; }));
        }
        o.dsp(64);
        fake::holdFiles(true);
        o.message("read", {fake::Atom("in.wav")});
        ASSERT_TRUE(waitFor([] { return fake::filesWaiting() == 1; }));
    };
    struct Case {
        const char *state;
        std::function<void(fake::Object &, const std::string &)> reach;
        bool fileWritten;
    } cases[] = {
        {"recording", [](fake::Object &o, const std::string &) { o.dsp(64); o.message("record"); blocks(o, 100); }, false},
        {"playing", [&](fake::Object &o, const std::string &) { aLoop(o, L / 64); }, false},
        {"overdubbing", [&](fake::Object &o, const std::string &) { aLoop(o, L / 64); o.message("overdub"); blocks(o, 100); }, false},
        {"undoing", [&](fake::Object &o, const std::string &) {
             aLoop(o, L / 64);
             o.message("overdub");
             blocks(o, L / 64 + 10);
             o.message("undo");
             blocks(o, 1);  // the undo puts back a piece a block
         },
            false},
        {"fading out", [&](fake::Object &o, const std::string &) { aLoop(o, L / 64); o.message("stop"); }, false},
        {"copying the loop for a write", [&](fake::Object &o, const std::string &) {
             aLoop(o, L / 64);
             o.message("write", {fake::Atom("take.wav")});
             blocks(o, 1);  // a piece of the copy a block
         },
            false},
        {"writing", [&](fake::Object &o, const std::string &) {
             aLoop(o, L / 64);
             fake::holdFiles(true);
             o.message("write", {fake::Atom("take.wav")});
             blocks(o, 10);
             ASSERT_TRUE(waitFor([] { return fake::filesWaiting() == 1; }));
         },
            true},
        {"reading the header", [&](fake::Object &o, const std::string &d) { readHeld(o, d); }, false},
        {"reading the samples", [&](fake::Object &o, const std::string &d) {
             readHeld(o, d);
             if (::testing::Test::HasFatalFailure()) return;
             // The header passes (the clock that asks for the samples
             // waits); the samples' open is held.
             fake::holdFiles(false);
             ASSERT_TRUE(waitFor([] { return fake::filesWaiting() == 0; }, false));
             fake::holdFiles(true);
             ASSERT_TRUE(waitFor([] { return fake::filesWaiting() == 1; }));
         },
            false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        std::remove((dir + "/take.wav").c_str());
        {
            fake::Object o("looper~", 30);
            ASSERT_TRUE(o.created());
            c.reach(o, dir);
            if (HasFatalFailure()) return;
        }
        fake::holdFiles(false);
        EXPECT_TRUE(waitFor([] { return fake::liveBlocks() == 0; })) << fake::liveBlocks() << " blocks still held";
        EXPECT_EQ(fake::liveClocks(), 0);
        const std::string file = bytesOf(dir + "/take.wav");
        if (c.fileWritten)
            EXPECT_EQ(file.size(), 44u + 4u * L + 8 + 4 * fade);
        else
            EXPECT_TRUE(file.empty());
        EXPECT_FALSE(exists(dir + "/take.wav.part"));
    }
    EXPECT_EQ(fake::badFrees(), 0);
    EXPECT_EQ(fake::overruns(), 0);
}

// A write that fails half way (the disk full): "unwritten", one error
// line naming the file and saying why, the file that was there as it
// was, and no part of the new one left. A folder that is not there: the
// same, and no file.
TEST_F(Looper, AFailedWriteLeavesTheFileAsItWas)
{
    const std::string before = "the take that was there";
    if (FILE *f = std::fopen((dir + "/take.wav").c_str(), "wb")) {
        std::fputs(before.c_str(), f);
        std::fclose(f);
    }
    struct Case {
        const char *file;
        long limit;
        std::string error;
    } cases[] = {
        {"take.wav", 20000, "looper~: " + dir + "/take.wav: can't write: No space left on device"},
        {"take.wav", 0, "looper~: " + dir + "/take.wav: can't write: No space left on device"},
        {"gone/take.wav", -1, "looper~: " + dir + "/gone/take.wav: can't open: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " limited to " + std::to_string(c.limit) + " bytes");
        fake::errors().clear();
        fake::Object o("looper~", 10);
        aLoop(o, 200);
        fake::limitFileWrites(c.limit);
        o.message("write", {fake::Atom(c.file)});
        blocks(o, 4);
        ASSERT_TRUE(waitFor([&] { return lastWord(o) == "unwritten"; })) << lastWord(o);
        EXPECT_EQ(fake::errors(), std::vector<std::string>{c.error});
        EXPECT_EQ(bytesOf(dir + "/take.wav"), before);
        EXPECT_FALSE(exists(dir + "/" + c.file + ".part"));
        fake::limitFileWrites(-1);
    }
}

// The argument, the longest loop in seconds, at any value: 60 s for none,
// 0, a negative one or NaN; at least a fade (a take that fills it is
// kept); at most an hour. A take as long as the memory ends by itself and
// plays, and says its length.
TEST_F(Looper, ItsArgumentAtAnyValue)
{
    struct Case {
        float seconds;
        int longest;  // frames
    } cases[] = {
        {qnan, 60 * 44100},
        {-inf, 60 * 44100},
        {-1, 60 * 44100},
        {0, 60 * 44100},
        {1e-30f, fade},
        {0.001f, fade},
        {0.0051f, 225},
        {1, 44100},
        {2.5f, 110250},
    };
    fake::setClocksAfterPerform(true);
    for (const auto &c : cases) {
        SCOPED_TRACE("argument " + std::to_string(c.seconds));
        fake::errors().clear();
        fake::Object o("looper~", c.seconds);
        ASSERT_TRUE(o.created());
        o.dsp(64);
        o.message("record");
        int n = 0;
        while (words(o).size() < 2 && n < c.longest + 64) {
            blocks(o, 1);
            n += 64;
        }
        ASSERT_EQ(words(o), (std::vector<std::string>{"recording", "length", "playing"}));
        EXPECT_EQ(o.sent()[1].args.at(0), fake::Atom((float)(c.longest / 44100.0)));
        EXPECT_TRUE(fake::errors().empty());
    }
    // An hour's memory (2^27 frames beyond it): made, and it plays a take.
    for (float seconds : {inf, 1e30f, 3600.0f}) {
        SCOPED_TRACE("argument " + std::to_string(seconds));
        fake::Object o("looper~", seconds);
        ASSERT_TRUE(o.created());
        o.dsp(64);
        o.message("record");
        blocks(o, 10);
        o.message("record");
        EXPECT_EQ(words(o), (std::vector<std::string>{"recording", "length", "playing"}));
    }
}

// overdub's argument: 0 off, any other number on (infinities too), NaN
// nothing at all.
TEST_F(Looper, OverdubAtAnyValue)
{
    struct Case {
        float value;
        const char *word;  // what it says, from a loop playing with no layer
    } cases[] = {
        {0, nullptr},
        {qnan, nullptr},
        {1, "overdubbing"},
        {-1, "overdubbing"},
        {inf, "overdubbing"},
        {-inf, "overdubbing"},
        {1e-30f, "overdubbing"},
        {3e38f, "overdubbing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("overdub " + std::to_string(c.value));
        fake::Object o("looper~", 10);
        aLoop(o, 100);
        const size_t said = words(o).size();
        o.message("overdub", c.value);
        const auto w = words(o);
        if (c.word) {
            ASSERT_EQ(w.size(), said + 1);
            EXPECT_EQ(w.back(), c.word);
            // And off again: NaN leaves it on.
            o.message("overdub", qnan);
            EXPECT_EQ(words(o).size(), said + 1);
            o.message("overdub", 0.0f);
            EXPECT_EQ(words(o).back(), "playing");
        } else {
            EXPECT_EQ(w.size(), said);
        }
    }
}

// A read that the signal overtakes (a new rate restarts DSP while the
// thread reads the samples): refused with one line and "unread", never
// "read", and the memory it read into given back.
TEST_F(Looper, AReadTheSignalOvertakes)
{
    {
        fake::Object w("looper~", 10);
        aLoop(w, 100);
        w.message("write", {fake::Atom("in.wav")});
        ASSERT_TRUE(waitFor([&] { return lastWord(w) == "written"; }));
    }
    ASSERT_TRUE(waitFor([] { return fake::liveBlocks() == 0; }));  // the writer's thread gone
    fake::Object o("looper~", 10);
    o.dsp(64);
    const int held = fake::liveBlocks();
    fake::holdFiles(true);
    o.message("read", {fake::Atom("in.wav")});
    ASSERT_TRUE(waitFor([] { return fake::filesWaiting() == 1; }));
    fake::holdFiles(false);
    ASSERT_TRUE(waitFor([] { return fake::filesWaiting() == 0; }, false));
    fake::holdFiles(true);
    ASSERT_TRUE(waitFor([] { return fake::filesWaiting() == 1; }));
    fake::errors().clear();
    fake::setSampleRate(48000);
    o.dsp(64);
    fake::holdFiles(false);
    ASSERT_TRUE(waitFor([&] { return lastWord(o) == "read" || lastWord(o) == "unread"; }));
    EXPECT_EQ(lastWord(o), "unread");
    EXPECT_EQ(fake::errors(), std::vector<std::string>{"looper~: in.wav: the signal changed while it was read: read it again"});
    EXPECT_EQ(fake::liveBlocks(), held + 1);  // and the state of its file work, kept
}
