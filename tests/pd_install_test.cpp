// The installed package in a real headless Pd: the package folder, its
// patches opened without -lib or -path, the welcome patch, a player's own
// build, and the README's install steps as a new user runs them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "markdown.h"
#include "patch_play.h"
#include "pedalboard.h"
#include "pd_test.h"
#include "sandbox.h"

KT_FILE_NEEDS_A_MAIN_PD("installing is the same for every Pd");

using namespace kt;

TEST(Install, PackageFolderLoadsAndFindsItsHelp)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("installs the native build");
    std::string prefix = buildDir() + "/test-install";
    std::string cmd = "rm -rf '" + prefix + "' && '" KT_CMAKE "' --install '" + buildDir() +
        "' --prefix '" + prefix + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char *f : {"/kestrum/bin/kestrum.pd_linux", "/kestrum/help/eco~-help.pd",
             "/kestrum/examples/pedalboard.pd", "/kestrum/examples/pedalboard~.pd", "/kestrum/examples/crossfade~.pd",
             "/kestrum/README.md",
             "/kestrum/LICENSE"})
        EXPECT_TRUE(std::ifstream(prefix + f).good()) << f;
    // Every page and picture the installed README links is installed beside
    // it (deken names such as "(Linux-amd64-32)" are no links: no dot).
    const std::string readme = slurp(prefix + "/kestrum/README.md");
    const std::regex link("\\]\\(([^)#\\s]+)[^)]*\\)");
    int links = 0;
    for (std::sregex_iterator it(readme.begin(), readme.end(), link), end; it != end; ++it) {
        const std::string target = (*it)[1];
        if (target.find("://") != std::string::npos || target.find('.') == std::string::npos)
            continue;
        links++;
        EXPECT_TRUE(std::ifstream(prefix + "/kestrum/" + target).good()) << target;
    }
    EXPECT_GE(links, 5) << "the installed README links no pages";

    // The objects come from the installed binary, and their help from the
    // installed help folder, through each class's help symbol.
    std::string p = placeAndOpenHelp(builtClasses(), "-lib kestrum/bin/kestrum");
    PatchOptions opt;
    opt.libraryDir = "-";
    opt.extraFlags = "-path '" + prefix + "'";
    std::string console = runPatch(p, opt);
    EXPECT_EQ(console.find("couldn't find help"), std::string::npos) << console;
    EXPECT_FALSE(consoleHasError(console)) << console;
}

