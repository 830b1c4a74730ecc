/*
 * Plays the part of Pd's C API in one process, so that a library's classes can be created,
 * messaged and run without Pd. The functions with C linkage are what the library calls; they
 * record classes, objects, clocks, memory and outgoing messages in one shared State. Namespace
 * fake is the tests' side: it reads and steers that State, and its Object drives one instance as
 * Pd would. An Object registers the library on first need, and perform() calls dsp() itself when
 * no routine is held or the sample rate has changed. A broken rule of use goes to problem(), which
 * by default aborts.
 */
#include "fake_pd.h"
#include "message.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

extern "C" void kestrum_setup(void);

// The argument types stop before the closing A_NULL. Object::message reads them to convert its
// atoms and to pick the type it calls fn through.
struct Method {
    std::string sel;
    t_method fn;
    std::vector<t_atomtype> args;
};

// An object's first word points to one of these, which is how every call here gets from an object
// to its class. The bang method is kept apart from the list, so findMethod does not find it.
struct _class {
    fake::ClassInfo info;
    t_newmethod newMethod = nullptr;
    t_method freeMethod = nullptr;
    std::vector<Method> methods;
    t_method bangMethod = nullptr;
};

// One of the two is set: floatinlet_new fills field, inlet_new fills sel. Object::inlet tells the
// kinds apart by whether field is null.
struct _inlet {
    t_float *field = nullptr;  // passive inlet
    t_symbol *sel = nullptr;   // active inlet: the selector it forwards as
};

// The owner is the key under which sent messages are filed; the index counts from 0 in the order
// of creation.
struct _outlet {
    t_symbol *type;
    const t_pd *owner;
    int index;
};

// While set is false the clock is idle, and due and order mean nothing.
struct _clock {
    void *owner;
    t_method fn;
    bool set;
    double due;  // logical time, ms
    long order;  // clocks due at once run in the order they were set
};

namespace fake {
// A test may put its own handler here. One that returns hands control back to the place that
// reported the problem, so what follows a report must cope with going on.
void (*onProblem)(const std::string &) = [](const std::string &what) {
    std::fprintf(stderr, "test host: %s\n", what.c_str());
    std::abort();
};
}

namespace {

void problem(const std::string &what) { fake::onProblem(what); }

// The maps keyed by t_pd hold what belongs to one object. pd_free erases those entries, because a
// later object may get the same address.
struct State {
    // Held by pointer so that a class stays where it is while the vector grows: objects and the
    // library keep raw pointers to it.
    std::vector<std::unique_ptr<t_class>> classes;
    std::map<std::string, std::unique_ptr<t_symbol>> symbols;
    // Each live block's address with the size asked for, guard bytes not counted.
    std::map<void *, size_t> blocks;
    std::map<const t_pd *, std::vector<std::unique_ptr<_inlet>>> inlets;
    std::map<const t_pd *, std::vector<std::unique_ptr<_outlet>>> outlets;
    std::vector<std::string> posts;
    std::vector<t_int> dspArgs;
    t_perfroutine dspRoutine = nullptr;
    std::vector<std::string> errors;
    int multioutChannels = 0;  // what the last dsp call asked of signal_setmultiout
    float sampleRate = 44100;
    size_t liveBytes = 0;
    int badFrees = 0;
    int overruns = 0;
    int liveRecords = 0;
    int allocations = 0;
    int failAfter = -1;  // allocations still allowed to succeed; -1: all
    // The largest size_t, so that no ordinary request reaches the limit until a test lowers it.
    size_t failFrom = (size_t)-1;
    bool failRecords = false;
    bool loaded = false;
    std::map<std::string, std::vector<t_word>> arrays;
    std::map<std::string, std::unique_ptr<t_pd>> arrayObjects;  // what pd_findbyclass returns
    double now = 0;  // logical time, ms
    long clockOrder = 0;
    std::vector<std::unique_ptr<_clock>> clocks;
    std::map<const t_pd *, std::vector<fake::Sent>> sent;
    std::map<const t_pd *, long> performs;
    std::string canvasDir;
    bool clocksAfterPerform = false;
};

State &st()
{
    // Built at the first call, so code that runs before main can use it whatever the order of
    // static initialisation.
    static State s;
    return s;
}

// Looks at the registered name alone, not at the further names from class_addcreator. Null if
// there is none.
t_class *findClass(const std::string &name)
{
    for (auto &c : st().classes)
        if (c->info.name == name) return c.get();
    return nullptr;
}

// The pointer leads into the class's vector, so adding a method may invalidate it.
const Method *findMethod(t_class *c, const std::string &sel)
{
    for (auto &m : c->methods)
        if (m.sel == sel) return &m;
    return nullptr;
}

}  // namespace

