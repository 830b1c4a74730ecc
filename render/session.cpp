// Pd runs here: the chunk patch, the child process that dies with the
// renderer, and the console, which announces each chunk Pd has written.
#include "session.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "failure.h"
#include "files.h"
#include "pd_run.h"
#include "report.h"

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

// readsf~ streams the recording (its own thread reads 64 kB at a time, and
// the DSP waits for it rather than miss a sample); per channel its outlet
// -> stages -> tabwrite~ on a chunk-long table. A tabplay~ on a table as
// long is the chunk clock: when it ends (its bang comes before the next
// block), chunk k is written to out-k.wav and announced on the console,
// and clock and recorders restart in time for that next block: the
// objects see one unbroken signal.
std::string chunkPatch(const Job &job, const std::string &input, int channels, uint64_t chunk,
    uint64_t chunks)
{
    kt::Canvas p("#N canvas 0 0 800 600 12;");
    std::string outs;
    for (int c = 0; c < channels; c++) {
        p.obj("table kt_out" + std::to_string(c) + " " + std::to_string(chunk));
        outs += " kt_out" + std::to_string(c);
    }
    p.obj("table kt_clock " + std::to_string(chunk));
    int go = p.obj("r kt_go");
    int clock = p.obj("tabplay~ kt_clock");
    p.connect(go, 0, clock, 0);
    int rin = p.obj("r kt_read");
    int play = p.obj("readsf~ " + std::to_string(channels) + " 4194304");
    p.connect(rin, 0, play, 0);
    for (int c = 0; c < channels; c++) {
        int prev = play, outlet = c;
        for (size_t s = 0; s < job.stages.size(); s++) {
            int o = p.obj(job.stages[s].object);
            p.connect(prev, outlet, o, 0);
            std::vector<int> wired;
            for (const auto &set : job.stages[s].settings) {
                int inlet = findControl(job.stages[s].object, set.name)->inlet;
                if (std::find(wired.begin(), wired.end(), inlet) != wired.end()) continue;
                wired.push_back(inlet);
                int r = p.obj("r kt_s" + std::to_string(s) + "_" + std::to_string(inlet));
                p.connect(r, 0, o, inlet);
            }
            prev = o;
            outlet = 0;
        }
        int rec = p.obj("tabwrite~ kt_out" + std::to_string(c));
        p.connect(go, 0, rec, 0);
        p.connect(prev, outlet, rec, 0);
    }
    std::string settings;
    for (size_t s = 0; s < job.stages.size(); s++)
        for (const auto &set : job.stages[s].settings) {
            const Control *c = findControl(job.stages[s].object, set.name);
            settings += "\\; kt_s" + std::to_string(s) + "_" + std::to_string(c->inlet) + " " +
                (*c->selector ? std::string(c->selector) + " " : "") + set.value + " ";
        }
    int load = p.obj("loadbang");
    int seq = p.obj("t b b b");
    int open = p.msg("\\; kt_read open " + input);
    int setBox = p.msg(settings.empty() ? "\\; kt_none bang" : settings);
    // Both start before the first block: the first one plays frame 0.
    int start = p.msg("\\; pd dsp 1 \\; kt_read 1 \\; kt_go bang");
    p.obj("r kt_none");
    p.connect(load, 0, seq, 0);
    p.connect(seq, 2, open, 0);
    p.connect(seq, 1, setBox, 0);
    p.connect(seq, 0, start, 0);

    int count = p.obj("f 0");
    int fan = p.obj("t f f f");
    int write = p.msg("write -bytes 4 -wave out-\\$1.wav" + outs);
    int sfWrite = p.obj("soundfiler");
    int say = p.obj("print kt_chunk");
    int next = p.obj("+ 1");
    int keep = p.obj("t f f");
    int more = p.obj("moses " + std::to_string(chunks));
    int startNext = p.msg("\\; kt_go bang");
    int quit = p.msg("\\; pd quit");
    p.connect(clock, 1, count, 0);
    p.connect(count, 0, fan, 0);
    p.connect(fan, 2, write, 0);
    p.connect(write, 0, sfWrite, 0);
    p.connect(fan, 1, say, 0);
    p.connect(fan, 0, next, 0);
    p.connect(next, 0, keep, 0);
    p.connect(keep, 1, count, 1);
    p.connect(keep, 0, more, 0);
    p.connect(more, 0, startNext, 0);
    p.connect(more, 1, quit, 0);
    return p.str();
}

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
        if (pid > 0) kill(pid, SIGTERM);
    }
}