TEST(Install, ReadmeStepsInAnEmptyHomeGiveALibraryAPatchAnywhereLoads)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("installs the native build");
    // The commands and the declare line as the README gives them, so that
    // this test follows the README and fails when it drifts.
    std::string readme = slurp(sourceDir() + "/README.md");
    std::string steps = fencedBlock(readme, "## Install and load", "sh");
    ASSERT_NE(steps, "") << "no sh block under Install and load";
    EXPECT_NE(steps.find("-DKESTRUM_TESTS=OFF"), std::string::npos) << steps;
    EXPECT_NE(steps.find("--prefix ~/.local/lib/pd/extra"), std::string::npos) << steps;
    std::smatch m;
    std::string rest = readme.substr(readme.find("## Install and load"));
    ASSERT_TRUE(std::regex_search(rest, m, std::regex("\n\\[(declare [^\\]\n]*)\\]\n")));
    const std::string declare = m[1];
    EXPECT_EQ(declare, "declare -lib kestrum/bin/kestrum");

    std::string root = freshDir("readme");
    ASSERT_NE(root, "");
    SCOPED_TRACE("folders kept in " + root + " if this fails");
    const std::string home = root + "/home", source = root + "/source", patches = root + "/patches",
                      other = root + "/other-home";
    for (const auto &d : {home, source, patches, other}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;

    // A clean source folder: what git tracks (or, outside a checkout, the
    // tree without build folders).
    std::string copy = "cd " + shellQuote(sourceDir()) +
        " && { git ls-files -z > " + shellQuote(root + "/files") + " 2>/dev/null && [ -s " +
        shellQuote(root + "/files") + " ] && tar --null -T " + shellQuote(root + "/files") +
        " --ignore-failed-read -cf - || tar --exclude='./build*' --exclude=./out -cf - . ; } | tar -C " +
        shellQuote(source) + " -xf -";
    ASSERT_EQ(std::system(copy.c_str()), 0);

    // The README's steps, word for word, by a user with an empty home.
    ASSERT_EQ(runAs(home, source, "bash -euc " + shellQuote(steps), root + "/install.log"), 0)
        << slurp(root + "/install.log");
    const std::string pkg = home + "/.local/lib/pd/extra/kestrum";
    for (const char *f : {"/bin/kestrum.pd_linux", "/LICENSE", "/README.md", "/help/eco~-help.pd",
             "/examples/pedalboard.pd", "/examples/pedalboard~.pd", "/examples/crossfade~.pd"})
        EXPECT_TRUE(std::ifstream(pkg + f).good()) << pkg << f;
    // A player's build looks for neither GoogleTest nor clang.
    std::string cache;
    for (const char *dir : {"/build-install", "/build"}) {
        cache = slurp(source + dir + "/CMakeCache.txt");
        if (!cache.empty()) break;
    }
    ASSERT_NE(cache, "");
    EXPECT_EQ(cache.find("GTest"), std::string::npos);
    EXPECT_EQ(cache.find("CLANG"), std::string::npos);
    EXPECT_NE(cache.find("KESTRUM_TESTS:BOOL=OFF"), std::string::npos);

    // A patch elsewhere with the README's declare and one object of every
    // class, run as the user would (no -path, no -lib, no -noprefs: the
    // empty home holds no preferences). noisegate~ reports once DSP runs.
    // The README's steps build every class, whatever this build holds.
    auto patchWith = [&](bool declared) {
        Canvas p("#N canvas 0 0 600 400 12;");
        if (declared) {
            p.declare(declare.substr(8));
            p.objAt(20, 20, declare);
        }
        for (size_t i = 0; i < libraryClasses().size(); i++)
            p.objAt(20, 60 + 30 * (int)i, libraryClasses()[i]);
        int load = p.objAt(300, 20, "loadbang");
        int dsp = p.msgAt(300, 50, "\\; pd dsp 1");
        int wait = p.objAt(300, 80, "delay 10");
        int quit = p.msgAt(300, 110, "\\; pd quit");
        p.connect(load, 0, dsp, 0);
        p.connect(load, 0, wait, 0);
        p.connect(wait, 0, quit, 0);
        return p.str();
    };
    std::ofstream(patches + "/declared.pd") << patchWith(true);
    std::ofstream(patches + "/plain.pd") << patchWith(false);
    const std::string pd = "timeout 300 " + pdCommand() + " -nogui -nosound -batch -stderr ";
    struct Case {
        const char *what;
        std::string home, patch, prefs;
        bool loads;
    } cases[] = {
        {"the declare line finds the installed library", home, "declared.pd", "", true},
        {"a Startup entry loads it for a patch without declare", home, "plain.pd",
            "nloadlib: 1\nloadlib1: kestrum/bin/kestrum\n", true},
        // Nothing else on this machine supplies the library: the runs
        // above found it in the home folder.
        {"another user's empty home has no library", other, "declared.pd", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string prefs = c.home + "/.pdsettings";
        if (c.prefs.empty())
            unlink(prefs.c_str());
        else
            std::ofstream(prefs) << c.prefs;
        std::string log = root + "/console.txt";
        ASSERT_EQ(runAs(c.home, patches, pd + c.patch, log), 0) << slurp(log);
        std::string console = slurp(log);
        std::string others = withoutGateLines(console);
        if (c.loads) {
            EXPECT_FALSE(consoleHasError(others)) << others;
            EXPECT_NE(console.find("amplitude estimada: "), std::string::npos) << others;
        } else {
            size_t failed = 0;
            for (size_t at = 0; (at = console.find("couldn't create", at)) != std::string::npos; at++)
                failed++;
            EXPECT_EQ(failed, libraryClasses().size()) << console;
        }
    }
    unlink((home + "/.pdsettings").c_str());
    if (!std::getenv("KT_KEEP_RUNS") && !HasFailure())
        if (std::system(("rm -rf " + shellQuote(root)).c_str()) != 0) {}
}

// A player opens a help patch or the pedalboard straight from the installed
// folder (File > Open, Pd's help browser): no -lib, no -path. Their declare
// of ../bin/kestrum must find the library from where they sit, both when Pd
// opens the file from its command line and from a running patch with DSP on.
TEST(Install, InstalledPatchesOpenWithoutLibOrPath)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("installs the native build");
    std::string prefix = buildDir() + "/test-install-open";
    std::string cmd = "rm -rf '" + prefix + "' && '" KT_CMAKE "' --install '" + buildDir() +
        "' --prefix '" + prefix + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto &c : builtClasses()) files.push_back({prefix + "/kestrum/help", c + "-help.pd"});
    if (everyClassBuilt())
        files.push_back({prefix + "/kestrum/examples", "pedalboard.pd"});
    for (const auto &[dir, file] : files) {
        SCOPED_TRACE(file);
        std::string log = prefix + "/open.txt";
        std::string open = "cd '" + prefix + "' && timeout 120 " + pdCommand() + " -nogui -nosound -batch -noprefs -stderr -open '" +
            dir + "/" + file + "' -send 'pd quit' > '" + log + "' 2>&1";
        EXPECT_EQ(std::system(open.c_str()), 0);
        std::string console = slurp(log);
        EXPECT_EQ(console.find("couldn't create"), std::string::npos) << console;
        EXPECT_FALSE(consoleHasError(console)) << console;

        std::string played = openAndListen(dir, file, "");
        EXPECT_FALSE(consoleHasError(withoutGateLines(played))) << withoutGateLines(played);
        EXPECT_GT(loudest(played), 40) << withoutGateLines(played);
    }
    std::system(("rm -rf '" + prefix + "'").c_str());
}

