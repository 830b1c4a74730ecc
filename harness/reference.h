// Straightforward models of the effects whose perform routines are
// restructured for speed (eco~ one echo at a time, flanger~ with cached
// offsets) or must not depend on the memory layout (noisegate~), written
// from their description step by step, one sample at a time: the oracle
// the library's output is compared with, bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "message.h"

namespace ref {

const double twoPi = 6.283185307179586;

// A model takes what the object takes: messages at its inlets as a
// message box sends them, a dsp call with the signal's rate, and blocks.
struct Model {
    virtual ~Model() = default;
    virtual void message(int inlet, const std::string &text) = 0;
    virtual void dsp(float sr) = 0;
    virtual void block(const float *in, float *out, int n) = 0;
    // What the model posted to the console, in order.
    std::vector<std::string> console;
};

// The gate with its player's messages. A block is quiet when the level of
// the block before it is at or below the threshold. A loud one opens the
// gate; an open gate closes when the quiet blocks in a row since it last
// opened hold at least `hold` ms of samples at the signal's rate. While it
// fades, each sample moves the gain 1 / (fade ms in samples) towards where
// it goes; a gain of 1 passes the sample, 0 gives 0.
struct NoiseGate : Model {
    float estimate = 1.03f;
    double threshold = 0.03, holdMs = 0, fadeMs = 0, rate = 44100;
    bool open = true, verbose = true;
    std::vector<int> quietRun;  // lengths of the quiet blocks since the gate opened
    int lastLength = 0;
    double gain = 1;
    static double atLeastZero(float v) { return v > 0 ? v : 0; }
    void message(int inlet, const std::string &text) override
    {
        kt::MessageText p = kt::parseMessage(text);
        if (inlet != 0 || p.isFloat) return;
        // verbose takes a float that must be there (Pd refuses the bare word)
        if (p.sel == "verbose" && p.hasArgument) verbose = p.value != 0;
        if (p.sel == "threshold") threshold = atLeastZero(p.value);
        if (p.sel == "hold") holdMs = atLeastZero(p.value);
        if (p.sel == "fade") fadeMs = atLeastZero(p.value);
    }
    void dsp(float sr) override { rate = sr; }
    void block(const float *in, float *out, int n) override
    {
        std::vector<float> x(in, in + n);
        bool quiet = (double)estimate <= threshold;
        if (!quiet) {
            open = true;
            quietRun.clear();
        } else if (open) {
            quietRun.push_back(lastLength);
            double held = 0;
            for (int len : quietRun) held += len;
            if (held >= holdMs * rate / 1000) open = false;
        }
        if (!open && verbose) console.push_back("n\xe3o");
        double samplesPerFade = fadeMs * rate / 1000;
        for (int i = 0; i < n; i++) {
            if (open) gain = samplesPerFade > 0 ? std::min(1.0, gain + 1 / samplesPerFade) : 1;
            else gain = samplesPerFade > 0 ? std::max(0.0, gain - 1 / samplesPerFade) : 0;
            if (gain == 1) out[i] = x[i];
            else if (gain == 0) out[i] = 0;
            else out[i] = (float)((double)x[i] * gain);
        }
        double a = 0;
        for (int i = 0; i < n; i++) a += x[i] * x[i];
        a = std::sqrt(a / n);
        estimate = (float)a;
        lastLength = n;
        if (verbose) {
            char buf[100];
            std::snprintf(buf, sizeof buf, "amplitude estimada: %f", a);
            console.push_back(buf);
        }
    }
};

// The flanger as a player meets it: the input and the input as it was a
// swept number of samples ago (a ring of the last 4410 samples written,
// with the feedback added when there is one). The settings of the first
// block play at once; any later change of them plays from a crossfade:
// for 20 ms of samples (L) the output moves along a raised cosine from
// what the settings before would give to what the new ones give, the change
// after that waiting for its end.
struct Flanger : Model {
    static const int history = 4410;
    struct Voice {
        long D = 1, S = 0, P = 0;
        float tao = 0;
        int lfo = 0;
        int enabled = 1, interpolate = 0;
        float mix = 0.5f, feedback = 0;
        bool same(const Voice &o) const
        {
            return D == o.D && S == o.S && P == o.P && tao == o.tao && enabled == o.enabled &&
                interpolate == o.interpolate && mix == o.mix && feedback == o.feedback;
        }
    };
    int enabled = 1, interpolate = 0;
    float sweep = 3, delay = 25, frequenciaLFO = 3, sampleRate = 44100, maxDelay = 0;
    float mix = 0.5f, feedback = 0;
    std::vector<double> ring = std::vector<double>(history, 0.0);  // the last 4410 written
    long pos = 0;                                                   // where the next goes
    bool started = false;
    long L = 882, done = 882;
    Voice now, old;
    explicit Flanger(float sr = 44100) : sampleRate(sr)
    {
        maxDelay = (float)(history / (double)sr * 1000);
        L = done = fade(sr);
    }
    static long fade(double sr) { return std::max(1L, std::lround(sr * 0.02)); }
    void dsp(float sr) override
    {
        sampleRate = sr;
        maxDelay = (float)(history / (double)sr * 1000);
        bool idle = done >= L;
        L = fade(sr);
        if (idle || done > L) done = L;
    }
    // Inlets 1 to 3 forward their float as "sweep", "delay" and
    // "frequenciaLFO"; the left inlet takes those and bang.
    void message(int inlet, const std::string &text) override
    {
        kt::MessageText p = kt::parseMessage(text);
        std::string sel = p.sel;
        if (inlet > 0) {
            if (!p.isFloat) return;
            sel = inlet == 1 ? "sweep" : (inlet == 2 ? "delay" : "frequenciaLFO");
        } else if (p.isFloat) {
            return;  // the signal inlet's scalar: unused while a signal is connected
        }
        float v = p.value;
        if (sel == "bang") {
            enabled ^= 1;
            console.push_back(enabled ? "flanger ativado" : "flanger desativado");
        } else if (sel == "sweep") {
            setSweep(v);
        } else if (sel == "delay") {
            setDelay(v);
        } else if (sel == "frequenciaLFO") {
            setFrequency(v);
        } else if (v == v) {
            if (sel == "mix") mix = v < 0 ? 0 : (v > 1 ? 1 : v);
            if (sel == "feedback") feedback = v < -0.95f ? -0.95f : (v > 0.95f ? 0.95f : v);
            if (sel == "interpolate") interpolate = v != 0;
        }
    }
    void setSweep(float v)
    {
        if (v != v) return;
        if (v < 0) v = 0;
        sweep = v >= delay ? delay : v;
    }
    void setDelay(float v)
    {
        if (v != v) return;
        float t = v > sweep ? v : sweep;
        delay = t > maxDelay ? maxDelay : t;
    }
    void setFrequency(float v)
    {
        if (v != v) return;
        frequenciaLFO = v <= 1 ? 1 : v;
    }
    Voice settings() const
    {
        Voice v;
        v.tao = (float)((double)sampleRate / frequenciaLFO - 1);
        double dd = (double)delay / 1000 * sampleRate;
        double ss = (double)sweep / 1000 * sampleRate;
        v.D = (long)std::fmin(std::fmax(dd, 1.0), (double)history);
        v.S = (long)std::fmin(std::fmax(ss, 0.0), (double)history);
        double pp = (double)sampleRate / frequenciaLFO;
        v.P = pp >= 2147483647.0 ? 2147483647 : std::lround(pp);
        v.enabled = enabled;
        v.interpolate = interpolate;
        v.mix = mix;
        v.feedback = feedback;
        return v;
    }
    // The input `back` samples before the current one (1 .. 4410).
    double ago(double back) const { return ring[(pos - (long)back + history) % history]; }
    // A voice's output for input x, and its delayed copy in y.
    double play(const Voice &v, float x, double &y) const
    {
        if (!v.enabled) {
            y = 0;
            return x;
        }
        float gama = v.tao == 0 ? 0.0f : (float)v.lfo / v.tao;
        float theta = (float)std::sin((double)gama * twoPi);
        float k = (float)v.S * theta + (float)v.S;  // 0 .. 2S
        if (!v.interpolate) {
            // The cell (write position + k) of a ring D long: k mod D
            // places ahead is D - k mod D samples back, D at a multiple.
            long r = std::lround((double)k) % v.D;
            y = ago(r ? v.D - r : v.D);
            if (v.mix == 0.5f) return (float)((double)(x + (float)y) * 0.5);
        } else {
            double back = v.D - (double)k;
            if (back < 1) back += v.D;
            back = std::min(std::max(back, 1.0), (double)v.D);
            double whole = std::floor(back), frac = back - whole;
            y = ago(whole);
            if (frac > 0) y = y + frac * (ago(whole + 1) - y);
        }
        return (float)((1.0 - v.mix) * x + (double)v.mix * y);
    }
    void block(const float *in, float *out, int n) override
    {
        Voice t = settings();
        if (!started) {
            started = true;
            now = t;
            done = L;
        } else if (done >= L && !t.same(now)) {
            t.lfo = now.lfo < t.P ? now.lfo : 0;
            old = now;
            now = t;
            done = 0;
        }
        for (int i = 0; i < n; i++) {
            double yn, yo;
            double o = play(now, in[i], yn);
            double fb = now.enabled ? now.feedback * yn : 0;
            if (done < L) {
                double oo = play(old, in[i], yo);
                double g = 0.5 - 0.5 * std::cos(3.141592653589793 * (done + 1) / (L + 1));
                o = (float)(oo + g * (o - oo));
                double fbo = old.enabled ? old.feedback * yo : 0;
                fb = fbo + g * (fb - fbo);
                if (old.enabled && ++old.lfo >= old.P) old.lfo = 0;
                done++;
            }
            out[i] = (float)o;
            double w = in[i];
            if (fb != 0) {
                w = (float)(in[i] + fb);
                if (!(std::fabs(in[i] + fb) >= 1e-20 && std::fabs(in[i] + fb) <= 1e30)) w = 0;
            }
            ring[pos] = w;
            pos = (pos + 1) % history;
            if (now.enabled && ++now.lfo >= now.P) now.lfo = 0;
        }
    }
};

// The echo: the input plus its train of echoes. The settings of the first
// block play at once; a later change of the spacing in samples, the decay
// or the gains plays from a crossfade, 20 ms of samples (L) along a
// raised cosine from the old train's output to the new one's, the change
// after that waiting for its end.
struct Eco : Model {
    static const int line = 220500;
    struct Setting {
        long A = 0;
        float d = 0, dry = 1, wet = 1;
        bool same(const Setting &o) const
        {
            return A == o.A && (d == o.d || (d != d && o.d != o.d)) && dry == o.dry &&
                wet == o.wet;
        }
    };
    float atraso = 0, decaimento = 0, sr = 44100, dry = 1, wet = 1;
    int start = 0, end = 0;
    bool started = false;
    long L = 882, done = 882;
    Setting now, old;
    std::vector<float> fila = std::vector<float>(line, 0.0f);
    static long fade(double rate) { return std::max(1L, std::lround(rate * 0.02)); }
    void message(int inlet, const std::string &text) override
    {
        kt::MessageText p = kt::parseMessage(text);
        if (inlet == 0 && !p.isFloat) {
            float g = p.value < -10 ? -10 : (p.value > 10 ? 10 : p.value);
            if (p.sel == "dry" && p.value == p.value) dry = g;
            if (p.sel == "wet" && p.value == p.value) wet = g;
            if (p.sel == "clear") std::fill(fila.begin(), fila.end(), 0.0f);
            return;
        }
        if (!p.isFloat) return;
        if (inlet == 1) atraso = p.value;
        if (inlet == 2) decaimento = p.value;
    }
    void dsp(float rate) override
    {
        sr = rate;
        bool idle = done >= L;
        L = fade(rate);
        if (idle || done > L) done = L;
    }
    Setting settings() const
    {
        Setting s;
        double a = std::trunc((double)std::trunc(atraso) * sr / 1000.0);
        s.A = a < 0 ? 0 : (a <= line ? (long)a : -1);
        s.d = decaimento;
        s.dry = dry;
        s.wet = wet;
        return s;
    }
    // Sample i of a block of n, whose line cell is c, through setting s.
    float play(const Setting &s, long c, int i, int n) const
    {
        bool plain = s.dry == 1 && s.wet == 1;
        float o = plain ? fila[c] : 0.0f;
        if (s.A >= 0) {
            long idx = c - s.A;
            if (idx < 0) idx += line;
            float w = s.d;
            for (long k = 1; k <= 4096 && w > 0.1 && k * s.A <= line - n + i; k++) {
                o = (float)((double)w * fila[idx] + (double)o);
                w = w * s.d;
                idx -= s.A;
                if (idx < 0) idx += line;
            }
        }
        return plain ? o : (float)((double)s.dry * fila[c] + (double)s.wet * o);
    }
    void block(const float *in, float *out, int n) override
    {
        for (int i = 0; i < n; i++) {
            fila[end] = in[i];
            end = (end + 1) % line;
        }
        Setting t = settings();
        if (!started) {
            started = true;
            now = t;
            done = L;
        } else if (done >= L && !t.same(now)) {
            old = now;
            now = t;
            done = 0;
        }
        for (int i = 0; i < n; i++) {
            double o = play(now, start, i, n);
            if (done < L) {
                double oo = play(old, start, i, n);
                double g = 0.5 - 0.5 * std::cos(3.141592653589793 * (done + 1) / (L + 1));
                o = (float)(oo + g * (o - oo));
                done++;
            }
            out[i] = (float)o;
            start = (start + 1) % line;
        }
    }
};

// Runs a model over a whole signal in blocks, calling before(b) ahead of
// block b.
template <class Model, class Before>
std::vector<float> run(Model &m, const std::vector<float> &in, int block, Before before)
{
    std::vector<float> out(in.size());
    for (size_t s = 0, b = 0; s < in.size(); s += block, b++) {
        before((int)b);
        int n = (int)std::min((size_t)block, in.size() - s);
        m.block(in.data() + s, out.data() + s, n);
    }
    return out;
}

template <class Model>
std::vector<float> run(Model &m, const std::vector<float> &in, int block = 64)
{
    return run(m, in, block, [](int) {});
}

// The model of a class, created at the host rate `sr`; null for a class
// without one.
inline std::unique_ptr<Model> modelOf(const std::string &cls, float sr)
{
    std::unique_ptr<Model> m;
    if (cls == "flanger~") m = std::make_unique<Flanger>(sr);
    else if (cls == "eco~") m = std::make_unique<Eco>();
    else if (cls == "noisegate~") m = std::make_unique<NoiseGate>();
    if (m) m->dsp(sr);
    return m;
}

inline std::vector<float> octave(const std::vector<float> &in)
{
    std::vector<float> out(in.size());
    for (size_t i = 0; i < in.size(); i++) out[i] = std::fabs(in[i]);
    return out;
}

}  // namespace ref
