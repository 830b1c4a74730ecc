// Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE).
//
// A small LV2 host on lilv (Debian's liblilv-dev), for what lv2apply and
// jalv cannot show:
//   lv2_host test            kestrum's plugins (found through LV2_PATH):
//                            blocks of any size, rates, 16 instances at
//                            once, port values out of range, state, and no
//                            allocation or lock in run. Ends "N passed, N failed".
//   lv2_host bench <seconds> take|silence <uri>...
//                            each plugin's CPU time per sample at 64-frame
//                            blocks (48 kHz), the plugins taking turns in
//                            rounds of a second, averaged over them all.
// The host counts every malloc and every mutex or rwlock taken while a
// plugin's run is on the stack: the symbols are interposed here (the
// program exports them, -rdynamic) and reach glibc's own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/presets/presets.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <pthread.h>

// --- what run does, counted ----------------------------------------------
namespace {
thread_local bool inRun = false;
std::atomic<long> allocations{0}, locks{0};
// glibc's own, looked up before main (dlsym itself may lock).
template <class F>
F next(const char *name) { return (F)dlsym(RTLD_NEXT, name); }
auto realMutexLock = next<int (*)(pthread_mutex_t *)>("pthread_mutex_lock");
auto realRdlock = next<int (*)(pthread_rwlock_t *)>("pthread_rwlock_rdlock");
auto realWrlock = next<int (*)(pthread_rwlock_t *)>("pthread_rwlock_wrlock");
}  // namespace

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t n)
{
    if (inRun) allocations++;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m)
{
    if (inRun) allocations++;
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n)
{
    if (inRun) allocations++;
    return __libc_realloc(p, n);
}
int pthread_mutex_lock(pthread_mutex_t *m)
{
    if (inRun) locks++;
    return realMutexLock(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t *l)
{
    if (inRun) locks++;
    return realRdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t *l)
{
    if (inRun) locks++;
    return realWrlock(l);
}
}

namespace {

const char *kBase = "urn:kestrum:";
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

// --- the host ---------------------------------------------------------------
std::map<std::string, LV2_URID> urids;
LV2_URID mapUri(LV2_URID_Map_Handle, const char *uri)
{
    auto it = urids.find(uri);
    if (it != urids.end()) return it->second;
    LV2_URID id = (LV2_URID)urids.size() + 1;
    urids[uri] = id;
    return id;
}
LV2_URID_Map uridMap = {nullptr, mapUri};
LV2_Feature mapFeature = {LV2_URID__map, &uridMap};
const LV2_Feature *features[] = {&mapFeature, nullptr};

LilvWorld *world;
LilvNode *audioClass, *inputClass, *controlClass;

// A worker for plugins that load in one (guitarix's cabinet): its jobs
// done right after the run that scheduled them, in the same thread (for a
// benchmark, the plugin's work all the same). kestrum's plugins need none.
struct Worker {
    const LV2_Worker_Interface *iface = nullptr;
    LV2_Handle handle = nullptr;
    std::vector<std::vector<char>> jobs, responses;
    static LV2_Worker_Status keep(std::vector<std::vector<char>> &to, uint32_t size, const void *data)
    {
        to.emplace_back((const char *)data, (const char *)data + size);
        return LV2_WORKER_SUCCESS;
    }
    static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle h, uint32_t size, const void *data)
    {
        return keep(((Worker *)h)->jobs, size, data);
    }
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle h, uint32_t size, const void *data)
    {
        return keep(((Worker *)h)->responses, size, data);
    }
    void afterRun()
    {
        if (!iface) return;
        for (auto &j : jobs) iface->work(handle, respond, this, (uint32_t)j.size(), j.data());
        jobs.clear();
        for (auto &r : responses) iface->work_response(handle, (uint32_t)r.size(), r.data());
        responses.clear();
        if (iface->end_run) iface->end_run(handle);
    }
};

