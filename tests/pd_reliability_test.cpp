// On stage: objects created and deleted while DSP runs under valgrind,
// a heavy load of every class at once, and any creation arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "pd_test.h"

using namespace kt;

namespace {

// Settings sent to the instances of each class: (inlet, low, high).
struct Control {
    int inlet;
    double lo, hi;
};

const std::vector<std::vector<Control>> controls = {
    {{1, 0, 2}},                                  // volumepedal~
    {{1, 0, 60}, {2, 0, 1}},                      // tremolo~
    {{1, 0, 1}, {2, -100, 900}},                  // overdrive~
    {},                                           // octaverup~
    {},                                           // noisegate~
    {{2, 0, 100}, {1, 0, 10}, {3, 0, 20}},        // flanger~
    {{1, 0, 2000}, {2, 0, 0.95}},                 // eco~
};

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The objects that Pd says it could not create, by their text.
std::multiset<std::string> notCreated(const std::string &console)
{
    std::multiset<std::string> out;
    auto lines = consoleLines(console);
    for (size_t i = 1; i < lines.size(); i++)
        if (lines[i].find("couldn't create") != std::string::npos) {
            std::string t = lines[i - 1];
            size_t p = t.find(": ");
            out.insert(p == std::string::npos ? t : t.substr(p + 2));
        }
    return out;
}

}  // namespace

TEST(Reliability, CreationArgumentsOfEveryKind)
{
    const std::vector<std::string> args = {"", "3", "-2.5", "1e+39", "foo", "1 2 3",
        "1 foo", "foo 1", "- -", "0 0 0 0 0 0 0 0 0 0 0 0"};
    std::string p = "#N canvas 0 0 800 600 12;\n";
    std::multiset<std::string> expected;
    int y = 0;
    for (const auto &c : allClasses)
        for (const auto &a : args) {
            std::string text = a.empty() ? c : c + " " + a;
            p += "#X obj 20 " + std::to_string(y += 20) + " " + text + ";\n";
            // Pd's own rule for an optional float: a symbol in its place
            // refuses the object; extra arguments are dropped.
            bool symbolFirst = !a.empty() && !std::isdigit((unsigned char)a[0]) && a[0] != '-';
            if (a == "- -") symbolFirst = true;
            if (c != "flanger~" && symbolFirst) expected.insert(text);
        }
    p += "#X obj 400 20 loadbang;\n#X obj 400 50 delay 200;\n"
         "#X msg 400 80 \\; pd dsp 1;\n#X msg 400 110 \\; pd quit;\n";
    int n = (int)(allClasses.size() * args.size());
    p += "#X connect " + std::to_string(n) + " 0 " + std::to_string(n + 1) + " 0;\n";
    p += "#X connect " + std::to_string(n) + " 0 " + std::to_string(n + 2) + " 0;\n";
    p += "#X connect " + std::to_string(n + 1) + " 0 " + std::to_string(n + 3) + " 0;\n";
    std::string console = runPatch(p);
    EXPECT_EQ(console.find("pd exited with status"), std::string::npos) << console;
    EXPECT_EQ(notCreated(console), expected) << console;
}

// Creates 100 objects of every class in a subpatch while DSP runs, feeds
// them, deletes them all, and does it again, under valgrind's memcheck.
TEST(Reliability, CreateAndDeleteUnderValgrind)
{
    std::string make;
    const std::string c = " \\; pd-kt-dyn ";
    make += c + "obj 0 0 osc~ 220" + c + "obj 0 0 dac~";
    int index = 2;
    for (size_t k = 0; k < allClasses.size(); k++) {
        for (int i = 0; i < 100; i++, index++) {
            make += c + "obj 0 0 " + allClasses[k];
            make += c + "connect 0 0 " + std::to_string(index) + " 0";
            make += c + "connect " + std::to_string(index) + " 0 1 0";
        }
    }
    // A few settings, through receives wired to every instance's inlets.
    int first = 2;
    for (size_t k = 0; k < allClasses.size(); k++, first += 100) {
        for (const auto &ctl : controls[k]) {
            make += c + "obj 0 0 r kt-set-" + std::to_string(k) + "-" + std::to_string(ctl.inlet);
            for (int i = 0; i < 100; i++)
                make += c + "connect " + std::to_string(index) + " 0 " +
                    std::to_string(first + i) + " " + std::to_string(ctl.inlet);
            index++;
        }
    }
    std::string set = "\\; kt-set-6-1 20 \\; kt-set-6-2 0.6 \\; kt-set-5-2 10 \\; kt-set-5-1 2"
        " \\; kt-set-1-1 30 \\; kt-set-1-2 1 \\; kt-set-2-1 0.5 \\; kt-set-0-1 0.5";
    std::string p = "#N canvas 0 0 800 600 12;\n"
        "#N canvas 0 0 400 300 kt-dyn 0;\n#X restore 10 10 pd kt-dyn;\n"   // 0
        "#X obj 10 40 loadbang;\n"                                          // 1
        "#X msg 10 70 \\; pd dsp 1 " + make + " " + set + ";\n"            // 2
        "#X obj 10 100 delay 300;\n"                                        // 3
        "#X msg 10 130 \\; pd-kt-dyn clear " + make + " " + set + ";\n"    // 4
        "#X obj 10 160 delay 300;\n"                                        // 5
        "#X msg 10 190 \\; pd-kt-dyn clear \\; pd quit;\n"                  // 6
        "#X connect 1 0 2 0;\n#X connect 1 0 3 0;\n#X connect 3 0 4 0;\n"
        "#X connect 3 0 5 0;\n#X connect 5 0 6 0;\n";
    std::string dir;
    std::string console = runPatch(p, 44100, "", "",
        "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite"
        " --num-callers=40 --log-file=vg.log",
        &dir);
    std::string log = slurp(dir + "/vg.log");
    removeRunDir(dir);
    EXPECT_FALSE(consoleHasError(console)) << console;
    ASSERT_NE(log.find("ERROR SUMMARY"), std::string::npos) << "valgrind did not finish:\n" << log;

    // Every error record, and every definite leak, whose stack passes
    // through the library.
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
            r.find("definitely lost in loss record") != std::string::npos;
        if (ours && error) {
            problems++;
            report += r + "\n";
        }
    }
    EXPECT_EQ(problems, 0) << report;
    // What was placed was freed: no large block of ours is left behind.
    EXPECT_EQ(log.find("882,000 bytes"), std::string::npos) << log;
    EXPECT_EQ(log.find("17,640 bytes"), std::string::npos) << log;
}

