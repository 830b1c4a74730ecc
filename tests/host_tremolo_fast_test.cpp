// tremolo~'s fast paths (vector sine, bracketed; see tremolo~_fast.h) give the
// bits of its reference loop, a std::sin per sample: outputs, NaN as NaN,
// and fase and wraps after every block, on every path this processor has.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <random>
#if defined(__GLIBC__)
#include <unistd.h>
#endif

#include "fake_pd.h"
#include "signals.h"
#include "tremolo_equivalence.h"

namespace {

void compareAll(uint64_t seed)
{
    // 10^8 samples on each path, in random episodes (see tremolo_equivalence.h).
    auto res = tremolo_eq::compare({1, 2}, seed, 100000000);
    for (size_t c = 0; c < res.size(); c++) {
        const auto &r = res[c];
        SCOPED_TRACE("path " + std::to_string(c + 1));
        if (!r.exists) {
            std::printf("path %zu: not on this processor or build\n", c + 1);
            continue;
        }
        std::printf("path %zu: %lld samples, %lld by std::sin (%.2g), %lld ordinary steps\n",
            c + 1, r.samples, r.fallbacks, (double)r.fallbacks / r.samples, r.steps);
        EXPECT_EQ(r.differing, 0) << r.first;
        EXPECT_EQ(r.statesDiffering, 0) << r.first;
        EXPECT_GE(r.samples, 100000000);
    }
}

}  // namespace

// Settings where the output of the fast sine alone differs from that of the
// C library's sin (the boundary between two floats lies between them),
// found by "tools/tremolo_equivalence hard" against both of glibc's x86-64
// variants: {fase, freq, amplitude, input}. With the period far below an ulp
// of fase, the block holds the same sample 64 times; every one of them must
// come from std::sin, through the bracket.
TEST(TremoloFast, HardCasesGoToTheLibrarySine)
{
    struct Case {
        float fase, freq, amplitude, input;
    } cases[] = {
    // clang-format off: the rows as the search printed them
        {0x1.447d98p+2, 0x1.34f5p+3, -0x1.35cc5p+0, 0x1.7229fap+0},
        {0x1.0da9c2p+1, -0x1.1ba1b8p+6, -0x1.b0f1b8p+0, 0x1.ca98d4p+0},
        {0x1.d11d12p+1, -0x1.a4926p+4, 0x1.ab0d3ap+0, 0x1.872648p+0},
        {0x1.c3b386p+1, 0x1.667df8p+7, 0x1.d25cbep+0, 0x1.18100cp+0},
        {0x1.4a581cp+0, -0x1.ff7ecp+4, -0x1.3e66bp+0, 0x1.1bd8d6p+0},
        {0x1.bc113cp+1, -0x1.fdec46p+6, -0x1.8ae7e8p+0, 0x1.a47918p+0},
        {0x1.da339ap+1, 0x1.783eep+7, 0x1.1e83dcp+0, 0x1.a1fc54p+0},
        {0x1.2ec1d2p+2, -0x1.71a2eep+7, 0x1.73b2cep+0, 0x1.da6b16p+0},
        {0x1.092f3p+2, -0x1.99804p+4, 0x1.004118p+0, 0x1.208274p+0},
        {0x1.1d4536p+0, 0x1.77e744p+7, -0x1.41ac9p+0, 0x1.af397ap+0},
        {0x1.dbdd2p+1, -0x1.cf4d2ep+6, 0x1.be6752p+0, 0x1.5fe7f8p+0},
        {0x1.b2974p+1, -0x1.59f45p+4, -0x1.0ca96cp+0, 0x1.b25e5cp+0},
        {0x1.d49136p+1, 0x1.4faaep+5, -0x1.6765ccp+0, 0x1.fd316cp+0},
        {0x1.629bcp-1, 0x1.5e99d8p+6, 0x1.69b34p+0, 0x1.a47a12p+0},
        {0x1.cd9c5ap+1, 0x1.4a44bp+7, 0x1.ed65dcp+0, 0x1.b28f88p+0},
        {0x1.3017f4p-2, 0x1.45c25p+7, -0x1.ce4708p+0, 0x1.e40d06p+0},
        {0x1.7c80fep+2, -0x1.54d65ep+7, -0x1.b8783ep+0, 0x1.255fdep+0},
        {0x1.71edecp+1, -0x1.a86de2p+6, 0x1.fab0f4p+0, 0x1.e82248p+0},
        {0x1.437f1cp+2, 0x1.5f240cp+7, 0x1.ab238p+0, 0x1.3a07e8p+0},
        {0x1.abcf12p-1, 0x1.af6d78p+6, -0x1.90fc8cp+0, 0x1.6f7c3cp+0},
        {0x1.20d02ap+1, 0x1.0396f8p+6, -0x1.c05c4cp+0, 0x1.e9324p+0},
        {0x1.30ede6p-3, -0x1.ffd19ap+6, -0x1.bb13bep+0, 0x1.86784p+0},
        {0x1.0c35c6p-3, -0x1.7db228p+6, 0x1.4d068ap+0, 0x1.006e34p+0},
        {0x1.18e4dcp+2, 0x1.3a386p+6, -0x1.6cce6cp+0, 0x1.ebbe16p+0},
    // clang-format on
    };
    for (int path : {1, 2}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(path) + ": " + std::to_string(c.fase) + " " +
                std::to_string(c.freq));
            std::vector<float> in(64, c.input), want(64), got(64);
            float fr = c.fase, fs = c.fase;
            long long vr = 0, vs = 0, counts[2] = {0, 0};
            tremolo_tilde_block(0, c.freq, c.amplitude, 3.4e38f, &fr, &vr, in.data(), want.data(),
                64, nullptr);
            if (tremolo_tilde_block(path, c.freq, c.amplitude, 3.4e38f, &fs, &vs, in.data(),
                    got.data(), 64, counts) < 0)
                break;
            for (int i = 0; i < 64; i++)
                ASSERT_EQ(kt::bitsOf(got[i]), kt::bitsOf(want[i])) << i;
            EXPECT_EQ(counts[0], 64);
            EXPECT_EQ(kt::bitsOf(fs), kt::bitsOf(fr));
        }
    }
}