struct Plugin {
    const LilvPlugin *plugin = nullptr;
    LilvInstance *instance = nullptr;
    Worker worker;
    LV2_Worker_Schedule schedule = {&worker, Worker::schedule};
    int32_t blockLength = 8192;
    LV2_Options_Option options[2] = {};
    LV2_Feature scheduleFeature = {LV2_WORKER__schedule, &schedule};
    LV2_Feature optionsFeature = {LV2_OPTIONS__options, options};
    const LV2_Feature *plugFeatures[4] = {&mapFeature, &scheduleFeature, &optionsFeature, nullptr};
    std::vector<float> values;               // every control port's value
    std::vector<uint32_t> ins, outs;          // audio ports
    std::map<std::string, uint32_t> symbols;  // control ports by symbol
    std::vector<std::vector<float>> buffers;  // one per audio port

    bool open(const std::string &uri, double rate, uint32_t maxBlock)
    {
        LilvNode *u = lilv_new_uri(world, uri.c_str());
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), u);
        lilv_node_free(u);
        if (!plugin) return false;
        blockLength = (int32_t)maxBlock;
        options[0] = {LV2_OPTIONS_INSTANCE, 0, mapUri(nullptr, LV2_BUF_SIZE__maxBlockLength), sizeof blockLength,
            mapUri(nullptr, LV2_ATOM__Int), &blockLength};
        instance = lilv_plugin_instantiate(plugin, rate, plugFeatures);
        if (!instance) return false;
        worker.iface = (const LV2_Worker_Interface *)lilv_instance_get_extension_data(instance, LV2_WORKER__interface);
        worker.handle = lilv_instance_get_handle(instance);
        uint32_t n = lilv_plugin_get_num_ports(plugin);
        values.assign(n, 0.0f);
        std::vector<float> mins(n), maxs(n), defs(n);
        lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
        buffers.assign(n, {});
        for (uint32_t i = 0; i < n; i++) {
            const LilvPort *port = lilv_plugin_get_port_by_index(plugin, i);
            if (lilv_port_is_a(plugin, port, audioClass)) {
                buffers[i].assign(maxBlock, 0.0f);
                (lilv_port_is_a(plugin, port, inputClass) ? ins : outs).push_back(i);
                lilv_instance_connect_port(instance, i, buffers[i].data());
            } else if (lilv_port_is_a(plugin, port, controlClass)) {
                values[i] = std::isnan(defs[i]) ? 0.0f : defs[i];
                symbols[lilv_node_as_string(lilv_port_get_symbol(plugin, port))] = i;
                lilv_instance_connect_port(instance, i, &values[i]);
            } else {
                lilv_instance_connect_port(instance, i, nullptr);
            }
        }
        lilv_instance_activate(instance);
        return true;
    }
    void set(const std::string &symbol, float v) { values.at(symbols.at(symbol)) = v; }
    float get(const std::string &symbol) { return values.at(symbols.at(symbol)); }
    // Runs n frames: the input into every audio input, the first output out.
    void run(const float *in, float *out, uint32_t n)
    {
        for (uint32_t i : ins) std::memcpy(buffers[i].data(), in, n * sizeof(float));
        inRun = true;
        lilv_instance_run(instance, n);
        worker.afterRun();
        inRun = false;
        if (out) std::memcpy(out, buffers[outs[0]].data(), n * sizeof(float));
    }
    // As a host that processes in place: the output on the input's buffer.
    void runInPlace(const float *in, float *out, uint32_t n)
    {
        float *both = buffers[ins[0]].data();
        std::memcpy(both, in, n * sizeof(float));
        lilv_instance_connect_port(instance, outs[0], both);
        inRun = true;
        lilv_instance_run(instance, n);
        worker.afterRun();
        inRun = false;
        std::memcpy(out, both, n * sizeof(float));
    }
    // As a JACK host runs it: the ports on the host's own buffers, connected
    // anew each call (a second output on a buffer of its own).
    void runOn(const float *in, float *out, uint32_t n)
    {
        for (uint32_t i : ins) lilv_instance_connect_port(instance, i, const_cast<float *>(in));
        for (size_t k = 0; k < outs.size(); k++)
            lilv_instance_connect_port(instance, outs[k], k ? buffers[outs[k]].data() : out);
        lilv_instance_run(instance, n);
        worker.afterRun();
    }
    ~Plugin()
    {
        if (instance) {
            lilv_instance_deactivate(instance);
            lilv_instance_free(instance);
        }
    }
};

