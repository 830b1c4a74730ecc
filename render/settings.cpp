// The effects' controls (controls.txt), the board's defaults, the command line, the environment.
// Reads text only; never opens a recording, writes a file or starts Pd.
#include "settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "cabinets.h"
#include "classes.h"
#include "failure.h"
#include "kestrum_controls.h"
#include "pd_run.h"

namespace render {

namespace {

// The board's pedals in guitar order (controls.txt).
std::vector<std::string> pedalOrder()
{
    std::vector<std::string> out;
    for (const auto &p : kt::table::pedals)
        if (*p.cls) out.push_back(p.cls);
    return out;
}

// Every effect a render takes: the pedals, then the library's classes
// that are no pedal (yet), rendered alone.
std::vector<std::string> effectOrder()
{
    std::vector<std::string> out = pedalOrder();
    for (const std::string &c : kt::libraryClasses())
        if ((c == cabinetObject || c == tunerObject || c == looperObject) &&
            std::find(out.begin(), out.end(), c) == out.end())
            out.push_back(c);
    return out;
}

// Every control of an effect, as the table of controls lists them.
std::vector<const EffectControl *> effectControls(const std::string &effect)
{
    std::vector<const EffectControl *> out;
    for (const auto &c : kt::table::objects)
        if (effect == c.cls) out.push_back(&c);
    return out;
}

// A number as Pd reads one in a patch: -?(digits[.digits] | .digits)[e[+-]digits].
bool isPdNumber(const std::string &s)
{
    // One index moves left to right and the whole string must be used up, so spaces, a leading
    // plus, "inf" and "nan" are refused. For "-.5e3" the minus is skipped, whole is false, frac is
    // true, the exponent has a digit and i ends at n.
    size_t i = 0, n = s.size();
    auto digits = [&] {
        // Moves the shared index past a run of digits and tells whether there was at least one.
        size_t from = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') i++;
        return i > from;
    };
    if (i < n && s[i] == '-') i++;
    bool whole = digits();
    bool frac = false;
    if (i < n && s[i] == '.') {
        i++;
        frac = digits();
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, while "", "-" and "." fail
    // here.
    if (!whole && !frac) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < n && (s[i] == '+' || s[i] == '-')) i++;
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
        if (!digits()) return false;
    }
    return i == n;
}

std::string known()
{
    std::string t;
    for (const auto &e : effectOrder()) t += e + ", ";
    return t + "chain, board";
}

// The board's pedal of that effect, with its defaults; an effect no pedal
// has, without settings.
Stage pedalOf(const Board &b, const std::string &effect)
{
    for (const auto &p : b.pedals)
        if (p.object == effect) return p;
    return {effect, {}, {}, {}};
}

}  // namespace

const EffectControl *findControl(const std::string &effect, const std::string &name)
{
    for (const EffectControl *c : effectControls(effect))
        if (name == c->selector) return c;
    return nullptr;
}

uint64_t timedBlock(const Setting &timed, int rate)
{
    return (uint64_t)std::floor(std::strtod(timed.value.c_str(), nullptr) * rate / 64);
}