extern "C" {

// Pd's own declarations put an enum before the variable arguments; the
// enum is int-sized, so va_start is well defined here.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// One symbol per spelling, so equal names give equal pointers and can be compared as such. reset()
// leaves the table alone, which keeps pointers held by the library valid.
t_symbol *gensym(const char *s)
{
    auto it = st().symbols.try_emplace(s).first;
    if (!it->second) {
        it->second.reset(new t_symbol());
        it->second->s_name = it->first.c_str();  // map keys stay put
    }
    return it->second.get();
}

t_class *class_new(t_symbol *name, t_newmethod newmethod, t_method freemethod,
    size_t size, int flags, t_atomtype arg1, ...)
{
    auto c = std::make_unique<t_class>();
    c->info.name = name->s_name;
    c->info.size = size;
    c->info.flags = flags;
    c->info.hasFree = freemethod != nullptr;
    c->newMethod = newmethod;
    c->freeMethod = freemethod;
    va_list ap;
    va_start(ap, arg1);
    // Enums arrive through the variable arguments as int and must be read as int. With A_NULL as
    // arg1 nothing is read at all.
    for (int t = arg1; t != A_NULL; t = va_arg(ap, int))
        c->info.args.push_back((t_atomtype)t);
    va_end(ap);
    st().classes.push_back(std::move(c));
    return st().classes.back().get();
}

// A further name for the class whose constructor it is.
void class_addcreator(t_newmethod newmethod, t_symbol *name, t_atomtype arg1, ...)
{
    std::vector<t_atomtype> args;
    va_list ap;
    va_start(ap, arg1);
    for (int t = arg1; t != A_NULL; t = va_arg(ap, int))
        args.push_back((t_atomtype)t);
    va_end(ap);
    // The constructor's address is the link between the two calls, so class_new must come first.
    for (auto &c : st().classes)
        if (c->newMethod == newmethod) {
            c->info.creators.push_back({name->s_name, args});
            return;
        }
    problem(std::string("class_addcreator \"") + name->s_name + "\" for no class registered");
}

void class_addmethod(t_class *c, t_method fn, t_symbol *sel, t_atomtype arg1, ...)
{
    Method m{sel->s_name, fn, {}};
    va_list ap;
    va_start(ap, arg1);
    for (int t = arg1; t != A_NULL; t = va_arg(ap, int))
        m.args.push_back((t_atomtype)t);
    va_end(ap);
    // Stored twice: the function for the calls made here, the name and types in info for tests to
    // inspect.
    c->methods.push_back(m);
    c->info.methods.insert(sel->s_name);
    c->info.methodArgs[sel->s_name] = m.args;
}

#undef class_addbang
// Pd's header also defines a macro of this name that casts the function; it has to be undefined
// before the real function can be defined.
void class_addbang(t_class *c, t_method fn)
{
    c->bangMethod = fn;
    c->info.methods.insert("bang");
    c->info.methodArgs["bang"] = {};
}

void class_domainsignalin(t_class *c, int onset)
{
    // The byte offset, within the object, of the float that Object::inlet writes for inlet 0.
    c->info.signalOnset = onset;
}

void class_sethelpsymbol(t_class *c, t_symbol *s)
{
    c->info.help = s->s_name;
}

// The record is zeroed and its first word set to the class. It does not pass through getbytes, so
// it counts in liveRecords and not in liveBytes or the block list.
t_pd *pd_new(t_class *cls)
{
    if (st().failRecords) return nullptr;
    t_pd *x = static_cast<t_pd *>(calloc(1, cls->info.size));
    *x = cls;
    st().liveRecords++;
    return x;
}

void pd_free(t_pd *x)
{
    t_class *c = *x;
    // The class's own free method goes first, while the record and its inlets and outlets still
    // exist. Only then are the entries under this address dropped and the memory released.
    if (c->freeMethod) reinterpret_cast<void (*)(t_pd *)>(c->freeMethod)(x);
    st().inlets.erase(x);
    st().outlets.erase(x);
    st().sent.erase(x);
    st().performs.erase(x);
    st().liveRecords--;
    free(x);
}

// Keeps the address of a float that the object owns; a value sent to this inlet is written there
// without running any code of the class.
t_inlet *floatinlet_new(t_object *owner, t_float *fp)
{
    auto &v = st().inlets[&owner->ob_pd];
    v.push_back(std::make_unique<_inlet>());
    v.back()->field = fp;
    return v.back().get();
}

// s1 is the selector that arrives and s2 the one it is forwarded as. Object::inlet sends s2 with
// the value as an ordinary message.
t_inlet *inlet_new(t_object *owner, t_pd *dest, t_symbol *s1, t_symbol *s2)
{
    if (dest != &owner->ob_pd) problem("an active inlet should forward to its own object");
    if (std::string(s1->s_name) != "float") problem("an active inlet should take floats");
    auto &v = st().inlets[&owner->ob_pd];
    v.push_back(std::make_unique<_inlet>());
    v.back()->sel = s2;
    return v.back().get();
}

t_outlet *outlet_new(t_object *owner, t_symbol *s)
{
    auto &v = st().outlets[&owner->ob_pd];
    v.push_back(std::make_unique<_outlet>());
    v.back()->type = s;
    v.back()->owner = &owner->ob_pd;
    // Taken after the push, so the first outlet gets 0.
    v.back()->index = (int)v.size() - 1;
    return v.back().get();
}

static void sendFrom(t_outlet *o, const std::string &selector, std::vector<fake::Atom> args)
{
    if (o->type && std::string(o->type->s_name) == "signal") problem("a message sent from a signal outlet");
    // Each message is stamped with the number of blocks finished when it was sent. One sent from
    // inside the first perform carries 0, as the count rises after the routine returns; one from a
    // clock run after that block carries 1.
    auto it = st().performs.find(o->owner);
    st().sent[o->owner].push_back(
        {o->index, selector, std::move(args), it == st().performs.end() ? 0 : it->second});
}

// From Pd's atoms to the tests' own. Strings are taken from the symbols; an atom of another type
// is reported and left out.
static std::vector<fake::Atom> atomsOf(int argc, const t_atom *argv)
{
    std::vector<fake::Atom> v;
    for (int i = 0; i < argc; i++) {
        if (argv[i].a_type == A_FLOAT) v.emplace_back((float)argv[i].a_w.w_float);
        else if (argv[i].a_type == A_SYMBOL) v.emplace_back(argv[i].a_w.w_symbol->s_name);
        else problem("an atom neither float nor symbol sent");
    }
    return v;
}

void outlet_float(t_outlet *o, t_float f) { sendFrom(o, "float", {fake::Atom((float)f)}); }
void outlet_bang(t_outlet *o) { sendFrom(o, "bang", {}); }
void outlet_symbol(t_outlet *o, t_symbol *s) { sendFrom(o, "symbol", {fake::Atom(s->s_name)}); }
// The symbol argument is ignored and the selector recorded is "list".
void outlet_list(t_outlet *o, t_symbol *, int argc, t_atom *argv)
{
    sendFrom(o, "list", atomsOf(argc, argv));
}
void outlet_anything(t_outlet *o, t_symbol *s, int argc, t_atom *argv)
{
    sendFrom(o, s->s_name, atomsOf(argc, argv));
}

// The clock starts idle. State owns it, and fn will be called with owner as its single argument.
t_clock *clock_new(void *owner, t_method fn)
{
    st().clocks.push_back(std::make_unique<_clock>());
    _clock *c = st().clocks.back().get();
    c->owner = owner;
    c->fn = fn;
    c->set = false;
    return c;
}

// Relative to logical time, with a negative delay taken as 0: at time 10, a delay of 5 makes it
// due at 15. Setting a clock that is already set replaces its time and puts it behind others due
// at the same moment.
void clock_delay(t_clock *c, double ms)
{
    c->set = true;
    c->due = st().now + (ms > 0 ? ms : 0);
    c->order = st().clockOrder++;
}

// Takes an absolute time, on the same scale as clock_getlogicaltime.
void clock_set(t_clock *c, double systime)
{
    c->set = true;
    c->due = systime;
    c->order = st().clockOrder++;
}

void clock_unset(t_clock *c) { c->set = false; }

void clock_free(t_clock *c)
{
    for (auto it = st().clocks.begin(); it != st().clocks.end(); ++it)
        if (it->get() == c) {
            st().clocks.erase(it);
            return;
        }
    problem("clock_free of a clock that is not there");
}

double clock_getlogicaltime(void) { return st().now; }

// The clocks due by logical time t, earliest first, each as it comes due.
static void runClocksUntil(double t)
{
    // The list is searched afresh after each call, since a callback may set, unset, create or free
    // clocks. From time 0 until 10, a clock that sets itself again with a delay of 4 runs at 4 and
    // 8 and stays set for 12.
    for (;;) {
        _clock *next = nullptr;
        for (auto &c : st().clocks)
            if (c->set && c->due <= t &&
                (!next || c->due < next->due || (c->due == next->due && c->order < next->order)))
                next = c.get();
        if (!next) break;
        // Cleared before the call, so that a callback which sets its own clock again is not
        // undone.
        next->set = false;
        // Time does not step back: a clock that was due earlier runs at the present time.
        if (next->due > st().now) st().now = next->due;
        reinterpret_cast<void (*)(void *)>(next->fn)(next->owner);
    }
    st().now = t;
}

t_float atom_getfloat(const t_atom *a) { return a->a_type == A_FLOAT ? a->a_w.w_float : 0; }

// No canvas exists here; canvas_makefilename ignores that argument and uses the directory given to
// setCanvasDir.
t_glist *canvas_getcurrent(void) { return nullptr; }

void canvas_makefilename(const t_glist *, const char *file, char *result, int resultsize)
{
    std::string path = file;
    // With "patches" as the directory, "a.wav" becomes "patches/a.wav". An absolute path, or any
    // path while no directory is set, stays as it is; a result too long for the buffer is cut.
    if (!path.empty() && path[0] != '/' && !st().canvasDir.empty()) path = st().canvasDir + "/" + path;
    std::snprintf(result, resultsize, "%s", path.c_str());
}

FILE *sys_fopen(const char *filename, const char *mode) { return std::fopen(filename, mode); }
int sys_fclose(FILE *stream) { return std::fclose(stream); }

void dsp_add(t_perfroutine f, int n, ...)
{
    st().dspRoutine = f;
    // Starts the list anew, so just the latest routine and its arguments are kept. Slot 0 stands
    // where Pd keeps the routine's address, which puts the arguments at w[1] onwards: four
    // arguments make a list of five.
    st().dspArgs.assign(1, 0);
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; i++) st().dspArgs.push_back(va_arg(ap, t_int));
    va_end(ap);
}