// A reproducible take: plucked notes (decaying sawtooths) and silences.
std::vector<float> take(double rate, double seconds)
{
    std::vector<float> x((size_t)(rate * seconds));
    const double notes[] = {82.41, 110, 146.83, 196, 246.94, 329.63};
    for (size_t i = 0; i < x.size(); i++) {
        double t = i / rate, at = std::fmod(t, 0.75);
        int note = (int)(t / 0.75) % 6;
        double phase = std::fmod(at * notes[note], 1.0);
        x[i] = at < 0.6 ? (float)(0.6 * (2 * phase - 1) * std::exp(-4 * at)) : 0.0f;
    }
    return x;
}

uint32_t lcg(uint32_t &s)
{
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

using Settings = std::vector<std::pair<std::string, float>>;

// The plugin's output for a take, in blocks given by next(); empty if
// it did not instantiate.
std::vector<float> render(const std::string &uri, double rate, const std::vector<float> &in,
    const std::function<uint32_t()> &next, const Settings &settings = {},
    bool inPlace = false)
{
    Plugin p;
    if (!p.open(uri, rate, 8192)) return {};
    for (const auto &s : settings) p.set(s.first, s.second);
    std::vector<float> out(in.size());
    for (size_t at = 0; at < in.size();) {
        uint32_t n = std::min<uint32_t>(next(), (uint32_t)(in.size() - at));
        if (inPlace) p.runInPlace(in.data() + at, out.data() + at, n);
        else p.run(in.data() + at, out.data() + at, n);
        at += n;
    }
    return out;
}

std::function<uint32_t()> fixed(uint32_t n)
{
    return [n] { return n; };
}

bool same(const std::vector<float> &a, const std::vector<float> &b)
{
    return !a.empty() && a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// Every plugin: the pedals, the board and the cabinet.
const char *kPlugins[] = {"noisegate", "overdrive", "octaverup", "flanger", "tremolo",
    "eco", "volumepedal", "board", "cabinet"};
const int kNPlugins = sizeof kPlugins / sizeof *kPlugins;
const int kBoardLatency = 60;  // the board's limiter's look-ahead

// Settings away from the defaults, so that instances differ.
Settings moved(const std::string &pedal, int k)
{
    float f = (float)k;
    if (pedal == "noisegate") return {{"threshold", 0.001f * (1 + f)}, {"hold", 10 * f}};
    if (pedal == "overdrive") return {{"fator", 100 + 50 * f}, {"limiar", 0.5f + 0.03f * f}};
    if (pedal == "flanger") return {{"frequenciaLFO", 1 + 0.25f * f}, {"mix", 0.05f * f}};
    if (pedal == "tremolo") return {{"rate", 2 + f}, {"depth", 0.06f * f}};
    if (pedal == "eco") return {{"atraso", 60 + 40 * f}, {"decaimento", 0.04f * f}};
    if (pedal == "volumepedal") return {{"volume", 0.06f * f}};
    if (pedal == "cabinet") return {{"cabinet", (float)(k % 3)}, {"level", -12 + f}};
    if (pedal == "board")
        return {{"drive_boost", 100 + 50 * f}, {"echo_time", 60 + 40 * f}, {"tremolo_bypass", (float)(k & 1)},
            {"output_level", -12 + f}};
    return {};
}

void testBlocksAndRates()
{
    for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
        const std::vector<float> in = take(rate, 1.0);
        for (const char *pedal : kPlugins) {
            const std::string uri = std::string(kBase) + pedal, what = std::string(pedal) + " at " + std::to_string((int)rate) + " Hz";
            std::vector<float> ref = render(uri, rate, in, fixed(64));
            check(!ref.empty(), what + ": instantiated");
            if (ref.empty()) continue;
            bool finite = true, sound = false;
            for (float v : ref) {
                finite = finite && std::isfinite(v);
                sound = sound || v != 0;
            }
            check(finite && sound, what + ": a finite, audible output");
            // Blocks of 1 to 8192 frames, a new size every call, and a
            // few sizes that stay: the same bits as Pd's own blocks.
            uint32_t seed = (uint32_t)rate;
            check(same(render(uri, rate, in, [&] { return 1 + lcg(seed) % 8192; }), ref),
                what + ": blocks of 1 to 8192 frames, changing every call");
            for (uint32_t n : {1u, 63u, 100u, 8192u})
                check(same(render(uri, rate, in, fixed(n)), ref), what + ": blocks of " + std::to_string(n));
            // One buffer for input and output, as some hosts give.
            check(same(render(
                           uri, rate, in, [&] { return 1 + lcg(seed) % 8192; }, {}, true),
                      ref),
                what + ": in place, blocks of 1 to 8192 frames");
            check(same(render(uri, rate, in, fixed(64), {}, true), ref), what + ": in place, blocks of 64");
        }
    }
}

void testLatencyPort()
{
    for (const char *pedal : kPlugins) {
        Plugin p;
        check(p.open(std::string(kBase) + pedal, 48000, 64), std::string(pedal) + ": instantiated");
        if (!p.instance) continue;
        // The output buffer as a host may hand it: holding old samples.
        std::vector<float> in(64, 0.5f), out(64);
        std::fill(p.buffers[p.outs[0]].begin(), p.buffers[p.outs[0]].end(), 7.0f);
        p.run(in.data(), out.data(), 64);
        const int latency = 64 + (std::string(pedal) == "board" ? kBoardLatency : 0);
        check(p.get("latency") == latency, std::string(pedal) + ": latency " + std::to_string(latency) + " frames, reported");
        check(std::all_of(out.begin(), out.end(), [](float v) { return v == 0; }),
            std::string(pedal) + ": the first 64 frames silent");
    }
    // The board with every pedal bypassed and the output at 0 dB passes a
    // click through unchanged, as late as it says.
    Plugin board;
    if (!board.open(std::string(kBase) + "board", 48000, 100)) return;
    for (const auto &sym : board.symbols)
        if (sym.first.size() > 7 && sym.first.compare(sym.first.size() - 7, 7, "_bypass") == 0) board.set(sym.first, 1);
    board.set("output_level", 0);
    std::vector<float> in(48000, 0.0f), out(in.size());
    const size_t click = 24000;  // the crossfades and glides long done
    in[click] = 0.5f;
    for (size_t at = 0; at < in.size(); at += 100)
        board.run(in.data() + at, out.data() + at, std::min<size_t>(100, in.size() - at));
    size_t first = 0;
    while (first < out.size() && out[first] == 0) first++;
    check(first == click + (size_t)board.get("latency") && out[first] == 0.5f,
        "board: a click out " + std::to_string((long)first - (long)click) + " frames late, as reported");
}

// Instances of every pedal at once in threads of their own, each with its
// own settings: each gives the bits it gives alone.
void testInstancesAtOnce()
{
    const int kInstances = 16;
    const double rate = 48000;
    const std::vector<float> in = take(rate, 1.0);
    std::vector<std::string> uris;
    std::vector<Settings> settings;
    std::vector<std::vector<float>> alone, together(kInstances);
    for (int k = 0; k < kInstances; k++) {
        std::string pedal = kPlugins[k % kNPlugins];
        uris.push_back(std::string(kBase) + pedal);
        settings.push_back(moved(pedal, k + 1));
        alone.push_back(render(uris[k], rate, in, fixed(64), settings[k]));
    }
    std::vector<std::unique_ptr<Plugin>> plugins;
    for (int k = 0; k < kInstances; k++) {
        plugins.emplace_back(new Plugin);
        check(plugins[k]->open(uris[k], rate, 8192), uris[k] + ": instance " + std::to_string(k) + " of 16");
        for (const auto &s : settings[k]) plugins[k]->set(s.first, s.second);
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kInstances; k++)
        threads.emplace_back([&, k] {
            together[k].resize(in.size());
            ready++;
            while (ready < kInstances) {}
            uint32_t seed = 77 + k;
            for (size_t at = 0; at < in.size();) {
                uint32_t n = std::min<uint32_t>(1 + lcg(seed) % 1024, (uint32_t)(in.size() - at));
                if (plugins[k]->instance) plugins[k]->run(in.data() + at, together[k].data() + at, n);
                at += n;
            }
        });
    for (auto &t : threads) t.join();
    for (int k = 0; k < kInstances; k++)
        check(same(together[k], alone[k]), uris[k] + ": instance " + std::to_string(k) + " among 16 at once gives its bits alone");
    // The 16 differ from one another where their settings do.
    check(!same(alone[4], alone[4 + kNPlugins]), "two tremolos with different settings differ");
}

// A value beyond a control's range, infinite or NaN gives what the object
// gives for the value it clamps it to (from the classes' documentation).
void testClamps()
{
    const float inf = INFINITY, nan = NAN;
    struct Case {
        const char *pedal, *control;
        float value, as;
    };
    const Case cases[] = {
        {"tremolo", "depth", 2, 1},
        {"tremolo", "depth", -inf, 0},
        {"tremolo", "depth", nan, 0.5f},
        {"tremolo", "rate", 1e9f, 100000},
        {"tremolo", "rate", -inf, -100000},
        {"tremolo", "rate", nan, 5},
        {"noisegate", "threshold", -1, 0},
        {"noisegate", "threshold", nan, 0},
        {"noisegate", "hold", -3, 0},
        {"noisegate", "hold", nan, 0},
        {"noisegate", "fade", -inf, 0},
        {"overdrive", "limiar", -1, 0},
        {"flanger", "mix", 2, 1},
        {"flanger", "mix", -inf, 0},
        {"flanger", "mix", nan, 0.5f},
        {"flanger", "feedback", 5, 0.95f},
        {"flanger", "feedback", -inf, -0.95f},
        {"flanger", "feedback", nan, 0.36f},
        {"flanger", "interpolate", inf, 1},
        {"flanger", "interpolate", nan, 1},
        {"flanger", "frequenciaLFO", 0.2f, 1},
        {"flanger", "frequenciaLFO", nan, 1},
        {"eco", "dry", 20, 10},
        {"eco", "dry", -inf, -10},
        {"eco", "dry", nan, 1},
    };
    const double rate = 44100;
    const std::vector<float> in = take(rate, 0.8);
    for (const Case &c : cases) {
        const std::string uri = std::string(kBase) + c.pedal;
        std::vector<float> got = render(uri, rate, in, fixed(256), {{c.control, c.value}});
        std::vector<float> want = render(uri, rate, in, fixed(256), {{c.control, c.as}});
        check(same(got, want), std::string(c.pedal) + " " + c.control + " " + std::to_string(c.value) + " plays as " + std::to_string(c.as));
    }
}

// The host's state of an instance (its control ports, as lilv saves a
// session or preset) restored into a new instance: the same sound.
const void *portValue(const char *symbol, void *data, uint32_t *size, uint32_t *type)
{
    Plugin *p = (Plugin *)data;
    static LV2_URID floatType = mapUri(nullptr, "http://lv2plug.in/ns/ext/atom#Float");
    *size = sizeof(float);
    *type = floatType;
    return &p->values[p->symbols.at(symbol)];
}
void setPortValue(const char *symbol, void *data, const void *value, uint32_t, uint32_t)
{
    Plugin *p = (Plugin *)data;
    p->values[p->symbols.at(symbol)] = *(const float *)value;
}

void testState()
{
    LV2_URID_Unmap unmap = {nullptr, [](LV2_URID_Unmap_Handle, LV2_URID id) -> const char * {
                                for (auto &u : urids)
                                    if (u.second == id) return u.first.c_str();
                                return nullptr;
                            }};
    const double rate = 48000;
    const std::vector<float> in = take(rate, 1.0);
    for (const char *pedal : kPlugins) {
        const std::string uri = std::string(kBase) + pedal;
        Plugin a;
        if (!a.open(uri, rate, 64)) continue;
        for (const auto &s : moved(pedal, 5)) a.set(s.first, s.second);
        LilvState *state = lilv_state_new_from_instance(a.plugin, a.instance, &uridMap, nullptr, nullptr,
            nullptr, nullptr, portValue, &a, 0, features);
        char *text = lilv_state_to_string(world, &uridMap, &unmap, state, "urn:kestrum:test-state", nullptr);
        LilvState *back = lilv_state_new_from_string(world, &uridMap, text);
        Plugin b;
        b.open(uri, rate, 64);
        lilv_state_restore(back, b.instance, setPortValue, &b, 0, features);
        std::vector<float> fromA(in.size()), fromB(in.size());
        for (size_t at = 0; at + 64 <= in.size(); at += 64) {
            a.run(in.data() + at, fromA.data() + at, 64);
            b.run(in.data() + at, fromB.data() + at, 64);
        }
        check(same(fromA, fromB) && (moved(pedal, 5).empty() || !same(fromB, render(uri, rate, in, fixed(64)))),
            std::string(pedal) + ": its state saved as text and restored plays the same");
        lilv_free(text);
        lilv_state_free(state);
        lilv_state_free(back);
    }
}

// The board's eight presets: each found by the host and setting every
// control, within its range.
void testPresets()
{
    const std::string uri = std::string(kBase) + "board";
    LilvNode *u = lilv_new_uri(world, uri.c_str());
    const LilvPlugin *plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), u);
    lilv_node_free(u);
    check(plugin != nullptr, "board: found");
    if (!plugin) return;
    LilvNode *presetClass = lilv_new_uri(world, LV2_PRESETS__Preset);
    LilvNodes *presets = lilv_plugin_get_related(plugin, presetClass);
    check(lilv_nodes_size(presets) == 8, "board: 8 presets, " + std::to_string(lilv_nodes_size(presets)) + " found");
    LILV_FOREACH(nodes, i, presets)
    {
        const LilvNode *preset = lilv_nodes_get(presets, i);
        lilv_world_load_resource(world, preset);
        LilvState *state = lilv_state_new_from_world(world, &uridMap, preset);
        Plugin b;
        if (!state || !b.open(uri, 48000, 64)) {
            check(false, std::string("board: preset ") + lilv_node_as_uri(preset) + " read and applied");
            continue;
        }
        std::vector<float> mins(b.values.size()), maxs(b.values.size()), defs(b.values.size());
        lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
        for (auto &sym : b.symbols) b.values[sym.second] = NAN;
        lilv_state_restore(state, b.instance, setPortValue, &b, 0, features);
        bool all = true;
        for (auto &sym : b.symbols) {
            float v = b.values[sym.second];
            if (sym.first != "latency")
                all = all && v >= mins[sym.second] && v <= maxs[sym.second];
        }
        check(all, std::string("board: preset ") + lilv_node_as_uri(preset) + " sets every control in its range");
        lilv_state_free(state);
    }
    lilv_nodes_free(presets);
    lilv_node_free(presetClass);
}