void runSession(const Job &job, int slot, const SessionInput &in, uint64_t chunk,
    const std::string &dir, Output &out, Analysis &levels, JobState &state)
{
    const uint64_t chunks = (in.frames + chunk - 1) / chunk;
    if (mkdir(dir.c_str(), 0755) != 0) throw Failure(dir + ": cannot write: " + errnoText());
    {
        std::ofstream patch(dir + "/patch.pd", std::ios::binary);
        patch << chunkPatch(job, in.floatWav, in.channels, chunk, chunks);
        patch.close();
        if (!patch) throw Failure(dir + ": cannot write the patch: " + errnoText());
    }
    const std::string cmd = "exec " + kt::pdCommand() + " -nogui -nosound -batch -noprefs -stderr -r " +
        std::to_string(in.rate) + " -path " + shellQuoted(kt::libraryDir()) + " -lib kestrum patch.pd";
    int fds[2];
    // Close-on-exec: a Pd started by another render must not hold this pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) throw Failure("cannot start Pd: " + errnoText());
    auto t0 = std::chrono::steady_clock::now();
    if (stopping) throw Failure("stopped");
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw Failure("cannot start Pd: " + errnoText());
    if (pid == 0) {
        // Pd ends with the renderer whatever ends it: the kernel kills it
        // when this thread goes (even by SIGKILL), and its console is this
        // pipe, whose next line then kills it with SIGPIPE.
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
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
        _exit(127);
    }
    children[slot] = pid;
    if (stopping) kill(pid, SIGTERM);
    close(fds[1]);
    FILE *console = fdopen(fds[0], "r");

    std::string problems, tail;
    uint64_t done = 0;
    std::vector<float> buf;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    auto finish = [&](int *status) {
        std::free(line);
        std::fclose(console);
        while (waitpid(pid, status, 0) < 0 && errno == EINTR) {}
        children[slot] = 0;
    };
    try {
        while ((len = getline(&line, &cap, console)) >= 0 || (errno == EINTR && !stopping)) {
            if (len < 0) {
                clearerr(console);
                continue;
            }
            std::string l(line, (size_t)len);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (isGateLine(l)) continue;
            if (l.rfind("kt_chunk: ", 0) == 0) {
                uint64_t k = std::strtoull(l.c_str() + 10, nullptr, 10);
                if (k != done) throw Failure("Pd announced chunk " + l.substr(10) + " out of order");
                const std::string file = dir + "/out-" + std::to_string(k) + ".wav";
                const uint64_t take = std::min<uint64_t>(chunk, in.frames - k * chunk);
                if (!problems.empty()) break;  // e.g. a chunk Pd could not write
                readChunk(file, in.channels, take, buf);
                unlink(file.c_str());
                out.write(buf.data(), take);
                levels.add(buf.data(), take);
                done++;
                state.framesDone = std::min(done * chunk, in.frames);
                continue;
            }
            if (kt::consoleHasError(l)) problems += l + "\n";
            tail += l + "\n";
            if (tail.size() > 4000) tail.erase(0, tail.size() - 2000);
        }
    } catch (...) {
        kill(pid, SIGTERM);
        finish(nullptr);
        throw;
    }
    if (!problems.empty()) kill(pid, SIGTERM);
    int status = 0;
    finish(&status);
    state.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (stopping) throw Failure("stopped");
    if (!problems.empty() || done != chunks || !WIFEXITED(status) || WEXITSTATUS(status)) {
        std::string first = problems.empty() ? tail : problems;
        if (WIFEXITED(status) && WEXITSTATUS(status))
            first += "[Pd exited with status " + std::to_string(WEXITSTATUS(status)) + "]";
        else if (WIFSIGNALED(status) && problems.empty())
            first += "[Pd was killed by signal " + std::to_string(WTERMSIG(status)) + "]";
        // "soundfiler write: ..." (Pd 0.53), "[soundfiler] write: ..." (0.56).
        if (first.find("soundfiler write") != std::string::npos ||
            first.find("[soundfiler] write") != std::string::npos) {
            // Pd says only how much it wrote: the reason is the disk's.
            struct rlimit lim;
            struct statvfs v;
            const uint64_t need = chunk * in.channels * 4 + 4096;
            if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need)
                first = dir + ": File too large (the file size limit is " + std::to_string(lim.rlim_cur) +
                    " bytes): " + first;
            else if (statvfs(dir.c_str(), &v) == 0 && (uint64_t)v.f_bavail * v.f_frsize < need)
                first = dir + ": No space left on device: " + first;
        }
        while (!first.empty() && first.back() == '\n') first.pop_back();
        std::replace(first.begin(), first.end(), '\n', ' ');
        throw Failure("Pd failed rendering " + job.name + " (" + std::to_string(done) + " of " +
            std::to_string(chunks) + " chunks): " + first);
    }
}

}  // namespace render