// As Pd's own: a routine that zeroes the vector every block.
static t_int *zeroPerform(t_int *w)
{
    // w[1] is the vector and w[2] its length; the word after them is where the next routine would
    // begin.
    t_sample *out = (t_sample *)w[1];
    for (t_int i = 0; i < w[2]; i++) out[i] = 0;
    return w + 3;
}

void dsp_add_zero(t_sample *out, int n)
{
    // Goes through dsp_add so that Object::dsp can recognise the routine by its address. The
    // length is widened because dsp_add reads each argument as a t_int.
    dsp_add(zeroPerform, 2, out, (t_int)n);
}

t_float sys_getsr(void) { return st().sampleRate; }

// Arrays: pd_findbyclass gives the array's own object, of this class.
static t_class fakeGarrayClass;
// Serves as an identity: pd_findbyclass compares its address.
t_class *garray_class = &fakeGarrayClass;

t_pd *pd_findbyclass(t_symbol *s, const t_class *c)
{
    if (c != garray_class) return nullptr;
    auto it = st().arrayObjects.find(s->s_name);
    return it == st().arrayObjects.end() ? nullptr : it->second.get();
}

// Finds the array by the address of its object. The vector returned is the stored one, so it must
// be fetched again after setArray or removeArray.
int garray_getfloatwords(t_garray *x, int *size, t_word **vec)
{
    for (auto &a : st().arrayObjects)
        if ((t_garray *)a.second.get() == x) {
            auto &v = st().arrays[a.first];
            *size = (int)v.size();
            *vec = v.data();
            return 1;
        }
    problem("garray_getfloatwords on no array");
    return 0;
}

