// Compares, bit for bit, the outputs two hosts recorded for the same test
// runs (KT_RECORD_DIR): kestrum_compare_runs <reference dir> <other dir> <label>
//
// A sample may differ only where the reference's tabwrite~ stored NaN, an
// infinity or an extreme magnitude as 0 and the other host's kept it (64-bit
// ARM Pd keeps every bit); any other difference fails. The flag channel
// (what each sample was) must match everywhere the other host can tell.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bits.h"
#include "pd_run.h"

namespace {

std::set<std::string> wavFiles(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".wav") == 0) names.insert(n);
        }
        closedir(d);
    }
    return names;
}

struct Count {
    long runs = 0, samples = 0, same = 0, kept = 0, differ = 0, flagsDiffer = 0;
    long negZero = 0, nan = 0, inf = 0, extreme = 0;  // what the kept samples were
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <reference dir> <other dir> <label>\n", argv[0]);
        return 2;
    }
    const std::string ref = argv[1], other = argv[2], label = argv[3];
    // Where the other host's expr~ takes a NaN for an infinity (Pd 0.52;
    // the fixture says so in host.txt beside its recordings), its flags
    // are not the output's: they are reported but do not fail the run.
    const bool samplesOnly = kt::slurp(other + "/host.txt").find("nan-flags no") != std::string::npos;
    auto a = wavFiles(ref), b = wavFiles(other);
    std::map<std::string, Count> byClass;
    Count all;
    long onlyRef = 0, onlyOther = 0;
    std::string firstBad;
    for (const auto &n : b)
        if (!a.count(n)) onlyOther++;
    for (const auto &n : a) {
        if (!b.count(n)) {
            onlyRef++;
            continue;
        }
        auto x = kt::readFloatWav(ref + "/" + n), y = kt::readFloatWav(other + "/" + n);
        Count &c = byClass[n.substr(0, n.rfind('-'))];
        c.runs++;
        if (x.size() != 2 || y.size() != 2 || x[0].size() != y[0].size()) {
            c.differ++;
            if (firstBad.empty()) firstBad = n + ": different length";
            continue;
        }
        for (size_t i = 0; i < x[0].size(); i++) {
            c.samples++;
            if (kt::bitsOf(x[1][i]) != kt::bitsOf(y[1][i])) c.flagsDiffer++;
            float r = x[0][i], o = y[0][i];
            if (kt::bitsOf(r) == kt::bitsOf(o)) {
                c.same++;
            } else if (kt::bitsOf(r) == 0 && kt::bigOrSmall(o)) {
                c.kept++;
                uint32_t u = kt::bitsOf(o) & 0x7fffffff;
                if (u == 0) c.negZero++;
                else if (u > 0x7f800000) c.nan++;
                else if (u == 0x7f800000) c.inf++;
                else c.extreme++;
            } else {
                c.differ++;
                if (firstBad.empty()) {
                    char buf[160];
                    std::snprintf(buf, sizeof buf, ": sample %zu is 0x%08x here, 0x%08x in the reference",
                        i, (unsigned)kt::bitsOf(o), (unsigned)kt::bitsOf(r));
                    firstBad = n + buf;
                }
            }
        }
    }
    for (const auto &[cls, c] : byClass) {
        all.runs += c.runs;
        all.samples += c.samples;
        all.same += c.same;
        all.kept += c.kept;
        all.differ += c.differ;
        all.flagsDiffer += c.flagsDiffer;
        all.negZero += c.negZero;
        all.nan += c.nan;
        all.inf += c.inf;
        all.extreme += c.extreme;
        std::printf("  %-14s %5ld runs %10ld samples: %10ld identical, %6ld kept by tabwrite~, %ld differ\n",
            cls.c_str(), c.runs, c.samples, c.same, c.kept, c.differ + c.flagsDiffer);
    }
    std::printf("%s against the native run: %ld runs, %ld samples compared: %ld identical to the bit,"
                " %ld differ only where this host's tabwrite~ keeps what the native one stores as 0,"
                " %ld differ, %ld flags differ; %ld runs only in the native record, %ld only here\n",
        label.c_str(), all.runs, all.samples, all.same, all.kept, all.differ, all.flagsDiffer,
        onlyRef, onlyOther);
    if (all.kept)
        std::printf("  kept by this host's tabwrite~: %ld -0, %ld NaN, %ld infinities,"
                    " %ld other magnitudes below 2^-63 or above 2^64\n",
            all.negZero, all.nan, all.inf, all.extreme);
    if (!firstBad.empty()) std::printf("  first difference: %s\n", firstBad.c_str());
    bool ok = all.runs > 0 && all.differ == 0 && (samplesOnly || all.flagsDiffer == 0);
    return ok ? 0 : 1;
}
