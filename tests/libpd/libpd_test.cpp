// kestrum built into a libpd host. Every class, by its own name
// [kestrum/<class>], runs in a patch that libpd opens, and gives the same
// bits as the same patch in a real Pd with the loadable library. Built
// with KT_LIBPD_MULTI (libpd with PDINSTANCE and PDTHREADS), it also runs
// several instances in several threads at once, each of which must give
// what one instance alone gives, while one more instance keeps creating
// and deleting objects of every class.
//
// Environment: KT_PD (the real Pd, default "pd"), KT_MODULE_DIR (the
// folder of the loadable kestrum for it). Ends with "N passed, N failed".
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "z_libpd.h"

// Plays one fixed input through each class in two hosts and compares the recordings bit by bit.
// patchFor builds the patch text both hosts share: inRealPd wraps it in a self-running driver and
// reads back a WAV file, while inLibpd opens it directly and copies the table out. The main thread
// first fills a list of single-instance results in the order of settings(), and the threaded part
// later compares its own runs with that list by index. Setup order matters: libpd is initialised,
// then the classes are registered, then each instance gets its print hook and audio before it
// opens a patch.
extern "C" void kestrum_setup(void);

namespace {

const int kSamples = 6400;
// 6400 samples are 100 blocks of 64; two more give 102, so the recorder can fill its table before
// processing stops.
const int kTicks = kSamples / 64 + 2;
// Plain ints are enough because check() is called from the main thread only; the worker threads
// store results and leave the checking until after the joins.
int passed = 0, failed = 0;

void check(bool ok, const std::string &what)
{
    if (ok) {
        passed++;
    } else {
        failed++;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

// The messages are sent in the order listed, to the receiver numbered like the inlet. A bare
// number goes as a float, anything else as a selector with float arguments.
struct Setting {
    std::string cls;
    std::vector<std::pair<int, std::string>> before;  // inlet, message
};

const std::vector<Setting> &settings()
{
    static const std::vector<Setting> v = {
        {"volumepedal~", {{1, "0.75"}}},
        {"tremolo~", {{1, "31.4"}, {2, "0.8"}}},
        {"overdrive~", {{1, "0.3"}, {2, "150"}}},
        {"octaverup~", {}},
        {"noisegate~", {{0, "verbose 0"}, {0, "hold 3"}}},
        {"flanger~", {{1, "2"}, {2, "10"}, {3, "5"}}},
        {"eco~", {{1, "20"}, {2, "0.6"}}},
        // Its response from the patch's array kt-ir (patchFor), and a level.
        {"cabinet~", {{0, "set kt-ir"}, {0, "level -3"}}},
        // Its pitches held from block to block are the output (a note, below).
        {"tuner~", {{0, "reference 442"}}},
        {"looper~", {{0, "record"}}},
    };
    return v;
}

// A reproducible input, quiet in its middle third (the gate closes).
std::vector<float> input(const std::string &cls)
{
    std::vector<float> x(kSamples);
    uint32_t s = 12345;
    for (int i = 0; i < kSamples; i++) {
        s = s * 1664525u + 1013904223u;
        x[i] = ((float)(s >> 8) / 8388608.0f - 1.0f) * 0.8f;
        if (i >= 2048 && i < 4096) x[i] *= 0.001f;
        // A note for the tuner: 196 Hz with five partials.
        if (cls == "tuner~") {
            double v = 0;
            for (int h = 1; h <= 5; h++) v += std::sin(2 * 3.141592653589793 * 196 * h * i / 44100) / h;
            x[i] = (float)(0.3 * v);
        }
    }
    return x;
}

// The class between a player and a recorder, its inlets fed from
// receivers kt-in0 .. kt-in3, started by kt-go.
std::string classPatch(const std::string &object)
{
    std::ostringstream p;
    // Connections refer to objects by their order of creation, so the numbers at the line ends
    // must stay true: inserting an object shifts every index after it, here and in patchFor.
    p << "#N canvas 0 0 600 400 12;\n"
      << "#X obj 10 10 table kt-in " << kSamples << ";\n"        // 0
      << "#X obj 10 40 table kt-out " << kSamples << ";\n"       // 1
      << "#X obj 10 70 r kt-go;\n"                               // 2
      << "#X obj 10 100 t b b;\n"                                // 3
      << "#X obj 10 130 tabplay~ kt-in;\n"                       // 4
      << "#X obj 10 200 " << object << ";\n"                     // 5
      << "#X obj 10 260 tabwrite~ kt-out;\n";                    // 6
    // All four receivers are made even for a class with one inlet, so receiver k is object 7 + k
    // whatever the class.
    for (int k = 0; k < 4; k++) p << "#X obj " << 200 + 60 * k << " 160 r kt-in" << k << ";\n";  // 7..10
    // The trigger fires right to left: outlet 1 starts the player, then outlet 0 the recorder.
    // Both happen between two blocks, so playing and recording begin on the same sample.
    p << "#X connect 2 0 3 0;\n#X connect 3 0 6 0;\n#X connect 3 1 4 0;\n"
      << "#X connect 4 0 5 0;\n#X connect 5 0 6 0;\n#X connect 7 0 5 0;\n";
    return p.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    // The temporary stream closes at the end of the statement, so the file is complete before a Pd
    // opens it.
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, which the callers treat as no data.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Connections to the other inlets, only those the class has.
int inletsOf(const std::string &cls)
{
    if (cls == "flanger~") return 4;
    if (cls == "tremolo~" || cls == "overdrive~" || cls == "eco~") return 3;
    if (cls == "volumepedal~") return 2;
    return 1;
}

std::string patchFor(const std::string &cls)
{
    std::string p = classPatch("kestrum/" + cls);
    for (int k = 1; k < inletsOf(cls); k++)
        p += "#X connect " + std::to_string(7 + k) + " 0 5 " + std::to_string(k) + ";\n";
    if (cls == "cabinet~")  // a response of 3000 samples, filled as the patch opens (not
                            // with sinesum, whose points differ between Pd's versions)
        p += "#X obj 300 10 table kt-ir;\n#X obj 300 40 loadbang;\n"
             "#X msg 300 70 \\; kt-ir resize 3000 \\; kt-ir const 0.001 \\; kt-ir 0 0.5 -0.25 0.125;\n"
             "#X connect 12 0 13 0;\n";
    return p;
}

// --- the real Pd ---------------------------------------------------------
std::vector<float> readWavData(const std::string &path)
{
    std::string b = slurp(path);
    std::vector<float> out;
    // The first 12 bytes are the RIFF header; chunks follow, each a 4-byte name, a 4-byte length
    // and its data. With no data chunk the result stays empty.
    size_t at = 12;
    while (at + 8 <= b.size()) {
        uint32_t len;
        std::memcpy(&len, &b[at + 4], 4);
        if (b.compare(at, 4, "data") == 0) {
            out.resize(len / 4);
            std::memcpy(out.data(), &b[at + 8], out.size() * 4);
            break;
        }
        // Chunks are padded to an even length: one of 5 bytes moves the position by 8 + 5 + 1 =
        // 14.
        at += 8 + len + (len & 1);
    }
    return out;
}

std::vector<float> inRealPd(const Setting &s, const std::string &dir)
{
    const std::vector<float> in = input(s.cls);
    writeFile(dir + "/in.raw", std::string((const char *)in.data(), in.size() * 4));
    // The class's patch as a subpatch of a driver that loads the input,
    // sends the settings, starts DSP and the players, writes the output.
    std::string sub = patchFor(s.cls);
    sub = sub.substr(sub.find('\n') + 1);
    std::ostringstream p;
    p << "#N canvas 0 0 600 400 12;\n"
      << "#N canvas 0 0 600 400 dut 0;\n"
      << sub << "#X restore 300 10 pd dut;\n"  // 0
      << "#X obj 10 10 loadbang;\n"                                                // 1
      << "#X obj 10 40 t b b b b;\n"                                               // 2
      << "#X msg 10 300 \\; kt-go bang;\n"                                          // 3
      << "#X msg 60 270 \\; pd dsp 1;\n";                                           // 4
    std::string set;
    for (const auto &m : s.before) set += " \\; kt-in" + std::to_string(m.first) + " " + m.second;
    p << "#X msg 110 240 " << (set.empty() ? "\\; kt-none bang" : set.substr(1)) << ";\n"  // 5
      << "#X msg 160 210 read -raw 0 1 4 l in.raw kt-in;\n"                        // 6
      << "#X obj 160 180 soundfiler;\n"                                            // 7
      << "#X obj 10 80 delay " << (kSamples + 640) * 1000.0 / 44100 << ";\n"        // 8
      << "#X msg 10 110 write -bytes 4 -wave out.wav kt-out;\n"                    // 9
      << "#X obj 10 140 soundfiler;\n"                                             // 10
      << "#X msg 10 170 \\; pd quit;\n"                                             // 11
      << "#X connect 1 0 2 0;\n#X connect 2 3 6 0;\n#X connect 6 0 7 0;\n"
      << "#X connect 2 2 5 0;\n#X connect 2 1 4 0;\n#X connect 2 0 3 0;\n#X connect 2 0 8 0;\n"
      << "#X connect 8 0 9 0;\n#X connect 9 0 10 0;\n#X connect 10 0 11 0;\n";
    writeFile(dir + "/driver.pd", p.str());
    const char *pd = std::getenv("KT_PD");
    const char *mod = std::getenv("KT_MODULE_DIR");
    std::string cmd = "cd '" + dir + "' && timeout 120 " + std::string(pd && *pd ? pd : "pd") +
        " -nogui -nosound -batch -noprefs -stderr -r 44100 -path '" + (mod ? mod : ".") +
        "' -lib kestrum driver.pd > console.txt 2>&1";
    if (std::system(cmd.c_str()) != 0) std::printf("%s\n", slurp(dir + "/console.txt").c_str());
    std::vector<float> out = readWavData(dir + "/out.wav");
    std::string console = slurp(dir + "/console.txt");
    if (console.find("couldn't create") != std::string::npos ||
        console.find("can't load") != std::string::npos)
        std::printf("real Pd: %s\n", console.c_str());
    return out;
}

// --- libpd -----------------------------------------------------------------
thread_local std::string printed;
void onPrint(const char *s) { printed += s; }

// Sends "selector args" (or a bare number) to a receiver.
void sendTo(const std::string &receiver, const std::string &message)
{
    std::istringstream in(message);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    char *end;
    float f = std::strtof(words[0].c_str(), &end);
    if (*end == 0) {
        libpd_float(receiver.c_str(), f);
        return;
    }
    libpd_start_message((int)words.size());
    for (size_t i = 1; i < words.size(); i++) {
        // A word that reads as a number is a float, any other a symbol (an array's name).
        float v = std::strtof(words[i].c_str(), &end);
        if (*end == 0)
            libpd_add_float(v);
        else
            libpd_add_symbol(words[i].c_str());
    }
    libpd_finish_message(receiver.c_str(), words[0].c_str());
}

void dsp(int on)
{
    libpd_start_message(1);
    libpd_add_float((float)on);
    libpd_finish_message("pd", "dsp");
}

// Runs one class's patch in the current instance; its output.
std::vector<float> inLibpd(const Setting &s, const std::string &dir)
{
    const std::string name = "kt-" + std::to_string((uintptr_t)&printed) + ".pd";
    writeFile(dir + "/" + name, patchFor(s.cls));
    void *patch = libpd_openfile(name.c_str(), dir.c_str());
    std::vector<float> out;
    if (!patch) return out;
    std::vector<float> in = input(s.cls);
    libpd_write_array("kt-in", 0, in.data(), kSamples);
    for (const auto &m : s.before) sendTo("kt-in" + std::to_string(m.first), m.second);
    dsp(1);
    libpd_bang("kt-go");
    std::vector<float> silence(64 * 2 * kTicks), sink(64 * 2 * kTicks);
    libpd_process_float(kTicks, silence.data(), sink.data());
    out.resize(kSamples);
    if (libpd_read_array(out.data(), "kt-out", 0, kSamples) != 0) out.clear();
    dsp(0);
    libpd_closefile(patch);
    return out;
}

bool sameBits(const std::vector<float> &a, const std::vector<float> &b)
{
    // Compares bytes, not values: 0 and -0 differ, and a NaN equals an identical NaN. Two empty
    // recordings don't match, so a run that failed in both hosts cannot pass.
    return a.size() == b.size() && !a.empty() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// Acts on the current instance, so a thread must select its instance first.
void startInstance()
{
    libpd_set_printhook(onPrint);
    libpd_init_audio(2, 2, 44100);
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/kestrum-libpd-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    libpd_set_printhook(onPrint);
    libpd_init();
#ifdef KT_LIBPD_MULTI
    // The instances exist before the classes are registered, and more are
    // made after: each must have them.
    const int kThreads = 4;
    std::vector<t_pdinstance *> instances;
    for (int k = 0; k < 2; k++) instances.push_back(libpd_new_instance());
    libpd_set_instance(libpd_main_instance());
#endif
    kestrum_setup();
#ifdef KT_LIBPD_MULTI
    for (int k = 2; k < kThreads + 1; k++) instances.push_back(libpd_new_instance());
    libpd_set_instance(libpd_main_instance());
#endif
    startInstance();

    // One instance: the same bits as the real Pd.
    std::vector<std::vector<float>> alone;
    for (const auto &s : settings()) {
        alone.push_back(inLibpd(s, dir));
        std::vector<float> ref = inRealPd(s, dir);
        check(alone.back().size() == (size_t)kSamples, s.cls + ": libpd recorded its output");
        size_t first = 0;
        while (first < ref.size() && first < alone.back().size() &&
            std::memcmp(&ref[first], &alone.back()[first], 4) == 0)
            first++;
        check(sameBits(alone.back(), ref), s.cls + ": libpd gives the real Pd's bits (" + std::to_string(ref.size()) + " samples from the real Pd, the first differing: " + std::to_string(first) + (first < ref.size() && first < alone.back().size() ? ", " + std::to_string(alone.back()[first]) + " against " + std::to_string(ref[first]) : "") + ")");
    }
    check(printed.find("couldn't create") == std::string::npos, "every object created: " + printed);
    // kestrum_setup registered the plain names as well.
    {
        writeFile(dir + "/plain.pd", "#N canvas 0 0 400 300 12;\n#X obj 10 10 eco~;\n#X obj 10 40 flanger~;\n"
                                     "#X obj 10 70 volumepedal~ 1;\n#X obj 10 100 tremolo~;\n#X obj 10 130 overdrive~;\n"
                                     "#X obj 10 160 octaverup~;\n#X obj 10 190 noisegate~;\n#X obj 10 220 tuner~;\n"
                                     "#X obj 10 250 looper~ 1;\n");
        printed.clear();
        void *p = libpd_openfile("plain.pd", dir.c_str());
        check(p && printed.find("couldn't create") == std::string::npos, "the plain names: " + printed);
        if (p) libpd_closefile(p);
    }

#ifdef KT_LIBPD_MULTI
    // Several instances in several threads at once, each running every
    // class three times; one more creates and deletes objects meanwhile.
    std::atomic<int> running{kThreads};
    std::vector<std::vector<std::vector<float>>> got(kThreads);
    std::vector<std::string> consoles(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            libpd_set_instance(instances[t]);
            startInstance();
            for (int round = 0; round < 3; round++)
                for (const auto &s : settings()) got[t].push_back(inLibpd(s, dir));
            consoles[t] = printed;
            running--;
        });
    int churned = 0;
    std::string churnConsole;
    std::thread churn([&] {
        libpd_set_instance(instances[kThreads]);
        startInstance();
        std::string text = "#N canvas 0 0 400 300 12;\n";
        for (const auto &s : settings()) text += "#X obj 10 10 kestrum/" + s.cls + ";\n";
        text += "#X obj 10 10 osc~ 220;\n#X obj 10 10 dac~;\n";
        writeFile(dir + "/churn.pd", text);
        dsp(1);
        std::vector<float> in(64 * 2), out(64 * 2);
        while (running > 0) {
            void *p = libpd_openfile("churn.pd", dir.c_str());
            if (p) churned++;
            libpd_process_float(1, in.data(), out.data());
            if (p) libpd_closefile(p);
        }
        churnConsole = printed;
    });
    for (auto &th : threads) th.join();
    churn.join();
    for (int t = 0; t < kThreads; t++) {
        check(consoles[t].find("couldn't create") == std::string::npos, "thread " + std::to_string(t) + ": " + consoles[t]);
        for (size_t i = 0; i < got[t].size(); i++) {
            const std::string &cls = settings()[i % settings().size()].cls;
            check(sameBits(got[t][i], alone[i % settings().size()]),
                "thread " + std::to_string(t) + ", run " + std::to_string(i) + " (" + cls +
                    "): the bits of one instance alone");
        }
    }
    check(churned > 0 && churnConsole.find("couldn't create") == std::string::npos,
        "objects created and deleted meanwhile (" + std::to_string(churned) + " times): " + churnConsole);
    std::printf("instances: %d threads at once, the patch of every class opened and closed %d times meanwhile\n",
        kThreads, churned);
#endif
    std::string rm = std::getenv("KT_KEEP_RUNS") ? "true" : "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) {}
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
