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

struct Flanger : Model {
    static const int history = 4410;
    int enabled = 1, counter = 0, lfoCounter = 0;
    float sweep = 3, delay = 25, frequenciaLFO = 3, sampleRate = 44100, maxDelay = 0;
    std::vector<float> past = std::vector<float>(history, 0.0f);
    std::vector<float> buffer;  // the private copy of each block
    explicit Flanger(float sr = 44100) : sampleRate(sr)
    {
        maxDelay = (float)(history / (double)sr * 1000);
    }
    void dsp(float sr) override
    {
        sampleRate = sr;
        maxDelay = (float)(history / (double)sr * 1000);
    }
    // Inlets 1 to 3 forward their float as "sweep", "delay" and
    // "frequenciaLFO"; the left inlet takes those and bang.
    void message(int inlet, const std::string &text) override
    {
        kt::MessageText p = kt::parseMessage(text);
        std::string sel = p.sel;
        if (inlet > 0) {
            if (!p.isFloat) return;
            sel = inlet == 1 ? "sweep" : inlet == 2 ? "delay" : "frequenciaLFO";
        } else if (p.isFloat) {
            return;  // the signal inlet's scalar: unused while a signal is connected
        }
        if (sel == "bang") {
            enabled ^= 1;
            console.push_back(enabled ? "flanger ativado" : "flanger desativado");
        } else if (sel == "sweep") {
            setSweep(p.value);
        } else if (sel == "delay") {
            setDelay(p.value);
        } else if (sel == "frequenciaLFO") {
            setFrequency(p.value);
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
    void block(const float *in, float *out, int n) override
    {
        if (!enabled) {
            for (int i = 0; i < n; i++) out[i] = in[i];
            return;
        }
        buffer.assign(in, in + n);
        float tao = (float)((double)sampleRate / frequenciaLFO - 1);
        double dd = (double)delay / 1000 * sampleRate;
        double ss = (double)sweep / 1000 * sampleRate;
        long D = (long)std::fmin(std::fmax(dd, 1.0), (double)history);
        long S = (long)std::fmin(std::fmax(ss, 0.0), (double)history);
        long P = std::lround((double)sampleRate / frequenciaLFO);
        if (counter >= D) counter = 0;
        if (lfoCounter >= P) lfoCounter = 0;
        for (int i = 0; i < n; i++) {
            float gama = tao == 0 ? 0.0f : (float)lfoCounter / tao;
            float theta = (float)std::sin((double)gama * twoPi);
            float k = (float)S * theta + (float)S;
            int adder = (int)std::round((double)k);
            int j = (int)((counter + adder) % D);
            out[i] = (float)((double)(buffer[i] + past[j]) * 0.5);
            past[counter] = buffer[i];
            counter++;
            if (counter >= D) counter = 0;
            lfoCounter++;
            if (lfoCounter >= P) lfoCounter = 0;
        }
    }
};

struct Eco : Model {
    static const int line = 220500;
    float atraso = 0, decaimento = 0, sr = 44100;
    int start = 0, end = 0;
    std::vector<float> fila = std::vector<float>(line, 0.0f);
    void message(int inlet, const std::string &text) override
    {
        kt::MessageText p = kt::parseMessage(text);
        if (!p.isFloat) return;
        if (inlet == 1) atraso = p.value;
        if (inlet == 2) decaimento = p.value;
    }
    void dsp(float rate) override { sr = rate; }
    void block(const float *in, float *out, int n) override
    {
        for (int i = 0; i < n; i++) {
            fila[end] = in[i];
            end = (end + 1) % line;
        }
        double a = std::trunc((double)std::trunc(atraso) * sr / 1000.0);
        long A = a < 0 ? 0 : a <= line ? (long)a : -1;
        for (int i = 0; i < n; i++) {
            out[i] = fila[start];
            if (A >= 0) {
                long idx = start - A;
                if (idx < 0) idx += line;
                float w = decaimento;
                for (long k = 1; k <= 4096 && w > 0.1 && k * A <= line - n + i; k++) {
                    out[i] = (float)((double)w * fila[idx] + (double)out[i]);
                    w = w * decaimento;
                    idx -= A;
                    if (idx < 0) idx += line;
                }
            }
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
