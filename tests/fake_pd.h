// A small host of our own that implements the part of Pd's interface the
// library uses, records what the library asks of it, and lets a test
// drive objects with exact block lengths and failing allocations.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "m_pd.h"

namespace fake {

// Called when the library asks something of the host that Pd would not
// accept; aborts unless a test installs its own.
extern void (*onProblem)(const std::string &);

// One call the library made while registering a class.
struct Step {
    std::string what;  // "class_new", "method", "bang", "mainsignalin", "help"
    std::string name;  // selector, help symbol, ...
};

struct ClassInfo {
    std::string name;
    size_t size = 0;
    int flags = 0;
    bool hasFree = false;
    std::vector<t_atomtype> args;   // creation-argument types
    std::vector<Step> steps;
    int signalOnset = -1;
    std::string help;
};

// Registered classes in the order the library registered them.
std::vector<ClassInfo> classes();
void reset();                  // forget classes, posts and counters
void loadLibrary();            // calls kestrum_setup once per reset

std::vector<std::string> &posts();
void setSampleRate(float sr);

// Memory from getbytes: live blocks and bytes, and bad frees seen.
int liveBlocks();
size_t liveBytes();
int badFrees();
int liveRecords();
// Allocations of at least this many bytes fail from now on.
void failAllocationsFrom(size_t bytes);
void failRecords(bool fail);

// An object of a registered class, created with the class's constructor
// and freed as Pd frees it.
class Object {
public:
    explicit Object(const std::string &className, float arg = 0);
    ~Object();
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    bool created() const { return x_ != nullptr; }
    int inlets() const;
    int outlets() const;
    // A float at inlet k (0 is the left signal inlet, whose float goes to
    // the signal scalar).
    void inlet(int k, float v);
    void message(const std::string &sel, float v);
    void message(const std::string &sel);  // no argument
    void bang();
    // Asks the object for its perform routine (as a DSP rebuild does),
    // with the host's current sample rate as the signal's rate.
    void dsp(int blockSize);
    // One perform call on the given vectors; checks the returned pointer.
    // As Pd does, a sample rate changed since the last dsp call rebuilds
    // the chain (calls dsp) first.
    void perform(const float *in, float *out, int n);
    // Runs a whole signal through in blocks of `block` samples, in place or
    // into a separate vector.
    std::vector<float> process(const std::vector<float> &in, int block, bool inPlace);

private:
    t_pd *x_ = nullptr;
    std::vector<t_int> args_;
    t_perfroutine perform_ = nullptr;
    float dspRate_ = 0;  // the rate the last dsp call passed
};

}  // namespace fake
