// On stage: objects created and deleted while DSP runs under valgrind,
// a heavy load of every class at once, and any creation arguments.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "pd_test.h"

// Held to what a 32-bit Pd gives; Pd64 has its own tests (pd_pd64_test.cpp).
KT_FILE_NEEDS_32BIT_PD("compares exact 32-bit outputs");
KT_FILE_NEEDS_A_MAIN_PD("the long runs, the same code in every Pd");

using namespace kt;

namespace {

// The objects that Pd says it could not create, by their text.
std::multiset<std::string> notCreated(const std::string &console)
{
    std::multiset<std::string> out;
    auto lines = consoleLines(console);
    for (size_t i = 1; i < lines.size(); i++)
        if (lines[i].find("couldn't create") != std::string::npos) {
            std::string t = lines[i - 1];
            size_t p = t.find(": ");
            t = p == std::string::npos ? t : t.substr(p + 2);
            // Pd 0.51 and 0.52 print the box's text after a space.
            out.insert(t.substr(std::min(t.find_first_not_of(' '), t.size())));
        }
    return out;
}

}  // namespace

TEST(Reliability, CreationArgumentsOfEveryKind)
{
    const std::vector<std::string> args = {"", "3", "-2.5", "1e+39", "foo", "1 2 3",
        "1 foo", "foo 1", "- -", "0 0 0 0 0 0 0 0 0 0 0 0"};
    Canvas p("#N canvas 0 0 800 600 12;");
    std::multiset<std::string> expected;
    for (const auto &c : builtClasses())
        for (const auto &a : args) {
            std::string text = a.empty() ? c : c + " " + a;
            p.obj(text);
            // Pd's own rule for an optional float: a symbol in its place
            // refuses the object; extra arguments are dropped.
            bool symbolFirst = !a.empty() && !std::isdigit((unsigned char)a[0]) && a[0] != '-';
            if (a == "- -") symbolFirst = true;
            // cabinet~ takes any atoms (a word names its array).
            if (c != "flanger~" && c != "cabinet~" && symbolFirst) expected.insert(text);
        }
    int load = p.obj("loadbang");
    int wait = p.obj("delay 200");
    int dsp = p.msg("\\; pd dsp 1");
    int quit = p.msg("\\; pd quit");
    p.connect(load, 0, wait, 0);
    p.connect(load, 0, dsp, 0);
    p.connect(wait, 0, quit, 0);
    std::string console = runPatch(p.str());
    EXPECT_EQ(console.find("pd exited with status"), std::string::npos) << console;
    EXPECT_EQ(notCreated(console), expected) << console;
}

// Creates 100 objects of every class in a subpatch while DSP runs, feeds
// them, deletes them all, and does it again, under valgrind's memcheck.
TEST(Reliability, CreateAndDeleteUnderValgrind)
{
    KT_SKIP_UNDER_EMULATION("valgrind checks native code only");
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("a long run, made once on this build's own library");
    // The subpatch's contents, sent to it as messages.
    Canvas dyn("");
    int osc = dyn.obj("osc~ 220");
    int dac = dyn.obj("dac~");
    std::string set;
    for (const auto &cls : builtClasses()) {
        std::vector<int> objs;
        for (int i = 0; i < 100; i++) {
            // A looper's memory is its longest loop: a second of it here.
            int o = dyn.obj(cls == "cabinet~" ? "cabinet~ kt-cab" : cls == "looper~" ? "looper~ 1"
                                                                                     : cls);
            dyn.connect(osc, 0, o, 0);
            dyn.connect(o, 0, dac, 0);
            objs.push_back(o);
        }
        // A setting in the middle of each control's range, through a
        // receive wired to every instance.
        for (const auto &ctl : controlsOf(cls)) {
            std::string name = "kt-set-" + cls + "-" + std::to_string(ctl.inlet);
            int r = dyn.obj("r " + name);
            for (int o : objs) dyn.connect(r, 0, o, ctl.inlet);
            set += " \\; " + name + " " + num((ctl.low + ctl.high) / 2);
        }
    }
    const std::string make = dyn.messagesTo("pd-kt-dyn");
    // Then one echo and one flanger for longer than the echo's 5 s line,
    // so that its positions wrap around the line at least once.
    Canvas longRun("");
    std::string setLong;
    {
        int o = longRun.obj("osc~ 220");
        int d = longRun.obj("dac~");
        for (const char *cls : {"eco~", "flanger~"}) {
            if (!built(cls)) continue;
            int e = longRun.obj(cls);
            longRun.connect(o, 0, e, 0);
            longRun.connect(e, 0, d, 0);
            if (std::string(cls) == "eco~") {
                longRun.connect(longRun.obj("r kt-long-atraso"), 0, e, 1);
                longRun.connect(longRun.obj("r kt-long-decaimento"), 0, e, 2);
                setLong = " \\; kt-long-atraso 300 \\; kt-long-decaimento 0.5";
            }
        }
    }
    const std::string makeLong = longRun.messagesTo("pd-kt-dyn");
    Canvas p("#N canvas 0 0 800 600 12;");
    p.sub(Canvas("#N canvas 0 0 400 300 kt-dyn 0;"), "kt-dyn");
    // cabinet~'s response: 3000 taps, so that every kind of partition plays.
    p.obj("table kt-cab 3000");
    int load = p.obj("loadbang");
    int fill = p.msg("\\; kt-cab sinesum 3000 0.3 0.2 0.1");
    p.connect(load, 0, fill, 0);
    int first = p.msg("\\; pd dsp 1" + make + set);
    int wait1 = p.obj("delay 300");
    int again = p.msg("\\; pd-kt-dyn clear" + make + set);
    int wait2 = p.obj("delay 300");
    int third = p.msg("\\; pd-kt-dyn clear" + makeLong + setLong);
    int wait3 = p.obj("delay 5300");
    int end = p.msg("\\; pd-kt-dyn clear \\; pd quit");
    p.connect(load, 0, first, 0);
    p.connect(load, 0, wait1, 0);
    p.connect(wait1, 0, again, 0);
    p.connect(wait1, 0, wait2, 0);
    p.connect(wait2, 0, third, 0);
    p.connect(wait2, 0, wait3, 0);
    p.connect(wait3, 0, end, 0);
    std::string dir;
    PatchOptions opt;
    opt.launcher = "valgrind --tool=memcheck --leak-check=full"
                   " --show-leak-kinds=definite,indirect,possible --num-callers=40 --log-file=vg.log";
    opt.keepDir = &dir;
    std::string console = runPatch(p.str(), opt);
    std::string log = slurp(dir + "/vg.log");
    removeRunDir(dir);
    EXPECT_FALSE(consoleHasError(console)) << console;
    ASSERT_NE(log.find("ERROR SUMMARY"), std::string::npos) << "valgrind did not finish:\n"
                                                            << log;

    // Every error record, and every block lost (what was placed and then
    // deleted gave back all it took), whose stack passes through the library.
    std::vector<std::string> records;
    std::string current;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::string body = std::regex_replace(line, std::regex("^==\\d+== ?"), "");
        if (body.empty()) {
            if (!current.empty()) records.push_back(current);
            current.clear();
        } else {
            current += body + "\n";
        }
    }
    if (!current.empty()) records.push_back(current);
    int problems = 0;
    std::string report;
    for (const auto &r : records) {
        bool ours = r.find("kestrum.pd_linux") != std::string::npos;
        bool error = r.find("Invalid read") != std::string::npos ||
            r.find("Invalid write") != std::string::npos ||
            r.find("Invalid free") != std::string::npos ||
            r.find("uninitialised") != std::string::npos ||
            r.find("lost in loss record") != std::string::npos;
        if (ours && error) {
            problems++;
            report += r + "\n";
        }
    }
    EXPECT_EQ(problems, 0) << report;
}

