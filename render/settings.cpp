// The table of controls, the pedalboard's defaults file and the command
// line: which objects each render runs, with which messages, in which order.
#include "settings.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "classes.h"
#include "kestrum_controls.h"
#include "failure.h"
#include "pd_run.h"

namespace render {

namespace {

// The effects in guitar order (the board's pedals, controls.txt).
std::vector<std::string> effectOrder()
{
    std::vector<std::string> out;
    for (const auto &p : kt::table::pedals)
        if (*p.cls) out.push_back(p.cls);
    return out;
}

// Every control of an effect, as the table of controls lists them.
std::vector<const Control *> controlsOf(const std::string &effect)
{
    std::vector<const Control *> out;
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
    return t + "chain";
}

const Stage &pedalOf(const Board &b, const std::string &effect)
{
    for (const auto &p : b.pedals)
        if (p.object == effect) return p;
    throw Failure("no pedal " + effect);
}

}  // namespace

const Control *findControl(const std::string &effect, const std::string &name)
{
    for (const Control *c : controlsOf(effect))
        if (name == c->selector) return c;
    return nullptr;
}

Board readBoard()
{
    Board b;
    const char *env = std::getenv("KT_BOARD_DEFAULTS");
    b.file = env && *env ? env : kt::sourceDir() + "/examples/pedalboard-defaults.txt";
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

std::string settingsText(const Stage &s)
{
    if (s.settings.empty()) return controlsOf(s.object).empty() ? "(no controls)" : "(defaults)";
    std::string t;
    for (const auto &v : s.settings) t += (t.empty() ? "" : " ") + v.name + "=" + v.value;
    return t;
}

std::string usageText(const Board *board)
{
    std::string t =
        "usage: scripts/render.sh [--format float|wav24|flac] <input> <output folder> "
        "[<effect> [name=value ...] | chain]\n"
        "  no effect: every effect at the pedalboard's defaults, then its chain\n"
        "  effects and their controls:\n";
    for (const auto &e : effectOrder()) {
        std::string names;
        for (const Control *c : controlsOf(e)) names += std::string(" ") + c->selector;
        char b[256];
        std::snprintf(b, sizeof b, "    %-13s%s\n", e.c_str(), names.empty() ? " (none)" : names.c_str());
        t += b;
    }
    t += "    chain         the pedalboard's chain at its defaults (no controls)\n";
    if (board) t += "  defaults: " + board->file + "\n";
    return t;
}

std::vector<Job> parseJobs(const Board &board, const std::vector<std::string> &args)
{
    std::vector<Job> jobs;
    const std::string chainText = "the pedalboard's chain (below)";
    if (args.empty()) {
        for (const auto &s : board.pedals) jobs.push_back({s.object, settingsText(s), {s}});
        jobs.push_back({"chain", chainText, board.chain});
        return jobs;
    }
    const std::string effect = args[0];
    if (effect == "chain") {
        if (args.size() > 1) throw Failure("chain takes no settings: it runs at the pedalboard's defaults");
        jobs.push_back({"chain", chainText, board.chain});
        return jobs;
    }
    std::string name;
    for (const auto &e : effectOrder())
        if (effect == e || effect + "~" == e) name = e;
    if (name.empty()) throw Failure("unknown effect '" + effect + "': known are " + known());
    // The board's values for this pedal, then the player's on top of them.
    Stage stage = pedalOf(board, name);
    auto controls = controlsOf(name);
    std::string names;
    for (const Control *c : controls) names += std::string(names.empty() ? "" : ", ") + c->selector;
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        size_t eq = a.find('=');
        std::string control = a.substr(0, eq);
        if (!findControl(name, control))
            throw Failure(name + ": unknown control '" + control + "': " +
                (controls.empty() ? "it has no controls" : "its controls are " + names + " (as name=value)"));
        if (eq == std::string::npos || !isPdNumber(a.substr(eq + 1)))
            throw Failure(name + ": " + a + ": '" + (eq == std::string::npos ? "" : a.substr(eq + 1)) +
                "' is not a number (write name=value, as 0.5, -3, 1e-3)");
        // A control the board sets gets the player's value in its place.
        auto same = std::find_if(stage.settings.begin(), stage.settings.end(),
            [&](const Setting &x) { return x.name == control; });
        if (same != stage.settings.end())
            same->value = a.substr(eq + 1);
        else
            stage.settings.push_back({control, a.substr(eq + 1)});
    }
    std::string text = settingsText(stage);
    if (args.size() == 1 && !stage.settings.empty()) text = "board: " + text;
    jobs.push_back({name, text, {stage}});
    return jobs;
}

}  // namespace render