void post(const char *fmt, ...)
{
    char buf[1000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf - 1, fmt, ap);  // Pd's own limit: MAXPDSTRING - 1
    va_end(ap);
    // A line of the console per newline, as Pd's window and stderr show
    // a post that holds several.
    std::string text = buf;
    // "a" newline "b" gives two entries, and a closing newline gives an empty last one. An empty
    // post still adds one entry.
    for (size_t start = 0;;) {
        size_t end = text.find('\n', start);
        st().posts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

// The object is ignored and the text is kept whole, not split at newlines as post() does.
void pd_error(const void *, const char *fmt, ...)
{
    char buf[1000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    st().errors.push_back(buf);
}

// The version a library reads at setup: 0.54, the first with multichannel
// signals, or 0.53.1 for the host without them.
void sys_getversion(int *major, int *minor, int *bugfix)
{
    *major = 0;
#ifdef KT_MULTICHANNEL_HOST
    *minor = 54;
    *bugfix = 0;
#else
    *minor = 53;
    *bugfix = 1;
#endif
}

#ifdef KT_MULTICHANNEL_HOST
// As in Pd 0.54 and later: a multichannel class's outlet gets its signal
// from the class's dsp routine, which names the channel count.
static t_signal multiOut;
static t_sample multiDummy[1];
// Swaps the caller's signal for a copy with a vector of its own. A class must therefore read the
// output vector after this call: Object::dsp compares what it passed on with the swapped signal,
// and would report the earlier vector.
void signal_setmultiout(t_signal **sig, int nchans)
{
    if (nchans < 1) problem("signal_setmultiout with " + std::to_string(nchans) + " channels");
    st().multioutChannels = nchans;
    multiOut = **sig;
    multiOut.s_vec = multiDummy;
    *sig = &multiOut;
}
#endif

// Every block is followed by guard bytes of a known pattern; a write past
// the end of the block shows as a changed guard. Under AddressSanitizer
// there are none: its own red zone then catches reads and writes alike.
#if defined(__SANITIZE_ADDRESS__)
#define KT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KT_ASAN 1
#endif
#endif
#ifdef KT_ASAN
const size_t guardBytes = 0;
#else
const size_t guardBytes = 64;
#endif
// Not zero, so that a stray write of zeros shows. Writing this very value would not.
const unsigned char guardByte = 0xA5;

// nbytes must be the size given to getbytes, since the guard starts right behind it. With no guard
// bytes the answer is true.
static bool guardIntact(const void *p, size_t nbytes)
{
    const unsigned char *g = static_cast<const unsigned char *>(p) + nbytes;
    for (size_t i = 0; i < guardBytes; i++)
        if (g[i] != guardByte) return false;
    return true;
}

// An object's own thread (looper~'s file work) may give memory back while
// Pd's thread takes some: the books are kept under a lock.
static std::mutex &bytesLock()
{
    static std::mutex m;
    return m;
}

void *getbytes(size_t nbytes)
{
    std::lock_guard<std::mutex> hold(bytesLock());
    // Counts attempts, including those made to fail below.
    st().allocations++;
    // Tested before the countdown, so a request refused for its size does not use up one of the
    // allowed successes.
    if (nbytes >= st().failFrom) return nullptr;
    if (st().failAfter >= 0 && st().failAfter-- == 0) {
        // With failAfter at 2, two calls succeed and bring it to 0; the third fails and the
        // decrement leaves -1, which would mean that all succeed. Putting back 0 keeps the later
        // calls failing too.
        st().failAfter = 0;
        return nullptr;
    }
    // Asks for at least one byte, so that an empty block has an address of its own to be filed
    // under even without guard bytes.
    void *p = calloc(1, nbytes + guardBytes ? nbytes + guardBytes : 1);
    memset(static_cast<char *>(p) + nbytes, guardByte, guardBytes);
    st().blocks[p] = nbytes;
    st().liveBytes += nbytes;
    return p;
}

void *copybytes(const void *src, size_t nbytes)
{
    void *p = getbytes(nbytes);
    if (p) memcpy(p, src, nbytes);
    return p;
}

void freebytes(void *x, size_t nbytes)
{
    std::lock_guard<std::mutex> hold(bytesLock());
    auto it = st().blocks.find(x);
    // The size must be the one the block was taken with. A mismatch, an unknown address, a second
    // free or a null pointer is counted, and nothing is released, so a live block stays in the
    // live counts.
    if (it == st().blocks.end() || it->second != nbytes) {
        st().badFrees++;
        return;
    }
    // Has to be looked at before the memory goes back.
    if (!guardIntact(x, nbytes)) st().overruns++;
    st().liveBytes -= nbytes;
    st().blocks.erase(it);
    free(x);
}

}  // extern "C"

namespace fake {

std::vector<ClassInfo> classes()
{
    std::vector<ClassInfo> v;
    for (auto &c : st().classes) v.push_back(c->info);
    return v;
}

void setArray(const std::string &name, const std::vector<float> &values)
{
    std::vector<t_word> w(values.size());
    for (size_t i = 0; i < values.size(); i++) w[i].w_float = values[i];
    st().arrays[name] = w;
    // An object that exists under this name is kept, so a pointer the library looked up earlier
    // leads to the new contents.
    auto &o = st().arrayObjects[name];
    if (!o) {
        o.reset(new t_pd);
        *o = &fakeGarrayClass;
    }
}

void removeArray(const std::string &name)
{
    st().arrays.erase(name);
    st().arrayObjects.erase(name);
}

// Every clock that is set, whenever it is due (logical time stays).
void runClocks()
{
    // Goes by index because a callback may create clocks and so move the vector's storage; new
    // ones that are set are reached in the same pass. Order is that of creation, not of due time,
    // and a clock that sets itself again waits for the next pass.
    for (size_t i = 0; i < st().clocks.size(); i++) {
        _clock *c = st().clocks[i].get();
        if (!c->set) continue;
        c->set = false;
        reinterpret_cast<void (*)(void *)>(c->fn)(c->owner);
    }
}

// Counts the clocks that are set; liveClocks() counts idle ones as well.
int pendingClocks()
{
    int n = 0;
    for (auto &c : st().clocks) n += c->set;
    return n;
}

// Objects must be gone before this, as pd_free reaches the free method through the class that is
// destroyed here. Symbols, clocks and the counts of live memory and records are kept, so a leak
// still shows afterwards.
void reset()
{
    State &s = st();
    s.arrays.clear();
    s.arrayObjects.clear();
    s.classes.clear();
    s.posts.clear();
    s.errors.clear();
    s.failFrom = (size_t)-1;
    s.failAfter = -1;
    s.allocations = 0;
    s.badFrees = 0;
    s.overruns = 0;
    s.failRecords = false;
    s.sampleRate = 44100;
    s.loaded = false;
    s.now = 0;
    s.sent.clear();
    s.performs.clear();
    s.canvasDir.clear();
    s.clocksAfterPerform = false;
}

void loadLibrary()
{
    // Running the setup twice would register the classes twice; reset() clears the flag along with
    // the classes.
    if (st().loaded) return;
    kestrum_setup();
    st().loaded = true;
}

// The list itself and not a copy, so a caller can clear it between steps.
std::vector<std::string> &posts() { return st().posts; }
std::vector<std::string> &errors() { return st().errors; }
bool multichannelHost()
{
#ifdef KT_MULTICHANNEL_HOST
    return true;
#else
    return false;
#endif
}
void setSampleRate(float sr) { st().sampleRate = sr; }
double logicalTime() { return st().now; }
// Runs clocks at their due times and moves time on, whereas runClocks() runs those that are set at
// once and leaves time alone.
void passTime(double ms) { runClocksUntil(st().now + ms); }
void setClocksAfterPerform(bool on) { st().clocksAfterPerform = on; }
int liveClocks() { return (int)st().clocks.size(); }
void setCanvasDir(const std::string &dir) { st().canvasDir = dir; }
int liveBlocks() { return (int)st().blocks.size(); }
size_t liveBytes() { return st().liveBytes; }
int badFrees() { return st().badFrees; }
int overruns()
{
    // Damage found when blocks were freed, plus blocks still live whose guard has changed. The sum
    // is local, so asking twice does not count a live block twice.
    int n = st().overruns;
    for (const auto &b : st().blocks)
        if (!guardIntact(b.first, b.second)) n++;
    return n;
}
// 0 makes the next allocation fail and those after it; -1 lets them succeed again.
void failAllocationsAfter(int count) { st().failAfter = count; }
int allocations() { return st().allocations; }
int liveRecords() { return st().liveRecords; }
void failAllocationsFrom(size_t bytes) { st().failFrom = bytes; }
void failRecords(bool fail) { st().failRecords = fail; }

Object::Object(const std::string &className, float arg)
{
    loadLibrary();
    t_class *c = findClass(className);
    if (!c) {
        problem("no class " + className);
        return;
    }
    // Pd calls a constructor through the type its argument list declares.
    auto generic = reinterpret_cast<void (*)(void)>(c->newMethod);
    // Here an arg of 0 means a box without arguments, since the atom count is 0 then. To pass a
    // real 0, use the constructor that takes atoms.
    if (c->info.args == std::vector<t_atomtype>{A_GIMME}) {
        // A box with the float after the name, or none.
        t_atom a;
        a.a_type = A_FLOAT;
        a.a_w.w_float = arg;
        x_ = static_cast<t_pd *>(reinterpret_cast<void *(*)(t_symbol *, int, t_atom *)>(generic)(
            gensym(className.c_str()), arg != 0, &a));
        return;
    }
    // A class that declares other arguments is called with a single float, so its constructor must
    // take just that.
    void *x = c->info.args.empty()
        ? reinterpret_cast<void *(*)(void)>(generic)()
        : reinterpret_cast<void *(*)(t_floatarg)>(generic)(arg);
    x_ = static_cast<t_pd *>(x);
}

// The atoms Pd hands a method or constructor that takes A_GIMME.
static std::vector<t_atom> atomsOf(const std::vector<Atom> &args)
{
    std::vector<t_atom> av(args.size());
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i].isSymbol) {
            av[i].a_type = A_SYMBOL;
            // The atom points to the interned symbol and not to the caller's string, so it stays
            // valid after args is gone.
            av[i].a_w.w_symbol = gensym(args[i].s.c_str());
        } else {
            av[i].a_type = A_FLOAT;
            av[i].a_w.w_float = args[i].f;
        }
    }
    return av;
}

