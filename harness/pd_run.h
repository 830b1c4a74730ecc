// Runs objects of the library inside a real, headless Pd and captures
// their output bit for bit.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "memory.h"
#include "message.h"

namespace kt {

// A patch under construction: objects are numbered in the order they are
// added, as Pd numbers them when it reads the file.
class Canvas {
public:
    explicit Canvas(std::string header);  // "#N canvas ...;"
    int add(const std::string &line);     // a whole record; returns its index
    int obj(const std::string &text);
    int msg(const std::string &text);     // text in Pd's escaping (\\; \\,)
    int objAt(int x, int y, const std::string &text);  // at a place on the canvas
    int msgAt(int x, int y, const std::string &text);
    void declare(const std::string &text);  // "#X declare": not an object, no index
    void connect(int from, int outlet, int to, int inlet);
    int sub(const Canvas &child, const std::string &name);  // a subpatch: one object here
    std::string str() const;
    // The objects and connections as dynamic-patching messages to
    // `receiver` ("pd-sub"), for a message box: "\\; pd-sub obj ...".
    std::string messagesTo(const std::string &receiver) const;

private:
    std::string y() const;
    std::string header_;
    std::vector<std::string> lines_, connections_;
    int count_ = 0;
};

// A message that reaches the object just before it processes block
// `block` (counting the object's own blocks from 0).
struct TimedMessage {
    int block;
    int inlet;
    std::string text;
};

// An array of the patch's top level ([table <name> <size>]), filled from a
// float file before the messages of `before` and before DSP starts.
struct PdArray {
    std::string name;
    std::vector<float> data;
    std::vector<double> data64;    // for Pd64: 64-bit values instead of data
};

struct PdRun {
    std::string object;            // e.g. "eco~" or "eco~ 5"
    std::vector<float> input;      // fed from sample 0 of the first block
    // For Pd64: 64-bit samples fed instead of input, and the output read
    // back in 64 bits (output64), both through 64-bit float files.
    std::vector<double> input64;
    int sampleRate = 44100;
    int blockSize = 64;            // through block~ in the subpatch that holds the object
    // block~'s third argument: the subpatch runs at this multiple of Pd's
    // rate (2, 4: oversampled; 0.5: downsampled), and so do its tabplay~
    // and tabwrite~, one table sample per subpatch sample.
    float upsampling = 1;
    // The subpatch is made at Pd's own rate and set to `upsampling` just
    // before DSP starts, so the object is created at another rate than
    // the one it runs at.
    bool reblock = false;
    Memory memory = Memory::InPlace;
    std::vector<PdArray> arrays;   // filled before `before` is sent
    std::vector<Message> before;   // sent before DSP starts, in order
    std::vector<TimedMessage> during;
    std::string libraryDir;        // folder of the library binary; libraryDir() by default
    std::string flagsBefore;       // Pd flags ahead of the library's own (another -lib first)
    std::string flagsAfter;        // Pd flags after them (another -lib loaded after kestrum)
    bool expectCreated = true;     // fail on "couldn't create" and other console errors
    // The first outlet is recorded as the output: a signal, or the floats
    // of a control outlet (tuner~'s pitch) held from the block after each.
    // Control outlets whose messages (floats, or a word and its float) are
    // recorded, each with the logical time it came at.
    std::vector<int> messageOutlets;
    // Files put into the run's folder before Pd starts: name, then bytes.
    std::vector<std::pair<std::string, std::string>> files;
    // If set, the run's folder stays and its path lands here (files the
    // object wrote), for the caller to read and remove.
    std::string *keepDir = nullptr;
    // runPdChannels: the multichannel object gets one channel fewer until
    // just before this block, when a DSP restart gives it the last too.
    int growAt = -1;
};

// Classification of every output sample, because tabwrite~ stores NaN,
// infinities and magnitudes beyond about 2^64 or below 2^-63 as 0 in
// x86 and 32-bit ARM Pd (64-bit ARM Pd keeps every bit). Tiny: nonzero
// below 1e-18 in size; Denormal: below the smallest normal float, which a
// Pd that flushes them (Linux Pds built with Pd's own -ffast-math set the
// processor's flush-to-zero at start) never shows.
enum Flag { Ordinary = 0,
    NaN = 1,
    PlusInf = 2,
    MinusInf = 3,
    Tiny = 4,
    Huge = 5,
    Denormal = 6 };

// A message an object sent from one of its control outlets: a float, or
// a selector with an optional float ("length 2.5"); the sample it came
// after, counted from input sample 0 at the object's rate (a message sent
// after a block's perform comes at that block's end).
struct PdMessage {
    int outlet;
    double sample;
    std::string selector;  // "float" for a float
    float value;
    bool operator==(const PdMessage &o) const;
};
void PrintTo(const PdMessage &m, std::ostream *os);

struct PdResult {
    std::vector<PdMessage> messages;  // from run.messageOutlets, in order
    std::vector<float> output;
    std::vector<float> flags;  // one Flag per output sample
    std::vector<double> output64;  // the output of a run with input64
    std::string console;       // everything Pd printed
    bool ok = false;           // Pd ran cleanly and the whole output was read
    std::string problem;       // why not, with the console text
};

// Runs one headless Pd. With expectCreated, a console that shows the
// library did not load, the object could not be created or a connection
// failed makes the result not ok.
PdResult runPd(const PdRun &run);

// A multichannel object (Pd 0.54 and later) beside one-channel objects of
// its class, all made in one patch and sent the same messages.
struct PdChannelsResult {
    // Per channel: what the multichannel object gave, and what a
    // one-channel object fed that channel alone gave.
    std::vector<std::vector<float>> multi, single;
    std::string console;
    bool ok = false;
    std::string problem;
};

// Runs run.object on a signal of inputs.size() channels, put together by
// [snake~ in] and taken apart by [snake~ out], in run.memory's layout,
// and one one-channel object per channel, each fed by its own
// [tabplay~] in a plain chain. run.before and run.during reach every
// object; upsampling and reblock are not used. Up to 64 channels (what a
// sound file holds).
PdChannelsResult runPdChannels(const PdRun &run, const std::vector<std::vector<float>> &inputs);

// What the suite knows of the Pd it drives: its version, the size of its
// float and whether it has multichannel signals, asked of that Pd once
// (a short patch without the library). A Pd that does not answer throws.
struct PdHost {
    int major = 0, minor = 0;   // 0 and 53 for Pd 0.53.1, as Pd says it
    int floatSize = 32;         // 64 in a Pd64
    bool multichannel = false;  // [snake~]: Pd 0.54 and later
};
const PdHost &pdHost();

// From the Pd's command line (KT_PD): the emulator it runs behind ("wine",
// "qemu", or "" for a native Pd), and whether it is the build machine's
// own `pd` (KT_PD unset or "pd").
std::string pdEmulator();
bool isBuildMachinesPd();

// Whether the host has multichannel signals ([snake~]). A Pd of 0.54 or
// later without them throws: its multichannel tests would skip unseen.
bool hostHasMultichannel();

// How runPatch runs a patch.
struct PatchOptions {
    int sampleRate = 44100;
    std::string libraryDir;          // folder of the library; libraryDir() by
                                     // default, "-" loads none
    std::string extraFlags;          // more of Pd's flags ("-path ...")
    std::string launcher;            // goes before pd on the command line (valgrind ...)
    std::string *keepDir = nullptr;  // if set, the run's folder stays and its
                                     // path lands here, for the caller to read
                                     // and remove
    // Files put into the run's folder before Pd starts: name, then bytes.
    std::vector<std::pair<std::string, std::string>> files;
    // Pd's logical time kept to the clock's (no -batch): what a thread of
    // an object's own does then has time to happen, as it has for a player.
    bool realTime = false;
};

// Runs a whole patch text through a headless Pd in a fresh folder;
// returns the console text.
std::string runPatch(const std::string &patch, const PatchOptions &options = {});
void removeRunDir(const std::string &dir);

// A whole file's bytes ("" when it cannot be read).
std::string slurp(const std::string &path);

// Whether the host's tabwrite~ stores NaN, infinities and extreme
// magnitudes as 0; asked of the host once, with a short run.
bool tabwriteZeroesBigOrSmall();

// Whether the host's expr~ tells a NaN from an infinity, so that the flag
// of a NaN output sample is NaN (Pd 0.52's takes it for +inf); asked in
// the same run.
bool hostFlagsNaN();

// Console lines that mean something went wrong in Pd.
bool consoleHasError(const std::string &console);

// Float WAV files as Pd reads and writes them.
void writeFloatWav(const std::string &path, const std::vector<float> &samples,
    int sampleRate, int channels = 1);
std::vector<std::vector<float>> readFloatWav(const std::string &path);
// The bytes of such a file, for PatchOptions::files.
std::string floatWavBytes(const std::vector<float> &samples, int sampleRate, int channels = 1);
// The same with 64-bit samples (Pd64's soundfiler writes them with -bytes 8).
void writeDoubleWav(const std::string &path, const std::vector<double> &samples, int sampleRate);
std::vector<std::vector<double>> readDoubleWav(const std::string &path);

std::string buildDir();
std::string sourceDir();
// The Pd command line ("pd" unless KT_PD says otherwise: a Pd built from
// source, or one behind wine or qemu) and the folder the library is
// loaded from (KT_LIBRARY_DIR, else the build's).
std::string pdCommand();
std::string libraryDir();
// The folder to load the library from where a class's help symbol
// ("..//help//<class>", from the binary's folder) must find its help: this
// build's library from its installed layout in the build tree
// (pd-tree/kestrum/bin), which holds wherever the build folder is; a
// library given from elsewhere (KT_LIBRARY_DIR) from its own folder.
std::string libraryDirForHelp();

}  // namespace kt
