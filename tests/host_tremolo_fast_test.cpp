// tremolo~'s fast paths (vector sine, bracketed; see tremolo~.cpp) give the
// bits of its reference loop, a std::sin per sample: outputs, NaN as NaN,
// and fase and voltas after every block, on every path this processor has.
#include <gtest/gtest.h>

#include <cstdlib>
#if defined(__GLIBC__)
#include <unistd.h>
#endif

#include "tremolo_equivalence.h"

namespace {

void comparaTudo(uint64_t seed)
{
    // 10^8 samples on each path, in random episodes (see tremolo_equivalence.h).
    auto res = tremolo_eq::compara({1, 2}, seed, 100000000);
    for (size_t c = 0; c < res.size(); c++) {
        const auto &r = res[c];
        SCOPED_TRACE("path " + std::to_string(c + 1));
        if (!r.existe) {
            std::printf("path %zu: not on this processor or build\n", c + 1);
            continue;
        }
        std::printf("path %zu: %lld samples, %lld by std::sin (%.2g), %lld ordinary steps\n",
            c + 1, r.amostras, r.recalculos, (double)r.recalculos / r.amostras, r.passos);
        EXPECT_EQ(r.diferentes, 0) << r.primeira;
        EXPECT_EQ(r.estados, 0) << r.primeira;
        EXPECT_GE(r.amostras, 100000000);
    }
}

}  // namespace

// Settings where the output of the fast sine alone differs from that of the
// C library's sin (the boundary between two floats lies between them),
// found by "tools/tremolo_equivalence duros" against both of glibc's x86-64
// variants: {fase, freq, amplitude, input}. With the period far below an ulp
// of fase, the block holds the same sample 64 times; every one of them must
// come from std::sin, through the bracket.
TEST(TremoloFast, HardCasesGoToTheLibrarySine)
{
    struct Caso {
        float fase, freq, amplitude, entrada;
    } casos[] = {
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
    };
    for (int caminho : {1, 2}) {
        for (const auto &c : casos) {
            SCOPED_TRACE(std::to_string(caminho) + ": " + std::to_string(c.fase) + " " +
                std::to_string(c.freq));
            std::vector<float> in(64, c.entrada), want(64), got(64);
            float fr = c.fase, fs = c.fase;
            long long vr = 0, vs = 0, counts[2] = {0, 0};
            tremolo_tilde_bloco(0, c.freq, c.amplitude, 3.4e38f, &fr, &vr, in.data(), want.data(),
                64, nullptr);
            if (tremolo_tilde_bloco(caminho, c.freq, c.amplitude, 3.4e38f, &fs, &vs, in.data(),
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
    for (int qual = 0; qual < 2; qual++) {
        auto res = qual ? tremolo_eq::nearMultiplesOfPi({1, 2}, 18)
                        : tremolo_eq::checkCases({1, 2}, tremolo_eq::duros(12, 1818));
        for (size_t c = 0; c < res.size(); c++) {
            const auto &r = res[c];
            SCOPED_TRACE(std::string(qual ? "near pi" : "hard cases") + ", path " +
                std::to_string(c + 1));
            if (!r.existe) continue;
            EXPECT_EQ(r.diferentes, 0) << r.primeira;
            EXPECT_EQ(r.estados, 0) << r.primeira;
            EXPECT_GT(r.amostras, 0);
        }
    }
}

TEST(TremoloFast, SameBitsAsTheReferenceLoop)
{
    comparaTudo(16);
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
    volatile double umaEntrada = 0x1.61ff227f29bap-1;
    const char *mine = std::getenv("GLIBC_TUNABLES");
    if (mine && std::string(mine).find("-FMA") != std::string::npos) {
        std::printf("child sin: %a\n", std::sin(umaEntrada));
        comparaTudo(17);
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
        std::snprintf(mineSin, sizeof mineSin, "child sin: %a", std::sin(umaEntrada));
        EXPECT_EQ(output.find(mineSin), std::string::npos) << "same sin in the child\n" << output;
        EXPECT_NE(output.find("child sin: "), std::string::npos) << output;
    }
#endif
#endif
}
