// libFuzzer target: every class created against the test host, then a
// random sequence of floats at every inlet, messages, bangs, sample-rate
// changes and perform calls of any length, in place and not. Address and
// undefined-behaviour sanitizers catch reads and writes outside the
// objects' own memory; the checks below catch hangs and outputs that are
// not finite where nothing could overflow.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "classes.h"
#include "fake_pd.h"

namespace {

struct Reader {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t byte()
    {
        if (!n) return 0;
        n--;
        return *p++;
    }
    uint32_t word()
    {
        uint32_t w = 0;
        for (int i = 0; i < 4; i++) w = w << 8 | byte();
        return w;
    }
    // A value from the awkward ones a patch can send, or any 32-bit pattern.
    float value()
    {
        static const float special[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 0.5f, 0.9f, 0.999f,
            std::nextafter(1.0f, 0.0f), 1.0f + 1e-7f, 2.0f, 3.0f, 25.0f, 100.0f, 5000.0f,
            220500.0f, 44100.0f, 1e30f, -1e30f, std::numeric_limits<float>::max(),
            -std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity(),
            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
            std::numeric_limits<float>::denorm_min(), 1e-40f, -3.0f, 0.03f};
        uint8_t k = byte();
        if (k < 2 * sizeof special / sizeof special[0]) return special[k % (sizeof special / sizeof special[0])];
        uint32_t bits = word();
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
};

// The messages a class takes at its left inlet, as it registered them
// with the host: every selector but dsp, with its argument types. New
// messages are sent as soon as a class registers them.
struct Selector {
    std::string name;
    std::vector<t_atomtype> args;
};

std::vector<Selector> selectorsOf(const std::string &cls)
{
    std::vector<Selector> out;
    for (const auto &c : fake::classes())
        if (c.name == cls)
            for (const auto &m : c.methodArgs)
                if (m.first != "dsp") out.push_back({m.first, m.second});
    return out;
}

// Messages whose effect on the output's range the checks below know;
// after any other the output may be non-finite for reasons of its own.
bool modelled(const std::string &cls, const std::string &sel)
{
    if (cls == "noisegate~") return sel == "threshold" || sel == "hold" || sel == "fade" || sel == "verbose";
    if (cls == "flanger~")
        return sel == "sweep" || sel == "delay" || sel == "frequenciaLFO" || sel == "bang" || sel == "mix" ||
            sel == "feedback" || sel == "interpolate";
    if (cls == "eco~") return sel == "dry" || sel == "wet" || sel == "clear";
    if (cls == "tremolo~") return sel == "depth" || sel == "rate" || sel == "amplitude";
    if (cls == "overdrive~") return sel == "limiar" || sel == "fator" || sel == "oversample";
    if (cls == "cabinet~") return sel == "set" || sel == "level";
    return false;
}

// The settings that decide whether an output may be non-finite.
struct Watch {
    std::string cls;
    float inlet[4] = {0, 0, 0, 0};
    bool overdriveLimiarSet = false;
    float overdriveLimiar = 0;
    bool overdriveOversampled = false;  // "oversample" sent: the filters may overshoot
    bool flangerSettingsOdd = false;
    bool ecoGainsSet = false;  // dry or wet: each within -10 .. 10
    // Samples performed since eco~'s decaimento was last beyond 1 in size:
    // a crossfade from such a train (20 ms, at most 15360 samples, and one
    // more waiting for the block after it) may still overflow.
    long ecoSinceWildDecay = 1L << 40;
    // volumepedal~ glides 20 ms (at most 15360 samples, and a block waiting)
    // from the gain that played: the largest gain of that time counts.
    float volumeLoudest = 0;
    long volumeSinceChange = 1L << 40;
    bool tremoloPedal = false;  // after a depth, until amplitude
    double cabinetGain = 0;     // the largest sum of |taps| of cabinet~'s array, times 16 (24 dB)
    bool tainted = false;  // a non-finite or huge sample went in: its trace may stay
    bool unmodelled = false;  // a message the checks do not model was sent
};

bool finite(float v) { return std::isfinite(v); }

// True when the class's arithmetic cannot overflow for this block.
bool mustBeFinite(const Watch &w, const std::vector<float> &in, float sr)
{
    if (w.tainted || w.unmodelled) return false;
    float peak = 0;
    for (float v : in) {
        if (!finite(v)) return false;
        peak = std::fmax(peak, std::fabs(v));
    }
    if (w.cls == "volumepedal~")
        return finite(w.inlet[1]) &&
            (double)peak *
                std::fmax(std::fabs(w.inlet[1]),
                    w.volumeSinceChange < 15360 + 8192 ? w.volumeLoudest : 0.0f) <
            3e38;
    if (w.cls == "tremolo~" && w.tremoloPedal)  // gains within 1, or amplitude's while gliding
        return finite(w.inlet[1]) && std::fabs(w.inlet[1]) < 1e37f && sr > 0 &&
            (!finite(w.inlet[2]) || (double)peak * std::fmax(1.0, std::fabs(w.inlet[2])) < 3e38);
    if (w.cls == "tremolo~")  // fase < 2 pi, so fase * freq stays finite below this
        return finite(w.inlet[1]) && finite(w.inlet[2]) && std::fabs(w.inlet[1]) < 1e37f &&
            (double)peak * std::fabs(w.inlet[2]) < 3e38 && sr > 0;
    if (w.cls == "overdrive~")  // clipped to the threshold, whatever the boost; the
                                // down filter's ringing stays within twice it
        return !w.overdriveLimiarSet ||
            (finite(w.overdriveLimiar) && (!w.overdriveOversampled || w.overdriveLimiar < 1e38f));
    if (w.cls == "flanger~")  // the sum of two samples
        return peak < 1e38f;
    if (w.cls == "tuner~")  // no signal outlet: the output vector is not its
        return false;
    if (w.cls == "eco~")  // at most 4097 weights, each at most 1 in size
        return std::fabs(w.inlet[2]) <= 1 && w.ecoSinceWildDecay >= 2 * 15360 + 8192 &&
            (double)peak * 4097 * (w.ecoGainsSet ? 21 : 1) < 3e38;
    if (w.cls == "cabinet~")  // the input, or its sum through the taps at most 24 dB up
        return (double)peak * std::fmax(1.0, w.cabinetGain) < 1e37;
    return true;  // octaverup~, noisegate~
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    fake::reset();
    fake::setSampleRate(44100);
    // looper~'s files go to a folder of the fuzzer's own.
    static const std::string folder = [] {
        char tmpl[] = "/tmp/kestrum-fuzz-XXXXXX";
        const char *d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    fake::setCanvasDir(folder);
    Watch w;
    const auto &classes = kt::builtClasses();
    if (classes.empty()) return 0;
    w.cls = classes[r.byte() % classes.size()];
    float sr = 44100;
    {
        static const float rates[] = {1, 8000, 22050, 44100, 48000, 96000, 176400, 192000, 768000};
        uint8_t k = r.byte();
        sr = k < 9 ? rates[k] : 1 + (float)(r.word() % 768000);
        fake::setSampleRate(sr);
    }
    if (w.cls == "cabinet~") {
        // The array "x", which a set with a word in its argument names:
        // up to 2 s long, its values the fuzzer's (non-finite ones too).
        std::vector<float> taps(1 + r.word() % 96000);
        const float v = r.value();
        uint32_t s = r.word();
        double sum = 0;
        for (auto &t : taps) {
            s = s * 1664525u + 1013904223u;
            t = (float)((double)(s >> 8) / (1 << 23) - 1.0) * v;
            if (std::isfinite(t)) sum += std::fabs(t);
        }
        fake::setArray("x", taps);
        w.cabinetGain = 16 * sum;
    }
    auto obj = std::make_unique<fake::Object>(w.cls, r.value());
    const auto controls = kt::controlsOf(w.cls);
    const auto selectors = selectorsOf(w.cls);
    if (!obj->created()) std::abort();
    std::vector<float> in, out;
    int steps = 0;
    while (!r.empty() && steps++ < 64) {
        uint8_t op = r.byte() % 7;
        if (op == 0 || op == 6) {  // a float at some inlet
            int k = r.byte() % obj->inlets();
            float v = r.value();
            if (op == 6 && !controls.empty()) {  // a control within a player's range
                const auto &c = controls[k % controls.size()];
                k = c.inlet;
                v = (float)(c.low + (c.high - c.low) * (r.word() / 4294967295.0));
            }
            obj->inlet(k, v);
            if (w.cls == "volumepedal~" && k == 1) {
                const float was = finite(w.inlet[1]) ? std::fabs(w.inlet[1]) : 0.0f;
                w.volumeLoudest = w.volumeSinceChange < 15360 + 8192 ? std::fmax(w.volumeLoudest, was) : was;
                w.volumeSinceChange = 0;
            }
            w.inlet[k] = v;
            if (w.cls == "eco~" && k == 2 && !(std::fabs(v) <= 1)) w.ecoSinceWildDecay = 0;
            if (w.cls == "tremolo~" && k == 2) w.tremoloPedal = false;
            if (w.cls == "overdrive~" && k == 1) {
                w.overdriveLimiarSet = true;
                w.overdriveLimiar = v < 0 ? 0 : v;
            }
        } else if (op == 1 || op == 2) {  // a message at the left inlet, any it takes
            if (selectors.empty()) continue;
            const Selector &m = selectors[r.byte() % selectors.size()];
            // Mostly the arguments it was registered with, sometimes none,
            // one too many or a symbol where a float goes: the host
            // refuses what Pd refuses, and the object must take the rest.
            std::vector<fake::Atom> args;
            uint8_t shape = r.byte() % 8;
            size_t count = shape == 0 ? 0 : (shape == 1 ? m.args.size() + 1 : m.args.size());
            if (!m.args.empty() && m.args[0] == A_GIMME) count = r.byte() % 4;
            for (size_t i = 0; i < count; i++) {
                if (shape == 2 && i == 0) args.emplace_back("x");
                else args.emplace_back(r.value());
            }
            obj->message(m.name, args);
            if (!modelled(w.cls, m.name)) w.unmodelled = true;
            if (w.cls == "overdrive~" && m.name == "oversample") w.overdriveOversampled = true;
            if (w.cls == "eco~" && (m.name == "dry" || m.name == "wet")) w.ecoGainsSet = true;
            if (w.cls == "tremolo~" && fake::errors().empty()) {  // taken, not refused
                const float a = args.empty() || args[0].isSymbol ? 0 : args[0].f;
                if (m.name == "depth" && !std::isnan(a)) w.tremoloPedal = true;
                if (m.name == "rate" && !std::isnan(a))
                    w.inlet[1] = (float)(2 * M_PI * std::fmax(-100000.0, std::fmin(100000.0, (double)a)));
                if (m.name == "amplitude") w.inlet[2] = a, w.tremoloPedal = false;
            }
            if (w.cls == "overdrive~" && m.name == "limiar") {
                if (fake::errors().empty()) {  // taken, not refused
                    w.overdriveLimiarSet = true;
                    const float v = args.empty() || args[0].isSymbol ? 0 : args[0].f;
                    w.overdriveLimiar = v < 0 ? 0 : v;
                }
            }
            fake::errors().clear();
        } else if (op == 3) {  // the host's rate changes (a new audio setting)
            sr = 1 + (float)(r.word() % 768000);
            fake::setSampleRate(sr);
        } else if (op == 4) {  // a DSP rebuild
            obj->dsp(64);
        } else {  // one perform call
            int n = 1 + (int)(r.word() % 8192);
            bool inPlace = r.byte() & 1;
            uint8_t shape = r.byte() % 4;
            float v = r.value();
            in.assign(n, 0.0f);
            uint32_t s = r.word();
            for (int i = 0; i < n; i++) {
                s = s * 1664525u + 1013904223u;
                float noise = (float)((double)(s >> 8) / (1 << 23) - 1.0);
                in[i] = shape == 0 ? noise
                    : shape == 1   ? v
                    : shape == 2   ? noise * v
                                   : (i % 97 == 0 ? v : noise);
            }
            bool check = mustBeFinite(w, in, sr);
            for (float x : in)
                if (!std::isfinite(x) || std::fabs(x) >= 1e30f) w.tainted = true;
            // Stale memory in a separate output vector must not matter.
            out.assign(n, std::numeric_limits<float>::quiet_NaN());
            float *o = inPlace ? in.data() : out.data();
            auto t0 = std::chrono::steady_clock::now();
            obj->perform(in.data(), o, n);
            w.ecoSinceWildDecay += n;
            w.volumeSinceChange += n;
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // 4096 echoes of 8192 samples is the heaviest block; even under
            // the sanitizers it takes well under this.
            if (seconds > 10) {
                std::fprintf(stderr, "perform of %s took %.1f s for %d samples\n",
                    w.cls.c_str(), seconds, n);
                std::abort();
            }
            if (check)
                for (int i = 0; i < n; i++)
                    if (!std::isfinite(o[i])) {
                        std::fprintf(stderr, "%s: non-finite output at %d of %d\n",
                            w.cls.c_str(), i, n);
                        std::abort();
                    }
        }
    }
    obj.reset();
    // A looper~ deleted while its thread writes: the thread gives back what
    // it holds when the file is done.
    for (int k = 0; k < 5000 && fake::liveBlocks() != 0; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (fake::liveBlocks() != 0 || fake::badFrees() != 0 || fake::liveRecords() != 0) {
        std::fprintf(stderr, "%s: memory not given back (%d blocks, %d bad frees)\n",
            w.cls.c_str(), fake::liveBlocks(), fake::badFrees());
        std::abort();
    }
    // Without AddressSanitizer the test host's guard bytes past every
    // block show a write past a buffer's end.
    if (fake::overruns() != 0) {
        std::fprintf(stderr, "%s: a write past the end of a buffer\n", w.cls.c_str());
        std::abort();
    }
    return 0;
}