// 200 instances of every class at once for 60 s of audio, their settings
// changed every few blocks; prints the speed of the run.
TEST(Reliability, LoadOfEveryClassAtOnce)
{
    KT_SKIP_UNDER_EMULATION("60 s of audio, a speed figure, many times slower emulated");
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("a long run, made once on this build's own library");
    const int instances = 200;
    const double seconds = 60;
    Canvas p("#N canvas 0 0 800 600 12;");
    int noise = p.obj("noise~");
    int src = p.obj("*~ 0.5");
    p.connect(noise, 0, src, 0);
    for (const auto &cls : builtClasses()) {
        // All outputs of a class summed into one inlet, then flagged.
        int flag = p.obj("expr~ if(isnan($v1) || isinf($v1) \\, 1 \\, 0)");
        int env = p.obj("env~ 1024 1024");
        int gt = p.obj("> 0");
        int once = p.obj("change");
        int sel = p.obj("sel 1");
        int pr = p.obj("print kt-bad-" + cls);
        p.connect(flag, 0, env, 0);
        p.connect(env, 0, gt, 0);
        p.connect(gt, 0, once, 0);
        p.connect(once, 0, sel, 0);
        p.connect(sel, 0, pr, 0);
        std::vector<int> objs;
        for (int i = 0; i < instances; i++) {
            int o = p.obj(cls == "cabinet~" ? "cabinet~ kt-cab" : cls);
            objs.push_back(o);
            p.connect(src, 0, o, 0);
            p.connect(o, 0, flag, 0);
        }
        for (const auto &ctl : controlsOf(cls)) {
            // Every 3 ms (about two blocks) a new random value.
            int metro = p.obj("metro 3");
            int rnd = p.obj("random 1000");
            int scale = p.obj("expr " + num(ctl.low) + " + $f1 * " + num((ctl.high - ctl.low) / 1000));
            int r = p.obj("r kt-go");
            p.connect(r, 0, metro, 0);
            p.connect(metro, 0, rnd, 0);
            p.connect(rnd, 0, scale, 0);
            for (int o : objs) p.connect(scale, 0, o, ctl.inlet);
        }
        if (cls == "flanger~") {
            int metro = p.obj("metro 500");
            int r = p.obj("r kt-go");
            p.connect(r, 0, metro, 0);
            for (int o : objs) p.connect(metro, 0, o, 0);
        }
    }
    p.obj("table kt-cab 512");
    int lb = p.obj("loadbang");
    int start = p.msg("\\; kt-cab sinesum 512 0.3 0.2 \\; pd dsp 1 \\; kt-go bang");
    int end = p.obj("delay " + num(seconds * 1000));
    int quit = p.msg("\\; pd quit");
    p.connect(lb, 0, start, 0);
    p.connect(lb, 0, end, 0);
    p.connect(end, 0, quit, 0);

    auto t0 = std::chrono::steady_clock::now();
    std::string console = runPatch(p.str());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string rest = withoutGateLines(console);
    EXPECT_FALSE(consoleHasError(rest)) << rest.substr(0, 4000);
    EXPECT_EQ(rest.find("kt-bad-"), std::string::npos) << rest.substr(0, 4000);
    std::printf("load: %.0f s of audio through %d instances of each of the %zu classes in %.1f s:"
                " %.2f x real time\n",
        seconds, instances, builtClasses().size(), wall, seconds / wall);
    RecordProperty("realtime_factor", std::to_string(seconds / wall));
}
