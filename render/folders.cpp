// The output folder, the scratch folders beside the outputs and the publishing.
// May touch only the output folder's own entries and scratch folders it made.
#include "folders.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include <pthread.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "failure.h"
#include "output.h"

namespace render {

namespace {

const std::string scratchPrefix = ".kestrum-render-";
const char *const lockName = "lock";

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

// A folder below `dirFd`, opened without following a link.
int openFolderAt(int dirFd, const std::string &name)
{
    return openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void removeBelow(int dirFd, const std::string &name, dev_t dev)
{
    const int fd = openFolderAt(dirFd, name);
    if (fd < 0) return;  // gone, or no longer a folder: nothing of ours to remove
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != dev) {  // another file system mounted here: never entered
        close(fd);
        return;
    }
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    for (const auto &n : names) {
        struct stat e;
        if (fstatat(fd, n.c_str(), &e, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(e.st_mode))
            removeBelow(fd, n, dev);
        else
            unlinkat(fd, n.c_str(), 0);  // a link goes itself; a folder swapped in since fails here
    }
    closedir(d);
    unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

// The signals that stop a render, pending while they are blocked.
int pendingStop()
{
    sigset_t p;
    if (sigpending(&p) != 0) return 0;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        if (sigismember(&p, s)) return s;
    return 0;
}

}  // namespace

OutputFolder::OutputFolder(const std::string &p) : path(p)
{
    // Each missing folder of the path is made; one that exists by then
    // (another render made it a moment ago) is used as found.
    for (size_t pos = 0; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        const std::string sofar = path.substr(0, pos);
        struct stat st;
        if (sofar.empty() || stat(sofar.c_str(), &st) == 0) {
            if (!sofar.empty() && !S_ISDIR(st.st_mode))
                throw Failure(path + ": cannot write here: " + sofar + " is not a folder");
            continue;
        }
        if (mkdir(sofar.c_str(), 0755) == 0)
            made_.push_back(sofar);
        else if (errno != EEXIST || stat(sofar.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw Failure(path + ": cannot make the output folder: " + errnoText());
    }
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw Failure(path + ": " + errnoText());
}

OutputFolder::~OutputFolder()
{
    if (fd_ >= 0) close(fd_);
    // Folders made for the outputs go too (rmdir leaves any that are not empty).
    for (auto f = made_.rbegin(); f != made_.rend(); ++f) rmdir(f->c_str());
}

Scratch::Scratch(OutputFolder &out) : out_(out)
{
    std::random_device seed;
    std::mt19937 rnd(seed());
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int tries = 0; fd_ < 0; tries++) {
        std::string n = scratchPrefix + std::to_string(getpid()) + "-" + std::to_string(startOf(getpid())) + "-";
        for (int i = 0; i < 6; i++) n += letters[rnd() % (sizeof letters - 1)];
        if (mkdirat(out.fd(), n.c_str(), 0700) != 0) {
            if (errno == EEXIST && tries < 100) continue;
            throw Failure(out.path + ": cannot write here: " + errnoText());
        }
        name_ = n;
        fd_ = openFolderAt(out.fd(), n);
        if (fd_ < 0) throw Failure(out.path + "/" + n + ": " + errnoText());
    }
    // The lock is held before it has its name: another render never sees
    // it free while this one lives.
    const std::string unnamed = std::string(lockName) + ".new";
    lock_ = openat(fd_, unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0 || flock(lock_, LOCK_EX | LOCK_NB) != 0 || renameat(fd_, unnamed.c_str(), fd_, lockName) != 0)
        throw Failure(out.path + "/" + name_ + ": cannot write here: " + errnoText());
}

Scratch::~Scratch()
{
    if (fd_ >= 0) close(fd_);
    removeTreeAt(out_.fd(), name_);
    if (lock_ >= 0) close(lock_);
}

void removeStaleScratch(const OutputFolder &out)
{
    const int fd = fcntl(out.fd(), F_DUPFD_CLOEXEC, 0);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    std::vector<std::string> ours;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.compare(0, scratchPrefix.size(), scratchPrefix) == 0) ours.push_back(n);
    }
    closedir(d);
    for (const auto &n : ours) {
        // A folder of this user's, not a link: another user's folder is
        // never ours to remove, whatever its name.
        struct stat st;
        if (fstatat(out.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        const int dir = openFolderAt(out.fd(), n);
        if (dir < 0) continue;
        struct stat again;
        bool stale = false;
        const int lock = openat(dir, lockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fstat(dir, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
        } else if (lock >= 0) {
            // Held by the live render (and its Pds), in any pid namespace.
            struct stat ls;
            stale = fstat(lock, &ls) == 0 && S_ISREG(ls.st_mode) && flock(lock, LOCK_EX | LOCK_NB) == 0;
        } else if (errno == ENOENT) {
            // No lock: an older renderer's, or one a moment old whose lock
            // is still to come. Its process must be gone, and, as its pid
            // may be another pid namespace's, it must be a minute old.
            long pid = 0;
            unsigned long long start = 0;
            char tail[16];
            stale = std::sscanf(n.c_str() + scratchPrefix.size(), "%ld-%llu-%15s", &pid, &start, tail) == 3 &&
                pid > 0 && startOf(pid) != start && time(nullptr) - again.st_mtime > 60;
        }
        if (stale) removeTreeAt(out.fd(), n);
        if (lock >= 0) close(lock);
        close(dir);
    }
}

void removeTreeAt(int dirFd, const std::string &name)
{
    struct stat st;
    if (name.empty() || fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return;
    removeBelow(dirFd, name, st.st_dev);
}

void writeFileAt(int dirFd, const std::string &name, const std::string &text, const std::string &shownAs)
{
    const int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure(shownAs + ": cannot write: " + errnoText());
    try {
        writeAll(fd, text.data(), text.size(), shownAs);
    } catch (...) {
        close(fd);
        throw;
    }
    if (close(fd) != 0) throw Failure(shownAs + ": cannot write: " + errnoText());
}

void checkRoom(const OutputFolder &out, uint64_t bytes)
{
    struct statvfs v;
    if (fstatvfs(out.fd(), &v) != 0) return;
    const uint64_t free = (uint64_t)v.f_bavail * v.f_frsize;
    if (free < bytes)
        throw Failure(out.path + ": not enough room on the disk: the render needs about " +
            std::to_string(bytes / 1000000 + 1) + " MB, " + std::to_string(free / 1000000) + " MB are free");
}

int publish(Scratch &scratch, OutputFolder &out, const std::vector<std::string> &names,
    const volatile int *signalCame)
{
    // One render at a time moves its outputs into the folder, so that the
    // set there always comes from one render; another one's turn is waited
    // for, a signal ending the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (flock(out.fd(), LOCK_EX | LOCK_NB) != 0) {
        if (*signalCame) return *signalCame;
        if (errno != EWOULDBLOCK && errno != EINTR) throw Failure(out.path + ": cannot lock: " + errnoText());
        if (std::chrono::steady_clock::now() > until)
            throw Failure(out.path + ": another render has been publishing here for a minute: try again");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // What was moved, in order: exchanged with an older file (which now
    // waits in scratch under the same name), or new here.
    struct Moved {
        std::string name;
        bool exchanged;
    };
    std::vector<Moved> moved;
    std::string failed;
    int stop = *signalCame ? *signalCame : pendingStop();
    for (const auto &n : names) {
        if (stop) break;
        const char *c = n.c_str();
        // A folder of that name is the player's, never replaced.
        struct stat st;
        if (fstatat(out.fd(), c, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            failed = out.path + "/" + n + ": cannot write: it is a folder";
            break;
        }
        if (renameat2(scratch.fd(), c, out.fd(), c, RENAME_EXCHANGE) == 0) {
            moved.push_back({n, true});
            continue;
        }
        if (errno == ENOENT || errno == EINVAL) {
            // Nothing of that name yet (or a file system that cannot
            // exchange: the older file waits in scratch for a moment).
            const std::string older = ".older-" + n;
            const bool had = errno == EINVAL && renameat(out.fd(), c, scratch.fd(), older.c_str()) == 0;
            if (renameat2(scratch.fd(), c, out.fd(), c, RENAME_NOREPLACE) == 0 ||
                (errno == EINVAL && renameat(scratch.fd(), c, out.fd(), c) == 0)) {
                if (had) renameat(scratch.fd(), older.c_str(), scratch.fd(), c);
                moved.push_back({n, had});
                continue;
            }
            if (had) renameat(scratch.fd(), older.c_str(), out.fd(), c);
        }
        failed = out.path + "/" + n + ": cannot write: " + errnoText();
        break;
    }
    if (failed.empty() && !stop) stop = *signalCame ? *signalCame : pendingStop();
    if (!failed.empty() || stop) {
        // None, then: each older file back in its place, the new ones gone.
        for (auto m = moved.rbegin(); m != moved.rend(); ++m) {
            const char *c = m->name.c_str();
            if (!m->exchanged)
                unlinkat(out.fd(), c, 0);
            else if (renameat2(scratch.fd(), c, out.fd(), c, RENAME_EXCHANGE) != 0)
                renameat(scratch.fd(), c, out.fd(), c);
        }
    }
    fsync(out.fd());
    flock(out.fd(), LOCK_UN);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!failed.empty()) throw Failure(failed);
    return stop;
}

}  // namespace render
