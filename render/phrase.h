// The built-in guitar phrase the main job renders (scripts/demo.sh).
// Synthesis only: it reads no file and knows nothing of Pd or the renders.
#pragma once

#include <vector>

namespace render {

// Karplus-Strong plucks: a short riff of open-position notes, then a quiet
// noisy tail so the gate has something to shut. Mono, at `sampleRate`.
std::vector<float> guitarPhrase(int sampleRate);

}  // namespace render