// The welcome patch Pd's package manager shows after installing: it opens
// from the installed folder with no -lib and no -path, loads every class
// through its own declare, and its "open the pedalboard" message opens the
// installed pedalboard. The click is a loadbang in a copy beside it; the
// pedalboard's canvas then answers a message, which without the click
// reports "no such object".
TEST(Install, WelcomePatchOpensCleanAndOpensThePedalboard)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("installs the native build");
    if (!everyClassBuilt()) GTEST_SKIP() << "the welcome patch shows every class";
    std::string prefix = buildDir() + "/test-install-welcome";
    std::string cmd = "rm -rf '" + prefix + "' && '" KT_CMAKE "' --install '" + buildDir() +
        "' --prefix '" + prefix + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string dir = prefix + "/kestrum";
    std::string welcome = slurp(dir + "/README.deken.pd");
    ASSERT_NE(welcome, "");
    for (const auto &c : libraryClasses())
        EXPECT_NE(welcome.find(" " + c + ";"), std::string::npos) << c;

    // The index of the message that the player clicks.
    int records = 0, click = -1;
    std::istringstream lines(welcome);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("#X connect", 0) == 0 || l.rfind("#X declare", 0) == 0 ||
            l.rfind("#X ", 0) != 0)
            continue;
        if (l.rfind("#X msg", 0) == 0 && l.find(" dir 0 examples;") != std::string::npos) click = records;
        records++;
    }
    ASSERT_GE(click, 0) << "no [dir 0 examples( message";

    struct Case {
        const char *what;
        bool clicked;
    } cases[] = {{"opened as it is", false}, {"with the pedalboard message clicked", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = "README.deken.pd";
        if (c.clicked) {
            file = "welcome-clicked.pd";
            std::ofstream(dir + "/" + file)
                << welcome << "#X obj 600 500 loadbang;\n#X obj 600 530 t b b;\n"
                << "#X msg 600 560 \\; pd-pedalboard.pd vis 0;\n"
                << "#X connect " << records << " 0 " << records + 1 << " 0;\n"
                << "#X connect " << records + 1 << " 1 " << click << " 0;\n"
                << "#X connect " << records + 1 << " 0 " << records + 2 << " 0;\n";
        }
        std::string log = prefix + "/open.txt";
        std::string open = "cd '" + prefix + "' && timeout 120 " + pdCommand() +
            " -nogui -nosound -batch -noprefs -stderr -open '" + dir + "/" + file +
            "' -send 'pd quit' > '" + log + "' 2>&1";
        EXPECT_EQ(std::system(open.c_str()), 0);
        std::string console = slurp(log);
        EXPECT_FALSE(consoleHasError(console)) << console;
    }
    // The probe itself: sent with no pedalboard open, Pd reports it.
    std::ofstream(dir + "/probe.pd") << "#N canvas 0 0 300 200 12;\n#X obj 20 20 loadbang;\n"
                                     << "#X msg 20 50 \\; pd-pedalboard.pd vis 0;\n#X connect 0 0 1 0;\n";
    std::string log = prefix + "/probe.txt";
    std::string probe = "cd '" + prefix + "' && timeout 120 " + pdCommand() +
        " -nogui -nosound -batch -noprefs -stderr -open '" + dir + "/probe.pd' -send 'pd quit' > '" +
        log + "' 2>&1";
    EXPECT_EQ(std::system(probe.c_str()), 0);
    EXPECT_NE(slurp(log).find("no such object"), std::string::npos) << slurp(log);
    std::system(("rm -rf '" + prefix + "'").c_str());
}

