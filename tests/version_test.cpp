// The version CMake holds (project VERSION, in the generated
// kestrum_build.h) is the one every shipped patch, the README, its docs/
// pages and the Debian changelog say. No Pd is run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "kestrum_build.h"
#include "pd_test.h"

using namespace kt;

namespace {

// Every match of `pattern`'s first group in `text`.
std::vector<std::string> versionsIn(const std::string &text, const std::string &pattern)
{
    std::vector<std::string> out;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// The version strings a file says, by the ways the project writes one.
std::vector<std::string> versionsOf(const std::string &text)
{
    std::vector<std::string> out;
    for (const char *p : {"VERSION ([0-9][^ ;]*);", "kestrum ([0-9]+\\.[0-9]+\\.[0-9]+[^ ;]*)",
             "kestrum\\[v([^\\]]*)\\]", "pd-kestrum_([0-9][^_ ]*)-[0-9]+_",
             "pd-kestrum \\(([0-9][^-)]*)-[0-9]+\\)"}) {
        std::vector<std::string> v = versionsIn(text, p);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

}  // namespace

TEST(Version, EveryShippedFileSaysTheVersionCMakeHolds)
{
    const std::string version = KESTRUM_VERSION;
    ASSERT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << version;
    std::vector<std::string> files = {"/README.md", "/README.deken.pd", "/debian/changelog"};
    for (const char *dir : {"/help", "/examples"})
        for (const auto &e : std::filesystem::directory_iterator(sourceDir() + dir))
            if (e.path().extension() == ".pd") files.push_back(dir + std::string("/") + e.path().filename().string());
    // The pages the README links to.
    for (const auto &e : std::filesystem::directory_iterator(sourceDir() + "/docs"))
        if (e.path().extension() == ".md") files.push_back("/docs/" + e.path().filename().string());
    std::sort(files.begin(), files.end());
    size_t said = 0;
    for (const auto &f : files) {
        SCOPED_TRACE(f);
        std::vector<std::string> v = versionsOf(slurp(sourceDir() + f));
        for (const auto &s : v) EXPECT_EQ(s, version);
        said += v.size();
        // A help patch says it twice: its reference header and its footer.
        if (f.rfind("/help/", 0) == 0) {
            EXPECT_EQ(v.size(), 2u);
        }
    }
    EXPECT_GE(versionsOf(slurp(sourceDir() + "/README.md")).size(), 6u);
    EXPECT_GE(versionsOf(slurp(sourceDir() + "/docs/platforms.md")).size(), 6u);
    EXPECT_EQ(versionsOf(slurp(sourceDir() + "/debian/changelog")).at(0), version);
    EXPECT_GT(said, 0u);
}

// The ways of writing a version that the test reads, each found.
TEST(Version, ReadsEveryWayTheProjectWritesIt)
{
    EXPECT_EQ(versionsOf("#X text 10 190 VERSION 1.2.3;"), std::vector<std::string>{"1.2.3"});
    EXPECT_EQ(versionsOf("#X text 20 530 kestrum 1.2.3 - guitar effects"),
        std::vector<std::string>{"1.2.3"});
    EXPECT_EQ(versionsOf("`kestrum[v1.2.3](Linux-amd64-32).dek`"), std::vector<std::string>{"1.2.3"});
    EXPECT_EQ(versionsOf("apt install ../pd-kestrum_1.2.3-1_amd64.deb"),
        std::vector<std::string>{"1.2.3"});
    EXPECT_EQ(versionsOf("pd-kestrum (1.2.3-1) unstable; urgency=medium"),
        std::vector<std::string>{"1.2.3"});
}