Object::Object(const std::string &className, const std::vector<Atom> &args)
{
    loadLibrary();
    t_class *c = findClass(className);
    if (!c) {
        problem("no class " + className);
        return;
    }
    // The list must be A_GIMME alone: the call below passes name, count and atoms, which fits no
    // other constructor.
    if (c->info.args != std::vector<t_atomtype>{A_GIMME}) {
        problem(className + " takes no list of atoms");
        return;
    }
    std::vector<t_atom> av = atomsOf(args);
    auto generic = reinterpret_cast<void (*)(void)>(c->newMethod);
    x_ = static_cast<t_pd *>(reinterpret_cast<void *(*)(t_symbol *, int, t_atom *)>(generic)(
        gensym(className.c_str()), (int)av.size(), av.data()));
}

Object::~Object()
{
    if (x_) pd_free(x_);
}

// The left inlet comes with the object and is not in the list, hence the 1.
int Object::inlets() const { return 1 + (int)st().inlets[x_].size(); }
int Object::outlets() const { return (int)st().outlets[x_].size(); }

void Object::inlet(int k, float v)
{
    if (k == 0) {
        t_class *c = *x_;
        *reinterpret_cast<t_float *>(reinterpret_cast<char *>(x_) + c->info.signalOnset) = v;
        return;
    }
    // Inlet 1 is the first entry of the list. at() throws for an inlet the object does not have.
    _inlet *in = st().inlets[x_].at(k - 1).get();
    if (in->field)
        *in->field = v;
    else
        message(in->sel->s_name, v);
}

