// The performance-minded perform routines against the step-by-step
// models: random settings changed between blocks of random length, in
// place and with separate memory, must give the same bits.
#include <gtest/gtest.h>

#include <random>

#include "fake_pd.h"
#include "reference.h"
#include "signals.h"

using namespace kt;

namespace {

class Equivalence : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
    std::mt19937 rng{20261222};
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    int block() { return std::uniform_int_distribution<int>(1, 2048)(rng); }
    bool coin(double p = 0.5) { return std::bernoulli_distribution(p)(rng); }
};

// Runs one block through the object and the model and compares them.
template <class Model>
::testing::AssertionResult sameBlock(fake::Object &o, Model &m, const std::vector<float> &in,
    bool inPlace)
{
    std::vector<float> want(in.size()), got = in, sep(in.size(), 1e30f);
    m.block(in.data(), want.data(), (int)in.size());
    if (inPlace) {
        o.perform(got.data(), got.data(), (int)got.size());
        return sameBits(got, want);
    }
    o.perform(in.data(), sep.data(), (int)in.size());
    return sameBits(sep, want);
}

}  // namespace

TEST_F(Equivalence, Flanger)
{
    for (int run = 0; run < 12; run++) {
        float sr = coin() ? 44100.0f : uniform(8000, 200000);
        fake::setSampleRate(sr);
        fake::Object o("flanger~");
        ref::Flanger m(sr);
        for (int b = 0; b < 150; b++) {
            if (coin(0.2)) {
                float v = uniform(-5, 120);
                o.message("delay", v);
                m.setDelay(v);
            }
            if (coin(0.2)) {
                float v = uniform(-2, 40);
                o.message("sweep", v);
                m.setSweep(v);
            }
            if (coin(0.15)) {
                float v = coin() ? uniform(0, 20) : uniform(0, 3 * sr);
                o.message("frequenciaLFO", v);
                m.setFrequency(v);
            }
            if (coin(0.05)) {
                o.bang();
                m.enabled ^= 1;
            }
            auto in = noise(block(), 0.9f, rng());
            ASSERT_TRUE(sameBlock(o, m, in, coin())) << "run " << run << " block " << b;
        }
    }
}

TEST_F(Equivalence, Eco)
{
    for (int run = 0; run < 10; run++) {
        fake::Object o("eco~");
        ref::Eco m;
        for (int b = 0; b < 120; b++) {
            if (coin(0.2)) {
                float v = coin(0.8) ? uniform(0, 300) : uniform(-100, 6000);
                o.inlet(1, v);
                m.atraso = v;
            }
            if (coin(0.2)) {
                float v = coin(0.8) ? uniform(0, 0.99f) : uniform(-1, 1.2f);
                o.inlet(2, v);
                m.decaimento = v;
            }
            if (coin(0.1)) {
                float sr = uniform(8000, 96000);
                fake::setSampleRate(sr);
                m.sr = sr;
            }
            auto in = noise(block(), 0.5f, rng());
            ASSERT_TRUE(sameBlock(o, m, in, coin())) << "run " << run << " block " << b;
        }
        fake::setSampleRate(44100);
    }
}

TEST_F(Equivalence, TremoloOverdriveAndGate)
{
    fake::Object t("tremolo~"), d("overdrive~"), g("noisegate~");
    ref::Tremolo mt;
    ref::Overdrive md;
    ref::NoiseGate mg;
    for (int b = 0; b < 400; b++) {
        if (coin(0.2)) {
            float v = uniform(-100, 100);
            t.inlet(1, v);
            mt.freq = v;
        }
        if (coin(0.2)) {
            float v = uniform(-2, 2);
            t.inlet(2, v);
            mt.amplitude = v;
        }
        if (coin(0.1)) {
            float sr = uniform(1000, 192000);
            fake::setSampleRate(sr);
            mt.sr = sr;
        }
        if (coin(0.2)) {
            float v = uniform(-0.5f, 1.5f);
            d.inlet(1, v);
            md.setLimiar(v);
        }
        if (coin(0.2)) {
            float v = uniform(-300, 1000);
            d.inlet(2, v);
            md.setFator(v);
        }
        auto in = noise(block(), coin(0.3) ? 0.01f : 1.0f, rng());
        ASSERT_TRUE(sameBlock(t, mt, in, coin())) << "tremolo block " << b;
        ASSERT_TRUE(sameBlock(d, md, in, coin())) << "overdrive block " << b;
        ASSERT_TRUE(sameBlock(g, mg, in, coin())) << "noisegate block " << b;
    }
}
