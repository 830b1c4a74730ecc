// One render's Pd: the patch, the child process, its console and the ring.
// Touches only its session folder, its Pd and the output and levels it is handed.
#include "session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "failure.h"
#include "folders.h"
#include "output.h"
#include "pd_run.h"
#include "report.h"
#include "ring.h"

namespace render {

std::atomic<bool> stopping{false};

namespace {

std::atomic<pid_t> children[maxSessions];

std::string shellQuoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The longest loop looper~ is made for, in whole seconds: the longest
// stretch from a "record" to the next message (or the render's end), and a
// second; 1 when nothing is recorded.
int longestLoop(const Stage &st, const SessionInput &in)
{
    const double end = (double)(in.frames + in.tailFrames) / in.rate;
    double longest = 0;
    for (size_t i = 0; i < st.timed.size(); i++) {
        if (st.timed[i].name != "record") continue;
        const double from = std::strtod(st.timed[i].value.c_str(), nullptr);
        const double to = i + 1 < st.timed.size() ? std::strtod(st.timed[i + 1].value.c_str(), nullptr) : end;
        longest = std::max(longest, to - from);
    }
    return (int)std::min(3600.0, std::ceil(longest) + 1);
}

// readsf~ streams the recording (its own thread reads 64 kB at a time, and
// the DSP waits for it rather than miss a sample); per channel its outlet
// -> stages -> one inlet of kt_tap~, which copies each block into the
// shared ring and waits while the ring is full. readsf~ and the tap start
// in the same message, before the first block: the tap's first frame is
// the recording's first. The tap writes exactly the recording's length,
// then its bang quits Pd.
//
// tuner~ (no signal outlet) hears every channel, summed at its inlet, and
// the take itself goes to the tap; its pitches and what it found or lost
// go to the tap as messages, which the tap says on the console with their
// frame. looper~ gets the player's messages at the start of the block each
// time falls in (a delay of that many blocks and a half, which no rounding
// of logical time moves across a block's edge), every channel's looper
// the same; the first one's words go to the tap too.
std::string tapPatch(const Job &job, const SessionInput &in, int socket)
{
    const std::string &input = in.pdPath;
    const int channels = in.channels;
    kt::Canvas p("#N canvas 0 0 800 600 12;");
    int go = p.obj("r kt_go");
    int tap = p.obj("kt_tap~ " + std::to_string(channels) + " ring " + std::to_string(socket));
    p.connect(go, 0, tap, 0);
    int rin = p.obj("r kt_read");
    int play = p.obj("readsf~ " + std::to_string(channels) + " 4194304");
    p.connect(rin, 0, play, 0);
    // cabinet~'s response: its file (in the scratch folder, above the
    // session's) read into one array a channel before DSP starts, when
    // each cabinet~ reads the array its argument names; channel c of the
    // take through channel c of the response, or its last.
    std::string settings;
    auto response = [](size_t s, int c) { return "kt_ir" + std::to_string(s) + "_" + std::to_string(c); };
    for (size_t s = 0; s < job.stages.size(); s++) {
        const Stage &st = job.stages[s];
        if (st.response.file.empty()) continue;
        if (settings.empty()) p.connect(p.obj("r kt_soundfiler"), 0, p.obj("soundfiler"), 0);
        settings += "\\; kt_soundfiler read -resize ../" + st.response.file;
        for (int c = 0; c < st.response.channels; c++) {
            p.obj("table " + response(s, c));
            settings += " " + response(s, c);
        }
        settings += " ";
    }
    std::vector<int> tuners(job.stages.size(), -1);
    for (int c = 0; c < channels; c++) {
        int prev = play, outlet = c;
        for (size_t s = 0; s < job.stages.size(); s++) {
            const Stage &st = job.stages[s];
            const bool tuner = st.object == tunerObject, looper = st.object == looperObject;
            if (tuner && tuners[s] >= 0) {
                p.connect(prev, outlet, tuners[s], 0);
                continue;
            }
            std::string object = st.object;
            if (!st.response.file.empty()) object += " " + response(s, std::min(c, st.response.channels - 1));
            if (looper) object += " " + std::to_string(longestLoop(st, in));
            int o = p.obj(object);
            p.connect(prev, outlet, o, 0);
            if (tuner || (looper && c == 0)) {
                // What it says, to the tap.
                for (int k = 0; k < (tuner ? 2 : 0); k++) {
                    int prepend = p.obj(std::string("list prepend ") + (k == 0 ? "pitch" : "found"));
                    int trim = p.obj("list trim");
                    p.connect(o, k, prepend, 0);
                    p.connect(prepend, 0, trim, 0);
                    p.connect(trim, 0, tap, 0);
                }
                if (looper) p.connect(o, 1, tap, 0);
            }
            if (looper) p.connect(p.obj("r kt_loop" + std::to_string(s)), 0, o, 0);
            std::vector<int> wired;
            for (const auto &set : job.stages[s].settings) {
                if (job.stages[s].object == boardObject) break;  // the board takes its own by name
                int inlet = findControl(job.stages[s].object, set.name)->inlet;
                if (std::find(wired.begin(), wired.end(), inlet) != wired.end()) continue;
                wired.push_back(inlet);
                int r = p.obj("r kt_s" + std::to_string(s) + "_" + std::to_string(inlet));
                p.connect(r, 0, o, inlet);
            }
            if (tuner) {
                tuners[s] = o;
                continue;  // the signal goes on past it
            }
            prev = o;
            outlet = 0;
        }
        p.connect(prev, outlet, tap, c);
    }
    for (size_t s = 0; s < job.stages.size(); s++)
        for (const auto &t : job.stages[s].timed) {
            char blocks[64];
            std::snprintf(blocks, sizeof blocks, "%llu.5", (unsigned long long)timedBlock(t, in.rate));
            int d = p.obj(std::string("delay ") + blocks + " 64 samp");
            int box = p.msg("\\; kt_loop" + std::to_string(s) + " " + t.name);
            p.connect(go, 0, d, 0);
            p.connect(d, 0, box, 0);
        }
    for (size_t s = 0; s < job.stages.size(); s++)
        for (const auto &set : job.stages[s].settings) {
            // Every board open takes "<control> <value>" at its receiver.
            if (job.stages[s].object == boardObject) {
                settings += "\\; pedalboard " + set.name + " " + set.value + " ";
                continue;
            }
            const EffectControl *c = findControl(job.stages[s].object, set.name);
            settings += "\\; kt_s" + std::to_string(s) + "_" + std::to_string(c->inlet) + " " +
                (c->inlet == 0 ? std::string(c->selector) + " " : "") + set.value + " ";
        }
    int load = p.obj("loadbang");
    int seq = p.obj("t b b b");
    int open = p.msg("\\; kt_read open " + input);
    int setBox = p.msg(settings.empty() ? "\\; kt_none bang" : settings);
    int start = p.msg("\\; pd dsp 1 \\; kt_read 1 \\; kt_go bang");
    p.obj("r kt_none");
    p.connect(load, 0, seq, 0);
    p.connect(seq, 2, open, 0);
    p.connect(seq, 1, setBox, 0);
    p.connect(seq, 0, start, 0);
    int quit = p.msg("\\; pd quit");
    p.connect(tap, 0, quit, 0);
    return p.str();
}

// The folder of this program, where kestrum_render_tap is built beside it.
std::string programDir()
{
    char b[4096];
    ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    if (n <= 0) return ".";
    std::string s(b, (size_t)n);
    return s.substr(0, s.find_last_of('/'));
}

const float quietLevel = 3.16227766e-5f;  // -90 dBFS, where a tail ends

// The ring: made, sized (its blocks reserved, so that a full disk fails
// here and never as a fault in Pd's mapping) and mapped before Pd starts.
struct Ring {
    kt_ring::Header *h = nullptr;
    size_t bytes = 0;
    Ring(int dirFd, const std::string &shownAs, int channels, uint64_t capacity, uint64_t frames, uint64_t tail,
        uint64_t quietFrames)
    {
        bytes = (size_t)kt_ring::fileBytes(capacity, (uint32_t)channels);
        int fd = openat(dirFd, "ring", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const std::string path = shownAs + "/ring";
        if (fd < 0) throw Failure(path + ": cannot write: " + errnoText());
        int e = posix_fallocate(fd, 0, (off_t)bytes);
        if (e != 0) {
            close(fd);
            throw Failure(path + ": cannot write: " + std::strerror(e));
        }
        void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (m == MAP_FAILED) throw Failure(path + ": cannot map: " + errnoText());
        h = new (m) kt_ring::Header;
        h->magic = kt_ring::magic;
        h->version = kt_ring::version;
        h->channels = (uint32_t)channels;
        h->capacity = capacity;
        h->frames = frames;
        h->tailFrames = tail;
        h->quietFrames = quietFrames;
        h->quietLevel = quietLevel;
        h->end = 0;
        h->head = 0;
        h->tail = 0;
        h->readerWants = 0;
        h->writerWants = 0;
    }
    ~Ring() { munmap(h, bytes); }
};

bool isGateLine(const std::string &l)
{
    return l == "n\xe3o" || l.rfind("amplitude estimada: ", 0) == 0;
}

}  // namespace

void stopAll()
{
    stopping = true;
    for (auto &p : children) {
        pid_t pid = p.load();
        if (pid > 0) kill(pid, SIGKILL);  // a stopped Pd too: nothing of it is kept
    }
}

void runSession(const Job &job, int slot, const SessionInput &in, const SessionSetup &setup,
    const std::string &name, Output &out, Analysis &levels, JobState &state)
{
    const uint64_t capacity = setup.ringFrames;
    const std::string shown = setup.shownScratch + "/" + name;
    if (mkdirat(setup.scratchFd, name.c_str(), 0700) != 0) throw Failure(shown + ": cannot write: " + errnoText());
    struct Folder {
        int fd;
        ~Folder() { close(fd); }
    } dir{openat(setup.scratchFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0) throw Failure(shown + ": " + errnoText());
    // A tail ends once the output has stayed below -90 dBFS for 100 ms.
    Ring ring(dir.fd, shown, in.channels, capacity, in.frames, in.tailFrames, (uint64_t)in.rate / 10);
    // One socket carries both wakeups: a byte from Pd when the ring holds
    // what the renderer waits for, a byte back when there is room. Its end
    // of file tells either side that the other is gone. Close-on-exec: a
    // Pd started by another render must not hold it, nor the console.
    int sock[2], fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0)
        throw Failure("cannot start Pd: " + errnoText());
    if (pipe2(fds, O_CLOEXEC) != 0) {
        close(sock[0]);
        close(sock[1]);
        throw Failure("cannot start Pd: " + errnoText());
    }
    try {
        writeFileAt(dir.fd, "patch.pd", tapPatch(job, in, sock[1]), shown + "/patch.pd");
    } catch (...) {
        for (int f : {sock[0], sock[1], fds[0], fds[1]}) close(f);
        throw;
    }
    const std::string cmd = "exec " + kt::pdCommand() + " -nogui -nosound -batch -noprefs -stderr -r " +
        std::to_string(in.rate) + " -path " + shellQuoted(kt::libraryDir()) + " -lib kestrum -path " +
        shellQuoted(programDir()) + " -lib kestrum_render_tap -path " + shellQuoted(kt::sourceDir() + "/examples") +
        " patch.pd";
    auto t0 = std::chrono::steady_clock::now();
    if (stopping) throw Failure("stopped");
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw Failure("cannot start Pd: " + errnoText());
    if (pid == 0) {
        // Pd ends with the renderer whatever ends it: the kernel kills it
        // when this thread goes (even by SIGKILL); its console is this
        // pipe, whose next line then kills it with SIGPIPE; and the tap,
        // waiting for room, sees the socket's end.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        // Open in Pd: the tap's end of the socket, the recording it reads,
        // and the scratch's lock, which keeps the scratch live while Pd is.
        for (int keep : {sock[1], in.passFd, setup.lockFd})
            if (keep >= 0) fcntl(keep, F_SETFD, 0);
        if (fchdir(dir.fd) != 0) _exit(127);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
        _exit(127);
    }
    children[slot] = pid;
    if (stopping) kill(pid, SIGTERM);
    close(fds[1]);
    close(sock[1]);
    const int console = fds[0], wake = sock[0];

    kt_ring::Header *r = ring.h;
    const float *data = kt_ring::samples(r);
    const uint64_t frames = in.frames;
    std::string problems, tail, pending;
    uint64_t done = 0;
    bool wakeOpen = true;
    std::chrono::steady_clock::time_point lastWords{};
    // Every wait is bounded: a Pd that neither renders nor says anything
    // for stallSeconds is stopped.
    auto lastSign = std::chrono::steady_clock::now();
    uint64_t doneAtLastSign = 0;
    bool stalled = false;
    auto finish = [&](int *status) {
        close(console);
        close(wake);
        while (waitpid(pid, status, 0) < 0 && errno == EINTR) {}
        children[slot] = 0;
    };
    // Everything Pd has written so far goes to the output and the levels;
    // then Pd, if it sleeps for room the renderer has now made, is woken.
    const uint64_t most = frames + in.tailFrames;
    const size_t ch = (size_t)in.channels;
    // Every frame Pd gives is the render's: Pd itself ends it (the tap)
    // once the output has stayed quiet for long enough past the take.
    auto takeFrames = [&](const float *p, size_t n) {
        out.write(p, n);
        levels.add(p, n);
    };
    auto take = [&] {
        const uint64_t head = r->head.load(std::memory_order_acquire);
        if (head > most || head < done) throw Failure("Pd's ring holds " + std::to_string(head) + " of " +
            std::to_string(frames) + " frames");
        while (done < head) {
            const uint64_t at = done & (capacity - 1);
            const size_t n = (size_t)std::min(head - done, capacity - at);
            takeFrames(data + at * ch, n);
            done += n;
        }
        r->tail.store(done);  // sequentially consistent: a release, and before the mark is read
        state.framesDone = std::min(done, frames);
        if (kt_ring::claimWake(r->writerWants, done)) send(wake, "r", 1, MSG_NOSIGNAL);
    };
    auto line = [&](std::string l) {
        while (!l.empty() && l.back() == '\r') l.pop_back();
        if (isGateLine(l)) return;
        if (l.rfind("kt_tap~ said ", 0) == 0) {
            std::istringstream words(l.substr(13));
            Said s{};
            words >> s.frame >> s.selector;
            for (std::string w; words >> w;) s.words.push_back(w);
            state.said.push_back(std::move(s));
            return;
        }
        if (kt::consoleHasError(l)) {
            problems += l + "\n";
            lastWords = std::chrono::steady_clock::now();
        }
        tail += l + "\n";
        if (tail.size() > 4000) tail.erase(0, tail.size() - 2000);
    };
    try {
        for (bool open = true; open && !stopping;) {
            take();
            // A problem Pd reports stops the render once Pd has said all
            // it has to say about it (its lines come together).
            if (!problems.empty() &&
                std::chrono::steady_clock::now() - lastWords > std::chrono::milliseconds(200))
                break;
            const auto now = std::chrono::steady_clock::now();
            if (done != doneAtLastSign) {
                doneAtLastSign = done;
                lastSign = now;
            } else if (now - lastSign > std::chrono::duration<double>(setup.stallSeconds)) {
                stalled = true;
                break;
            }
            int timeout = problems.empty() ? 1000 : 50;
            if (r->end.load() == 0 && problems.empty()) {
                // Sleep until a quarter of the ring is there, or the end.
                const uint64_t want = std::min(done + std::max<uint64_t>(capacity / 4, 1), most);
                r->readerWants.store(want);
                if (r->head.load() >= want) {
                    r->readerWants.exchange(0);  // if Pd took it, its byte is drained later
                    continue;
                }
            }
            pollfd p[2] = {{console, POLLIN, 0}, {wakeOpen ? wake : -1, POLLIN, 0}};
            int k = poll(p, 2, timeout);
            r->readerWants.store(0);
            if (k < 0 && errno != EINTR) throw Failure("Pd's console: " + errnoText());
            if (k <= 0) continue;
            if (p[1].revents) {
                char b[256];
                ssize_t got = recv(wake, b, sizeof b, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) wakeOpen = false;
            }
            if (p[0].revents) {
                char b[65536];
                ssize_t got = read(console, b, sizeof b);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    open = false;  // Pd and everything it started are gone
                    continue;
                }
                pending.append(b, (size_t)got);
                lastSign = std::chrono::steady_clock::now();
                for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                    line(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
            }
        }
        if (!pending.empty()) line(pending);
        take();
    } catch (...) {
        kill(pid, SIGKILL);
        finish(nullptr);
        throw;
    }
    if (!problems.empty() || stopping || stalled) kill(pid, SIGKILL);
    int status = 0;
    finish(&status);
    state.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (stopping) throw Failure("stopped");
    if (stalled) {
        char b[64];
        std::snprintf(b, sizeof b, "[Pd gave nothing for %g s]", setup.stallSeconds);
        throw Failure("Pd failed rendering " + job.name + " (" + std::to_string(done) + " of " +
            std::to_string(frames) + " frames): " + b);
    }
    const uint64_t end = r->end.load();
    const bool whole = end >= frames && end <= most && done == end;
    if (!problems.empty() || !whole || !WIFEXITED(status) || WEXITSTATUS(status)) {
        std::string first = problems.empty() ? tail : problems;
        if (WIFEXITED(status) && WEXITSTATUS(status))
            first += "[Pd exited with status " + std::to_string(WEXITSTATUS(status)) + "]";
        else if (WIFSIGNALED(status) && problems.empty())
            first += "[Pd was killed by signal " + std::to_string(WTERMSIG(status)) + "]";
        else if (problems.empty() && !whole)
            first += "[Pd quit before the recording's end]";
        while (!first.empty() && first.back() == '\n') first.pop_back();
        std::replace(first.begin(), first.end(), '\n', ' ');
        throw Failure("Pd failed rendering " + job.name + " (" + std::to_string(std::min(done, frames)) + " of " +
            std::to_string(frames) + " frames): " + first);
    }
}

}  // namespace render