void Object::message(const std::string &sel, const std::vector<Atom> &args)
{
    // Work that an earlier message or block left to a clock is done before this message arrives,
    // whatever its due time.
    runClocks();
    t_class *c = *x_;
    if (sel == "bang") return bang();
    const Method *m = findMethod(c, sel);
    if (!m) return problem("no method " + sel);
    // Arguments that do not fit are an error on Pd's console and the method is not called;
    // problem() is kept for what the host itself cannot do.
    auto bad = [&] {
        st().errors.push_back("bad arguments for message '" + sel + "' to object '" + c->info.name + "'");
    };
    if (!m->args.empty() && m->args[0] == A_GIMME) {
        std::vector<t_atom> av = atomsOf(args);
        reinterpret_cast<void (*)(t_pd *, t_symbol *, int, t_atom *)>(m->fn)(
            x_, gensym(sel.c_str()), (int)av.size(), av.data());
        return;
    }
    // As Pd: the object and symbols in the integer words, floats apart,
    // each in the order of the types.
    std::vector<t_int> ai{(t_int)x_};
    std::vector<t_floatarg> ad;
    size_t next = 0;
    // Walks the declared types, so surplus atoms are ignored. For a symbol and a float, the atoms
    // "a" and 3 leave the object and "a" in ai, and 3 in ad.
    for (t_atomtype t : m->args) {
        const bool have = next < args.size();
        switch (t) {
        case A_FLOAT:
        case A_DEFFLOAT:
            if (!have && t == A_FLOAT) return bad();
            if (have && args[next].isSymbol) return bad();
            ad.push_back(have ? args[next++].f : 0);
            break;
        case A_SYMBOL:
        case A_DEFSYM:
            if (!have && t == A_SYMBOL) return bad();
            if (have && !args[next].isSymbol) return bad();
            ai.push_back((t_int)(have ? gensym(args[next++].s.c_str()) : gensym("")));
            break;
        default:
            return problem(sel + ": an argument type Pd does not pass to a method");
        }
    }
    if (ai.size() > 3 || ad.size() > 3) return problem(sel + ": more arguments than this host passes");
    // The calls Pd's mess_dispatch makes for these counts.
    using I = t_int;
    using F = t_floatarg;
    void (*fn)() = reinterpret_cast<void (*)()>(m->fn);
    // With at most 3 floats the number is different for each pair of counts: the object, one
    // symbol and two floats give 2 * 4 + 2 = 10. The pairs that make 11, 14 and 15 have no case
    // and are reported.
    const int shape = (int)ai.size() * 4 + (int)ad.size();
    switch (shape) {
    case 4: reinterpret_cast<void (*)(I)>(fn)(ai[0]); break;
    case 5: reinterpret_cast<void (*)(I, F)>(fn)(ai[0], ad[0]); break;
    case 6: reinterpret_cast<void (*)(I, F, F)>(fn)(ai[0], ad[0], ad[1]); break;
    case 7: reinterpret_cast<void (*)(I, F, F, F)>(fn)(ai[0], ad[0], ad[1], ad[2]); break;
    case 8: reinterpret_cast<void (*)(I, I)>(fn)(ai[0], ai[1]); break;
    case 9: reinterpret_cast<void (*)(I, I, F)>(fn)(ai[0], ai[1], ad[0]); break;
    case 10: reinterpret_cast<void (*)(I, I, F, F)>(fn)(ai[0], ai[1], ad[0], ad[1]); break;
    case 12: reinterpret_cast<void (*)(I, I, I)>(fn)(ai[0], ai[1], ai[2]); break;
    case 13: reinterpret_cast<void (*)(I, I, I, F)>(fn)(ai[0], ai[1], ai[2], ad[0]); break;
    default: return problem(sel + ": more arguments than this host passes");
    }
}

