// What a perform routine does while it runs, counted in the test host: no
// allocation or free (malloc and its kin, the host's getbytes among
// them), no lock taken (a mutex or read-write lock, which another thread
// may hold), no wait (a condition, a semaphore, a sleep) and no file
// opened, for every class through every message it registers; tuner~ on
// notes, noise, silence and what is not a number, looper~ in every state
// and while its thread writes and reads. The routines are interposed by
// this program (its own definitions, reaching glibc's), counted only in
// the thread and for the time a perform routine runs (fake::onPerform);
// so this program is built without sanitizers, which interpose them
// themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include "classes.h"
#include "signals.h"
#include "twin.h"

// --- what a perform routine does, counted ----------------------------------
namespace {
thread_local bool inPerform = false;
std::atomic<long> allocations{0}, locks{0}, waits{0}, opens{0};

template <class F>
F next(const char *name) { return (F)dlsym(RTLD_NEXT, name); }
// Looked up before main (dlsym itself may lock or allocate).
auto realMutexLock = next<int (*)(pthread_mutex_t *)>("pthread_mutex_lock");
auto realMutexTrylock = next<int (*)(pthread_mutex_t *)>("pthread_mutex_trylock");
auto realRdlock = next<int (*)(pthread_rwlock_t *)>("pthread_rwlock_rdlock");
auto realWrlock = next<int (*)(pthread_rwlock_t *)>("pthread_rwlock_wrlock");
auto realCondWait = next<int (*)(pthread_cond_t *, pthread_mutex_t *)>("pthread_cond_wait");
auto realCondTimedwait = next<int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *)>(
    "pthread_cond_timedwait");
auto realSemWait = next<int (*)(sem_t *)>("sem_wait");
auto realNanosleep = next<int (*)(const struct timespec *, struct timespec *)>("nanosleep");
auto realClockNanosleep = next<int (*)(clockid_t, int, const struct timespec *, struct timespec *)>(
    "clock_nanosleep");
auto realUsleep = next<int (*)(useconds_t)>("usleep");
auto realFopen = next<FILE *(*)(const char *, const char *)>("fopen");
auto realOpen = next<int (*)(const char *, int, ...)>("open");

void onPerform(bool starting) { inPerform = starting; }
const bool hooked = (fake::onPerform = onPerform, true);
}  // namespace

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    if (inPerform) allocations++;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m)
{
    if (inPerform) allocations++;
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n)
{
    if (inPerform) allocations++;
    return __libc_realloc(p, n);
}
void *aligned_alloc(size_t alignment, size_t n)
{
    if (inPerform) allocations++;
    return __libc_memalign(alignment, n);
}
int posix_memalign(void **p, size_t alignment, size_t n)
{
    if (inPerform) allocations++;
    *p = __libc_memalign(alignment, n);
    return *p || !n ? 0 : ENOMEM;
}
void free(void *p)
{
    if (inPerform && p) allocations++;
    __libc_free(p);
}
int pthread_mutex_lock(pthread_mutex_t *m)
{
    if (inPerform) locks++;
    return realMutexLock(m);
}
int pthread_mutex_trylock(pthread_mutex_t *m)
{
    if (inPerform) locks++;
    return realMutexTrylock(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t *l)
{
    if (inPerform) locks++;
    return realRdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t *l)
{
    if (inPerform) locks++;
    return realWrlock(l);
}
int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m)
{
    if (inPerform) waits++;
    return realCondWait(c, m);
}
int pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *t)
{
    if (inPerform) waits++;
    return realCondTimedwait(c, m, t);
}
int sem_wait(sem_t *s)
{
    if (inPerform) waits++;
    return realSemWait(s);
}
int nanosleep(const struct timespec *t, struct timespec *rest)
{
    if (inPerform) waits++;
    return realNanosleep(t, rest);
}
int clock_nanosleep(clockid_t c, int flags, const struct timespec *t, struct timespec *rest)
{
    if (inPerform) waits++;
    return realClockNanosleep(c, flags, t, rest);
}
int usleep(useconds_t us)
{
    if (inPerform) waits++;
    return realUsleep(us);
}
FILE *fopen(const char *name, const char *mode)
{
    if (inPerform) opens++;
    return realFopen(name, mode);
}
int open(const char *name, int flags, ...)
{
    if (inPerform) opens++;
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return realOpen(name, flags, mode);
}
}

using namespace kt;

