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

#include "classes.h"
#include "failure.h"
#include "kestrum_controls.h"
#include "pd_run.h"

namespace render {

namespace {

std::string boardNamesOf(const std::string &effect);

// The effects in guitar order (the board's pedals, controls.txt).
std::vector<std::string> effectOrder()
{
    std::vector<std::string> out;
    for (const auto &p : kt::table::pedals)
        if (*p.cls) out.push_back(p.cls);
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
    size_t i = 0, n = s.size();
    auto digits = [&] {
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
    if (!whole && !frac) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < n && (s[i] == '+' || s[i] == '-')) i++;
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

const Stage &pedalOf(const Board &b, const std::string &effect)
{
    for (const auto &p : b.pedals)
        if (p.object == effect) return p;
    throw Failure("no pedal " + effect);
}

}  // namespace

const EffectControl *findControl(const std::string &effect, const std::string &name)
{
    for (const EffectControl *c : effectControls(effect))
        if (name == c->selector) return c;
    return nullptr;
}

Board readBoard(const std::string &file)
{
    Board b;
    b.file = !file.empty() ? file : kt::sourceDir() + "/examples/pedalboard-defaults.txt";
    std::ifstream f(b.file, std::ios::binary);
    if (!f) throw Failure(b.file + ": cannot read the pedalboard's defaults");
    std::stringstream text;
    text << f.rdbuf();
    for (const auto &e : effectOrder()) b.pedals.push_back({e, {}});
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
            for (std::string o; std::getline(after, o, ',');) b.chain.push_back({o, {}});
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
    if (s.settings.empty()) return effectControls(s.object).empty() ? "(no controls)" : "(defaults)";
    std::string t;
    for (const auto &v : s.settings) t += (t.empty() ? "" : " ") + v.name + "=" + v.value;
    return t;
}

std::string usageText(const Board *board)
{
    std::string t =
        "usage: scripts/render.sh [--format float|wav24|flac] [--tail <seconds> | --no-tail] [--strict]\n"
        "                         [--preset <1..8> [--presets <file>]]\n"
        "                         <input> <output folder> [<effect> [name=value ...] | chain | board [name=value ...]]\n"
        "  no effect: every effect at the pedalboard's defaults, then its chain\n"
        "  a folder as the input: every sound file in it, a line for each file skipped\n"
        "  --tail: the most an effect rings on past the take's end (10 s unless given);\n"
        "    the render ends once its output has stayed below -90 dBFS for 100 ms\n"
        "  --no-tail: the take's own length\n"
        "  --strict: refuse a damaged take instead of rendering what can be read\n"
        "  effects and their controls:\n";
    for (const auto &e : effectOrder()) {
        std::string names;
        for (const EffectControl *c : effectControls(e)) names += std::string(" ") + c->selector;
        char b[512];
        std::snprintf(b, sizeof b, "    %-13s%s\n", e.c_str(), names.empty() ? " (none)" : names.c_str());
        t += b;
        const std::string onBoard = boardNamesOf(e);
        if (!onBoard.empty()) t += "                  or by the board's names, in its units: " + onBoard + "\n";
    }
    t += "    chain         the pedalboard's chain at its defaults (no controls)\n";
    t += "    board         the whole board (examples/pedalboard~.pd): its pedals, levels, bypasses and\n"
         "                  limiter, set as <pedal>-<control>=value in its units, after --preset <1..8>\n"
         "                  (examples/pedalboard-presets.txt, or --presets <file>) if given; its controls:\n";
    std::string line = "                 ";
    for (const auto &c : kt::table::boardControls) {
        const std::string n = std::string(" ") + c.pedal + "-" + c.name + (*c.unit ? std::string(" (") + c.unit + ")" : "");
        if (line.size() + n.size() > 96) {
            t += line + "\n";
            line = "                 ";
        }
        line += n;
    }
    t += line + "\n                  and <pedal>-bypass 0|1\n";
    if (board) t += "  defaults: " + board->file + "\n";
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

// A board control that reaches the effect's object, by its name on the
// board ("boost") or in full ("drive-boost").
const kt::table::BoardControl *boardControlOf(const std::string &effect, const std::string &name)
{
    const kt::table::Pedal *p = pedalFor(effect);
    if (!p) return nullptr;
    for (const auto &c : kt::table::boardControls)
        if (std::string(c.pedal) == p->name && std::string(c.target) != "*~" &&
            (name == c.name || name == std::string(c.pedal) + "-" + c.name))
            return &c;
    return nullptr;
}

// The board's names for an effect's controls, with their units: "boost
// (%), clip (dBFS)". One the object has itself, as the same control, is
// its own; one it has for another is the board's in full ("gate-threshold").
std::string boardNamesOf(const std::string &effect)
{
    std::string t;
    const kt::table::Pedal *p = pedalFor(effect);
    for (const auto &c : kt::table::boardControls) {
        if (!p || std::string(c.pedal) != p->name || std::string(c.target) == "*~") continue;
        std::string name = c.name;
        if (findControl(effect, name)) {
            if (name == c.target && !*c.to) continue;
            name = std::string(c.pedal) + "-" + name;
        }
        t += (t.empty() ? "" : ", ") + name + (*c.unit ? std::string(" (") + c.unit + ")" : "");
    }
    return t;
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
    Stage stage{boardObject, {}};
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
    auto controls = effectControls(name);
    std::string names;
    for (const EffectControl *c : controls) names += std::string(names.empty() ? "" : ", ") + c->selector;
    const std::string boardNames = boardNamesOf(name);
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        size_t eq = a.find('=');
        std::string control = a.substr(0, eq);
        // The object's own names first; then the board's, in its units.
        const kt::table::BoardControl *onBoard = findControl(name, control) ? nullptr : boardControlOf(name, control);
        if (!findControl(name, control) && !onBoard)
            throw Failure(name + ": unknown control '" + control + "': " +
                (controls.empty() ? "it has no controls"
                                  : "its controls are " + names +
                            (boardNames.empty() ? "" : "; by the board's names: " + boardNames) + " (as name=value)"));
        if (eq == std::string::npos || !isPdNumber(a.substr(eq + 1)))
            throw Failure(name + ": " + a + ": '" + (eq == std::string::npos ? "" : a.substr(eq + 1)) +
                "' is not a number (write name=value, as 0.5, -3, 1e-3)");
        std::string value = a.substr(eq + 1);
        if (onBoard) {
            control = onBoard->target;
            value = pdNumber(boardToObject(*onBoard, value));
        }
        // A control the board sets gets the player's value in its place.
        auto same = std::find_if(stage.settings.begin(), stage.settings.end(),
            [&](const Setting &x) { return x.name == control; });
        if (same != stage.settings.end())
            same->value = value;
        else
            stage.settings.push_back({control, value});
    }
    std::string text = settingsText(stage);
    if (args.size() == 1 && !stage.settings.empty()) text = "board: " + text;
    jobs.push_back({name, text, {stage}});
    return jobs;
}

}  // namespace render
