// Renders a plucked guitar phrase through every effect of the library in a
// real headless Pd, writes each result as a 32-bit float WAV and prints a
// table of levels and render speed.
//
//   kestrum_render <output folder>

#include <chrono>
#include <cmath>
#include <complex>
#include <fstream>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "../tests/pd_run.h"

namespace {

const int sampleRate = 44100;

// Karplus-Strong plucks: a short riff of open-position notes, then a
// quiet noisy tail so the gate has something to shut.
std::vector<float> guitarPhrase()
{
    const double notes[] = {82.41, 110.0, 146.83, 196.0, 246.94, 196.0, 146.83, 164.81};
    const double noteSeconds = 0.45;
    std::vector<float> out((size_t)(sampleRate * (noteSeconds * 8 + 0.8)), 0.0f);
    uint32_t seed = 2024;
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (double)(seed >> 8) / (1 << 23) - 1.0;
    };
    for (int k = 0; k < 8; k++) {
        size_t start = (size_t)(k * noteSeconds * sampleRate);
        int period = (int)std::lround(sampleRate / notes[k]);
        std::vector<double> line(period);
        for (auto &v : line) v = 0.5 * rnd();
        size_t len = (size_t)(2.0 * sampleRate);
        for (size_t i = 0, p = 0; i < len && start + i < out.size(); i++) {
            size_t q = (p + 1) % period;
            double v = line[p];
            line[p] = 0.996 * 0.5 * (line[p] + line[q]);
            p = q;
            out[start + i] += (float)(0.6 * v);
        }
    }
    for (size_t i = (size_t)(8 * noteSeconds * sampleRate); i < out.size(); i++)
        out[i] = out[i] * 0.02f + (float)(0.004 * rnd());
    return out;
}

struct Effect {
    std::string name;
    std::string settings;             // as shown in the table
    std::vector<kt::Message> before;  // the same, as messages to the inlets
};

const std::vector<Effect> effects = {
    {"noisegate~", "threshold 0.03 RMS, hold 0, fade 0", {}},
    {"overdrive~", "limiar 0.25, fator 400 (x5)", {{1, "0.25"}, {2, "400"}}},
    {"octaverup~", "(no controls)", {}},
    {"flanger~", "delay 6, sweep 2.5, frequenciaLFO 1",
        {{2, "6"}, {1, "2.5"}, {3, "1"}}},
    {"tremolo~", "freq 31.416 (5 Hz), amplitude 1", {{1, "31.4159265"}, {2, "1"}}},
    {"eco~", "atraso 300, decaimento 0.5", {{1, "300"}, {2, "0.5"}}},
    {"volumepedal~", "volume 0.5", {{1, "0.5"}}},
};

void levels(const std::vector<float> &v, double &peak, double &rms)
{
    peak = 0;
    double sum = 0;
    for (float x : v) {
        peak = std::fmax(peak, std::fabs(x));
        sum += (double)x * x;
    }
    rms = v.empty() ? 0 : std::sqrt(sum / v.size());
}

void fft(std::vector<std::complex<double>> &a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        std::complex<double> w = std::polar(1.0, -2 * M_PI / len);
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> u = 1;
            for (size_t k = 0; k < len / 2; k++, u *= w) {
                auto x = a[i + k], y = a[i + k + len / 2] * u;
                a[i + k] = x + y;
                a[i + k + len / 2] = x - y;
            }
        }
    }
}

// Average power spectrum in dB (Hann windows of 4096, half overlap).
std::vector<double> spectrum(const std::vector<float> &v, size_t size = 4096)
{
    std::vector<double> power(size / 2, 0.0);
    int frames = 0;
    for (size_t start = 0; start + size <= v.size(); start += size / 2, frames++) {
        std::vector<std::complex<double>> a(size);
        for (size_t i = 0; i < size; i++)
            a[i] = v[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / (size - 1)));
        fft(a);
        for (size_t k = 0; k < size / 2; k++) power[k] += std::norm(a[k]);
    }
    for (auto &p : power) p = 10 * std::log10(p / std::max(frames, 1) + 1e-20);
    return power;
}

// Columns for the picture: time, min and max of input and output per
// pixel; and frequency with both spectra.
void writePlotData(const std::string &base, const std::vector<float> &in,
    const std::vector<float> &out)
{
    std::ofstream w(base + ".wave");
    const size_t columns = 1200, per = in.size() / columns;
    for (size_t c = 0; c < columns; c++) {
        float a = 1e9f, b = -1e9f, x = 1e9f, y = -1e9f;
        for (size_t i = c * per; i < (c + 1) * per; i++) {
            a = std::fmin(a, in[i]);
            b = std::fmax(b, in[i]);
            x = std::fmin(x, out[i]);
            y = std::fmax(y, out[i]);
        }
        w << (double)(c * per) / sampleRate << ' ' << a << ' ' << b << ' ' << x << ' ' << y << '\n';
    }
    auto si = spectrum(in), so = spectrum(out);
    std::ofstream s(base + ".spectrum");
    for (size_t k = 1; k < si.size(); k++)
        s << (double)k * sampleRate / 4096 << ' ' << si[k] << ' ' << so[k] << '\n';
}

}  // namespace

int main(int argc, char **argv)
{
    std::string outDir = argc > 1 ? argv[1] : "out";
    mkdir(outDir.c_str(), 0755);
    const auto phrase = guitarPhrase();
    kt::writeFloatWav(outDir + "/input.wav", phrase, sampleRate);
    const double seconds = (double)phrase.size() / sampleRate;

    double peakIn, rmsIn;
    levels(phrase, peakIn, rmsIn);
    std::printf("kestrum: %.2f s guitar phrase at %d Hz through each effect in Pd\n\n",
        seconds, sampleRate);
    std::printf("%-13s %-38s %8s %8s %8s %8s %9s\n", "effect", "settings", "peak in",
        "rms in", "peak out", "rms out", "speed");
    int failures = 0;
    for (const auto &e : effects) {
        kt::PdRun run;
        run.object = e.name;
        run.input = phrase;
        run.sampleRate = sampleRate;
        run.before = e.before;
        auto t0 = std::chrono::steady_clock::now();
        auto res = kt::runPd(run);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!res.ok) {
            std::fprintf(stderr, "%s: %s\n", e.name.c_str(), res.problem.c_str());
            failures++;
            continue;
        }
        kt::writeFloatWav(outDir + "/" + e.name + ".wav", res.output, sampleRate);
        mkdir((outDir + "/plot").c_str(), 0755);
        writePlotData(outDir + "/plot/" + e.name, phrase, res.output);
        double peakOut, rmsOut;
        levels(res.output, peakOut, rmsOut);
        std::printf("%-13s %-38s %8.4f %8.4f %8.4f %8.4f %8.0fx\n", e.name.c_str(),
            e.settings.c_str(), peakIn, rmsIn, peakOut, rmsOut, seconds / wall);
    }
    std::printf("\nspeed: seconds of audio per second of a whole Pd run, start-up included\n");
    std::printf("wrote %s/input.wav and %s/<effect>.wav (32-bit float)\n", outDir.c_str(),
        outDir.c_str());
    return failures ? 1 : 0;
}
