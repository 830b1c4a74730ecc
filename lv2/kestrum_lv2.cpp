// Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE).
//
// kestrum's pedals as LV2 plugins. Each plugin instance is a Pd instance
// of the libpd linked into this binary (multi-instance: PDINSTANCE,
// PDTHREADS) running a patch of the bundle (<plugin>.pd: adc~, the
// object, dac~, a receiver per control), so the plugin is the object in
// Pd, bit for bit. The host's blocks are cut into Pd's 64-sample ticks
// through a FIFO: the output is the input's 64 samples later, and the
// latency port says so.
//
// Real time: run() takes no lock and allocates nothing. It ticks Pd
// directly (Pd's own tick would take the instance's message-queue mutex,
// which nothing here ever queues to) and sends controls as floats to
// receivers looked up at instantiation. The Pd instances are made in a
// pool while none of this binary's plugins runs: making one resizes
// tables every Pd instance reads while it plays (Pd guards that with a
// lock every tick would have to take).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <lv2/core/lv2.h>

#include "z_libpd.h"
extern "C" {
#include "s_stuff.h"
void dsp_tick(void);
void outlet_setstacklim(void);
void clock_unset(t_clock *x);
void kestrum_setup(void);
}

#include "lv2_plugins.h"

namespace {

using kestrum_lv2::Plugin;

const int kTick = 64;          // Pd's block: DEFDACBLKSIZE
const int kFirstPoolSize = 32; // Pd instances made at the first instantiation
const int kPoolGrowth = 16;    // more, when every instance is taken and none runs

// Pd 0.56-5's clock (m_sched.c keeps it private): the tick below walks
// the instance's list of set clocks as sched_tick does.
struct PdClock {
    double settime;
    void *owner;
    void (*fn)(void *);
    PdClock *next;
    t_float unit;
};

struct Pool {
    std::mutex lock;  // instantiation, activation and cleanup only: never in run
    bool started = false;
    int running = 0;  // activated instances
    std::vector<t_pdinstance *> idle;
};
Pool &pool()
{
    static Pool p;
    return p;
}

thread_local std::string *console = nullptr;
void printTo(const char *s)
{
    if (console) *console += s;
}

struct Instance {
    const Plugin *plugin;
    t_pdinstance *pd;
    void *patch;
    std::string dir;
    int rate;
    const float *in;
    float *out;
    float *latency;
    std::vector<const float *> controls;
    std::vector<t_symbol *> receivers;
    std::vector<float> sent;     // the value each receiver last got
    bool activatedBefore;
    int fill;                    // samples of the current tick in inBlock
    float inBlock[kTick];
    float outBlock[kTick];
};

// One Pd tick: clocks due before its end, then the DSP chain (sched_tick
// less its message queue, which no one feeds here).
void tick(Instance *x)
{
    std::memcpy(STUFF->st_soundin, x->inBlock, sizeof x->inBlock);
    std::memset(STUFF->st_soundout, 0, sizeof x->outBlock);
    double next = pd_this->pd_systime +
        (STUFF->st_schedblocksize / STUFF->st_dacsr) * (32. * 441. * 1000.);
    PdClock *c;
    while ((c = (PdClock *)pd_this->pd_clock_setlist) && c->settime < next) {
        pd_this->pd_systime = c->settime;
        clock_unset((t_clock *)c);
        outlet_setstacklim();
        c->fn(c->owner);
    }
    pd_this->pd_systime = next;
    dsp_tick();
    std::memcpy(x->outBlock, STUFF->st_soundout, sizeof x->outBlock);
}

void dsp(int on)
{
    t_atom a;
    SETFLOAT(&a, (t_float)on);
    t_symbol *pd = gensym("pd");
    if (pd->s_thing) pd_typedmess(pd->s_thing, gensym("dsp"), 1, &a);
}

// Opens the plugin's patch in the current instance; false (and the Pd
// console's complaint) when an object is missing.
bool openPatch(Instance *x, std::string &said)
{
    console = &said;
    x->patch = libpd_openfile(x->plugin->patch, x->dir.c_str());
    console = nullptr;
    if (!x->patch || said.find("couldn't create") != std::string::npos ||
        said.find("error") != std::string::npos) {
        if (x->patch) libpd_closefile(x->patch);
        x->patch = nullptr;
        return false;
    }
    // The defaults before the first block, as a patch's loadbang sends
    // them (some controls, oversampling among them, act at once only
    // before DSP runs).
    for (size_t k = 0; k < x->receivers.size(); k++) {
        x->sent[k] = x->plugin->controls[k].fallback;
        if (x->receivers[k]->s_thing) pd_float(x->receivers[k]->s_thing, x->sent[k]);
    }
    dsp(1);
    x->fill = 0;
    std::memset(x->inBlock, 0, sizeof x->inBlock);
    std::memset(x->outBlock, 0, sizeof x->outBlock);
    return true;
}

LV2_Handle instantiate(const LV2_Descriptor *d, double rate, const char *bundle,
    const LV2_Feature *const *)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.started) {
        libpd_set_printhook(printTo);
        libpd_init();
        kestrum_setup();
        p.started = true;
        for (int k = 0; k < kFirstPoolSize; k++) p.idle.push_back(libpd_new_instance());
    }
    if (p.idle.empty() && p.running == 0)
        for (int k = 0; k < kPoolGrowth; k++) p.idle.push_back(libpd_new_instance());
    if (p.idle.empty()) return nullptr;
    if (rate < 1 || rate > 1e6) return nullptr;

    Instance *x = new Instance();
    x->plugin = &kestrum_lv2::plugins[0];
    for (int k = 0; k < kestrum_lv2::nplugins; k++)
        if (std::strcmp(kestrum_lv2::plugins[k].uri, d->URI) == 0) x->plugin = &kestrum_lv2::plugins[k];
    x->pd = p.idle.back();
    x->dir = bundle;
    x->rate = (int)(rate + 0.5);
    libpd_set_instance(x->pd);
    libpd_set_printhook(printTo);
    libpd_init_audio(1, 1, x->rate);
    const int n = x->plugin->ncontrols;
    x->controls.assign(n, nullptr);
    x->sent.assign(n, 0.0f);
    for (int k = 0; k < n; k++) x->receivers.push_back(gensym(x->plugin->controls[k].receiver));
    std::string said;
    if (!openPatch(x, said)) {
        std::fprintf(stderr, "kestrum: %s: %s\n", x->plugin->patch, said.c_str());
        delete x;
        return nullptr;
    }
    p.idle.pop_back();
    return x;
}

