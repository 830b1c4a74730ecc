// tremolo~'s fast paths (vector sine, bracketed; see tremolo~.cpp) give the
// bits of its reference loop, a std::sin per sample: outputs, NaN as NaN,
// and fase and voltas after every block, on every path this processor has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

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

TEST(TremoloFast, SameBitsAsTheReferenceLoop)
{
    comparaTudo(16);
}

// glibc picks one of its sin implementations by processor (FMA and AVX2 or
// not); they differ in some results, so the other one gets the same test in
// a child process.
TEST(TremoloFast, SameBitsWithTheOtherLibrarySine)
{
    const char *mine = std::getenv("GLIBC_TUNABLES");
    if (mine && std::string(mine).find("-FMA") != std::string::npos) {
        comparaTudo(17);
        return;
    }
    std::string cmd = "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA /proc/self/exe "
        "--gtest_filter=TremoloFast.SameBitsWithTheOtherLibrarySine 2>&1";
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = 0;
    cmd.replace(cmd.find("/proc/self/exe"), 14, std::string("'") + self + "'");
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string output;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) output += buf;
    int status = pclose(p);
    std::printf("%s", output.c_str());
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
