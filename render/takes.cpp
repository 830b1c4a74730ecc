// A folder of takes, each rendered by this program run on it, a few at a time.
// Reads the listing and each file's header; writes only to its own output.
#include "takes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "failure.h"
#include "input.h"
#include "settings.h"

namespace render {

namespace {

// A take's renderer, its output and lines gathered until it ends.
struct Child {
    std::string take;
    pid_t pid = -1;
    // Read ends of the pipes from the child's standard output and error; -1 once closed, and the
    // child is reaped only when both are.
    int out = -1, err = -1;
    std::string said, lines;
    // The raw status from waitpid, meaningful only once done is set.
    int status = 0;
    bool done = false;
};

std::string programPath()
{
    char b[4096];
    // readlink writes no terminating zero, so the string is built from the length it returns.
    const ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    if (n <= 0) throw Failure("cannot find the renderer itself: " + errnoText());
    return std::string(b, (size_t)n);
}

// Forks and executes the program with both its outputs on pipes; the parent keeps the read ends in
// c for pump to drain. argv leaves out the program's own name, which is put in front here.
void start(Child &c, const std::string &program, const std::vector<std::string> &argv)
{
    int out[2], err[2];
    // Close-on-exec keeps these pipes out of renders started later: a sibling holding a write end
    // would delay the end of file that pump waits for. The copies dup2 makes on 1 and 2 do not
    // carry the flag, so they survive execv.
    if (pipe2(out, O_CLOEXEC) != 0) throw Failure("cannot start a render: " + errnoText());
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw Failure("cannot start a render: " + errnoText());
    }
    c.pid = fork();
    if (c.pid < 0) throw Failure("cannot start a render: " + errnoText());
    if (c.pid == 0) {
        // A signal mask passes through fork and execv, so it is emptied here; a blocked SIGTERM
        // would leave the child deaf to stopAllTakes.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(out[1], 1);
        dup2(err[1], 2);
        setenv("KT_PROGRESS", "0", 1);  // its standard error is read whole, not watched
        std::vector<char *> a = {const_cast<char *>(program.c_str())};
        for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(program.c_str(), a.data());
        // Reached only if execv fails. _exit leaves the parent's copied stdio buffers unflushed,
        // and 127 is counted as a failed take.
        _exit(127);
    }
    // With the parent's write ends still open, read would never report end of file and the take
    // would never be done.
    close(out[1]);
    close(err[1]);
    c.out = out[0];
    c.err = err[0];
}

// Reads what the children said; reaps the ones whose pipes have closed.
void pump(std::vector<Child *> &running)
{
    std::vector<pollfd> p;
    for (Child *c : running) {
        p.push_back({c->out, POLLIN, 0});
        p.push_back({c->err, POLLIN, 0});
    }
    // Waits at most 100 ms, so the caller gets back to its signal check even while the renders are
    // silent. A timeout or an interrupted poll just leaves the work to the next call.
    if (poll(p.data(), p.size(), 100) <= 0) return;
    for (size_t i = 0; i < running.size(); i++) {
        Child &c = *running[i];
        for (int k = 0; k < 2; k++) {
            int &fd = k == 0 ? c.out : c.err;
            // poll ignores a negative descriptor and reports no events for it, so closed pipes can
            // keep their places and child i stays at entries 2i and 2i+1.
            if (fd < 0 || !p[2 * i + k].revents) continue;
            char b[65536];
            const ssize_t got = read(fd, b, sizeof b);
            if (got > 0)
                (k == 0 ? c.said : c.lines).append(b, (size_t)got);
            else if (got == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
        if (c.out < 0 && c.err < 0) {
            while (waitpid(c.pid, &c.status, 0) < 0 && errno == EINTR) {}
            c.done = true;
        }
    }
    // Removed only after the loop, since the indexes into p rely on running keeping its order.
    running.erase(std::remove_if(running.begin(), running.end(), [](Child *c) { return c->done; }), running.end());
}

}  // namespace

// args holds the folder, the output folder and then any effect with its settings. Returns 0 when
// every take rendered, 1 when some failed, or the negated value of signalCame when stopped by it.
int renderFolder(const std::vector<std::string> &options, const std::vector<std::string> &args,
    const volatile int *signalCame)
{
    std::string folder = args[0];
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    DIR *d = opendir(folder.c_str());
    if (!d) throw Failure(folder + ": " + errnoText());
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        // Hidden entries (a render's scratch folder among them) are not takes.
        if (n.empty() || n[0] == '.') continue;
        names.push_back(n);
    }
    closedir(d);
    // readdir gives no particular order; sorting fixes the order of both rendering and printing.
    std::sort(names.begin(), names.end());
    // What the renderer writes is not a take: <take>-<render>.<ext> beside
    // a file whose name starts <take>.
    std::set<std::string> stems;
    for (const auto &n : names) stems.insert(n.substr(0, n.find_last_of('.')));
    auto outputOf = [&](const std::string &n) -> std::string {
        // For riff-chain.wav the last dash and dot give the render "chain" and the stem "riff"; it
        // counts as output only if another name starts with "riff.", such as riff.wav. Alone in
        // the folder, it is treated as a take.
        const size_t dash = n.find_last_of('-'), dot = n.find_last_of('.');
        if (dash == std::string::npos || dot == std::string::npos || dot < dash) return "";
        const std::string render = n.substr(dash + 1, dot - dash - 1), stem = n.substr(0, dash);
        if (!isRenderName(render)) return "";
        for (const auto &other : names)
            if (other != n && other.rfind(stem + ".", 0) == 0) return other;
        return "";
    };

    std::vector<Child> takes;
    std::string skipped;
    for (const auto &n : names) {
        const std::string path = folder + "/" + n;
        const std::string of = outputOf(n);
        if (!of.empty()) {
            skipped += path + ": skipped: the renderer's output for " + of + "\n";
            continue;
        }
        try {
            // Constructing the Input is the whole test: what it throws becomes the reason for the
            // skip.
            Input probe(path);
        } catch (const std::exception &e) {
            std::string why = e.what();
            if (why.rfind(path + ": ", 0) == 0) why = why.substr(path.size() + 2);
            skipped += path + ": skipped: " + why + "\n";
            continue;
        }
        takes.push_back(Child{});
        takes.back().take = path;
    }
    std::fputs(skipped.c_str(), stdout);
    std::fflush(stdout);
    if (takes.empty()) throw Failure(folder + ": no sound file to render in it");

    // Each take's renders already run side by side: a take at a time for
    // every effect at once, else as many takes as there are cores.
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // With an effect named, 8 cores run 8 takes and 32 run 16, the cap. With none, 32 cores run 4,
    // and 4 cores give 4 / 8 = 0, raised to 1.
    const size_t atOnce = std::max<size_t>(1, std::min<size_t>(16, args.size() > 2 ? cores : cores / 8));
    const std::string program = programPath();
    std::vector<Child *> running;
    size_t next = 0, shown = 0;
    int failed = 0;
    // Asks every running take to end, and after 30 seconds kills those left. It keeps pumping so
    // that full pipes do not block them and each is reaped; a pid leaves running in the same pump
    // that reaps it, so kill never hits a reused one.
    auto stopAllTakes = [&] {
        for (Child *c : running) kill(c->pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!running.empty()) {
            if (std::chrono::steady_clock::now() > until)
                for (Child *c : running) kill(c->pid, SIGKILL);
            pump(running);
        }
    };
    while (shown < takes.size()) {
        if (*signalCame) {
            stopAllTakes();
            return -*signalCame;
        }
        while (running.size() < atOnce && next < takes.size()) {
            std::vector<std::string> argv = options;
            argv.push_back(takes[next].take);
            argv.insert(argv.end(), args.begin() + 1, args.end());
            try {
                start(takes[next], program, argv);
            } catch (...) {
                // Takes already started are ended before the failure goes on, or they would
                // outlive this call.
                stopAllTakes();
                throw;
            }
            // Points into takes, which must therefore not grow once the first render has started.
            running.push_back(&takes[next++]);
        }
        pump(running);
        // In the folder's order: each take's table and lines once it is done.
        for (; shown < takes.size() && takes[shown].done; shown++) {
            const Child &c = takes[shown];
            std::fputs(c.said.c_str(), stdout);
            std::fflush(stdout);
            std::fputs(c.lines.c_str(), stderr);
            // A take ended by a signal has no exit code, so it is tested first and counts as
            // failed too.
            if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) failed++;
        }
    }
    // Skipped files are counted by the newlines in skipped, so each must add exactly one line.
    std::printf("%zu take%s rendered, %d failed, %zu file%s skipped\n", takes.size() - failed,
        takes.size() - failed == 1 ? "" : "s", failed, (size_t)std::count(skipped.begin(), skipped.end(), '\n'),
        std::count(skipped.begin(), skipped.end(), '\n') == 1 ? "" : "s");
    return failed ? 1 : 0;
}

}  // namespace render
