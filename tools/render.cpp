// Renders a plucked guitar phrase through every effect of the library in a
// real headless Pd, writes each result as a 32-bit float WAV and prints a
// table of levels and render speed.
//
//   kestrum_render <output folder>

#include <chrono>
#include <cmath>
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
    {"noisegate~", "threshold 0.03 RMS (fixed)", {}},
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
        double peakOut, rmsOut;
        levels(res.output, peakOut, rmsOut);
        std::printf("%-13s %-38s %8.4f %8.4f %8.4f %8.4f %8.0fx\n", e.name.c_str(),
            e.settings.c_str(), peakIn, rmsIn, peakOut, rmsOut, seconds / wall);
    }
    std::printf("\nspeed: audio seconds per second of a whole Pd run (start-up included)\n");
    std::printf("wrote %s/input.wav and %s/<effect>.wav (32-bit float)\n", outDir.c_str(),
        outDir.c_str());
    return failures ? 1 : 0;
}