// Where a player's build installs: with no prefix, into the folder Pd
// searches for every user (/usr/local/lib/pd-externals on Linux); with
// KESTRUM_INSTALL_DIR, into that folder (Debian's /usr/lib/pd/extra),
// README and LICENSE left out when asked. It builds the library alone.
TEST(Install, PlayersBuildInstallsWherePdLooks)
{
    KT_NEEDS_THE_BUILD_TREES_LIBRARY("installs the native build");
    std::string root = freshDir("install-dir");
    ASSERT_NE(root, "");
    SCOPED_TRACE("folders kept in " + root + " if this fails");
    const std::string b = shellQuote(root + "/build"), log = shellQuote(root + "/log.txt");
    auto sh = [&](const std::string &cmd) { return std::system((cmd + " >> " + log + " 2>&1").c_str()); };
    ASSERT_EQ(sh("'" KT_CMAKE "' -S " + shellQuote(sourceDir()) + " -B " + b +
                  " -DKESTRUM_TESTS=OFF -DKESTRUM_INSTALL_README=OFF -DKESTRUM_INSTALL_LICENSE=OFF"),
        0)
        << slurp(root + "/log.txt");
    ASSERT_EQ(sh("'" KT_CMAKE "' --build " + b + " -j 2"), 0) << slurp(root + "/log.txt");
    for (const char *tool : {"kestrum_render", "kestrum_pd_bench", "kestrum_compare_runs"})
        EXPECT_FALSE(std::ifstream(root + "/build/" + tool).good()) << tool;

    struct Case {
        std::string configure, folder;
    } cases[] = {
        {"", "/usr/local/lib/pd-externals/kestrum"},
        {"-DKESTRUM_INSTALL_DIR=/usr/lib/pd/extra", "/usr/lib/pd/extra/kestrum"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string dest = root + "/dest";
        std::system(("rm -rf " + shellQuote(dest)).c_str());
        if (!c.configure.empty()) {
            ASSERT_EQ(sh("'" KT_CMAKE "' " + c.configure + " " + b), 0);
        }
        ASSERT_EQ(sh("DESTDIR=" + shellQuote(dest) + " '" KT_CMAKE "' --install " + b), 0)
            << slurp(root + "/log.txt");
        for (const char *f : {"/bin/kestrum.pd_linux", "/help/eco~-help.pd", "/examples/pedalboard.pd",
                 "/README.deken.pd"})
            EXPECT_TRUE(std::ifstream(dest + c.folder + f).good()) << f;
        for (const char *f : {"/README.md", "/LICENSE"})
            EXPECT_FALSE(std::ifstream(dest + c.folder + f).good()) << f;
    }
    std::system(("rm -rf " + shellQuote(root)).c_str());
}