void Object::message(const std::string &sel, float v) { message(sel, std::vector<Atom>{Atom(v)}); }

void Object::message(const std::string &sel) { message(sel, std::vector<Atom>{}); }

void Object::message(int k, const std::string &text)
{
    kt::MessageText p = kt::parseMessage(text);
    // A bare number may go to any inlet; a selector is accepted at the left one alone.
    if (p.isFloat) return inlet(k, p.value);
    if (k != 0) return problem("a selector at inlet " + std::to_string(k) + ": " + text);
    if (p.sel == "bang") return bang();
    // The atoms after the selector, as Pd reads them from a box: a word
    // that reads as a number is a float, any other a symbol.
    std::vector<Atom> args;
    size_t at = text.find(' ');
    while (at != std::string::npos) {
        // Skips runs of spaces, and a trailing space ends the loop instead of adding an empty
        // symbol.
        size_t start = text.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        at = text.find(' ', start);
        std::string word = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        char *end = nullptr;
        float v = std::strtof(word.c_str(), &end);
        // The whole word must have been read as a number: "12" is a float, "12x" a symbol.
        if (*end == 0) args.emplace_back(v);
        else args.emplace_back(word);
    }
    message(p.sel, args);
}

// Called directly, it does not run the set clocks first as message() with a selector does.
void Object::bang()
{
    t_class *c = *x_;
    if (!c->bangMethod) return problem(c->info.name + " has no bang method");
    reinterpret_cast<void (*)(t_pd *)>(c->bangMethod)(x_);
}