namespace {

struct Counts {
    long allocations, locks, waits, opens;
};

Counts counted() { return {allocations.load(), locks.load(), waits.load(), opens.load()}; }

// What perform did from `before` on, as one line ("" for nothing).
std::string didSince(const Counts &before)
{
    const Counts now = counted();
    std::string s;
    auto add = [&](long n, const char *what) {
        if (n) s += (s.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(now.allocations - before.allocations, "allocations or frees");
    add(now.locks - before.locks, "locks");
    add(now.waits - before.waits, "waits");
    add(now.opens - before.opens, "files opened");
    return s;
}

class Realtime : public kt::HostTest<> {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // The clocks run after each perform, as Pd runs them between ticks.
        fake::setClocksAfterPerform(true);
    }
};

// Blocks of 64 samples through the object, from `signal` (at sample i).
void blocks(fake::Object &o, int count, const std::function<float(long)> &signal)
{
    static long at = 0;
    std::vector<float> v(64);
    for (int b = 0; b < count; b++) {
        for (auto &s : v) s = signal(at++);
        o.perform(v.data(), v.data(), 64);
    }
}

float noiseAt(long i)
{
    uint32_t h = (uint32_t)i * 2654435761u;
    h ^= h >> 15;
    return (float)(h & 0xFFFF) / 65536.0f - 0.5f;
}

// Blocks until `done` (or ten seconds of the clock's time).
void blocksUntil(fake::Object &o, const std::function<bool()> &done)
{
    for (int k = 0; k < 10000 && !done(); k++) {
        blocks(o, 1, noiseAt);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(done());
}

std::string lastWord(const fake::Object &o)
{
    std::string w;
    for (const auto &s : o.sent())
        if (s.selector != "float") w = s.selector;
    return w;
}

}  // namespace

// Every class, every message it registers sent between blocks (the floats
// its types ask for, at 0, 0.25, 1 and its player's range's ends): no
// allocation, lock, wait or open in any perform call (noisegate~'s
// console lines, which it posts from perform when asked, are the host's
// work).
TEST_F(Realtime, NoPerformRoutineAllocatesLocksOrWaits)
{
    fake::loadLibrary();
    fake::setArray("kt-array", std::vector<float>(300, 0.25f));
    for (const auto &c : fake::classes()) {
        SCOPED_TRACE(c.name);
        const Counts before = counted();
        std::unique_ptr<fake::Object> made = c.name == "cabinet~"
            ? std::make_unique<fake::Object>(c.name, std::vector<fake::Atom>{fake::Atom("kt-array")})
            : std::make_unique<fake::Object>(c.name);
        fake::Object &o = *made;
        ASSERT_TRUE(o.created());
        o.dsp(64);
        blocks(o, 20, noiseAt);
        std::vector<float> values = {0, 0.25f, 1};
        for (const auto &k : controlsOf(c.name)) {
            values.push_back((float)k.low);
            values.push_back((float)k.high);
        }
        for (float v : values) {
            for (const auto &k : controlsOf(c.name)) {
                o.inlet(k.inlet, v);
                blocks(o, 3, noiseAt);
            }
            for (const auto &m : c.methodArgs) {
                if (m.first == "dsp" || m.first == "write" || m.first == "read") continue;
                std::vector<fake::Atom> args;
                for (t_atomtype t : m.second)
                    args.emplace_back(t == A_SYMBOL || t == A_DEFSYM ? fake::Atom("kt-array") : fake::Atom(v));
                o.message(m.first, args);
                blocks(o, 3, noiseAt);
            }
        }
        blocks(o, 100, noiseAt);
        EXPECT_EQ(didSince(before), "");
    }
}

// tuner~ on notes, a new note, noise, silence, NaN and infinities at its
// input, and its reference moved meanwhile.
TEST_F(Realtime, TunerOnAnything)
{
    KT_NEEDS("tuner~");
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    fake::Object o("tuner~");
    o.dsp(64);
    const Counts before = counted();
    for (double hz : {82.41, 440.0, 1318.5}) {
        blocks(o, 100, [hz](long i) { return (float)(0.3 * std::sin(2 * 3.141592653589793 * hz * i / 44100)); });
        o.message("reference", 442.0f);
    }
    blocks(o, 100, noiseAt);
    blocks(o, 100, [](long) { return 0.0f; });
    for (float bad : {nan, inf, -inf, 3e38f, 1e-40f})
        blocks(o, 20, [bad](long) { return bad; });
    blocks(o, 100, [](long i) { return (float)(0.3 * std::sin(2 * 3.141592653589793 * 196.0 * i / 44100)); });
    EXPECT_EQ(didSince(before), "");
    EXPECT_EQ(fake::postsFromPerform(), 0);
    EXPECT_GT(o.sent().size(), 3u) << "it found no pitch";
}

// looper~ through a take, layers, an undo, stop and play, clear, and a
// write and a read of its loop while it plays (its thread at work
// meanwhile, the copy for the write made in perform).
TEST_F(Realtime, LooperInEveryStateAndWhileItsThreadWorks)
{
    KT_NEEDS("looper~");
    char name[] = "/tmp/kt-realtime-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    {
        fake::Object o("looper~", 10);
        o.dsp(64);
        const Counts before = counted();
        const std::string steps[] = {"record", "record", "overdub", "overdub", "undo", "stop", "play",
            "overdub", "record", "overdub", "stop", "undo", "play", "clear", "record", "stop", "play"};
        for (const auto &m : steps) {
            o.message(m);
            blocks(o, 700, noiseAt);  // more than a loop's pass here
        }
        o.message("write", {fake::Atom(dir + "/a.wav")});
        blocksUntil(o, [&] { return lastWord(o) == "written"; });
        o.message("overdub");
        o.message("read", {fake::Atom(dir + "/a.wav")});
        blocksUntil(o, [&] { return lastWord(o) == "read"; });
        o.message("play");
        blocks(o, 700, noiseAt);
        EXPECT_EQ(didSince(before), "");
        // Nor a console line: a take that fills the memory is said by the clock.
        EXPECT_EQ(fake::postsFromPerform(), 0);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// The counting counts: an allocation, a lock and a sleep made while a
// perform routine runs are seen (here by the host's own hook).
TEST_F(Realtime, TheCountsSeeWhatAPerformDoes)
{
    const Counts before = counted();
    onPerform(true);
    void *volatile p = std::malloc(100);
    std::free(p);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    usleep(1);
    onPerform(false);
    EXPECT_EQ(didSince(before), "2 allocations or frees, 1 locks, 1 waits");
}