// Arguments within 2^-42 of a multiple of pi, where a sine that reduces by
// an inexact pi is off by much more than its rounding (see
// tremolo_equivalence.h); and hard cases searched for this C library's sin
// as the run goes.
TEST(TremoloFast, NearMultiplesOfPiAndHardCasesOfThisLibrary)
{
    for (int which = 0; which < 2; which++) {
        auto res = which ? tremolo_eq::nearPi({1, 2}, 18)
                         : tremolo_eq::checkCases({1, 2}, tremolo_eq::hardCases(12, 1818));
        for (size_t c = 0; c < res.size(); c++) {
            const auto &r = res[c];
            SCOPED_TRACE(std::string(which ? "near pi" : "hard cases") + ", path " +
                std::to_string(c + 1));
            if (!r.exists) continue;
            EXPECT_EQ(r.differing, 0) << r.first;
            EXPECT_EQ(r.statesDiffering, 0) << r.first;
            EXPECT_GT(r.samples, 0);
        }
    }
}

TEST(TremoloFast, SameBitsAsTheReferenceLoop)
{
    compareAll(16);
}

// glibc picks one of its sin implementations by processor (FMA and AVX2 or
// not); they differ in some results, so the other one gets the same test in
// a child process.
TEST(TremoloFast, SameBitsWithTheOtherLibrarySine)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "not glibc: no fast path here";
#else
    // An argument where the two variants round differently (0x1.46759bc8657edp-1
    // with FMA, ...ecp-1 without): the child prints its sin of it.
    volatile double anInput = 0x1.61ff227f29bap-1;
    const char *mine = std::getenv("GLIBC_TUNABLES");
    if (mine && std::string(mine).find("-FMA") != std::string::npos) {
        std::printf("child sin: %a\n", std::sin(anInput));
        compareAll(17);
        return;
    }
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = 0;
    const std::string cmd = std::string("GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA '") + self +
        "' --gtest_filter=TremoloFast.SameBitsWithTheOtherLibrarySine 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string output;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) output += buf;
    int status = pclose(p);
    std::printf("%s", output.c_str());
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    // Where glibc picks its FMA variant here, the child must have the other.
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        char mineSin[64];
        std::snprintf(mineSin, sizeof mineSin, "child sin: %a", std::sin(anInput));
        EXPECT_EQ(output.find(mineSin), std::string::npos) << "same sin in the child\n"
                                                           << output;
        EXPECT_NE(output.find("child sin: "), std::string::npos) << output;
    }
#endif
#endif
}

namespace {

// Whether /proc/cpuinfo lists a flag for the first processor: the
// kernel's word, not the compiler's check the library itself uses.
bool cpuinfoHas(const std::string &flag)
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::string w;
            while (words >> w)
                if (w == flag) return true;
            return false;
        }
    return false;
}

}  // namespace

