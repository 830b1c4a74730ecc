// A small host of our own that implements the part of Pd's interface the
// library uses, records what the library asks of it, and lets a test
// drive objects with exact block lengths and failing allocations.
#pragma once

#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "m_pd.h"

namespace fake {

// Called when the library asks something of the host that Pd would not
// accept; aborts unless a test installs its own.
extern void (*onProblem)(const std::string &);

// What a registered class shows the host and, through it, the user.
struct ClassInfo {
    std::string name;
    size_t size = 0;
    int flags = 0;
    bool hasFree = false;
    std::vector<t_atomtype> args;   // creation-argument types
    std::set<std::string> methods;  // selectors, "bang" for a bang method
    // The argument types each selector was registered with, as
    // class_addmethod was given them ("bang": none).
    std::map<std::string, std::vector<t_atomtype>> methodArgs;
    int signalOnset = -1;
    std::string help;
    // Further names (class_addcreator) with their creation-argument types.
    std::vector<std::pair<std::string, std::vector<t_atomtype>>> creators;
};

// The registered classes.
std::vector<ClassInfo> classes();
void reset();                  // forget classes, posts and counters
void loadLibrary();            // calls kestrum_setup once per reset

std::vector<std::string> &posts();
std::vector<std::string> &errors();  // what pd_error was asked to say
// Whether this host has Pd 0.54's multichannel signals (signal_setmultiout):
// the test program built with KT_MULTICHANNEL_HOST.
bool multichannelHost();
void setSampleRate(float sr);

// Memory from getbytes: live blocks and bytes, bad frees seen, and
// blocks whose guard bytes past the end were overwritten (checked when
// a block is freed, and by overruns() for the live ones).
int liveBlocks();
size_t liveBytes();
int badFrees();
int overruns();
int liveRecords();
// Allocations of at least this many bytes fail from now on.
void failAllocationsFrom(size_t bytes);
// From now on the first `count` allocations succeed and the rest fail;
// a negative count lets all succeed again.
void failAllocationsAfter(int count);
// Allocations made since reset().
int allocations();
void failRecords(bool fail);

// Arrays the host holds, as pd_findbyclass and garray_getfloatwords find
// them (a name may be set again, to other values or another length).
void setArray(const std::string &name, const std::vector<float> &values);
void removeArray(const std::string &name);
// Runs the clocks that are due: Pd runs them between two DSP ticks; here
// they run at the next message, dsp call or runClocks().
void runClocks();
int pendingClocks();

// One atom of a message: a float, or a symbol when `isSymbol`.
struct Atom {
    float f = 0;
    std::string s;
    bool isSymbol = false;
    Atom(float v) : f(v) {}
    Atom(const char *sym) : s(sym), isSymbol(true) {}
    Atom(const std::string &sym) : s(sym), isSymbol(true) {}
    bool operator==(const Atom &o) const
    {
        return isSymbol == o.isSymbol && (isSymbol ? s == o.s : std::memcmp(&f, &o.f, sizeof f) == 0);
    }
};

// A message an object sent from one of its control outlets, and how many
// of its perform calls had run by then.
struct Sent {
    int outlet;
    std::string selector;  // "float", "bang", "symbol", "list" or its own
    std::vector<Atom> args;
    long performs;
};

// Logical time: each perform call moves it on by its block at the host's
// rate; passTime moves it on with no perform (DSP off), running the
// clocks that come due.
double logicalTime();
void passTime(double ms);
// Whether each perform call runs the clocks then due, as Pd does between
// two ticks; off (reset() turns it off), they run at the next message, dsp
// call or runClocks(), where a test looks at what they did.
void setClocksAfterPerform(bool on);
int liveClocks();

// The folder a canvas_makefilename of a file name without one starts from
// (the patch's own folder in Pd); the working folder unless set.
void setCanvasDir(const std::string &dir);

// An object of a registered class, created with the class's constructor
// and freed as Pd frees it.
class Object {
public:
    explicit Object(const std::string &className, float arg = 0);
    // With the atoms a box holds after the name ("cabinet~ cab").
    Object(const std::string &className, const std::vector<Atom> &args);
    ~Object();
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    bool created() const { return x_ != nullptr; }
    int inlets() const;
    int outlets() const;
    // A float at inlet k (0 is the left signal inlet, whose float goes to
    // the signal scalar).
    void inlet(int k, float v);
    // A message at the left inlet, dispatched as Pd's pd_typedmess does:
    // A_FLOAT needs a float, A_DEFFLOAT takes one or gives 0, A_SYMBOL
    // and A_DEFSYM likewise a symbol, A_GIMME takes the atoms as they
    // come, and arguments beyond the types are dropped. Arguments that do
    // not fit go to errors() as Pd's "bad arguments" line, and the
    // method is not called.
    void message(const std::string &sel, const std::vector<Atom> &args);
    void message(const std::string &sel, float v);
    void message(const std::string &sel);  // no argument
    // What a message box sends to inlet k, as Pd delivers it: a float
    // ("2.5"), "bang", or a selector with an optional float ("sweep 3").
    void message(int k, const std::string &text);
    void bang();
    // Asks the object for its perform routine (as a DSP rebuild does),
    // with the host's current sample rate as the signal's rate and, in a
    // multichannel host, an input of `channels` channels.
    void dsp(int blockSize, int channels = 1);
    // One perform call on the given vectors (n samples of each channel,
    // one channel after another); checks the returned pointer.
    // As Pd does, a sample rate changed since the last dsp call rebuilds
    // the chain (calls dsp) first.
    void perform(const float *in, float *out, int n);
    // Runs a whole signal through in blocks of `block` samples, in place or
    // into a separate vector.
    std::vector<float> process(const std::vector<float> &in, int block, bool inPlace);
    // What it sent from its control outlets so far, in order.
    std::vector<Sent> sent() const;
    long performs() const { return performs_; }

private:
    t_pd *x_ = nullptr;
    std::vector<t_int> args_;
    t_perfroutine perform_ = nullptr;
    float dspRate_ = 0;  // the rate the last dsp call passed
    int channels_ = 1;   // the channels it passed
    bool wholeSignal_ = false;  // its routine takes all channels' samples as one block
    bool signalOut_ = true;     // its routine writes an output vector
    long performs_ = 0;
    bool zeroes_ = false;       // its dsp routine added Pd's zeroing routine (dsp_add_zero)
};

}  // namespace fake
