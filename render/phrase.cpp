// The built-in guitar phrase: eight plucked strings and a quiet tail.
// Synthesis only: no file, no Pd, no state outside the call.
#include "phrase.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace render {

// Adds eight decaying plucks, started 0.45 s apart, into one buffer of 4.4 s, then turns the last
// 0.8 s down and adds noise. The seed is fixed, so a given rate gives the same phrase each time.
std::vector<float> guitarPhrase(int sampleRate)
{
    const double notes[] = {82.41, 110.0, 146.83, 196.0, 246.94, 196.0, 146.83, 164.81};
    const double noteSeconds = 0.45;
    std::vector<float> out((size_t)(sampleRate * (noteSeconds * 8 + 0.8)), 0.0f);
    uint32_t seed = 2024;
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits, at most 16777215, over 8388608 give 0 to just under 2, so the result
        // lies in [-1, 1).
        return (double)(seed >> 8) / (1 << 23) - 1.0;
    };
    for (int k = 0; k < 8; k++) {
        size_t start = (size_t)(k * noteSeconds * sampleRate);
        // The loop's length sets the pitch: 110 Hz at 48000 Hz gives 436 samples.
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

}  // namespace render
