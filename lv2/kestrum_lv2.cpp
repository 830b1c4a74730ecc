// Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE).
//
// kestrum's pedals as LV2 plugins. Each plugin instance is a Pd instance
// of the libpd linked into this binary (multi-instance: PDINSTANCE,
// PDTHREADS) running a patch of the bundle (<plugin>.pd: lv2in~, the
// object, lv2out~, a receiver per control), so the plugin is the object
// in Pd, bit for bit. The host's blocks are cut into Pd's 64-sample
// ticks: run() writes the host's samples into lv2in~'s own signal, and
// lv2out~ writes a tick's output straight into the host's buffer when
// the whole tick falls in one call (through a block otherwise). The
// output is the input's 64 samples later, and the latency port says so.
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
#include "g_canvas.h"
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
    double tickTime;             // a tick in Pd's logical time (sched_tick's SYSTIMEPERTICK)
    const float *in;
    float *out;
    float *latency;
    std::vector<const float *> controls;
    std::vector<t_symbol *> receivers;
    std::vector<float> sent;     // the value each receiver last got
    bool activatedBefore;
    // The next tick's input is written where lv2in~'s outlet reads it, its
    // output where lv2out~ is pointed: the host's buffer when the tick's
    // samples are all in one call, outBlock otherwise. A tick runs when its
    // output is first due, 64 samples after its first input.
    t_sample *inVec;             // lv2in~'s signal: filled between ticks
    int fill;                    // samples of the next tick in inVec
    bool pending;                // inVec holds a whole tick, not yet run
    float *sink;                 // where lv2out~ writes the tick's output
    float outBlock[kTick];       // the last tick's output, read by the FIFO
};

// The patch's two ends. lv2in~ plays what run() wrote into its own
// signal before the tick (nothing in the patch writes there before its
// consumers read it), so it does nothing in the tick; lv2out~ copies the
// patch's output to the instance's sink. Made in the instance being opened.
Instance *opening = nullptr;  // under the pool's lock
t_class *lv2inClass, *lv2outClass;
struct PatchEnd {
    t_object obj;
    t_float f;
    Instance *owner;
};

void *patchEndNew(t_class *c)
{
    PatchEnd *x = (PatchEnd *)pd_new(c);
    x->owner = opening;
    if (c == lv2inClass) outlet_new(&x->obj, &s_signal);
    return x;
}
void *lv2inNew() { return patchEndNew(lv2inClass); }
void *lv2outNew() { return patchEndNew(lv2outClass); }

t_int *lv2outPerform(t_int *w)
{
    const Instance *x = (const Instance *)w[1];
    std::memcpy(x->sink, (const t_sample *)w[2], kTick * sizeof(t_sample));
    return w + 3;
}
// The patch runs at Pd's own block (a patch without block~): kTick.
void lv2inDsp(PatchEnd *x, t_signal **sp) { x->owner->inVec = sp[0]->s_vec; }
void lv2outDsp(PatchEnd *x, t_signal **sp) { dsp_add(lv2outPerform, 2, x->owner, sp[0]->s_vec); }

void patchEndsSetup()
{
    lv2inClass = class_new(gensym("lv2in~"), (t_newmethod)lv2inNew, 0, sizeof(PatchEnd), CLASS_NOINLET, A_NULL);
    class_addmethod(lv2inClass, (t_method)lv2inDsp, gensym("dsp"), A_CANT, A_NULL);
    lv2outClass = class_new(gensym("lv2out~"), (t_newmethod)lv2outNew, 0, sizeof(PatchEnd), 0, A_NULL);
    CLASS_MAINSIGNALIN(lv2outClass, PatchEnd, f);
    class_addmethod(lv2outClass, (t_method)lv2outDsp, gensym("dsp"), A_CANT, A_NULL);
}

// One Pd tick of inVec into sink: clocks due before its end, then the DSP
// chain (sched_tick less its message queue, which no one feeds here).
void tick(Instance *x, float *sink)
{
    x->sink = sink;
    x->pending = false;
    t_pdinstance *pd = x->pd;  // pd_this, without a thread-local lookup
    double next = pd->pd_systime + x->tickTime;
    PdClock *c;
    while ((c = (PdClock *)pd->pd_clock_setlist) && c->settime < next) {
        pd->pd_systime = c->settime;
        clock_unset((t_clock *)c);
        outlet_setstacklim();
        c->fn(c->owner);
    }
    pd->pd_systime = next;
    dsp_tick();
}

void dsp(int on)
{
    t_atom a;
    SETFLOAT(&a, (t_float)on);
    t_symbol *pd = gensym("pd");
    if (pd->s_thing) pd_typedmess(pd->s_thing, gensym("dsp"), 1, &a);
}