// 200 instances of every class at once for 60 s of audio, their settings
// changed every few blocks; prints the speed of the run.
TEST(Reliability, LoadOfEveryClassAtOnce)
{
    const int instances = 200;
    const double seconds = 60;
    Canvas p("#N canvas 0 0 800 600 12;");
    int noise = p.obj("noise~");
    int src = p.obj("*~ 0.5");
    p.connect(noise, 0, src, 0);
    for (size_t k = 0; k < allClasses.size(); k++) {
        // All outputs of a class summed into one inlet, then flagged.
        int flag = p.obj("expr~ if(isnan($v1) || isinf($v1) \\, 1 \\, 0)");
        int env = p.obj("env~ 1024 1024");
        int gt = p.obj("> 0");
        int once = p.obj("change");
        int sel = p.obj("sel 1");
        int pr = p.obj("print kt-bad-" + allClasses[k]);
        p.connect(flag, 0, env, 0);
        p.connect(env, 0, gt, 0);
        p.connect(gt, 0, once, 0);
        p.connect(once, 0, sel, 0);
        p.connect(sel, 0, pr, 0);
        std::vector<int> objs;
        for (int i = 0; i < instances; i++) {
            int o = p.obj(allClasses[k]);
            objs.push_back(o);
            p.connect(src, 0, o, 0);
            p.connect(o, 0, flag, 0);
        }
        for (const auto &ctl : controls[k]) {
            // Every 3 ms (about two blocks) a new random value.
            int metro = p.obj("metro 3");
            int rnd = p.obj("random 1000");
            int scale = p.obj("expr " + num(ctl.lo) + " + $f1 * " + num((ctl.hi - ctl.lo) / 1000));
            int r = p.obj("r kt-go");
            p.connect(r, 0, metro, 0);
            p.connect(metro, 0, rnd, 0);
            p.connect(rnd, 0, scale, 0);
            for (int o : objs) p.connect(scale, 0, o, ctl.inlet);
        }
        if (allClasses[k] == "flanger~") {
            int metro = p.obj("metro 500");
            int r = p.obj("r kt-go");
            p.connect(r, 0, metro, 0);
            for (int o : objs) p.connect(metro, 0, o, 0);
        }
    }
    int lb = p.obj("loadbang");
    int start = p.msg("\\; pd dsp 1 \\; kt-go bang");
    int end = p.obj("delay " + num(seconds * 1000));
    int quit = p.msg("\\; pd quit");
    p.connect(lb, 0, start, 0);
    p.connect(lb, 0, end, 0);
    p.connect(end, 0, quit, 0);

    auto t0 = std::chrono::steady_clock::now();
    std::string console = runPatch(p.str());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string rest = std::regex_replace(console, std::regex("(amplitude estimada: [^\n]*|n\xe3o)\n"), "");
    EXPECT_FALSE(consoleHasError(rest)) << rest.substr(0, 4000);
    EXPECT_EQ(rest.find("kt-bad-"), std::string::npos) << rest.substr(0, 4000);
    std::printf("load: %.0f s of audio through %d instances of each of the 7 classes in %.1f s:"
                " %.2f x real time\n",
        seconds, instances, wall, seconds / wall);
    RecordProperty("realtime_factor", std::to_string(seconds / wall));
}
