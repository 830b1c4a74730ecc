// The speaker cabinets cabinet~ ships: made by scripts/cabinets.py from
// the responses cabinets/cabinets.txt states, and sounding as stated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pd_run.h"

using namespace kt;

namespace {

struct Stated {
    std::string name;
    double lowCut, resHz, resDb, resQ, presHz, presDb, presQ, rolloff, backMs, backGain, airMs;
};

std::vector<Stated> stated()
{
    std::vector<Stated> v;
    std::istringstream in(slurp(sourceDir() + "/cabinets/cabinets.txt"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream w(line);
        Stated s;
        w >> s.name >> s.lowCut >> s.resHz >> s.resDb >> s.resQ >> s.presHz >> s.presDb >> s.presQ >>
            s.rolloff >> s.backMs >> s.backGain >> s.airMs;
        v.push_back(s);
    }
    return v;
}

// The response's level at f, in dB.
double levelAt(const std::vector<float> &h, double f, double sr)
{
    double re = 0, im = 0;
    for (size_t i = 0; i < h.size(); i++) {
        re += h[i] * std::cos(2 * M_PI * f * i / sr);
        im -= h[i] * std::sin(2 * M_PI * f * i / sr);
    }
    return 10 * std::log10(re * re + im * im);
}

// The frequency of the largest level between lo and hi, on a 1/48-octave grid.
double peakBetween(const std::vector<float> &h, double lo, double hi, double sr)
{
    double best = lo, most = -1e9;
    for (double f = lo; f <= hi; f *= std::pow(2.0, 1.0 / 48)) {
        double l = levelAt(h, f, sr);
        if (l > most) most = l, best = f;
    }
    return best;
}

}  // namespace

TEST(Cabinets, TheScriptMakesTheShippedFiles)
{
    const std::string dir = buildDir() + "/cabinets-made";
    std::string cmd = "rm -rf '" + dir + "' && python3 '" + sourceDir() + "/scripts/cabinets.py' '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    int files = 0;
    for (const auto &s : stated())
        for (const char *rate : {"44100", "48000"}) {
            const std::string f = s.name + "-" + rate + ".wav";
            SCOPED_TRACE(f);
            const std::string made = slurp(dir + "/" + f), shipped = slurp(sourceDir() + "/cabinets/" + f);
            EXPECT_FALSE(made.empty());
            EXPECT_TRUE(made == shipped) << "cabinets/" << f << " is not what the script makes";
            files++;
        }
    EXPECT_GE(files, 6);
}

// Each at both rates: its length, unit energy, the low resonance and the
// presence where stated (within a third of an octave), the roll-off
// (an octave above it at least 20 dB below the presence), and below the
// low cut 6 dB less than at the resonance.
TEST(Cabinets, SoundAsStated)
{
    for (const auto &s : stated())
        for (double sr : {44100.0, 48000.0}) {
            const std::string f = s.name + "-" + std::to_string((int)sr) + ".wav";
            SCOPED_TRACE(f);
            auto ch = readFloatWav(sourceDir() + "/cabinets/" + f);
            ASSERT_EQ(ch.size(), 1u);
            const auto &h = ch[0];
            EXPECT_EQ((double)h.size(), std::round(s.airMs / 1000 * sr));
            double e = 0;
            for (float v : h) e += (double)v * v;
            EXPECT_NEAR(e, 1, 1e-5);
            const double third = std::pow(2.0, 1.0 / 3);
            const double res = peakBetween(h, s.lowCut, 2 * s.resHz, sr);
            EXPECT_GT(res, s.resHz / third);
            EXPECT_LT(res, s.resHz * third);
            const double pres = peakBetween(h, 1000, s.rolloff, sr);
            EXPECT_GT(pres, s.presHz / third);
            EXPECT_LT(pres, s.presHz * third);
            EXPECT_LT(levelAt(h, 2 * s.rolloff, sr), levelAt(h, pres, sr) - 20);
            EXPECT_LT(levelAt(h, s.lowCut / 2, sr), levelAt(h, res, sr) - 6);
        }
}