void connect(LV2_Handle h, uint32_t port, void *data)
{
    Instance *x = (Instance *)h;
    if (port == 0) x->in = (const float *)data;
    else if (port == 1) x->out = (float *)data;
    else if (port == 2) x->latency = (float *)data;
    else if (port - 3 < x->controls.size()) x->controls[port - 3] = (const float *)data;
}

void activate(LV2_Handle h)
{
    Instance *x = (Instance *)h;
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    libpd_set_instance(x->pd);
    if (x->activatedBefore) {
        // A fresh start: new objects, at the defaults until run sends the ports.
        dsp(0);
        libpd_closefile(x->patch);
        std::string said;
        openPatch(x, said);
    }
    x->activatedBefore = true;
    p.running++;
}

void deactivate(LV2_Handle)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    p.running--;
}

void run(LV2_Handle h, uint32_t n)
{
    Instance *x = (Instance *)h;
    libpd_set_instance(x->pd);
    if (x->latency) *x->latency = (float)(kTick + x->plugin->latency);
    if (!x->patch) {
        std::memset(x->out, 0, n * sizeof(float));
        return;
    }
    // Controls land before the next tick, in the board's order; a value is
    // sent only when its bits differ from the last sent (NaN included).
    for (size_t k = 0; k < x->receivers.size(); k++) {
        float v = x->controls[k] ? *x->controls[k] : x->plugin->controls[k].fallback;
        if (std::memcmp(&v, &x->sent[k], sizeof v) == 0) continue;
        x->sent[k] = v;
        if (x->receivers[k]->s_thing) pd_float(x->receivers[k]->s_thing, v);
    }
    for (uint32_t i = 0; i < n;) {
        uint32_t k = std::min<uint32_t>(n - i, kTick - x->fill);
        // Input first: the host may hand the same buffer for both.
        std::memcpy(x->inBlock + x->fill, x->in + i, k * sizeof(float));
        std::memcpy(x->out + i, x->outBlock + x->fill, k * sizeof(float));
        x->fill += k;
        i += k;
        if (x->fill == kTick) {
            tick(x);
            x->fill = 0;
        }
    }
}

void cleanup(LV2_Handle h)
{
    Instance *x = (Instance *)h;
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    libpd_set_instance(x->pd);
    dsp(0);
    if (x->patch) libpd_closefile(x->patch);
    libpd_set_printhook(printTo);
    p.idle.push_back(x->pd);
    delete x;
}

const void *extension_data(const char *) { return nullptr; }

std::vector<LV2_Descriptor> &descriptors()
{
    static std::vector<LV2_Descriptor> d = [] {
        std::vector<LV2_Descriptor> v;
        for (int k = 0; k < kestrum_lv2::nplugins; k++)
            v.push_back({kestrum_lv2::plugins[k].uri, instantiate, connect, activate, run, deactivate,
                cleanup, extension_data});
        return v;
    }();
    return d;
}

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index)
{
    return index < descriptors().size() ? &descriptors()[index] : nullptr;
}