// The path chosen at load is the fastest one the processor can run: AVX2
// code on a processor without AVX2 or FMA would stop on an illegal
// instruction, and the generic path where AVX2 exists costs twice the time.
TEST(TremoloFast, ChoosesThePathTheProcessorSupports)
{
    fake::reset();
    fake::loadLibrary();
    int path = tremolo_tilde_chosen_path();
#if defined(__GLIBC__) && defined(__x86_64__)
    ASSERT_TRUE(std::ifstream("/proc/cpuinfo").good());
    int expected = cpuinfoHas("avx2") && cpuinfoHas("fma") ? 2 : 1;
    EXPECT_EQ(path, expected);
#elif defined(__GLIBC__)
    EXPECT_EQ(path, 1);
#else
    EXPECT_EQ(path, 0);
#endif
    // The chosen path must exist for the test entry too.
    if (path > 0) {
        std::vector<float> in(64, 0.5f), out(64);
        float fase = 0;
        long long wraps = 0;
        EXPECT_EQ(tremolo_tilde_block(path, 31.4f, 1, 44100, &fase, &wraps, in.data(), out.data(),
                      64, nullptr),
            0);
    }
}

// The rate changing between two blocks of 64 (a DSP restart at another
// rate): a run of samples the fast path keeps from one block to the next
// was worked out at the old period and must not go on at the new one
// (taken on, it would run the tremolo 9 % fast from 44.1 to 48 kHz). The
// object as the host runs it, its perform on the path chosen at load,
// against the reference loop fed the same blocks at the same rates.
TEST(TremoloFast, ARateChangeBetweenBlocksOf64)
{
    fake::reset();
    // The object goes before the host is reset: its free routine runs on a
    // record the host still holds.
    {
        const float freq = 31.4159f, amplitude = 0.8f;
        const float rates[] = {44100, 48000, 96000, 44100, 22050};
        fake::setSampleRate(rates[0]);
        fake::Object o("tremolo~");
        o.inlet(1, freq);
        o.inlet(2, amplitude);
        float fase = 0;
        long long wraps = 0;
        int b = 0;
        for (float sr : rates) {
            SCOPED_TRACE(std::to_string((int)sr) + " Hz");
            fake::setSampleRate(sr);  // the host rebuilds the chain before the next block
            for (int i = 0; i < 300; i++, b++) {
                auto in = kt::noise(64, 0.9f, 4000u + b);
                std::vector<float> got(64), want(64);
                tremolo_tilde_block(0, freq, amplitude, sr, &fase, &wraps, in.data(), want.data(), 64,
                    nullptr);
                o.perform(in.data(), got.data(), 64);
                ASSERT_TRUE(kt::sameBits(got, want)) << "block " << i << " at this rate";
            }
        }
    }
    fake::reset();
}

// At a player's settings the bracket decides nearly every sample: a
// bracket made too wide would send them all to std::sin, the same bits at
// several times the cost. Rates 0.5 to 20 Hz, depths 0.1 to 1, a decaying
// pluck at 44.1 and 48 kHz in blocks of 64, 20 s each.
TEST(TremoloFast, FewSamplesFallBackAtAPlayersSettings)
{
    const float freqs[] = {3.14159f, 12.5f, 31.4159f, 62.8f, 125.6637f};
    const float depths[] = {0.1f, 0.5f, 0.8f, 1.0f};
    for (int path : {1, 2}) {
        long long samples = 0, fallbacks[2] = {0, 0};
        bool exists = true;
        for (float sr : {44100.0f, 48000.0f})
            for (float freq : freqs)
                for (float depth : depths) {
                    float fase = 0;
                    long long wraps = 0;
                    const int n = 64, blocks = (int)(20 * sr) / n;
                    std::vector<float> in(n), out(n);
                    for (int b = 0; b < blocks && exists; b++) {
                        for (int i = 0; i < n; i++) {
                            // A 110 Hz sawtooth that decays over 2 s, plucked again.
                            double t = (double)(b * n + i) / sr;
                            double pluck = std::fmod(t, 2.0);
                            double saw = 2 * std::fmod(110 * t, 1.0) - 1;
                            in[i] = (float)(0.6 * saw * std::exp(-2.5 * pluck));
                        }
                        if (tremolo_tilde_block(path, freq, depth, sr, &fase, &wraps, in.data(),
                                out.data(), n, fallbacks) < 0)
                            exists = false;
                        samples += n;
                    }
                }
        if (!exists) {
            std::printf("path %d: not on this processor or build\n", path);
            continue;
        }
        double share = (double)fallbacks[0] / samples;
        std::printf("path %d: %lld of %lld samples by std::sin (%.2g)\n", path, fallbacks[0],
            samples, share);
        EXPECT_LT(share, 1e-3) << "path " << path;
    }
}