// run() allocates nothing and takes no lock, controls moving every block.
void testRealTime()
{
    for (const char *pedal : kPlugins) {
        Plugin p;
        if (!p.open(std::string(kBase) + pedal, 48000, 8192)) continue;
        // Every control moves, to a new place in its range each call.
        std::vector<float> mins(p.values.size()), maxs(p.values.size()), defs(p.values.size());
        lilv_plugin_get_port_ranges_float(p.plugin, mins.data(), maxs.data(), defs.data());
        std::vector<float> in = take(48000, 2.0), out(in.size());
        allocations = 0;
        locks = 0;
        uint32_t seed = 5;
        for (size_t at = 0; at < in.size();) {
            uint32_t n = std::min<uint32_t>(1 + lcg(seed) % 2048, (uint32_t)(in.size() - at));
            for (const auto &sym : p.symbols)
                if (sym.first != "latency")
                    p.values[sym.second] = mins[sym.second] + (maxs[sym.second] - mins[sym.second]) * (float)(lcg(seed) % 1001) / 1000;
            p.run(in.data() + at, out.data() + at, n);
            at += n;
        }
        check(allocations == 0 && locks == 0, std::string(pedal) + ": run allocated " + std::to_string(allocations.load()) + " times and locked " + std::to_string(locks.load()) + " times");
    }
}