Board readBoard(const std::string &file)
{
    Board b;
    b.file = !file.empty() ? file : kt::sourceDir() + "/examples/pedalboard-defaults.txt";
    std::ifstream f(b.file, std::ios::binary);
    if (!f) throw Failure(b.file + ": cannot read the pedalboard's defaults");
    std::stringstream text;
    text << f.rdbuf();
    // A cabinet pedal plays the default cabinet unless the player names one.
    for (const auto &e : pedalOrder())
        b.pedals.push_back({e, {}, {e == cabinetObject ? defaultCabinet : "", "", 0}, {}});
    // Messages end with ';'; each is "<class> <control> <value>".
    std::string all = text.str(), statement;
    int line = 1, startLine = 1;
    for (char c : all) {
        if (c == ';') {
            std::istringstream words(statement);
            std::vector<std::string> w;
            for (std::string x; words >> x;) w.push_back(x);
            const std::string where = b.file + ": line " + std::to_string(startLine) + ": ";
            if (w.size() != 3) throw Failure(where + "not '<class> <control> <value>;'");
            auto p = std::find_if(b.pedals.begin(), b.pedals.end(),
                [&](const Stage &s) { return s.object == w[0]; });
            if (p == b.pedals.end()) throw Failure(where + "unknown effect '" + w[0] + "'");
            if (!findControl(w[0], w[1]))
                throw Failure(where + w[0] + " has no control '" + w[1] + "' in the renderer's table");
            if (!isPdNumber(w[2])) throw Failure(where + "'" + w[2] + "' is not a number");
            p->settings.push_back({w[1], w[2]});
            statement.clear();
            startLine = line + (c == '\n');
            continue;
        }
        if (c == '\n') {
            line++;
            if (statement.find_first_not_of(" \t\r") == std::string::npos) startLine = line;
        }
        statement += c == '\n' ? ' ' : c;
    }
    if (statement.find_first_not_of(" \t\r\n") != std::string::npos)
        throw Failure(b.file + ": line " + std::to_string(startLine) + ": a message without its ';'");
    // The board's signal path: each effect, then the objects the board
    // puts after it (the octave's two [hip~ 30]).
    for (const auto &p : b.pedals) {
        b.chain.push_back(p);
        for (const auto &q : kt::table::pedals) {
            if (p.object != q.cls) continue;
            std::istringstream after(q.after);
            for (std::string o; std::getline(after, o, ',');) b.chain.push_back({o, {}, {}, {}});
        }
    }
    return b;
}

Environment readEnvironment()
{
    Environment e;
    if (const char *b = std::getenv("KT_BOARD_DEFAULTS")) e.boardDefaults = b;
    // The ring's size is checked whole: digits only, a power of two, and
    // small enough that its bytes (8 channels of floats) cannot wrap.
    if (const char *c = std::getenv("KT_RENDER_RING")) {
        const std::string v = c;
        errno = 0;
        char *end = nullptr;
        const unsigned long long n = std::strtoull(c, &end, 10);
        const bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
        e.ringFrames = digits && errno == 0 && *end == 0 ? n : 0;
        if (digits && (errno == ERANGE || e.ringFrames > maxRingFrames))
            e.problem = "KT_RENDER_RING: " + v + " frames is too large (at most " + std::to_string(maxRingFrames) + ")";
    }
    if (e.problem.empty() && (e.ringFrames < 64 || (e.ringFrames & (e.ringFrames - 1))))
        e.problem = "KT_RENDER_RING: not a power of two of at least 64";
    if (const char *c = std::getenv("KT_RENDER_STALL")) {
        char *end = nullptr;
        e.stallSeconds = std::strtod(c, &end);
        if (!*c || *end || !(e.stallSeconds > 0) || e.stallSeconds > 1e6)
            e.problem = "KT_RENDER_STALL: '" + std::string(c) + "' is not a number of seconds above 0";
    }
    e.decodeAlways = std::getenv("KT_RENDER_DECODE") != nullptr;
    const char *p = std::getenv("KT_PROGRESS");
    e.progressSet = p != nullptr;
    e.progress = p ? *p == '1' : isatty(2);
    return e;
}

std::string settingsText(const Stage &s)
{
    std::string t = s.response.name.empty() ? "" : "ir=" + s.response.name;
    if (s.settings.empty() && s.timed.empty() && t.empty())
        return effectControls(s.object).empty() ? "(no controls)" : "(defaults)";
    for (const auto &v : s.settings) t += (t.empty() ? "" : " ") + v.name + "=" + v.value;
    for (const auto &v : s.timed) t += (t.empty() ? "" : " ") + v.name + "=" + v.value;
    return t;
}

bool isRenderName(const std::string &name)
{
    if (name == "chain" || name == "effects" || name == "board") return true;
    for (const auto &e : effectOrder())
        if (name == e) return true;
    return false;
}

