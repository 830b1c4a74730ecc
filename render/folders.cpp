// The output folder, the scratch folders beside the outputs and the publishing.
// May touch only the output folder's own entries and scratch folders it made.
#include "folders.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <pthread.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "failure.h"

namespace render {

namespace {

const std::string scratchPrefix = ".kestrum-render-";

// The start time of a process (clock ticks since boot), 0 when it is gone.
unsigned long long startOf(long pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: state is field 3, start time field 22.
    std::istringstream rest(s.substr(close + 2));
    std::string w;
    for (int field = 3; field <= 22 && rest >> w; field++)
        if (field == 22) return std::strtoull(w.c_str(), nullptr, 10);
    return 0;
}

}  // namespace

std::string makeScratch(const std::string &outDir)
{
    std::string tmpl = outDir + "/" + scratchPrefix + std::to_string(getpid()) + "-" +
        std::to_string(startOf(getpid())) + "-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw Failure(outDir + ": cannot write here: " + errnoText());
    return name.data();
}

void removeStaleScratch(const std::string &outDir)
{
    DIR *d = opendir(outDir.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, scratchPrefix.size(), scratchPrefix)) continue;
        long pid = 0;
        unsigned long long start = 0;
        char tail[16];
        if (std::sscanf(n.c_str() + scratchPrefix.size(), "%ld-%llu-%15s", &pid, &start, tail) != 3 ||
            pid <= 0)
            continue;  // not one of ours: left alone
        if (startOf(pid) != start) stale.push_back(outDir + "/" + n);
    }
    closedir(d);
    for (const auto &s : stale) removeTree(s);
}

void removeTree(const std::string &dir)
{
    if (dir.empty()) return;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string p = dir + "/" + n;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(p);
            else
                unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

void makeFolder(const std::string &dir, std::vector<std::string> &made)
{
    std::string sofar;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        sofar = dir.substr(0, pos);
        struct stat st;
        if (sofar.empty() || stat(sofar.c_str(), &st) == 0) {
            if (!sofar.empty() && !S_ISDIR(st.st_mode))
                throw Failure(dir + ": cannot write here: " + sofar + " is not a folder");
            continue;
        }
        if (mkdir(sofar.c_str(), 0755) != 0)
            throw Failure(dir + ": cannot make the output folder: " + errnoText());
        made.push_back(sofar);
    }
}

void checkRoom(const std::string &dir, uint64_t bytes)
{
    struct statvfs v;
    if (statvfs(dir.c_str(), &v) != 0) return;
    const uint64_t free = (uint64_t)v.f_bavail * v.f_frsize;
    if (free < bytes)
        throw Failure(dir + ": not enough room on the disk: the render needs about " +
            std::to_string(bytes / 1000000 + 1) + " MB, " + std::to_string(free / 1000000) +
            " MB are free");
}

void publish(const std::string &scratch, const std::string &outDir, const std::vector<std::string> &names)
{
    int fd = open(outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw Failure(outDir + ": " + errnoText());
    // One render at a time renames into the folder, so that the set of
    // outputs there always comes from one render.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::string failed;
    for (const auto &n : names)
        if (failed.empty() && std::rename((scratch + "/" + n).c_str(), (outDir + "/" + n).c_str()) != 0)
            failed = outDir + "/" + n + ": cannot write: " + errnoText();
    if (!failed.empty())  // none or all: the ones already moved go again
        for (const auto &n : names) unlink((outDir + "/" + n).c_str());
    fsync(fd);
    flock(fd, LOCK_UN);
    ::close(fd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!failed.empty()) throw Failure(failed);
}

}  // namespace render