// Pd's iemguis (toggles, sliders, radios, number boxes, bangs) ask for a
// redraw at every change, shown or not: a request queued for the GUI to
// take, made (allocated) the first time and kept until a GUI takes it. A
// plugin's Pd has no GUI, so every iemgui of the patch is queued once as
// the patch opens, and none allocates while the host plays.
void noRedraw(t_gobj *, t_glist *) {}
void queueRedraws(t_glist *gl)
{
    static const char *const iemguis[] = {"tgl", "hsl", "vsl", "bng", "hradio", "vradio", "nbx", "vu"};
    for (t_gobj *y = gl->gl_list; y; y = y->g_next) {
        const char *name = class_getname(pd_class(&y->g_pd));
        if (pd_class(&y->g_pd) == canvas_class) queueRedraws((t_glist *)y);
        for (const char *gui : iemguis)
            if (std::strcmp(name, gui) == 0) sys_queuegui(y, gl, noRedraw);
    }
}

// Opens the plugin's patch in the current instance; false (and the Pd
// console's complaint) when an object is missing.
bool openPatch(Instance *x, std::string &said)
{
    console = &said;
    opening = x;
    x->patch = libpd_openfile(x->plugin->patch, x->dir.c_str());
    console = nullptr;
    if (!x->patch || said.find("couldn't create") != std::string::npos ||
        said.find("error") != std::string::npos) {
        if (x->patch) libpd_closefile(x->patch);
        x->patch = nullptr;
        return false;
    }
    queueRedraws((t_glist *)x->patch);
    // The defaults before the first block, as a patch's loadbang sends
    // them (some controls, oversampling among them, act at once only
    // before DSP runs), unless the patch sends its own (the board).
    for (size_t k = 0; k < x->receivers.size(); k++) {
        x->sent[k] = x->plugin->controls[k].fallback;
        if (x->plugin->sendsDefaults && x->receivers[k]->s_thing) pd_float(x->receivers[k]->s_thing, x->sent[k]);
    }
    x->inVec = nullptr;
    dsp(1);
    x->fill = 0;
    x->pending = false;
    std::memset(x->outBlock, 0, sizeof x->outBlock);
    if (!x->inVec) {
        said += "no lv2in~ in the patch\n";
        dsp(0);
        libpd_closefile(x->patch);
        x->patch = nullptr;
        return false;
    }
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
        patchEndsSetup();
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
    x->tickTime = (STUFF->st_schedblocksize / STUFF->st_dacsr) * (32. * 441. * 1000.);
    const int n = x->plugin->ncontrols;
    x->controls.assign(n, nullptr);
    for (int k = 0; k < n; k++) x->controls[k] = &x->plugin->controls[k].fallback;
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
    else if (port - 3 < x->controls.size())
        x->controls[port - 3] = data ? (const float *)data : &x->plugin->controls[port - 3].fallback;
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
    if (pd_this != x->pd) libpd_set_instance(x->pd);
    if (x->latency) *x->latency = (float)(kTick + x->plugin->latency);
    if (!x->patch) {
        std::memset(x->out, 0, n * sizeof(float));
        return;
    }
    // Controls land before the next tick, in the board's order; a value is
    // sent only when its bits differ from the last sent (NaN included).
    // A port the host left unconnected reads its default (connect).
    const float *const *controls = x->controls.data();
    float *sent = x->sent.data();
    for (size_t k = 0, nc = x->controls.size(); k < nc; k++) {
        const float v = *controls[k];
        if (std::memcmp(&v, &sent[k], sizeof v) == 0) continue;
        sent[k] = v;
        if (x->receivers[k]->s_thing) pd_float(x->receivers[k]->s_thing, v);
    }
    const float *in = x->in;
    float *out = x->out;
    for (uint32_t i = 0; i < n;) {
        if (x->fill == 0 && n - i >= (uint32_t)kTick) {
            // A whole tick in this call: the last one's output straight into
            // the host's buffer, unless that buffer holds this tick's input
            // (a host may hand the same buffer for both).
            const uintptr_t o = (uintptr_t)(out + i), s = (uintptr_t)(in + i), bytes = kTick * sizeof(float);
            const bool apart = o + bytes <= s || s + bytes <= o;
            const bool ticked = x->pending;
            if (ticked) tick(x, apart ? out + i : x->outBlock);
            std::memcpy(x->inVec, in + i, bytes);
            if (!ticked || !apart) std::memcpy(out + i, x->outBlock, bytes);
            x->pending = true;
            i += kTick;
            continue;
        }
        if (x->fill == 0 && x->pending) tick(x, x->outBlock);
        uint32_t k = std::min<uint32_t>(n - i, kTick - x->fill);
        // Input first: the host may hand the same buffer for both.
        std::memcpy(x->inVec + x->fill, in + i, k * sizeof(float));
        std::memcpy(out + i, x->outBlock + x->fill, k * sizeof(float));
        x->fill += k;
        i += k;
        if (x->fill == kTick) {
            x->fill = 0;
            x->pending = true;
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
