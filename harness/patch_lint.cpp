// patch_lint.cpp: see patch_lint.h.
#include "patch_lint.h"

#include <algorithm>
#include <map>

namespace kt {

namespace {

// Pd 0.53's font table (s_main.c): point size, character width and line
// height in pixels, at zoom 1.
struct FontInfo {
    int size, width, height;
};
// fontFor needs the entries in rising order of size, because it stops at the first larger one.
const FontInfo fontTable[] = {{8, 5, 11}, {10, 6, 13}, {12, 7, 16}, {16, 10, 19},
    {24, 14, 29}, {36, 22, 44}};

FontInfo fontFor(int size)
{
    // sys_findfont: the largest entry not above the size, at least the first.
    int n = sizeof fontTable / sizeof *fontTable;
    // Size 14 is not below 10 or 12 but is below 16, so at i = 2 the 12 point entry is returned.
    // Zero, which toInt gives for an unreadable size, ends at the 8 point entry.
    for (int i = 0; i < n - 1; i++)
        if (size < fontTable[i + 1].size) return fontTable[i];
    return fontTable[n - 1];
}

// A record's atoms, with Pd's escapes undone. Escaped ';' and ',' stay
// atoms of their own ("\;", "\,"); an unescaped ',' (", f 60") is ",".
std::vector<std::string> atomsOf(const std::string &record)
{
    std::vector<std::string> out;
    std::string cur;
    // Set once the current atom has a character, so a run of spaces or line breaks gives no empty
    // atoms.
    bool have = false;
    auto flush = [&] {
        if (have) out.push_back(cur);
        cur.clear();
        have = false;
    };
    for (size_t i = 0; i < record.size(); i++) {
        char c = record[i];
        // A backslash that ends the record has nothing to escape and is kept as an ordinary
        // character by the last branch.
        if (c == '\\' && i + 1 < record.size()) {
            char d = record[++i];
            // The backslash stays on these two so that boxText can tell a typed comma from the
            // bare "," that readLayouts looks for before a box width.
            if (d == ';' || d == ',') {
                flush();
                out.push_back(std::string("\\") + d);
            } else {
                cur += d;
                have = true;
            }
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            flush();
        } else if (c == ',' || c == ';') {
            flush();
            out.push_back(std::string(1, c));
        } else {
            cur += c;
            have = true;
        }
    }
    flush();
    return out;
}

// Splits the file into records and hands their text to atomsOf, which needs the escapes intact.
// Text after the last record's ';' is dropped.
std::vector<std::vector<std::string>> recordsOf(const std::string &text)
{
    std::vector<std::vector<std::string>> recs;
    std::string cur;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        // Both characters are copied and stepped over together, so an escaped ';' at the end of a
        // line cannot close the record.
        if (c == '\\' && i + 1 < text.size()) {
            cur += c;
            cur += text[++i];
            continue;
        }
        // A ';' counts as the end of a record only before a line break or at the end of the text;
        // elsewhere it stays in the record and becomes an atom.
        if (c == ';' && (i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r')) {
            recs.push_back(atomsOf(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    return recs;
}

// The box text Pd builds from the atoms (binbuf_gettext): a ';' ends a
// row, ',' and ';' stick to the atom before them.
std::string boxText(const std::vector<std::string> &atoms, size_t from, size_t to)
{
    std::string s;
    for (size_t i = from; i < to; i++) {
        const std::string &a = atoms[i];
        bool punct = a == "\\;" || a == "\\,";
        // Takes back the space written after the previous atom: "a", "\,", "b" grows as "a ", "a,
        // ", "a, b ", and the last space goes after the loop.
        if (punct && !s.empty() && s.back() == ' ') s.pop_back();
        s += punct ? a.substr(1) : a;
        s += a == "\\;" ? '\n' : ' ';
    }
    if (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Splits UTF-8 text into characters by joining continuation bytes (10xxxxxx) to the byte before
// them, so that widths count characters, not bytes. A two-byte accented letter is one entry.
std::vector<std::string> codePoints(const std::string &s)
{
    std::vector<std::string> cps;
    for (size_t i = 0; i < s.size(); i++) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && !cps.empty())
            cps.back() += s[i];
        else
            cps.push_back(std::string(1, s[i]));
    }
    return cps;
}

// rtext_formattext's line breaking: rows of at most `limit` characters,
// broken at the last space that fits (or one character past the limit).
std::pair<int, int> wrap(const std::string &text, int limit, std::string *shown)
{
    // Returns the widest row and the number of rows. The limit must be at least 1: with 0 and no
    // space to break at, i would not advance. sizeText passes 60 when the record gives no width.
    std::vector<std::string> c = codePoints(text);
    int n = (int)c.size(), i = 0, rows = 0, cols = 0;
    while (n - i > 0) {
        // eat is the number of break characters to skip after the row: 1 for a newline or a space,
        // 0 when the row was cut inside a word or the text has ended.
        int rest = n - i, maxc = std::min(rest, limit), len, eat = 1;
        int nl = -1;
        for (int j = i; j < i + maxc; j++)
            if (c[j] == "\n") {
                nl = j;
                break;
            }
        if (nl >= 0) {
            len = nl - i;
        } else if (rest > limit) {
            int sp = -1;
            // Starts one character past the limit, since a space there is swallowed by the break.
            // "abcd ef" with limit 4 finds the space at index 4 and gives the rows "abcd" and
            // "ef", so 2 rows of at most 4 columns.
            for (int j = std::min(i + maxc, n - 1); j >= i; j--)
                if (c[j] == " ") {
                    sp = j;
                    break;
                }
            // A word longer than the limit is cut at the limit, and the next row goes on with its
            // next character.
            if (sp < 0) {
                len = maxc;
                eat = 0;
            } else {
                len = sp - i;
            }
        } else {
            len = rest;
            eat = 0;
        }
        if (shown) {
            for (int j = i; j < i + len; j++) *shown += c[j];
            *shown += "|";
        }
        i += len + eat;
        cols = std::max(cols, len);
        rows++;
    }
    // Empty text has no rows in the loop but still takes the height of one.
    return {cols, std::max(rows, 1)};
}

// Reads a number as a double and cuts its fraction, so "12.7" gives 12 and "1e3" gives 1000. An
// atom that is no number, such as "empty", gives 0, which callers treat like a missing value.
int toInt(const std::string &s)
{
    try {
        return (int)std::stod(s);
    } catch (...) {
        return 0;
    }
}

// Inlets and outlets of the classes the patches use, where the wires
// alone would not tell (an unused outlet moves the used ones).
std::pair<int, int> ioOf(const std::vector<std::string> &a)
{
    static const std::map<std::string, std::pair<int, int>> known = {
        {"loadbang", {1, 1}}, {"metro", {2, 1}}, {"vline~", {3, 1}}, {"line~", {2, 1}},
        {"line", {3, 1}}, {"phasor~", {2, 1}}, {"osc~", {2, 1}}, {"-~", {2, 1}},
        {"*~", {2, 1}}, {"+~", {2, 1}}, {"hip~", {2, 1}}, {"lop~", {2, 1}}, {"*", {2, 1}},
        {"+", {2, 1}}, {"-", {2, 1}}, {"/", {2, 1}}, {"mod", {2, 1}}, {"==", {2, 1}},
        {"!=", {2, 1}}, {"f", {2, 1}}, {"float", {2, 1}}, {"mtof", {1, 1}},
        {"print", {1, 0}}, {"env~", {1, 1}}, {"declare", {0, 0}}, {"del", {2, 1}},
        {"delay", {2, 1}}, {"spigot", {2, 1}}, {"moses", {2, 2}}, {"tabread", {2, 1}},
        {"tabwrite~", {2, 0}}, {"noisegate~", {1, 1}}, {"octaverup~", {1, 1}},
        {"volumepedal~", {2, 1}}, {"tremolo~", {3, 1}}, {"overdrive~", {3, 1}},
        {"eco~", {3, 1}}, {"flanger~", {4, 1}}, {"cabinet~", {1, 1}}, {"tuner~", {1, 2}}, {"looper~", {1, 2}}, {"clip~", {3, 1}},
        {"abs~", {1, 1}}, {"soundfiler", {1, 2}}, {"samplerate~", {1, 1}},
        {"tgl", {1, 1}}, {"bng", {1, 1}}, {"hsl", {1, 1}}, {"vsl", {1, 1}},
        {"nbx", {1, 1}}, {"array", {1, 1}}, {"sig~", {1, 1}}, {"inlet", {0, 1}},
        {"inlet~", {0, 1}}, {"outlet", {1, 0}}, {"outlet~", {1, 0}}, {"noise~", {1, 1}},
        {"snapshot~", {1, 1}}, {"change", {1, 1}}, {"pack", {2, 1}}, {"unpack", {1, 2}}};
    // A record without a class has unknown counts. -1 makes layoutProblems start from one nub and
    // raise that from the wires.
    if (a.size() < 5) return {-1, -1};
    const std::string &cls = a[4];
    // Counts the atoms after the class, so readLayouts has to cut a trailing ", f N" before
    // calling; otherwise "t b f, f 9" would seem to have five arguments.
    int nargs = (int)a.size() - 5;
    if (cls == "t" || cls == "trigger") return {1, std::max(nargs, 1)};
    // One outlet per argument and one more for what matches none: "sel 1 2" gives 1 inlet and 3
    // outlets. With a single argument there is a second inlet to change it.
    if (cls == "sel" || cls == "select" || cls == "route")
        return {nargs <= 1 ? 2 : 1, std::max(nargs, 1) + 1};
    if (cls == "dac~") return {std::max(nargs, 2), 0};
    if (cls == "adc~") return {1, std::max(nargs, 2)};
    if (cls == "s" || cls == "send") return {nargs ? 1 : 2, 0};
    if (cls == "r" || cls == "receive") return {nargs ? 0 : 1, 1};
    // These two must come before the table lookup, whose entries for pack and unpack hold for the
    // forms without arguments.
    if (cls == "pack" && nargs > 0) return {nargs, 1};
    if (cls == "unpack" && nargs > 0) return {1, nargs};
    auto it = known.find(cls);
    return it == known.end() ? std::make_pair(-1, -1) : it->second;
}

// The box of an object record: IEM GUIs from their sizes, anything else
// as text. Arguments a[4...] (a[0..3] are "#X obj x y").
void sizeObject(Box &b, const std::vector<std::string> &a)
{
    // The caller has already put the record's position in both corners of b.r. The GUI branches
    // set the size here; other classes just get their text, and readLayouts then calls sizeText.
    int x = b.r.x1, y = b.r.y1;
    const std::string cls = a.size() > 4 ? a[4] : "";
    b.cls = cls;
    // arg and sarg count from the first atom after the class. A short record reads as 0 or as an
    // empty string instead of running past the end.
    auto arg = [&](size_t i) { return a.size() > 5 + i ? toInt(a[5 + i]) : 0; };
    auto sarg = [&](size_t i) { return a.size() > 5 + i ? a[5 + i] : std::string(); };
    // Label: text, dx, dy and font size at these argument indices.
    auto label = [&](size_t li) {
        std::string t = sarg(li);
        if (t.empty() || t == "empty") return;
        FontInfo lf = fontFor(arg(li + 4) ? arg(li + 4) : 10);
        int lx = x + arg(li + 1), ly = y + arg(li + 2);
        int len = (int)codePoints(t).size();
        b.hasLabel = true;
        b.labelText = t;
        // The text starts at lx and is centred on ly. For a GUI at 50,50, the label "gain" with
        // offsets 0 and -8 at size 10 is 4 * 6 = 24 wide and reaches 13 / 2 = 6 up and down from
        // 42: 50,36 to 74,48.
        b.label = {lx, ly - lf.height / 2, lx + len * lf.width, ly + lf.height / 2};
    };
    if (cls == "tgl") {
        b.r.x2 = x + arg(0);
        b.r.y2 = y + arg(0);
        label(4);
    } else if (cls == "bng") {
        b.r.x2 = x + arg(0);
        b.r.y2 = y + arg(0);
        label(6);
    } else if (cls == "hsl") {
        // The rectangle is wider than the slider's travel: at x = 20 with width 128 it runs from
        // 17 to 150. The moved corner is also what describe prints and where nubX starts.
        b.r.x1 = x - 3;
        b.r.x2 = x + arg(0) + 2;
        b.r.y2 = y + arg(1);
        label(8);
    } else if (cls == "vsl") {
        b.r.x2 = x + arg(0);
        b.r.y1 = y - 2;
        b.r.y2 = y + arg(1) + 3;
        label(8);
    } else if (cls == "nbx") {
        // Integer arithmetic from left to right, so the order matters: 5 digits at size 10 and
        // height 14 give 1550 / 36 = 43, plus 7, plus 4, so 54 pixels. Argument 12 is also the
        // font size that label(8) reads.
        b.r.x2 = x + arg(0) * (arg(12) ? arg(12) : 10) * 31 / 36 + arg(1) / 2 + 4;
        b.r.y2 = y + arg(1);
        label(8);
    } else if (cls == "hradio" || cls == "vradio") {
        // The cells lie in a row or a column: an hradio of size 15 with 8 cells is 120 x 15. A
        // missing or zero count is taken as one cell.
        int n = std::max(arg(3), 1);
        b.r.x2 = x + arg(0) * (cls == "hradio" ? n : 1);
        b.r.y2 = y + arg(0) * (cls == "vradio" ? n : 1);
        label(6);
    } else if (cls == "cnv") {
        b.r.x2 = x + arg(1);
        b.r.y2 = y + arg(2);
        // Keeps the canvas out of the overlap, window edge and wire checks. It stays in the box
        // list because connections count boxes by position.
        b.decoration = true;
    } else {
        b.text = boxText(a, 4, a.size());
    }
    // A slider that loads its value keeps it in hundredths of a pixel, but
    // sends it rounded down to a whole pixel (g_slider.c, slider_getfval):
    // a position between two pixels loads another value than it shows.
    if ((cls == "hsl" || cls == "vsl") && arg(5) != 0 && arg(16) % 100 != 0)
        b.fault = "loads at " + std::to_string(arg(16)) +
            " hundredths of a pixel, which Pd rounds down to a whole pixel";
}

// Needs b.kind, b.text and the top left corner to be set, and works out the other corner. At 12
// point, "osc~ 440" is 8 * 7 + 4 = 60 wide and 16 + 5 = 21 high.
void sizeText(Box &b, int widthChars, const FontInfo &f)
{
    auto [cols, rows] = wrap(b.text, widthChars ? widthChars : 60, nullptr);
    // A width from the record is used even if the text is shorter. Without one the box fits its
    // widest row, with a minimum of 3 characters, or 1 for a comment.
    if (widthChars)
        cols = widthChars;
    else
        cols = std::max(cols, b.kind == "text" ? 1 : 3);
    b.r.x2 = b.r.x1 + cols * f.width + 4;
    b.r.y2 = b.r.y1 + rows * f.height + 5;
    if (b.kind == "text") {
        // Makes a comment's rectangle 3 pixels lower in height than a box with the same text. As
        // y1 moves, describe gives a comment's position one pixel below the one in the file.
        b.r.y1 += 1;
        b.r.y2 -= 2;
    }
    // A message box's flag reaches a quarter of its height past its right
    // edge (text_drawborder).
    if (b.kind == "msg") b.r.x2 += (b.r.y2 - b.r.y1) / 4;
}

}  // namespace

// Keeps the open canvases on a stack: "#N canvas" opens one, "restore" closes it and adds its box
// to the parent. A subpatch joins the result when it closes, so inner canvases come before outer
// ones and the main one comes last.
std::vector<Layout> readLayouts(const std::string &patch)
{
    std::vector<Layout> done, stack;
    FontInfo font = fontFor(12);
    // Each record is a copy, as a trailing width is cut from it below.
    for (auto a : recordsOf(patch)) {
        if (a.size() < 2) continue;
        if (a[0] == "#N" && a[1] == "canvas" && a.size() >= 7) {
            Layout l;
            l.width = toInt(a[4]);
            l.height = toInt(a[5]);
            // Atom 6 is the font size on the main canvas but the name on a subpatch, so subpatches
            // are laid out with the main canvas's font.
            if (stack.empty()) {
                font = fontFor(toInt(a[6]));
                l.name = "main";
            } else {
                l.name = a[6];
            }
            stack.push_back(l);
            continue;
        }
        if (a[0] != "#X" || stack.empty()) continue;
        Layout &cur = stack.back();
        if (a[1] == "connect" && a.size() >= 6) {
            // The numbers are stored unchecked, since layoutProblems tests them against the
            // finished box list.
            cur.wires.push_back({toInt(a[2]), toInt(a[3]), toInt(a[4]), toInt(a[5])});
            continue;
        }
        if (a[1] == "coords" && a.size() >= 9 && (toInt(a[8]) & 1)) {
            // The minus sign marks the canvas for the code that follows: "restore" takes the box's
            // size from it, and the window edge checks skip sizes that are not positive. Sizes 200
            // and 140 with offsets 10 and 20 give the face 10,20 to 210,160.
            cur.width = -toInt(a[6]);  // graph on parent: its size on the parent
            cur.height = -toInt(a[7]);
            cur.graphOnParent = true;
            int mx = a.size() >= 11 ? toInt(a[9]) : 0, my = a.size() >= 11 ? toInt(a[10]) : 0;
            cur.face = {mx, my, mx + toInt(a[6]), my + toInt(a[7])};
            continue;
        }
        // Connections name boxes by their order in the file, so a record of these kinds must add
        // exactly one box to its canvas. A missing or extra one would shift the ends of the wires
        // after it.
        static const std::vector<std::string> kinds = {"obj", "msg", "text", "floatatom",
            "symbolatom", "listbox", "restore"};
        if (std::find(kinds.begin(), kinds.end(), a[1]) == kinds.end() || a.size() < 4)
            continue;
        Box b;
        b.kind = a[1];
        b.r.x1 = b.r.x2 = toInt(a[2]);
        b.r.y1 = b.r.y2 = toInt(a[3]);
        // A trailing ", f N" is the box width in characters.
        int widthChars = 0;
        // In "#X obj 10 20 f, f 5" the last three atoms are ",", "f" and "5": the width is 5, and
        // the atoms are cut back to end at the class.
        if (a.size() >= 7 && a[a.size() - 3] == "," && a[a.size() - 2] == "f") {
            widthChars = toInt(a.back());
            a.resize(a.size() - 3);
        }
        if (b.kind == "restore") {
            // Copied before the pop destroys it. From the pop on, the reference cur is no longer
            // valid, so the parent is reached through stack.back().
            Layout child = stack.back();
            stack.pop_back();
            if (stack.empty()) break;
            // Inlets and outlets of a subpatch: its inlet and outlet objects.
            int in = 0, out = 0;
            for (const auto &cb : child.boxes) {
                // The class is the text up to the first space, or the whole text if there is none.
                std::string cls = cb.text.substr(0, cb.text.find(' '));
                if (cb.kind == "obj" && (cls == "inlet" || cls == "inlet~")) in++;
                if (cb.kind == "obj" && (cls == "outlet" || cls == "outlet~")) out++;
            }
            b.inlets = in;
            b.outlets = out;
            b.kind = "obj";
            if (child.width < 0) {  // graph on parent
                b.r.x2 = b.r.x1 - child.width;
                b.r.y2 = b.r.y1 - child.height;
                b.text = "graph";
                b.graph = true;
            } else {
                b.text = boxText(a, 4, a.size());
                sizeText(b, widthChars, font);
            }
            done.push_back(child);
            stack.back().boxes.push_back(b);
            continue;
        }
        if (b.kind == "obj") {
            sizeObject(b, a);
            auto io = ioOf(a);
            b.inlets = io.first;
            b.outlets = io.second;
            // An object box with no class has neither text nor width. One space sends it through
            // sizeText, which gives it the minimum width of 3 characters.
            if (b.text.empty() && b.r.x2 == b.r.x1) b.text = " ";
            // GUIs sized by sizeObject have no text and must skip this, or their rectangle would
            // be replaced.
            if (!b.text.empty()) sizeText(b, widthChars, font);
        } else if (b.kind == "msg" || b.kind == "text") {
            b.text = boxText(a, 4, a.size());
            if (b.kind == "msg") b.inlets = b.outlets = 1;
            sizeText(b, widthChars, font);
        } else {  // floatatom x y width min max flag label receive send [fontsize]
            int w = a.size() > 4 ? toInt(a[4]) : 0;
            // A font size of 0, or none in the record, means the patch's own font.
            FontInfo af = a.size() > 11 && toInt(a[11]) ? fontFor(toInt(a[11])) : font;
            b.text = "0";
            // Width 0 stands for 5 characters, so at 12 point the box is 5 * 7 + 2 = 37 wide and
            // 16 + 4 = 20 high.
            b.r.x2 = b.r.x1 + (w ? w : 5) * af.width + 2;
            b.r.y2 = b.r.y1 + af.height + 4;
            b.inlets = b.outlets = 1;
            std::string lab = a.size() > 8 ? a[8] : "-";
            if (lab != "-" && lab != "empty") {
                int len = (int)codePoints(lab).size() * af.width;
                int flag = toInt(a[7]);
                b.hasLabel = true;
                b.labelText = lab;
                // 0 puts the label to the left, 1 to the right, 2 above and other values below.
                // The places are taken from the finished rectangle, so its far corner must be set
                // first.
                if (flag == 0)
                    b.label = {b.r.x1 - len - 3, b.r.y1, b.r.x1 - 3, b.r.y2};
                else if (flag == 1)
                    b.label = {b.r.x2 + 2, b.r.y1, b.r.x2 + 2 + len, b.r.y2};
                else if (flag == 2)
                    b.label = {b.r.x1, b.r.y1 - af.height - 2, b.r.x1 + len, b.r.y1 - 2};
                else
                    b.label = {b.r.x1, b.r.y2 + 2, b.r.x1 + len, b.r.y2 + af.height + 2};
            }
        }
        cur.boxes.push_back(b);
    }
    // The main canvas has no "restore" of its own and is normally still open here. Canvases left
    // open are added from the innermost outwards.
    while (!stack.empty()) {
        done.push_back(stack.back());
        stack.pop_back();
    }
    return done;
}

namespace {

// The shared part must be more than tol pixels both across and down. With tol 2, spans 10 to 50
// and 48 to 90 share 2 pixels and pass, while 47 to 90 shares 3 and counts.
bool overlap(const Rect &a, const Rect &b, int tol)
{
    return std::min(a.x2, b.x2) - std::max(a.x1, b.x1) > tol &&
        std::min(a.y2, b.y2) - std::max(a.y1, b.y1) > tol;
}

// Whether the segment p-q crosses the rectangle shrunk by `tol` on every
// side (Liang-Barsky clipping).
bool segmentHits(double px, double py, double qx, double qy, Rect r, int tol)
{
    double x1 = r.x1 + tol, y1 = r.y1 + tol, x2 = r.x2 - tol, y2 = r.y2 - tol;
    // A rectangle no thicker than twice tol has nothing left after shrinking, so no wire can hit
    // it.
    if (x1 >= x2 || y1 >= y2) return false;
    double t0 = 0, t1 = 1, dx = qx - px, dy = qy - py;
    // One pair per side, left, right, top, bottom: the point at fraction t of the segment is
    // within that side while p * t <= q.
    double p[4] = {-dx, dx, -dy, dy}, q[4] = {px - x1, x2 - px, py - y1, y2 - py};
    for (int i = 0; i < 4; i++) {
        // The segment runs parallel to this side, so it is either outside it along its whole
        // length or not limited by it.
        if (p[i] == 0) {
            if (q[i] < 0) return false;
        } else {
            double t = q[i] / p[i];
            if (p[i] < 0)
                t0 = std::max(t0, t);
            else
                t1 = std::min(t1, t);
        }
    }
    // A vertical wire at x = 50 from y = 20 to 120 meets a box 40,60 to 80,81 shrunk by 2: it
    // enters at 0.42 and leaves at 0.59, a hit. Touching at a single point gives equal values and
    // is none.
    return t0 < t1;
}

std::string describe(const Box &b)
{
    // GUIs carry no text, so their class names them.
    std::string t = b.text.empty() ? b.cls : b.text;
    std::replace(t.begin(), t.end(), '\n', ' ');
    if (t.size() > 40) t = t.substr(0, 37) + "...";
    std::string at = " at " + std::to_string(b.r.x1) + "," + std::to_string(b.r.y1);
    if (b.kind == "text") return "the comment '" + t + "'" + at;
    if (b.kind == "msg") return "[" + t + "(" + at;
    return "[" + t + "]" + at;
}

// Where a wire leaves outlet k of n or enters inlet k of n (g_canvas.c:
// the nubs are IOWIDTH = 7 wide, spread over the box, wires at the middle).
double nubX(const Box &b, int k, int n)
{
    // With two nubs on a box 60 wide, their middles lie 3 and 53 + 3 = 56 pixels from the left
    // edge. A single nub sits at the left, not in the centre. k must be below n.
    int width = b.r.x2 - b.r.x1;
    double x = b.r.x1 + (n > 1 ? double(width - 7) * k / (n - 1) : 0);
    return x + 3;
}

const int tolerance = 2;

// What a graph-on-parent box shows of its subpatch (g_canvas.c,
// gobj_shouldvis): GUIs, number boxes, comments and the faces of its own
// graph-on-parent subpatches that lie wholly inside its rectangle. One
// that crosses the edge is not drawn at all; an object or message box
// inside it is hidden and leaves a hole in the face.
bool shownOnFace(const Box &b)
{
    // Tested first because a subpatch's box has no class set and would fail the list below.
    if (b.graph) return true;
    static const std::vector<std::string> guis = {"tgl", "bng", "hsl", "vsl", "nbx", "hradio",
        "vradio", "cnv", "vu"};
    if (b.kind == "floatatom" || b.kind == "symbolatom" || b.kind == "listbox" || b.kind == "text")
        return true;
    return b.kind == "obj" && std::find(guis.begin(), guis.end(), b.cls) != guis.end();
}

// Largest windows: a help patch fits a small screen, any other patch a
// 1280 x 720 laptop screen.
struct WindowLimit {
    int width, height;
};
const WindowLimit helpWindow = {800, 600}, patchWindow = {1280, 720};

}  // namespace

std::vector<std::string> layoutProblems(const std::string &patch, bool helpSize)
{
    std::vector<std::string> problems;
    WindowLimit most = helpSize ? helpWindow : patchWindow;
    for (const Layout &l : readLayouts(patch)) {
        // The name "main", set by readLayouts for the outermost canvas, also decides whether the
        // window size is checked.
        std::string where = l.name == "main" ? "" : "in [pd " + l.name + "]: ";
        if (l.name == "main" && (l.width > most.width || l.height > most.height))
            problems.push_back("window " + std::to_string(l.width) + "x" + std::to_string(l.height) +
                " is larger than " + std::to_string(most.width) + "x" + std::to_string(most.height));
        for (const Box &b : l.boxes)
            if (!b.fault.empty()) problems.push_back(where + describe(b) + " " + b.fault);
        if (l.graphOnParent)
            for (const Box &b : l.boxes) {
                bool inside = b.r.x1 >= l.face.x1 && b.r.x2 <= l.face.x2 && b.r.y1 >= l.face.y1 &&
                    b.r.y2 <= l.face.y2;
                // No tolerance here: one shared pixel is enough to count as on the face. A box
                // fully outside it is left alone, since the parent does not show that part.
                bool touches = overlap(b.r, l.face, 0);
                if (shownOnFace(b) && touches && !inside)
                    problems.push_back(where + describe(b) + " crosses the edge of the box's face " +
                        "and is not drawn on it");
                if (!shownOnFace(b) && touches)
                    problems.push_back(where + describe(b) + " lies on the box's face, which hides it");
            }
        // Every rectangle a player sees: boxes and the labels of GUIs.
        struct Item {
            Rect r;
            // Index of the box in l.boxes. It keeps a label from being reported against its own
            // box, and a wire against the boxes and labels at its two ends.
            int owner;
            std::string what;
        };
        std::vector<Item> items;
        for (size_t i = 0; i < l.boxes.size(); i++) {
            const Box &b = l.boxes[i];
            if (b.decoration) continue;
            items.push_back({b.r, (int)i, describe(b)});
            if (b.hasLabel)
                items.push_back({b.label, (int)i, "the label '" + b.labelText + "' of " + describe(b)});
        }
        for (const Item &it : items) {
            // A graph-on-parent canvas has negative sizes here and is skipped, as its limits are
            // those of the face.
            if (l.width > 0 && it.r.x2 > l.width + tolerance)
                problems.push_back(where + it.what + " runs past the window's right edge (" +
                    std::to_string(it.r.x2) + " > " + std::to_string(l.width) + ")");
            if (l.height > 0 && it.r.y2 > l.height + tolerance)
                problems.push_back(where + it.what + " runs past the window's bottom (" +
                    std::to_string(it.r.y2) + " > " + std::to_string(l.height) + ")");
        }
        for (size_t i = 0; i < items.size(); i++)
            for (size_t j = i + 1; j < items.size(); j++)
                if (items[i].owner != items[j].owner && overlap(items[i].r, items[j].r, tolerance))
                    problems.push_back(where + items[i].what + " overlaps " + items[j].what);

        // Counts of nubs a wire needs: the known ones, else as many as used.
        std::vector<int> nin(l.boxes.size()), nout(l.boxes.size());
        // Unknown (-1) and zero counts both start at 1, so nubX gets at least one nub.
        for (size_t i = 0; i < l.boxes.size(); i++) {
            nin[i] = std::max(l.boxes[i].inlets, 1);
            nout[i] = std::max(l.boxes[i].outlets, 1);
        }
        // This pass must finish before wires are placed, because nubX spreads the nubs over the
        // final count. A wire from outlet 2 of an unknown class means at least 3 outlets, which
        // also moves the wire from outlet 1.
        for (const Connection &c : l.wires) {
            if (c.from < 0 || c.to < 0 || c.from >= (int)l.boxes.size() || c.to >= (int)l.boxes.size())
                continue;
            nout[c.from] = std::max(nout[c.from], c.outlet + 1);
            nin[c.to] = std::max(nin[c.to], c.inlet + 1);
        }
        for (const Connection &c : l.wires) {
            // Reported here rather than in the pass above, so a bad connection gives one line.
            // Skipping it keeps the indexing below within the box list.
            if (c.from < 0 || c.to < 0 || c.from >= (int)l.boxes.size() || c.to >= (int)l.boxes.size()) {
                problems.push_back(where + "a connection names a box that does not exist");
                continue;
            }
            const Box &a = l.boxes[c.from], &b = l.boxes[c.to];
            double px = nubX(a, c.outlet, nout[c.from]), py = a.r.y2;
            double qx = nubX(b, c.inlet, nin[c.to]), qy = b.r.y1;
            std::string wire = "the wire " + describe(a) + " -> " + describe(b);
            for (const Item &it : items)
                if (it.owner != c.from && it.owner != c.to && segmentHits(px, py, qx, qy, it.r, tolerance))
                    problems.push_back(where + wire + " runs through " + it.what);
            if (a.kind == "msg" && a.r.y2 > b.r.y1 + tolerance)
                problems.push_back(where + "the message " + describe(a) + " sits below " +
                    describe(b) + ", which it feeds");
        }
    }
    return problems;
}

}  // namespace kt