namespace {

float f32(double v) { return (float)v; }

// The shortest text Pd reads back as the same 32-bit float.
std::string pdNumber(float v)
{
    char b[32];
    for (int digits = 6; digits <= 9; digits++) {
        std::snprintf(b, sizeof b, "%.*g", digits, (double)v);
        if (f32(std::strtod(b, nullptr)) == v) return b;
    }
    return b;
}

// A board control's value as its object receives it, computed as Pd's own
// objects in the board compute it in 32-bit floats: [+ 100] [dbtorms]
// (Pd's LOGTEN), [* 0.01].
float boardToObject(const kt::table::BoardControl &c, const std::string &text)
{
    const float v = f32(std::strtod(text.c_str(), nullptr));
    const std::string to = c.to;
    if (to == "db") {
        float f = v + 100.0f;
        if (f <= 0) return 0;
        if (f > 485) f = 485;
        return f32(std::exp((2.302585092994046 * 0.05) * (f - 100.)));
    }
    if (to == "percent") return v * 0.01f;
    return v;
}

const kt::table::Pedal *pedalFor(const std::string &effect)
{
    for (const auto &p : kt::table::pedals)
        if (effect == p.cls) return &p;
    return nullptr;
}

std::string fullName(const kt::table::BoardControl &c) { return std::string(c.pedal) + "-" + c.name; }

// The board's controls of the effect's pedal that reach one of the
// object's own controls (not the board's gain after it, nor a control of
// the board alone), in the order its face shows them.
std::vector<const kt::table::BoardControl *> boardControlsOf(const std::string &effect)
{
    std::vector<const kt::table::BoardControl *> out;
    const kt::table::Pedal *p = pedalFor(effect);
    for (const auto &c : kt::table::boardControls)
        if (p && std::string(c.pedal) == p->name && findControl(effect, c.target)) out.push_back(&c);
    return out;
}

// A name of the board's for one of the effect's controls: in full
// ("drive-clip") in the board's units, as `pedalboard <control> <value>`
// takes it; short ("clip"), where the object has no control of that name
// itself, in the object's units: another name for its own control.
struct BoardName {
    const kt::table::BoardControl *control = nullptr;
    bool full = false;
};

BoardName boardNameOf(const std::string &effect, const std::string &name)
{
    for (const kt::table::BoardControl *c : boardControlsOf(effect)) {
        if (name == fullName(*c)) return {c, true};
        if (name == c->name && !findControl(effect, name)) return {c, false};
    }
    return {};
}

std::string withUnit(const std::string &name, const char *unit)
{
    return name + (*unit ? std::string(" (") + unit + ")" : "");
}

// What the effect takes, for --help and for a control it does not know:
// its own names with their units; the board's short names, which are its
// own under another name ("boost = fator (%)"); the board's full names in
// the board's units; and where a short name of the board's is the
// object's own selector for something else, which one the name means.
struct Names {
    std::vector<std::string> own, aliases, board, clashes;
};

Names namesOf(const std::string &effect)
{
    Names n;
    for (const EffectControl *c : effectControls(effect)) n.own.push_back(withUnit(c->selector, c->unit));
    for (const kt::table::BoardControl *c : boardControlsOf(effect)) {
        if (!findControl(effect, c->name))
            n.aliases.push_back(withUnit(std::string(c->name) + " = " + c->target, findControl(effect, c->target)->unit));
        n.board.push_back(withUnit(fullName(*c), c->unit));
    }
    const kt::table::Pedal *p = pedalFor(effect);
    for (const auto &c : kt::table::boardControls) {
        if (!p || std::string(c.pedal) != p->name || !findControl(effect, c.name) || c.name == std::string(c.target))
            continue;
        const bool reached = findControl(effect, c.target) != nullptr;
        n.clashes.push_back(std::string(c.name) + " is " + effect + "'s own " + c.name + "; the board's " + c.name +
            (reached ? " (its " + std::string(c.target) + ") is " + fullName(c)
                     : " (its gain after the pedal) is the board's alone"));
    }
    return n;
}

// The library's cabinets by name, the default marked.
std::vector<std::string> cabinetChoices()
{
    std::vector<std::string> out;
    for (const auto &c : libraryCabinets()) out.push_back(c.first + (c.first == defaultCabinet ? " (the default)" : ""));
    return out;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string t;
    for (const auto &i : items) t += (t.empty() ? "" : ", ") + i;
    return t;
}

// `items` after `first`, apart by `gap`, in lines of at most 96 columns,
// each after the first starting with `indent`.
std::string wrapped(std::string first, const std::vector<std::string> &items, const std::string &gap,
    const std::string &indent)
{
    std::string t, line = std::move(first);
    for (size_t i = 0; i < items.size(); i++) {
        const std::string item = items[i] + (i + 1 < items.size() ? gap : "");
        if (line.size() + item.size() > 96 && line.find_first_not_of(' ') != std::string::npos &&
            line.size() > indent.size()) {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            t += line + "\n";
            line = indent;
        }
        line += item;
    }
    return t + line + "\n";
}

// Every name the board takes, "<pedal>-<control>", and its bypasses.
bool isBoardName(const std::string &name)
{
    for (const auto &c : kt::table::boardControls)
        if (name == std::string(c.pedal) + "-" + c.name) return true;
    for (const auto &p : kt::table::pedals)
        if (*p.cls && name == std::string(p.name) + "-bypass") return true;
    return false;
}

std::vector<std::vector<Setting>> readPresets(const std::string &file)
{
    std::ifstream f(file, std::ios::binary);
    if (!f) throw Failure(file + ": cannot read the board's presets");
    std::stringstream text;
    text << f.rdbuf();
    std::vector<std::vector<Setting>> presets;
    std::string statement;
    for (char c : text.str() + ";") {
        if (c != ';') {
            statement += c == '\n' || c == '\r' ? ' ' : c;
            continue;
        }
        std::istringstream words(statement);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        statement.clear();
        if (w.empty()) continue;
        const std::string where = file + ": preset " + std::to_string(presets.size() + 1) + ": ";
        if (w.size() % 2) throw Failure(where + "not '<control> <value> ...'");
        std::vector<Setting> p;
        for (size_t i = 0; i < w.size(); i += 2) {
            // The slot's name, as the board shows it: no part of the sound.
            if (w[i] == "preset-name") continue;
            if (!isPdNumber(w[i + 1])) throw Failure(where + "'" + w[i + 1] + "' is not a number");
            p.push_back({w[i], w[i + 1]});
        }
        presets.push_back(p);
    }
    return presets;
}

// The whole board: examples/pedalboard~.pd in the render's Pd, given a
// preset's settings, then the player's, in the board's names and units.
Job boardJob(const std::vector<std::string> &args, const BoardChoice &choice)
{
    Stage stage{boardObject, {}, {}, {}};
    std::string text;
    if (choice.preset > 0) {
        const std::string file = choice.presetsFile.empty()
            ? kt::sourceDir() + "/examples/pedalboard-presets.txt"
            : choice.presetsFile;
        const auto presets = readPresets(file);
        if ((size_t)choice.preset > presets.size())
            throw Failure(file + ": no preset " + std::to_string(choice.preset) + " (it holds " +
                std::to_string(presets.size()) + ")");
        stage.settings = presets[(size_t)choice.preset - 1];
        text = "preset " + std::to_string(choice.preset);
    }
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        const size_t eq = a.find('=');
        const std::string control = a.substr(0, eq);
        if (!isBoardName(control))
            throw Failure("board: unknown control '" + control +
                "': the board's are <pedal>-<control> as on its faces (drive-boost, echo-mix, gate-bypass, "
                "output-level ...): scripts/render.sh --help lists them");
        if (eq == std::string::npos || !isPdNumber(a.substr(eq + 1)))
            throw Failure("board: " + a + ": '" + (eq == std::string::npos ? "" : a.substr(eq + 1)) +
                "' is not a number (write name=value, as 0.5, -3, 1e-3)");
        stage.settings.push_back({control, a.substr(eq + 1)});
        text += (text.empty() ? "" : " ") + a;
    }
    return {"board", text.empty() ? "(defaults)" : text, {stage}};
}

}  // namespace

