// Where a real-host test runs: each test, or each source file at its top,
// says what it needs of the Pd it drives, and skips itself, with the
// reason, in a Pd without it. The facts come from the Pd itself
// (pdHost(): version, float size, multichannel signals; its emulator from
// its command line), so a test renamed or added keeps where it runs, and
// the scripts that run the suite in many Pds (scripts/platforms.sh,
// scripts/debian.sh) pick no test by name. Every test runs everywhere
// unless it says otherwise.
//
//   KT_NEEDS_32BIT_PD(why)             not in a Pd64
//   KT_NEEDS_PD64()                    only in a Pd64
//   KT_SKIP_UNDER_EMULATION(why)       not under wine or qemu (nor in the
//                                      native run they are compared with)
//   KT_NEEDS_THE_BUILD_TREES_LIBRARY(why)  not with another build's library
//                                      (KT_LIBRARY_DIR)
//   KT_NEEDS_A_MAIN_PD(why)            not in the other Pds players have
//   KT_NEEDS_MULTICHANNEL()            not in a Pd without multichannel signals
//   KT_NEEDS_NAN_FLAGS()               not where expr~ takes a NaN for an infinity
//
// and for every test of a source file, said once at its top:
//   KT_FILE_NEEDS_32BIT_PD(why), KT_FILE_NEEDS_PD64(why),
//   KT_FILE_SKIPS_UNDER_EMULATION(why), KT_FILE_NEEDS_A_MAIN_PD(why).
//
// The runs a script asks for by what they are, not by test:
//   KT_EMULATED_REFERENCE=1  the native run whose recordings the emulated
//                            hosts are compared with: leaves out what they
//                            leave out (it ran in the suite's own run);
//   KT_CLASS_TESTS_ONLY=1    a second build of the classes checked (the
//                            Debian package under qemu): only the tests of
//                            a class's own file, tests/pd_<class>_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "classes.h"
#include "pd_run.h"