void Object::dsp(int blockSize, int channels)
{
    const Method *m = findMethod(*x_, "dsp");
    if (!m || m->args != std::vector<t_atomtype>{A_CANT})
        return problem("no dsp method taking A_CANT");
    if (channels != 1 && !multichannelHost())
        return problem("a host without multichannel signals gives one channel");
    // The vectors are only placeholders: perform() hands its own.
    static t_sample dummy[2];
    t_signal in{}, out{};
    in.s_n = out.s_n = blockSize;
    in.s_sr = out.s_sr = st().sampleRate;
    in.s_vec = &dummy[0];
    out.s_vec = &dummy[1];
    if (multichannelHost()) {
        // Pd 0.54's signal holds its channel count where 0.53's (this
        // header's) holds the reference count.
        in.s_refcount = channels;
        out.s_refcount = -1;  // the null signal a multichannel class gets
    }
    // A class whose outlets are all control outlets (tuner~) gets no
    // output signal.
    signalOut_ = false;
    // Decides the layout that the checks below and perform() expect of the argument list.
    for (const auto &o : st().outlets[x_])
        if (o->type && std::string(o->type->s_name) == "signal") signalOut_ = true;
    t_signal *sp[2] = {&in, &out};
    // Cleared so that a dsp method which adds no routine is noticed, instead of passing with the
    // routine of an earlier call.
    st().dspRoutine = nullptr;
    st().multioutChannels = 0;
    runClocks();
    reinterpret_cast<void (*)(t_pd *, t_signal **)>(m->fn)(x_, sp);
    const auto &a = st().dspArgs;
    // A class with this flag and a signal outlet must have asked for as many channels as its input
    // has.
    if (multichannelHost() && ((t_class *)*x_)->info.flags & 0x10 && signalOut_ &&
        st().multioutChannels != channels)
        return problem("dsp should give the outlet " + std::to_string(channels) + " channels");
    if (!signalOut_ && st().multioutChannels)
        return problem("dsp gave channels to an outlet that is not a signal");
    zeroes_ = st().dspRoutine == zeroPerform;
    if (zeroes_) {
        // The object gave up (no memory): its outlet, every channel, zeroed.
        if (a.size() != 3 || a[1] != (t_int)sp[1]->s_vec || a[2] != (t_int)blockSize * channels)
            problem("dsp should zero the whole outlet");
        perform_ = st().dspRoutine;
        dspRate_ = in.s_sr;
        channels_ = channels;
        return;
    }
    // Slot 0, then object, input, output and length; without a signal outlet the output is left
    // out.
    const size_t words = signalOut_ ? 5 : 4;
    if (!st().dspRoutine || a.size() != words)
        return problem(signalOut_ ? "dsp should add one routine with four arguments"
                                  : "dsp should add one routine with three arguments");
    // A class whose samples do not depend on each other may take all
    // channels as one block.
    const t_int length = a[words - 1];
    // With blocks of 64 and two channels, a length of 64 or 128 is accepted.
    if (a[1] != (t_int)x_ || a[2] != (t_int)in.s_vec || (signalOut_ && a[3] != (t_int)sp[1]->s_vec) ||
        (length != (t_int)blockSize && length != (t_int)blockSize * channels))
        problem("dsp should pass the object, input, output and block length");
    perform_ = st().dspRoutine;
    args_ = st().dspArgs;
    dspRate_ = in.s_sr;
    channels_ = channels;
    // With one channel both lengths are the same, so the flag is raised for several channels
    // alone.
    wholeSignal_ = channels > 1 && length == (t_int)blockSize * channels;
}

void Object::perform(const float *in, float *out, int n)
{
    // A change of n alone does not call dsp again, since the length is handed over anew with each
    // block.
    if (!perform_ || dspRate_ != st().sampleRate) dsp(n, channels_);
    if (zeroes_) {
        // out needs room for n samples of each channel.
        t_int w[3] = {0, (t_int)out, (t_int)n * channels_};
        if (perform_(w) != w + 3) problem("the zeroing routine should return past its arguments");
    } else {
        // The length the dsp routine passed: per channel, or all channels'.
        const t_int length = wholeSignal_ ? (t_int)n * channels_ : n;
        // The object comes from the dsp call, while the placeholder vectors give way to the
        // caller's. Without a signal outlet the length moves up to w[3] and the last word goes
        // unused.
        t_int w[5] = {args_[0], args_[1], (t_int)in, (t_int)out, length};
        if (!signalOut_) w[3] = length;
        t_int *next = perform_(w);
        // Pd finds the next routine in its chain through this pointer, so a wrong count would make
        // it run from the wrong word.
        if (next != w + (signalOut_ ? 5 : 4)) problem("perform should return the word after its arguments");
    }
    performs_++;
    // Updated before the clocks run, so that what they send is stamped with this block counted.
    st().performs[x_] = performs_;
    // Pd's scheduler: the tick's time passes, then (if asked) the clocks due run.
    const double then = st().now + 1000.0 * n / st().sampleRate;
    // 64 samples at 44100 are about 1.45 ms. With the option off, time moves on just the same but
    // clocks that come due stay set until something runs them.
    if (st().clocksAfterPerform)
        runClocksUntil(then);
    else
        st().now = then;
}

std::vector<Sent> Object::sent() const
{
    // Uses find so that asking about an object that has sent nothing adds no entry.
    auto it = st().sent.find(x_);
    return it == st().sent.end() ? std::vector<Sent>{} : it->second;
}

std::vector<float> Object::process(const std::vector<float> &in, int block, bool inPlace)
{
    std::vector<float> out(in.size());
    // One channel's worth of samples; block must be above 0 or the loop would not advance.
    std::vector<float> vin(block), vout(block);
    for (size_t start = 0; start < in.size(); start += block) {
        // The last block may be short: 100 samples in blocks of 64 run as 64 and 36.
        size_t n = std::min((size_t)block, in.size() - start);
        std::copy(in.begin() + start, in.begin() + start + n, vin.begin());
        if (inPlace) {
            // Input and output share one vector, as they may in Pd, so a routine that writes a
            // sample before it has read the input there gives a different result.
            perform(vin.data(), vin.data(), (int)n);
            std::copy(vin.begin(), vin.begin() + n, out.begin() + start);
        } else {
            // Refilled for each block, so a sample the routine fails to write stands out instead
            // of repeating an earlier value.
            std::fill(vout.begin(), vout.end(), 12345.0f);  // stale memory
            perform(vin.data(), vout.data(), (int)n);
            std::copy(vout.begin(), vout.begin() + n, out.begin() + start);
        }
    }
    return out;
}

}  // namespace fake