std::string usageText(const Board *board)
{
    std::string t =
        "usage: scripts/render.sh [--format float|wav24|flac] [--tail <seconds> | --no-tail] [--strict]\n"
        "                         [--preset <1..8> [--presets <file>]]\n"
        "                         <input> <output folder> [<effect> [name=value ...] | chain | board [name=value ...]]\n"
        "  no effect: every effect at the pedalboard's defaults, then its chain\n"
        "  a folder as the input: every sound file in it, a line for each file skipped\n"
        "  --tail: the most a render goes on past the take's end (10 s unless given): it ends\n"
        "    once its output has stayed below -90 dBFS for 100 ms\n"
        "  --no-tail: the take's own length\n"
        "  --strict: refuse a damaged take instead of rendering what can be read\n"
        "  effects and their controls, as name=value: the object's own names and units; the\n"
        "  board's short names, the same controls in the object's units; the board's full\n"
        "  names in the board's units, as [; pedalboard <control> <value>( takes them:\n";
    const std::string indent = "                 ";
    for (const auto &e : effectOrder()) {
        const Names n = namesOf(e);
        char b[64];
        std::snprintf(b, sizeof b, "    %-13s", e.c_str());
        if (e == looperObject) {
            std::vector<std::string> times;
            for (const char *m : looperMessages) times.push_back(std::string(m) + "=<s>");
            t += wrapped(b, times, ", ", indent) + indent + "each sent at that time into the take (any number of them):\n" +
                indent + "record=0 play=2.5 is a loop of 0 to 2.5 s, playing from 2.5 s on\n";
            continue;
        }
        t += n.own.empty() ? std::string(b) + "(no controls)\n" : wrapped(b, n.own, ", ", indent);
        if (!n.aliases.empty()) t += wrapped(indent + "also ", n.aliases, ", ", indent + "     ");
        if (!n.board.empty()) t += wrapped(indent + "the board's: ", n.board, ", ", indent + "             ");
        for (const auto &c : n.clashes) t += indent + c + "\n";
        if (e == cabinetObject)
            t += wrapped(indent + "ir=<cabinet>: ", cabinetChoices(), ", ", indent + "   ") + indent +
                "   or ir=<a sound file of your own> (at any rate: brought to the take's)\n";
        if (e == tunerObject)
            t += indent + "writes the pitches it finds, a line each (time, note, cents), into <take>-tuner~.txt\n";
    }
    t += "    chain        the pedalboard's chain at its defaults (no controls)\n";
    t += "    board        the whole board (examples/pedalboard~.pd): its pedals, levels, bypasses and\n"
         "                 limiter, set as <pedal>-<control>=value in its units, after --preset <1..8>\n"
         "                 (examples/pedalboard-presets.txt, or --presets <file>) if given; its controls:\n";
    std::vector<std::string> all;
    for (const auto &c : kt::table::boardControls) all.push_back(withUnit(fullName(c), c.unit));
    all.push_back("and <pedal>-bypass 0|1");
    t += wrapped(indent, all, ", ", indent);
    if (board) t += "  defaults: " + board->file + "\n";
    return t;
}