namespace kt {

// What a test may need of the Pd it runs in.
enum class Need {
    Pd32,              // 32-bit floats
    Pd64,              // 64-bit floats
    Native,            // no emulator, and not the emulated hosts' reference run
    BuildTreesLibrary, // this build tree's own library
    MainPd,            // a main Pd (below)
    Multichannel,      // multichannel signals
    NanFlags,          // an expr~ that tells a NaN from an infinity
};

inline bool envSet(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v;
}

// The emulator the Pd runs behind, or the reference run of the emulated
// hosts; "" for a native Pd.
inline std::string hostEmulator()
{
    if (!pdEmulator().empty()) return pdEmulator();
    return envSet("KT_EMULATED_REFERENCE") ? "the reference run of the emulated hosts" : "";
}

inline bool hostIsPd64() { return pdHost().floatSize == 64; }

// Whether the Pd under test loads the library of this build tree (not
// another platform's build, given by KT_LIBRARY_DIR).
inline bool runsTheBuildTreesLibrary()
{
    char *a = realpath(libraryDir().c_str(), nullptr), *b = realpath(buildDir().c_str(), nullptr);
    bool same = a && b && std::string(a) == b;
    free(a);
    free(b);
    return same;
}

// The main Pds run the whole suite: the build machine's own (the suite's
// default), Debian 12's 0.53 (the reference every platform is compared
// with) and the newest, 0.56 and later. The other Pds players have (0.51,
// 0.52, 0.54, 0.55) run the tests of the classes and of how the library
// loads, where Pds differ; what is the same in every Pd (help patches,
// pedalboard, renderer, install, the long runs) runs in the main ones.
inline bool isMainPd()
{
    if (isBuildMachinesPd()) return true;
    const PdHost &h = pdHost();
    return h.major > 0 || h.minor == 53 || h.minor >= 56;
}

inline std::string pdName()
{
    return "Pd " + std::to_string(pdHost().major) + "." + std::to_string(pdHost().minor);
}

// "" where the Pd under test has what is needed; else the start of the
// skip's message, saying what it lacks.
inline std::string lacking(Need need)
{
    switch (need) {
    case Need::Pd32: return hostIsPd64() ? "in Pd64" : "";
    case Need::Pd64: return hostIsPd64() ? "" : "in a 32-bit Pd";
    case Need::Native: return hostEmulator().empty() ? "" : "under " + hostEmulator();
    case Need::BuildTreesLibrary:
        if (envSet("KT_EMULATED_REFERENCE")) return "in " + hostEmulator();
        return runsTheBuildTreesLibrary() ? "" : "with another build's library";
    case Need::MainPd: return isMainPd() ? "" : "in " + pdName() + ", not a main Pd";
    case Need::Multichannel: return hostHasMultichannel() ? "" : "in " + pdName() + ", without multichannel signals";
    case Need::NanFlags: return hostFlagsNaN() ? "" : "in " + pdName() + ", whose expr~ takes a NaN for an infinity";
    }
    return "";
}

// Skips the running test where the Pd lacks what it needs.
#define KT_SKIP_UNLESS(need, reason)                                             \
    do {                                                                         \
        const std::string kt_lacking_ = kt::lacking(need);                       \
        if (!kt_lacking_.empty()) GTEST_SKIP() << kt_lacking_ << ": " << reason; \
    } while (0)

#define KT_NEEDS_32BIT_PD(reason) KT_SKIP_UNLESS(kt::Need::Pd32, reason)
#define KT_SKIP_UNDER_EMULATION(reason) KT_SKIP_UNLESS(kt::Need::Native, reason)
// A test that reads, installs or rebuilds this build tree's own binary: it
// shows nothing of another platform's build (whose binary the platforms
// script checks itself), nor in the reference run of the emulated hosts.
#define KT_NEEDS_THE_BUILD_TREES_LIBRARY(reason) KT_SKIP_UNLESS(kt::Need::BuildTreesLibrary, reason)
#define KT_NEEDS_A_MAIN_PD(reason) KT_SKIP_UNLESS(kt::Need::MainPd, reason)
#define KT_NEEDS_PD64() KT_SKIP_UNLESS(kt::Need::Pd64, "64-bit samples")
#define KT_NEEDS_MULTICHANNEL() KT_SKIP_UNLESS(kt::Need::Multichannel, "the test needs them")
#define KT_NEEDS_NAN_FLAGS() KT_SKIP_UNLESS(kt::Need::NanFlags, "the test reads the flag of a NaN")

// The same for every test of one source file. The skip is made as each
// test of that file starts, before its fixture and body; so is the one of
// a run of the class tests only.
struct FileSkip {
    const char *file;
    Need need;
    std::string reason;
};

inline std::vector<FileSkip> &fileSkips()
{
    static std::vector<FileSkip> skips;
    return skips;
}

// Whether a source file is a class's own test file, pd_<class>_test.cpp.
inline bool isClassTestFile(const std::string &file)
{
    const std::string name = file.substr(file.rfind('/') + 1);
    for (const auto &c : libraryClasses())
        if (name == "pd_" + c.substr(0, c.find('~')) + "_test.cpp") return true;
    return false;
}

class FileSkipListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &test) override
    {
        try {
            if (envSet("KT_CLASS_TESTS_ONLY") && !isClassTestFile(test.file()))
                return skip("a run of the class tests only: not a class's own test file");
            for (const auto &s : fileSkips()) {
                if (std::string(s.file) != test.file()) continue;
                const std::string l = lacking(s.need);
                if (!l.empty()) return skip(l + ": " + s.reason);
            }
        } catch (const std::exception &e) {
            fail(e.what());
        }
    }
    // A skip or failure recorded for the test about to run: gtest then runs
    // neither its SetUp nor its body.
    static void skip(const std::string &reason) { GTEST_SKIP() << reason; }
    static void fail(const std::string &why) { FAIL() << why; }
};

inline int addFileSkip(const char *file, Need need, std::string reason)
{
    static bool listening = false;
    if (!listening) {
        ::testing::UnitTest::GetInstance()->listeners().Append(new FileSkipListener);
        listening = true;
    }
    fileSkips().push_back({file, need, std::move(reason)});
    return 0;
}

// Every test binary that includes this header listens, so that a run of
// the class tests only skips the files that declare nothing too.
inline const int kt_file_skips_listen_ = addFileSkip("", Need::Pd32, "");

#define KT_FILE_NEEDS_32BIT_PD(reason) \
    static const int kt_file_needs_32bit_pd_ = kt::addFileSkip(__FILE__, kt::Need::Pd32, reason)
#define KT_FILE_NEEDS_PD64(reason) \
    static const int kt_file_needs_pd64_ = kt::addFileSkip(__FILE__, kt::Need::Pd64, reason)
#define KT_FILE_SKIPS_UNDER_EMULATION(reason) \
    static const int kt_file_skips_under_emulation_ = kt::addFileSkip(__FILE__, kt::Need::Native, reason)
#define KT_FILE_NEEDS_A_MAIN_PD(reason) \
    static const int kt_file_needs_a_main_pd_ = kt::addFileSkip(__FILE__, kt::Need::MainPd, reason)

}  // namespace kt
