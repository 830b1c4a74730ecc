// patch_text.h: a Pd patch file read as text: its records, its canvases
// and their objects, for tests that look into a patch or change a copy.
#pragma once

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kt {

// What a test needs to know of a patch's main canvas: how many objects it
// holds, and which object feeds the left channel of its dac~.
struct PatchShape {
    int objects = 0;
    int dacSource = -1;
};

inline PatchShape shapeOf(const std::string &text)
{
    PatchShape s;
    int depth = 0, dac = -1;
    std::vector<std::pair<int, int>> toDac;
    std::istringstream in(text);
    std::string line, record;
    // Records end with ';' not preceded by a backslash; they may span lines.
    while (std::getline(in, line)) {
        record += line + "\n";
        size_t e = record.find_last_not_of(" \n");
        if (e == std::string::npos || record[e] != ';' || (e > 0 && record[e - 1] == '\\'))
            continue;
        std::string r = record;
        record.clear();
        if (r.rfind("#N canvas", 0) == 0) {
            depth++;
            continue;
        }
        if (r.rfind("#X restore", 0) == 0) {
            depth--;
            if (depth == 1) s.objects++;
            continue;
        }
        if (depth != 1) continue;
        std::smatch m;
        if (std::regex_search(r, m, std::regex("^#X connect (\\d+) 0 (\\d+) 0;"))) {
            toDac.push_back({std::stoi(m[1]), std::stoi(m[2])});
            continue;
        }
        if (std::regex_search(r, std::regex("^#X (obj|msg|text|floatatom|symbolatom|listbox)"))) {
            if (std::regex_search(r, std::regex("^#X obj \\d+ \\d+ dac~"))) dac = s.objects;
            s.objects++;
        }
    }
    for (auto [from, to] : toDac)
        if (to == dac) s.dacSource = from;
    return s;
}

// The records of a patch file, each with its line ends: a record ends with
// a ';' that no backslash escapes, and may span lines. Joined, they give
// the file back.
inline std::vector<std::string> patchRecords(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line, record;
    while (std::getline(in, line)) {
        record += line + "\n";
        size_t e = record.find_last_not_of(" \n");
        if (e == std::string::npos || record[e] != ';' || (e > 0 && record[e - 1] == '\\')) continue;
        out.push_back(record);
        record.clear();
    }
    if (!record.empty()) out.push_back(record);
    return out;
}

// Walks the records of a patch with the name of the canvas each belongs
// to ("main" for the patch itself, else the subpatch's name) and its
// index among that canvas's objects (-1 for what is no object there: a
// connection, coords, an array's data). `visit` may rewrite the record.
inline void walkPatch(std::string &text,
    const std::function<void(std::string &record, const std::string &canvas, int index)> &visit)
{
    std::vector<std::pair<std::string, int>> stack;  // canvas name, objects so far
    std::string out;
    for (std::string r : patchRecords(text)) {
        std::smatch m;
        if (r.rfind("#N canvas", 0) == 0) {
            // A subpatch's header names it: "#N canvas x y w h name vis;".
            bool named = std::regex_search(r, m, std::regex("^#N canvas -?\\d+ -?\\d+ \\d+ \\d+ (\\S+) \\d+;"));
            stack.push_back({stack.empty() || !named ? "main" : std::string(m[1]), 0});
        } else if (r.rfind("#X restore", 0) == 0 && !stack.empty()) {
            stack.pop_back();
            if (!stack.empty()) visit(r, stack.back().first, stack.back().second++);
        } else if (!stack.empty()) {
            bool object = std::regex_search(r, std::regex("^#X (obj|msg|text|floatatom|symbolatom|listbox) "));
            visit(r, stack.back().first, object ? stack.back().second++ : -1);
        }
        out += r;
    }
    text = out;
}

// In the subpatch `canvas`: the index of the first object whose record
// matches `what`, and how many objects it holds.
inline std::pair<int, int> findObject(std::string text, const std::string &canvas, const std::string &what)
{
    int index = -1, count = 0;
    walkPatch(text, [&](std::string &r, const std::string &c, int i) {
        if (c != canvas || i < 0) return;
        count = i + 1;
        if (index < 0 && std::regex_search(r, std::regex(what))) index = i;
    });
    return {index, count};
}

}  // namespace kt