int bench(double seconds, bool silence, const std::vector<std::string> &uris)
{
    const double rate = 48000;
    // One second of the take (or of silence), played again and again.
    std::vector<float> in = take(rate, 1.0);
    in.resize((size_t)rate / 64 * 64);
    if (silence) std::fill(in.begin(), in.end(), 0.0f);
    std::vector<std::unique_ptr<Plugin>> plugins;
    for (const auto &u : uris) {
        plugins.emplace_back(new Plugin);
        if (!plugins.back()->open(u, rate, 64)) {
            std::fprintf(stderr, "lv2_host: %s: not instantiated\n", u.c_str());
            return 1;
        }
    }
    // Rounds of a second each, every plugin in turn, so that a slower
    // moment of the machine falls on all of them alike.
    std::vector<double> total(uris.size(), 0.0);
    std::vector<float> out(64);
    const int rounds = std::max(1, (int)seconds);
    for (int r = 0; r < rounds; r++)
        for (size_t k = 0; k < plugins.size(); k++) {
            timespec t0, t1;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
            for (size_t i = 0; i < in.size(); i += 64) plugins[k]->runOn(in.data() + i, out.data(), 64);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
            total[k] += (t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec);
        }
    for (size_t k = 0; k < uris.size(); k++)
        std::printf("%s %.2f ns/sample\n", uris[k].c_str(), total[k] / ((double)rounds * in.size()));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    world = lilv_world_new();
    lilv_world_load_all(world);
    audioClass = lilv_new_uri(world, LILV_URI_AUDIO_PORT);
    inputClass = lilv_new_uri(world, LILV_URI_INPUT_PORT);
    controlClass = lilv_new_uri(world, LILV_URI_CONTROL_PORT);
    int rc;
    if (argc >= 4 && std::string(argv[1]) == "bench") {
        rc = bench(std::atof(argv[2]), std::string(argv[3]) == "silence",
            std::vector<std::string>(argv + 4, argv + argc));
    } else if (argc == 2 && std::string(argv[1]) == "test") {
        testLatencyPort();
        testBlocksAndRates();
        testClamps();
        testInstancesAtOnce();
        testState();
        testPresets();
        testRealTime();
        std::printf("%d passed, %d failed\n", passed, failed);
        rc = failed ? 1 : 0;
    } else {
        std::fprintf(stderr, "usage: lv2_host test | lv2_host bench <seconds> take|silence <uri>...\n");
        rc = 2;
    }
    lilv_world_free(world);
    return rc;
}
