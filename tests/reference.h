// Straightforward models of the effects, written from their description
// step by step, one sample at a time: the oracle that both test layers
// compare the library's output with, bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ref {

// Computes the samples an effect should give, with casts and order of operations fixed because
// both can decide the last bit. run cuts a signal into blocks and hands each to the model's block
// method, after a callback that may change settings. Except for Overdrive, the models carry
// counters, levels or delay lines between blocks, so one instance must get them in order. Input is
// read or copied before it is overwritten, so in and out may be the same memory.
const double twoPi = 6.283185307179586;

struct Tremolo {
    float freq = 0, amplitude = 0, fase = 0, sr = 44100;
    long long wraps = 0;
    void block(const float *in, float *out, int n)
    {
        for (int i = 0; i < n; i++) {
            float x = in[i];
            // The argument fase would give had it never wrapped, mod 2 pi.
            double arg = (double)(fase * freq);
            // Each wrap took 2 pi * freq off the argument, and whole turns do not matter to the
            // sine. At freq 7.3 one wrap adds back 0.3 * 2 pi, about 1.885.
            if (wraps) arg += twoPi * std::fmod((double)wraps * freq, 1.0);
            double m = std::sin(arg);
            out[i] = (float)((m * amplitude) * x);
            // Rounding to float at each step is part of the result: at 44100 Hz the first wrap
            // comes after 276329 steps, not the 277089 of exact arithmetic.
            fase = (float)(fase + 1.0 / sr);
            if (fase >= twoPi) {
                fase = (float)(fase - twoPi);
                wraps++;
            }
        }
    }
};

struct Overdrive {
    float limiar = 0, fator = 1;
    void setLimiar(float v) { limiar = v < 0 ? 0 : v; }
    void setFator(float v) { fator = (float)(v * 0.01 + 1); }
    void block(const float *in, float *out, int n)
    {
        for (int i = 0; i < n; i++) {
            float y = fator * in[i];
            // NaN fails this comparison, as does infinity less infinity, so both go on to the
            // branches below.
            if ((double)limiar - std::fabs((double)y) > 1e-15)
                out[i] = y;
            else if (y != y)
                out[i] = limiar;
            else
                out[i] = y < 0 || std::signbit(y) ? -limiar : limiar;
        }
    }
};

struct NoiseGate {
    float estimate = 1.03f;
    std::vector<std::string> console;
    void block(const float *in, float *out, int n)
    {
        // The level must come from the input: measured on muted output in shared memory, it would
        // be 0 and keep the gate shut.
        std::vector<float> x(in, in + n);
        // estimate still holds the previous block's level, so the gate acts one block late; the
        // initial 1.03 lets the first block through.
        if ((double)estimate <= 0.03) {
            console.push_back("n\xe3o");
            for (int i = 0; i < n; i++) out[i] = 0;
        } else {
            for (int i = 0; i < n; i++) out[i] = x[i];
        }
        double a = 0;
        for (int i = 0; i < n; i++) a += x[i] * x[i];
        a = std::sqrt(a / n);
        estimate = (float)a;
        char buf[100];
        std::snprintf(buf, sizeof buf, "amplitude estimada: %f", a);
        console.push_back(buf);
    }
};

struct Flanger {
    static const int history = 4410;
    int enabled = 1, counter = 0, lfoCounter = 0;
    float sweep = 3, delay = 25, frequenciaLFO = 3, sampleRate = 44100, maxDelay = 0;
    std::vector<float> past = std::vector<float>(history, 0.0f);
    std::vector<float> buffer;  // the private copy of each block
    explicit Flanger(float sr = 44100) : sampleRate(sr)
    {
        maxDelay = (float)(history / (double)sr * 1000);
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
    void block(const float *in, float *out, int n)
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
        // A shorter delay may have left counter outside the ring of D slots.
        if (counter >= D) counter = 0;
        if (lfoCounter >= P) lfoCounter = 0;
        for (int i = 0; i < n; i++) {
            float gama = tao == 0 ? 0.0f : (float)lfoCounter / tao;
            float theta = (float)std::sin((double)gama * twoPi);
            // k stays between 0 and 2 * S, so the index below cannot go negative.
            float k = (float)S * theta + (float)S;
            int adder = (int)std::round((double)k);
            // Slot counter holds the sample from D ago, so adder slots further on lies the one
            // from D - adder ago. The defaults at 44100 Hz give D 1102, and an adder of 132
            // reaches back 970.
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

struct Eco {
    static const int line = 220500;
    float atraso = 0, decaimento = 0, sr = 44100;
    int start = 0, end = 0;
    std::vector<float> fila = std::vector<float>(line, 0.0f);
    void block(const float *in, float *out, int n)
    {
        for (int i = 0; i < n; i++) {
            fila[end] = in[i];
            end = (end + 1) % line;
        }
        double a = std::trunc((double)std::trunc(atraso) * sr / 1000.0);
        // -1 turns the echoes off, for a delay longer than the line or NaN.
        long A = a < 0 ? 0 : a <= line ? (long)a : -1;
        for (int i = 0; i < n; i++) {
            out[i] = fila[start];
            if (A >= 0) {
                long idx = start - A;
                if (idx < 0) idx += line;
                float w = decaimento;
                // Decay 0.5 gives weights 0.5, 0.25 and 0.125, then stops; the 4096 cap ends the
                // loop when the decay is 1 or more. The whole block is already in fila, so
                // reaching back further than line - n + i would read this block's later samples as
                // old ones.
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
        // The last block may be short: 1000 samples in blocks of 64 end with one of 40.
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

inline std::vector<float> octave(const std::vector<float> &in)
{
    std::vector<float> out(in.size());
    for (size_t i = 0; i < in.size(); i++) out[i] = std::fabs(in[i]);
    return out;
}

}  // namespace ref