// A slider moved for a long run: 4000 changes of freq, one every 16 blocks
// of 64 over about 93 s at 44.1 kHz (14 wraps). The phase offset stays
// within +-pi after every block, no output step exceeds the sine's slope
// at the faster of two neighbouring rates, and every path gives the
// reference loop's bits.
TEST(TremoloFast, ManyChangesOfRateStayBoundedAndSmooth)
{
    std::mt19937 rng(7);
    const int paths[] = {0, 1, 2};
    float fase[3] = {0, 0, 0}, last[3] = {0, 0, 0};
    long long wraps[3] = {0, 0, 0};
    double offset[3] = {0, 0, 0};
    bool exists[3] = {true, true, true};
    std::vector<float> in(64, 1.0f), out[3] = {std::vector<float>(64), std::vector<float>(64), std::vector<float>(64)};
    float freq = 0, before = 0, previous = 0;
    double worstStep = 0, worstOffset = 0;
    for (int b = 0; b < 64000; b++) {
        if (b % 16 == 0) {
            before = freq;
            freq = std::uniform_real_distribution<float>(5, 60)(rng);
        }
        for (int p : paths) {
            if (!exists[p]) continue;
            int ok = tremolo_tilde_block_changing(paths[p], freq, 1, 44100, &fase[p], &wraps[p],
                &last[p], &offset[p], in.data(), out[p].data(), 64, nullptr);
            if (ok < 0) exists[p] = false;
        }
        for (int p : {1, 2}) {
            if (!exists[p]) continue;
            for (int i = 0; i < 64; i++) {
                ASSERT_EQ(kt::bitsOf(out[p][i]), kt::bitsOf(out[0][i]))
                    << "path " << p << " block " << b << " sample " << i;
            }
        }
        worstOffset = std::max(worstOffset, std::fabs(offset[0]));
        const double slope = std::max(std::fabs(freq), std::fabs(before)) / 44100.0;
        for (int i = 0; i < 64; i++) {
            double step = std::fabs(out[0][i] - (i ? out[0][i - 1] : previous));
            if (b > 0) worstStep = std::max(worstStep, step / slope);
        }
        previous = out[0][63];
    }
    EXPECT_LE(worstOffset, 3.141592653589794);
    // The 32-bit running time steps up to about 1 % off 1 / sr.
    EXPECT_LT(worstStep, 1.05);
    EXPECT_EQ(wraps[0], 14);
}

// The pedal's formula (gain = bias + swing * sine, after a depth) on the
// fast paths: the reference loop's bits, at a player's settings and at
// random ones, over many blocks from a running state (wraps included).
TEST(TremoloFast, PedalFormulaSameBitsAsTheReferenceLoop)
{
    std::mt19937_64 rng(2727);
    std::uniform_real_distribution<double> uni(0, 1);
    long long samples = 0, fallbacks = 0;
    for (int episode = 0; episode < 400; episode++) {
        const float rates[] = {44100, 48000, 22050, 96000, 8000};
        const float sr = rates[episode % 5];
        const double depth = episode % 7 == 0 ? 1.0 : (episode % 11 == 0 ? 0.0 : uni(rng));
        const float freq = (float)((episode % 3 ? 2 * M_PI * 20 * uni(rng) : 1e4 * (uni(rng) - 0.5)));
        const int n = 1 + (int)(uni(rng) * 300);
        float fase0 = (float)(2 * M_PI * uni(rng));
        auto in = kt::noise(n * 40, 1.5f, 1000 + episode);
        for (int path : {1, 2}) {
            float fr = fase0, fs = fase0;
            long long vr = 0, vs = 0, counts[2] = {0, 0};
            std::vector<float> want(n), got(n);
            bool exists = true;
            for (int b = 0; b < 40 && exists; b++) {
                tremolo_tilde_block_pedal(0, freq, depth / 2, 1 - depth / 2, sr, &fr, &vr,
                    in.data() + b * n, want.data(), n, nullptr);
                exists = tremolo_tilde_block_pedal(path, freq, depth / 2, 1 - depth / 2, sr, &fs,
                             &vs, in.data() + b * n, got.data(), n, counts) == 0;
                if (!exists) break;
                ASSERT_TRUE(kt::sameBits(got, want)) << "path " << path << ", episode " << episode
                                                     << ", block " << b;
                ASSERT_EQ(kt::bitsOf(fs), kt::bitsOf(fr));
                ASSERT_EQ(vs, vr);
                samples += n;
            }
            fallbacks += counts[0];
        }
    }
    std::printf("%lld samples, %lld by std::sin\n", samples, fallbacks);
    EXPECT_GT(fallbacks, 0);  // the bracket was put to work
}