std::vector<Job> parseJobs(const Board &board, const std::vector<std::string> &args, const BoardChoice &choice)
{
    std::vector<Job> jobs;
    const std::string chainText = "the pedalboard's chain (below)";
    if (!choice.presetsFile.empty() && choice.preset == 0)
        throw Failure("--presets " + choice.presetsFile + ": which of them? add --preset <1..8>");
    if (choice.preset > 0 && (args.empty() || args[0] != "board"))
        throw Failure("--preset and --presets are for the board: scripts/render.sh --preset 2 <input> <folder> board");
    if (args.empty()) {
        for (const auto &s : board.pedals) jobs.push_back({s.object, settingsText(s), {s}});
        jobs.push_back({"chain", chainText, board.chain});
        return jobs;
    }
    const std::string effect = args[0];
    if (effect == "board") {
        jobs.push_back(boardJob(args, choice));
        return jobs;
    }
    if (effect == "chain") {
        if (args.size() > 1)
            throw Failure("chain takes no settings: it runs at the pedalboard's defaults (board takes the board's)");
        jobs.push_back({"chain", chainText, board.chain});
        return jobs;
    }
    std::string name;
    for (const auto &e : effectOrder())
        if (effect == e || effect + "~" == e) name = e;
    if (name.empty()) throw Failure("unknown effect '" + effect + "': known are " + known());
    // The board's values for this pedal, then the player's on top of them.
    Stage stage = pedalOf(board, name);
    const auto controls = effectControls(name);
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        size_t eq = a.find('=');
        std::string control = a.substr(0, eq);
        // looper~'s messages, each at a time into the take.
        if (name == looperObject) {
            const bool known = std::find(std::begin(looperMessages), std::end(looperMessages), control) !=
                std::end(looperMessages);
            if (!known)
                throw Failure(name + ": unknown message '" + control + "': it takes " +
                    joined(std::vector<std::string>(std::begin(looperMessages), std::end(looperMessages))) +
                    ", each at a time in seconds (record=0 play=2.5)");
            const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
            if (!isPdNumber(value) || value[0] == '-')
                throw Failure(name + ": " + a + ": '" + value + "' is not a time in seconds (record=0 play=2.5)");
            stage.timed.push_back({control, value});
            continue;
        }
        // The response cabinet~ convolves with: a cabinet's name or a file.
        if (name == cabinetObject && control == "ir") {
            if (eq == std::string::npos || eq + 1 == a.size())
                throw Failure(name + ": " + a + ": which response? ir=<cabinet> (" + joined(cabinetChoices()) +
                    ") or ir=<a sound file>");
            stage.response.name = a.substr(eq + 1);
            continue;
        }
        // The object's own names first; then the board's.
        const BoardName onBoard = findControl(name, control) ? BoardName{} : boardNameOf(name, control);
        if (!findControl(name, control) && !onBoard.control) {
            const Names n = namesOf(name);
            throw Failure(name + ": unknown control '" + control + "': " +
                (controls.empty() ? "it has no controls"
                                  : "its controls are " + joined(n.own) +
                            (n.aliases.empty() ? "" : "; also " + joined(n.aliases)) +
                            (n.board.empty() ? "" : "; the board's: " + joined(n.board)) + " (as name=value)"));
        }
        if (eq == std::string::npos || !isPdNumber(a.substr(eq + 1)))
            throw Failure(name + ": " + a + ": '" + (eq == std::string::npos ? "" : a.substr(eq + 1)) +
                "' is not a number (write name=value, as 0.5, -3, 1e-3)");
        std::string value = a.substr(eq + 1);
        if (onBoard.control) {
            control = onBoard.control->target;
            if (onBoard.full) value = pdNumber(boardToObject(*onBoard.control, value));
        }
        // A control the board sets gets the player's value in its place.
        auto same = std::find_if(stage.settings.begin(), stage.settings.end(),
            [&](const Setting &x) { return x.name == control; });
        if (same != stage.settings.end())
            same->value = value;
        else
            stage.settings.push_back({control, value});
    }
    if (name == cabinetObject && stage.response.name.empty()) stage.response.name = defaultCabinet;
    std::stable_sort(stage.timed.begin(), stage.timed.end(), [](const Setting &a, const Setting &b) {
        return std::strtod(a.value.c_str(), nullptr) < std::strtod(b.value.c_str(), nullptr);
    });
    std::string text = settingsText(stage);
    if (args.size() == 1 && !stage.settings.empty()) text = "board: " + text;
    jobs.push_back({name, text, {stage}});
    return jobs;
}

}  // namespace render
