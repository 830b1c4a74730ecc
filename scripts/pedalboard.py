#!/usr/bin/env python3
# Writes examples/pedalboard.pd and examples/midi-learn.pd (the pedals and
# their faces: controls with units, a bypass, a learn button; the presets
# and the output's limiter), examples/pedalboard-presets.txt (eight slots
# at the defaults), examples/pedalboard-defaults.txt (what the board sends
# its objects at load) and the table of controls in docs/pedalboard.md,
# all from the table of controls, controls.txt. Edit the table (or the
# drawing here) and run it again rather than editing the patch by hand;
# --check only says whether the files are what it writes now.
import math
import os
import re
import struct
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "controls.txt")
DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "pedalboard.md")


def read_table(path=TABLE):
    """The rows of controls.txt (its format is described at its top): the
    objects' controls, the pedals and their controls, each a dict."""
    fields = {"object": ["cls", "selector", "inlet", "low", "high", "unit"],
              "pedal": ["name", "cls", "main", "after", "colour", "title"],
              "control": ["pedal", "name", "kind", "low", "high", "default", "step", "unit", "to", "target",
                          "preset", "label"]}
    rows = {k: [] for k in fields}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            words = line.split()
            if not words or line.startswith("#"):
                continue
            kind = words[0]
            if kind not in fields:
                raise SystemExit("%s:%d: unknown row '%s'" % (path, n, kind))
            names = fields[kind]
            free = kind != "control"
            if len(words) < len(names) + 1 + free or (not free and len(words) != len(names) + 1):
                raise SystemExit("%s:%d: a %s row has the fields %s" % (path, n, kind, " ".join(names)))
            row = {k: (None if v == "-" else v) for k, v in zip(names, words[1:])}
            if free:
                row["about"] = " ".join(words[len(names) + 1:])
            rows[kind].append(row)
    return rows


# The conversions from the board's units to the object's, as Pd objects.
CONVERSION = {None: [], "db": ["+ 100", "dbtorms"], "percent": ["* 0.01"]}


def pedals_of(rows):
    """The board's pedals as the patch is drawn from them. A slider:
    (control, label, low, high, default, selector or None, conversion
    objects); a selector the effect takes at a passive inlet is sent there
    as a float."""
    out = []
    for p in rows["pedal"]:
        mine = [c for c in rows["control"] if c["pedal"] == p["name"]]
        sliders, toggles, load, choices = [], [], [], []
        for c in mine:
            label = (c["label"] or c["name"]).replace("_", "\\ ")
            if c["kind"] == "fixed":
                load.append("%s %s" % (c["target"], c["default"]))
            elif c["kind"] == "toggle":
                toggles.append((c["name"], label, c["target"]))
            elif c["kind"] == "choice":
                choices.append((c["name"], label))
            else:
                if c["unit"]:
                    label += "\\ " + c["unit"]
                sliders.append((c["name"], label, float(c["low"]), float(c["high"]), float(c["default"]),
                                c["target"], CONVERSION[c["to"]], c["step"], c["kind"] == "log"))
        out.append(dict(name=p["name"], fx=p["cls"], colour=p["colour"], sliders=sliders, toggles=toggles,
                        choices=choices, title=p["title"].replace("_", " "),
                        load=load, main=p["main"],
                        kept=[c["name"] for c in mine if c["preset"] == "yes"],
                        values={c["name"]: float(c["default"]) for c in mine},
                        after=[o.replace("_", " ") for o in (p["after"] or "").split(",") if o]))
    return out


ROWS = read_table()
ALL = pedals_of(ROWS)
PEDALS = [p for p in ALL if p["fx"]]
OUTPUT_PEDAL = [p for p in ALL if p["name"] == "output"][0]
OUTPUT = OUTPUT_PEDAL["sliders"][0]  # its level
TEMPO = [p for p in ALL if p["name"] == "tempo"][0]
# The tempo's note values: a cell's name and its length in beats (0: off,
# the pedal's own time or rate).
NOTE_VALUES = [("off", 0), ("1/4", 1), ("1/8-dotted", 0.75), ("1/8", 0.5), ("1/8-triplet", 0.333333),
               ("1/16", 0.25)]

# The objects' float inlets (the table's object rows at inlet 1 and on).
INLETS = {}
for o in ROWS["object"]:
    if o["inlet"] != "0":
        INLETS.setdefault(o["cls"], {})[o["selector"]] = int(o["inlet"])

W = 310      # a face's width
ROW = 20     # a face's rows
BG = "#fcfcfc #000000 #000000"


def f32(x):
    """x rounded to Pd's 32-bit float."""
    return struct.unpack("f", struct.pack("f", x))[0]


def to_object(c, value):
    """A board control's value as its object receives it, computed as Pd's
    own objects compute it in 32-bit floats ([+ 100] [dbtorms], [* 0.01])."""
    v = f32(value)
    if c["to"] == "db":
        f = f32(v + 100)
        if f <= 0:
            return 0.0
        return f32(math.exp((2.302585092994046 * 0.05) * (min(f, 485) - 100.0)))  # Pd's LOGTEN
    if c["to"] == "percent":
        return f32(v * f32(0.01))
    return v


def pd_number(v):
    """The shortest text Pd reads back as the same 32-bit float."""
    for digits in range(6, 10):
        s = "%.*g" % (digits, v)
        if f32(float(s)) == v:
            return s
    return "%.9g" % v


def fmt(v):
    s = ("%.6f" % v).rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s


# Inlets and outlets of the vanilla objects the board's hidden parts use,
# for laying them out: class -> (inlets, outlets), or a function of the
# arguments.
def _counts(cls, args):
    if cls in ("t", "trigger"):
        return 1, len(args)
    if cls == "unpack":
        return 1, len(args)
    if cls in ("sel", "select", "route"):
        return 2 if len(args) == 1 else 1, len(args) + 1
    if cls in ("pack",):
        return len(args), 1
    if cls == "expr" or cls == "expr~":
        text = " ".join(args)
        ins = max([int(m) for m in re.findall(r"\$[fsv](\d)", text)] + [1])
        return ins, text.count("\\;") + 1
    if cls in ("r", "receive", "loadbang", "inlet", "inlet~"):
        return (0 if cls != "inlet~" else 0), (2 if args[:1] == ["fwd"] else 1)
    if cls in ("s", "send"):
        return (1 if args else 2), 0
    if cls in ("print", "outlet", "outlet~"):
        return 1, 0
    if cls in ("list",):
        kind = args[0] if args else "append"
        return {"split": (2, 3), "length": (1, 1), "trim": (1, 1)}.get(kind, (2, 1))
    if cls == "text":
        kind = args[0] if args else ""
        return {"get": (3, 2), "set": (3, 0), "size": (1, 1), "define": (1, 1)}.get(kind, (2, 1))
    if cls in ("moses",):
        return 2, 2
    if cls in ("line",):
        return 3, 1
    if cls in ("until", "spigot", "f", "float", "symbol", "delay", "metro", "tabread", "makefilename",
               "pdcontrol", "env~", "mod", "div"):
        return {"makefilename": (1, 1), "pdcontrol": (1, 1), "env~": (1, 1), "tabread": (1, 1)}.get(cls, (2, 1))
    return 2, 1


class Canvas:
    """A Pd canvas built box by box. Boxes placed at None are laid out by
    layout(): in rows by the longest path that reaches them, each wire
    kept clear of the boxes it passes."""

    def __init__(self, header):
        self.lines, self.wires, self.n = [header], [], 0
        self.boxes = {}    # box number -> [line index, x, y, kind, text]
        self.edges = []

    def add(self, rec):
        self.lines.append(rec + ";")
        self.n += 1
        return self.n - 1

    def box(self, kind, x, y, t):
        self.lines.append(None)
        self.boxes[self.n] = [len(self.lines) - 1, x, y, kind, t]
        self.n += 1
        return self.n - 1

    def obj(self, x, y, t):
        return self.box("obj", x, y, t)

    def msg(self, x, y, t):
        return self.box("msg", x, y, t)

    def text(self, x, y, t, width):
        return self.add("#X text %d %d %s, f %d" % (x, y, t, width))

    def wire(self, a, o, b, i):
        self.wires.append("#X connect %d %d %d %d;" % (a, o, b, i))
        self.edges.append((a, o, b, i))

    def chain(self, *boxes):
        for a, b in zip(boxes, boxes[1:]):
            self.wire(a, 0, b, 0)

    def sub(self, child, x, y, name, coords=None):
        self.lines += child.rendered() + child.wires + ([coords + ";"] if coords else [])
        return self.add("#X restore %d %d pd %s" % (x, y, name))

    def rendered(self):
        out = list(self.lines)
        for idx, x, y, kind, t in self.boxes.values():
            out[idx] = "#X %s %d %d %s;" % (kind, x, y, t)
        return out

    def text_all(self):
        return "\n".join(self.rendered() + self.wires) + "\n"

    # Layout of the boxes left at None.
    def _rect(self, n):
        _, x, y, kind, t = self.boxes[n]
        # Pd breaks a box's text at 60 characters and after each semicolon.
        parts = [len(p.strip()) for p in t.replace("\\;", "\n").replace("\\", "").split("\n")]
        rows = sum(max(1, (p + 44) // 45) for p in parts)
        chars = max(min(p, 60) for p in parts)
        return (x, y, x + chars * 7 + 4 + (5 if kind == "msg" else 0), y + 16 * rows + 5)

    def _ports(self, n):
        _, x, y, kind, t = self.boxes[n]
        if kind == "msg":
            return 1, 1
        words = t.replace("\\", "").split()
        return _counts(words[0], words[1:])

    def _at(self, n, k, outlet):
        x1, y1, x2, y2 = self._rect(n)
        ins, outs = self._ports(n)
        m = outs if outlet else ins
        x = x1 + (x2 - x1 - 7) * k / (m - 1) if m > 1 else x1
        return (x + 3, y2 if outlet else y1)

    def _crossings(self, placed):
        """The first box a wire runs through, or that overlaps another."""
        rects = {n: self._rect(n) for n in placed}
        for a, o, b, i in self.edges:
            if a not in self.boxes or b not in self.boxes:
                continue
            (x1, y1), (x2, y2) = self._at(a, o, True), self._at(b, i, False)
            for n, (l, t, r, btm) in rects.items():
                if n in (a, b):
                    continue
                if _segment_hits(x1, y1, x2, y2, l - 3, t + 1, r + 3, btm - 1):
                    # Where the wire is at the box's height: the box goes right of it.
                    lo, hi = sorted((y1, y2))
                    ys = [min(max(y, lo), hi) for y in (t, btm)]
                    xs = [x1 + (x2 - x1) * (y - y1) / (y2 - y1) for y in ys] if y2 != y1 else [max(x1, x2)]
                    return n, max(xs), b
        items = sorted(rects.items(), key=lambda kv: (kv[1][1], kv[1][0]))
        for i, (n, (l, t, r, btm)) in enumerate(items):
            for m, (l2, t2, r2, b2) in items[i + 1:]:
                if l < r2 + 8 and l2 < r + 8 and t < b2 + 6 and t2 < btm + 6:
                    return m, r, None
        return None

    def relayout(self, first, x0, y0, tag, right=1240, row=32):
        """Every box from number `first` on laid out again from (x0, y0): in
        rows by the longest path that reaches them (a box fed by nothing
        just above the first it feeds), each wire from one row to the next;
        a wire that would skip rows or run back up is a send and a receive
        (\\$0-<tag>-<k>) in the rows next to its ends."""
        wired = {a for a, o, b, i in self.edges} | {b for a, o, b, i in self.edges}
        alone = [n for n in self.boxes if n >= first and n not in wired]
        todo = [n for n in self.boxes if n >= first and n in wired]
        mine = set(todo)
        out = {n: [] for n in todo}
        for a, o, b, i in self.edges:
            if a in mine and b in mine:
                out[a].append(b)
        state, back = {}, set()

        def dfs(u):
            state[u] = 1
            for v in out[u]:
                if state.get(v) == 1:
                    back.add((u, v))
                elif not state.get(v):
                    dfs(v)
            state[u] = 2
        for n in todo:
            if not state.get(n):
                dfs(n)
        layer = {n: 0 for n in todo}
        changed = True
        while changed:
            changed = False
            for u in todo:
                for v in out[u]:
                    if (u, v) not in back and layer[v] < layer[u] + 1:
                        layer[v] = layer[u] + 1
                        changed = True
        for u in todo:
            later = [layer[v] for v in out[u] if (u, v) not in back]
            if later and not any(b == u and a in mine for a, o, b, i in self.edges):
                layer[u] = min(later) - 1
        for n in todo:
            layer[n] += 1   # room for a receive above the first row
        k = 0
        kept = []
        for a, o, b, i in self.edges:
            if a in mine and b in mine and layer[b] != layer[a] + 1:
                k += 1
                s = self.obj(None, None, "s \\$0-%s-%d" % (tag, k))
                r = self.obj(None, None, "r \\$0-%s-%d" % (tag, k))
                layer[s], layer[r] = layer[a] + 1, layer[b] - 1
                kept += [(a, o, s, 0), (r, 0, b, i)]
            else:
                kept.append((a, o, b, i))
        self.edges = kept
        self.wires = ["#X connect %d %d %d %d;" % e for e in kept]
        preds = {}
        for a, o, b, i in kept:
            preds.setdefault(b, []).append(a)
        lowest = min(layer.values())
        y = y0
        for L in range(lowest, max(layer.values()) + 1):
            cursor = x0
            row_nodes = sorted((n for n in layer if layer[n] == L),
                               key=lambda n: (min([self.boxes[p][1] for p in preds.get(n, [])
                                                   if self.boxes[p][1] is not None] or [x0]), n))
            bottom = y + 21
            for n in row_nodes:
                self.boxes[n][1], self.boxes[n][2] = cursor, y
                cursor = self._rect(n)[2] + 12
                bottom = max(bottom, self._rect(n)[3])
            # Bottoms in a line: every wire leaves the row below all its boxes.
            for n in row_nodes:
                self.boxes[n][2] += bottom - self._rect(n)[3]
                if cursor > right:
                    raise SystemExit("layout: a row too wide at " + self.boxes[n][4])
            y = bottom + row - 21
        cursor = x0
        for n in alone:
            self.boxes[n][1], self.boxes[n][2] = cursor, y
            if self._rect(n)[2] > right:
                cursor, y = x0, y + row
                self.boxes[n][1], self.boxes[n][2] = cursor, y
            cursor = self._rect(n)[2] + 12


def _segment_hits(x1, y1, x2, y2, l, t, r, b):
    """Does the segment from (x1, y1) to (x2, y2) pass through the rectangle?"""
    steps = 40
    for k in range(steps + 1):
        x = x1 + (x2 - x1) * k / steps
        y = y1 + (y2 - y1) * k / steps
        if l < x < r and t < y < b:
            return True
    return False


SLIDER = 141   # a slider's width: 140 steps of a pixel
NUMBER = 5     # its number box's width in characters


def position(lo, hi, d, log=False):
    """A slider's position for the value d (hundredths of a pixel, whole
    pixels: Pd takes the pixel as the slider loads)."""
    frac = math.log(d / lo) / math.log(hi / lo) if log else (d - lo) / (hi - lo)
    return int(round(frac * (SLIDER - 1))) * 100


def slider(c, x, y, send, recv, label, lo, hi, d, log=False):
    return c.obj(x, y, "hsl %d 15 %s %s %d 1 %s %s %s -100 8 0 10 %s %d 1"
                 % (SLIDER, fmt(lo), fmt(hi), 1 if log else 0, send, recv, label, BG, position(lo, hi, d, log)))


def toggle(c, x, y, send, recv, label):
    return c.obj(x, y, "tgl 15 1 %s %s %s 19 7 0 10 %s 0 1" % (send, recv, label, BG))


def per_step(step):
    """1/step as an integer: what a value is multiplied by to round it to
    its step (0.1 -> 10)."""
    return int(round(1 / float(step)))


def readout(c, x, y, name):
    """A slider's number box: it shows <name> as it is (midi-learn.pd sets
    it, so it sends nothing) and a value typed in it goes to <name>-set,
    as a preset or MIDI does: the slider moves."""
    c.add("#X floatatom %d %d %d 0 0 0 - %s-show %s-set" % (x, y, NUMBER, name, name))


def face_rows(p):
    return 1 + len(p["sliders"]) + len(p["toggles"]) + len(p["choices"])


def face_height(p):
    return 26 + ROW * face_rows(p)


NOTE_X = W + 60  # the hidden part's first column, clear of the face


def pedal(p):
    name, fx = p["name"], p["fx"]
    sliders = p["sliders"]
    h = face_height(p)
    ncols = len(sliders) + len(p["load"]) + len(p["toggles"]) + 2
    c = Canvas("#N canvas 40 40 1240 700 %s 0;" % name)
    c.obj(20, 20, "cnv 15 %d %d empty empty %s\\ \\ %s 6 12 0 12 %s #202020 0" % (W, h, name, fx, p["colour"]))
    toggle(c, 26, 44, "\\$0-%s-bypass" % name, "\\$0-%s-bypass-set" % name, "bypass")
    toggle(c, 120, 44, "\\$0-%s-learn" % name, "\\$0-%s-learn-set" % name, "learn")
    y = 44 + ROW
    for s in sliders:
        ctl = "\\$0-%s-%s" % (name, s[0])
        slider(c, 122, y, ctl + "-slider", ctl + "-set", s[1], s[2], s[3], s[4], s[8])
        y += ROW
    faced = y
    for t in p["toggles"]:
        toggle(c, 26, y, "\\$0-%s-%s" % (name, t[0]), "\\$0-%s-%s-set" % (name, t[0]), t[1])
        y += ROW
    for k, label in p["choices"]:
        # The cabinet's response: a cell for each, its name beside them.
        c.obj(122, y, "hradio 15 1 1 %d \\$0-%s-%s \\$0-%s-%s-set %s -100 8 0 10 %s %s"
              % (len(CABINETS), name, k, name, k, label, BG, fmt(p["values"][k])))
        c.add("#X symbolatom %d %d 15 0 0 0 - \\$0-%s-%s-name -" % (122 + 15 * len(CABINETS) + 6, y, name, k))
        y += ROW
    top = 20 + h + 80
    y = 44 + ROW
    for k, s in enumerate(sliders):
        readout(c, 122 + SLIDER + 4, y, "\\$0-%s-%s" % (name, s[0]))
        y += ROW
    c.text(NOTE_X, 20, "Ticked \\, bypass passes the dry signal (crossfade~ \\, 10 ms). Learn: the next MIDI "
           "controller moved drives %s (or the slider moved while learning \\, over the range it was moved "
           "through) \\, the next note switches the bypass (midi-learn.pd \\, note-learn.pd). Each slider's "
           "value is rounded to its step \\; a value typed in its number box moves it." % p["main"], 56)
    first = p is PEDALS[0]
    inl = c.obj(20, top - 60 if first else top, "inlet~")
    raw = inl
    if first:
        # The board's input: a sample that is not finite (or beyond any
        # level a signal reaches) is 0, so that no filter or feedback of
        # the board keeps it; every other sample passes as it is.
        inl = c.sub(finite(), 20, top + 60, "finite")
        c.wire(raw, 0, inl, 0)
    mid = top + 150          # the effect's row
    fxbox = c.obj(150, mid, "kestrum/" + fx)  # the library's own name: kestrum's object whatever else is loaded
    trails = any(t[0] == "trails" for t in p["toggles"])
    if trails:
        # The effect's input, times a gain that is 1 but for a fade to 0
        # while bypassed with trails on.
        fed = c.obj(60, top + 110, "*~")
        c.wire(inl, 0, fed, 0)
        c.wire(fed, 0, fxbox, 0)
    else:
        c.wire(inl, 0, fxbox, 0)
    col = 0
    last = fxbox
    y = mid + 30
    if p["choices"]:
        # The cabinets: one cabinet~ for each, its response set once at
        # load, each heard through its own gain (1 for the one chosen, 0
        # for the others, gliding over 20 ms): a new choice crossfades and
        # makes no memory while the board plays.
        reader = c.sub(cabinet_reader(name), 300, top + 60, "cabinets")
        rch = c.obj(NOTE_X + 510, top, "r \\$0-%s-ir" % name)
        mix = None
        for k in range(len(CABINETS)):
            cab = fxbox if k == 0 else c.obj(150 + 150 * k, mid, "kestrum/" + fx)
            if k:
                c.wire(inl, 0, cab, 0)
            c.wire(reader, k, cab, 0)
            xx = NOTE_X + 510 + 100 * k
            eq = c.obj(xx, top + 30, "== %d" % k)
            pk = c.obj(xx, top + 60, "pack 0 20")
            ln = c.obj(xx, mid + 30, "line~")
            c.wire(rch, 0, eq, 0)
            c.chain(eq, pk, ln)
            g = c.obj(150 + 150 * k, mid + 70, "*~")
            c.wire(cab, 0, g, 0)
            c.wire(ln, 0, g, 1)
            if mix is None:
                mix = g
            else:
                s = c.obj(150 + 150 * k, mid + 110, "+~")
                c.wire(mix, 0, s, 0)
                c.wire(g, 0, s, 1)
                mix = s
        last, y = mix, mid + 150
    for o in p["after"]:
        a = c.obj(150, y, o)
        c.wire(last, 0, a, 0)
        last, y = a, y + 30
    # The level, then the tone (both linear: the order is the layout's).
    levels = [s for s in sliders if s[5] == "*~"] + [s for s in sliders if s[5] == "tilt"]
    ordered = [s for s in sliders if s[5] not in ("*~", "tilt")] + [None] + levels
    for s in ordered:
        if s is None:
            # Messages sent once at load, and the toggles that reach the object.
            extra = [("loadbang", t) for t in p["load"]]
            extra += [("r \\$0-%s-%s" % (name, t[0]), "%s \\$1" % t[2]) for t in p["toggles"] if t[2]]
            for (src, t) in extra:
                x = NOTE_X + 170 * col
                col += 1
                a = c.obj(x, top + 40, src)
                m = c.msg(x, top + 100, t)
                c.wire(a, 0, m, 0)
                c.wire(m, 0, fxbox, 0)
            for t in p["toggles"]:
                if t[0] == "report":
                    # The level report: the pedal's input level in dBFS
                    # (RMS over 4096 samples), four lines a second while
                    # it is ticked.
                    x = NOTE_X + 170 * col
                    col += 1
                    rt = c.obj(240, top - 30, "r \\$0-%s-%s" % (name, t[0]))
                    env = c.obj(120, top - 30, "env~ 4096 11008")
                    c.wire(raw, 0, env, 0)
                    sp = c.obj(120, top, "spigot")
                    c.wire(env, 0, sp, 0)
                    c.wire(rt, 0, sp, 1)
                    c.wire(sp, 0, c.obj(120, top + 30, "s \\$0-%s-level" % name), 0)
                    rlev = c.obj(x, top + 40, "r \\$0-%s-level" % name)
                    db = c.obj(x, top + 70, "expr rint((\\$f1 - 100) * 10) / 10")
                    ls = c.obj(x, top + 100, "list prepend %s level" % name)
                    la = c.obj(x, top + 130, "list append dBFS")
                    lt = c.obj(x, top + 160, "list trim")
                    pr = c.obj(x, top + 190, "print pedalboard")
                    c.chain(rlev, db, ls, la, lt, pr)
            continue
        if s[5] in ("*~", "tilt"):
            col = max(col, 2)
        x = NOTE_X + 170 * col
        col += 1
        r = c.obj(x, top, "r \\$0-%s-%s" % (name, s[0]))
        if s[5] == "tilt":
            # A tilt EQ: lop~ 800 is the lows, the signal less it the
            # highs; the highs get half the value in dB, the lows minus
            # half, each gain gliding over 20 ms.
            t = c.obj(x, top + 30, "t f f")
            c.wire(r, 0, t, 0)
            gains = []
            for k, half in enumerate(("* -0.5", "* 0.5")):
                xx = x + 85 * k
                h1 = c.obj(xx, top + 60, half)
                h2 = c.obj(xx, top + 90, "+ 100")
                h3 = c.obj(xx, top + 120, "dbtorms")
                h4 = c.obj(xx, top + 150, "pack 0 20")
                h5 = c.obj(xx, top + 180, "line~")
                c.wire(t, 1 - k, h1, 0)
                c.chain(h1, h2, h3, h4, h5)
                gains.append(h5)
            col += 1
            lop = c.obj(240, y, "lop~ 800")
            diff = c.obj(150, y + 30, "-~")
            lows = c.obj(240, y + 60, "*~")
            highs = c.obj(150, y + 60, "*~")
            both = c.obj(150, y + 90, "+~")
            c.wire(last, 0, lop, 0)
            c.wire(last, 0, diff, 0)
            c.wire(lop, 0, diff, 1)
            c.wire(lop, 0, lows, 0)
            c.wire(diff, 0, highs, 0)
            c.wire(gains[0], 0, lows, 1)
            c.wire(gains[1], 0, highs, 1)
            c.wire(highs, 0, both, 0)
            c.wire(lows, 0, both, 1)
            last, y = both, y + 120
            continue
        if s[5] == "*~":
            # dB to gain: dbtorms counts a gain of 1 as 100.
            add = c.obj(x, top + 30, "+ 100")
            e = c.obj(x, top + 60, "dbtorms")
            pk = c.obj(x, top + 90, "pack 0 20")
            ln = c.obj(x, top + 120, "line~")
            c.chain(r, add, e, pk, ln)
            lev = c.obj(150, y, "*~")
            c.wire(last, 0, lev, 0)
            c.wire(ln, 0, lev, 1)
            last, y = lev, y + 30
            continue
        prev, yy = r, top + 30
        for o in s[6]:
            b = c.obj(x, yy, o)
            c.wire(prev, 0, b, 0)
            prev, yy = b, yy + 30
        inlet = INLETS.get(fx, {}).get(s[5])
        if inlet is not None:
            c.wire(prev, 0, fxbox, inlet)
        else:
            m = c.msg(x, top + 100, "%s \\$1" % s[5])
            c.wire(prev, 0, m, 0)
            c.wire(m, 0, fxbox, 0)
    yb = y + 40
    if first:
        c.wire(inl, 0, c.sub(meter("input"), 200, yb + 50, "input-meter"), 0)
        c.wire(inl, 0, c.sub(tuner_listen(), 200, yb + 20, "tuner"), 0)
    byp = c.obj(NOTE_X, yb - 34, "r \\$0-%s-bypass" % name)
    xf = c.obj(20, yb, "crossfade~")
    c.wire(byp, 0, xf, 0)
    c.wire(inl, 0, xf, 1)
    c.wire(last, 0, xf, 2)
    if trails:
        c.wire(c.obj(NOTE_X + 170, yb - 34, "r \\$0-%s-trails" % name), 0, xf, 3)
        c.wire(c.sub(trails_gain(name), 150, top + 60, "trails-gain"), 0, fed, 1)
    out = c.obj(20, yb + 40, "outlet~")
    c.wire(xf, 0, out, 0)
    # MIDI: the pedal's learn and note (its bypass), then a controller
    # binding for every slider.
    c.obj(NOTE_X, yb + 40, "note-learn \\$0 %s %s-%s bypass" % (name, name, p["main"]))
    for k, s in enumerate(sliders):
        c.obj(20 + 400 * (k % 3), yb + 80 + 30 * (k // 3), learn_box(name, s))
    return c, h


def read_cabinets():
    """The library's cabinets by name, in cabinets/cabinets.txt's order (the
    first the default)."""
    with open(os.path.join(os.path.dirname(TABLE), "cabinets", "cabinets.txt"), encoding="utf-8") as f:
        return [line.split()[0] for line in f if line.strip() and not line.startswith("#")]


CABINETS = read_cabinets()


def cabinet_reader(name):
    """The cabinet pedal's responses: every cabinet read at load into an
    array of its own (the file for the rate, 44.1 or 48 kHz, found beside
    the board or in ../cabinets) and set on its own cabinet~ (outlet k), all
    in the message thread as the board loads; one that cannot be read is
    not set (its cabinet~ passes its input, soundfiler says why). The
    chosen cabinet's name is shown beside its cells."""
    c = Canvas("#N canvas 200 200 900 620 cabinets 0;")
    lb = c.obj(None, None, "loadbang")
    sr = c.obj(None, None, "samplerate~")
    rate = c.obj(None, None, "expr 44100 + 3900 * (\\$f1 >= 46050)")
    c.chain(lb, sr, rate)
    fan = c.obj(None, None, "t " + " ".join("f" for _ in CABINETS))
    c.wire(rate, 0, fan, 0)
    for k, cab in enumerate(CABINETS):
        mk = c.obj(None, None, "makefilename %s-%%d.wav" % cab)
        c.wire(fan, len(CABINETS) - 1 - k, mk, 0)
        ap = c.obj(None, None, "list append \\$0-cab-%d" % k)
        c.wire(mk, 0, ap, 0)
        pre = c.obj(None, None, "list prepend read -resize")
        c.wire(ap, 0, pre, 0)
        tr = c.obj(None, None, "list trim")
        c.wire(pre, 0, tr, 0)
        sf = c.obj(None, None, "soundfiler")
        c.wire(tr, 0, sf, 0)
        # Set if it was read (soundfiler says 0 samples if not).
        ok = c.obj(None, None, "> 0")
        c.wire(sf, 0, ok, 0)
        sel = c.obj(None, None, "sel 1")
        c.wire(ok, 0, sel, 0)
        sym = c.obj(None, None, "symbol \\$0-cab-%d" % k)
        c.wire(sel, 0, sym, 0)
        st = c.msg(None, None, "set \\$1")
        c.wire(sym, 0, st, 0)
        c.wire(st, 0, c.obj(None, None, "outlet"), 0)
    # Its name beside the cells.
    rc = c.obj(None, None, "r \\$0-%s-ir" % name)
    get = c.obj(None, None, "text get \\$0-cabinet-names")
    c.wire(rc, 0, get, 0)
    c.wire(get, 0, c.obj(None, None, "s \\$0-%s-ir-name" % name), 0)
    c.relayout(0, 20, 20, "cab")
    for k in range(len(CABINETS)):
        c.obj(20 + 160 * k, 560, "array define \\$0-cab-%d" % k)
    c.add("#X obj 520 560 text define -k \\$0-cabinet-names")
    c.lines.append("#A set " + " \\; ".join(CABINETS) + " \\;;")
    c.text(560, 20, "Every cabinet of the library read at load (the file for 44.1 or 48 kHz \\, beside the "
           "board or in ../cabinets: the board declares that path) and set on its own cabinet~.", 40)
    return c


def tempo():
    """The tempo: tap (its interval the mean of the last four, a pause over
    2 s starts again), the BPM, and the note values the echo's time and the
    tremolo's rate follow (60000 / BPM * beats ms, BPM / 60 / beats Hz),
    set on their sliders."""
    p = TEMPO
    h = face_height(p)
    c = Canvas("#N canvas 40 40 1240 700 tempo 0;")
    c.obj(20, 20, "cnv 15 %d %d empty empty tempo 6 12 0 12 %s #202020 0" % (W, h, p["colour"]))
    c.obj(26, 44, "bng 15 250 50 0 \\$0-tempo-tap \\$0-tempo-tap-set tap 19 7 0 10 %s" % BG)
    toggle(c, 120, 44, "\\$0-tempo-learn", "\\$0-tempo-learn-set", "learn")
    s = p["sliders"][0]
    slider(c, 122, 64, "\\$0-tempo-bpm-slider", "\\$0-tempo-bpm-set", s[1], s[2], s[3], s[4])
    readout(c, 122 + SLIDER + 4, 64, "\\$0-tempo-bpm")
    y = 84
    for name, label in p["choices"]:
        c.obj(122, y, "hradio 15 1 1 %d \\$0-tempo-%s \\$0-tempo-%s-set %s -100 8 0 10 %s 0"
              % (len(NOTE_VALUES), name, name, label, BG))
        c.add("#X symbolatom %d %d 11 0 0 0 - \\$0-tempo-%s-name -" % (122 + 15 * len(NOTE_VALUES) + 6, y, name))
        y += ROW
    c.text(NOTE_X, 20, "Tap (or its note \\, learned as a pedal's bypass is): the tempo is the mean of the last "
           "four intervals \\; a pause over 2 s starts again. Or type the BPM. A note value (off \\, 1/4 \\, "
           "dotted 1/8 \\, 1/8 \\, 1/8 triplet \\, 1/16) sets the echo's time (60000 / BPM * beats ms) or "
           "the tremolo's rate (BPM / 60 / beats Hz) on their sliders whenever the tempo or the note changes.", 56)
    # Tap.
    main, c = c, Canvas("#N canvas 60 60 1000 600 tap 0;")
    rt = c.obj(None, None, "r \\$0-tempo-tap")
    tt = c.obj(None, None, "t b b b")
    timer = c.obj(None, None, "timer")
    c.wire(rt, 0, tt, 0)
    c.wire(tt, 2, timer, 1)
    c.wire(tt, 0, timer, 0)
    # The first tap since load only starts, as one after a pause does.
    since = c.obj(None, None, "expr if(\\$f2 \\, \\$f1 \\, 1e+09)")
    c.wire(timer, 0, since, 0)
    started = c.msg(None, None, "1")
    c.wire(tt, 1, started, 0)
    c.wire(started, 0, since, 1)
    mo = c.obj(None, None, "moses 2000")
    c.wire(since, 0, mo, 0)
    # The intervals, the newest first.
    pre = c.obj(None, None, "list append")
    c.wire(mo, 0, pre, 0)
    clear = c.obj(None, None, "t b")
    c.wire(mo, 1, clear, 0)
    c.wire(clear, 0, pre, 1)
    four = c.obj(None, None, "list split 4")
    c.wire(pre, 0, four, 0)
    keep = c.obj(None, None, "t l l")
    c.wire(four, 0, keep, 0)
    c.wire(four, 2, keep, 0)
    c.wire(keep, 1, pre, 1)
    tm = c.obj(None, None, "t l l")
    c.wire(keep, 0, tm, 0)
    ln = c.obj(None, None, "list length")
    c.wire(tm, 1, ln, 0)
    pad = c.obj(None, None, "list append 0 0 0")
    c.wire(tm, 0, pad, 0)
    cut = c.obj(None, None, "list split 4")
    c.wire(pad, 0, cut, 0)
    un = c.obj(None, None, "unpack f f f f")
    c.wire(cut, 0, un, 0)
    mean = c.obj(None, None, "expr 60000 / ((\\$f1 + \\$f2 + \\$f3 + \\$f4) / \\$f5)")
    for k in range(4):
        c.wire(un, k, mean, k)
    c.wire(ln, 0, mean, 4)
    c.wire(mean, 0, c.obj(None, None, "s \\$0-tempo-bpm-set"), 0)
    c.relayout(0, 20, 20, "tap")
    main.sub(c, 20, 20 + h + 40, "tap")
    c = Canvas("#N canvas 60 60 1240 600 sync 0;")
    # The echo's time and the tremolo's rate.
    rb = c.obj(None, None, "r \\$0-tempo-bpm")
    tb = c.obj(None, None, "t b b f")
    c.wire(rb, 0, tb, 0)
    beats = "tabread \\$0-beats"
    for k, (name, target, formula) in enumerate((("echo", "echo-time", "60000 / \\$f2 * \\$f1"),
                                                  ("tremolo", "tremolo-rate", "\\$f2 / 60 / \\$f1"))):
        rn = c.obj(None, None, "r \\$0-tempo-%s" % name)
        be = c.obj(None, None, beats)
        c.wire(rn, 0, be, 0)
        te = c.obj(None, None, "t f f")
        c.wire(be, 0, te, 0)
        held = c.obj(None, None, "f")
        c.wire(te, 1, held, 1)
        c.wire(tb, 1 - k, held, 0)
        ex = c.obj(None, None, "expr if(\\$f1 > 0 \\, %s \\, -1)" % formula)
        c.wire(te, 0, ex, 0)
        c.wire(held, 0, ex, 0)
        c.wire(tb, 2, ex, 1)
        on = c.obj(None, None, "moses 0")
        c.wire(ex, 0, on, 0)
        c.wire(on, 1, c.obj(None, None, "s \\$0-%s-set" % target), 0)
        # Its name in the box beside it (which sends nothing on).
        get = c.obj(None, None, "text get \\$0-note-names")
        c.wire(rn, 0, get, 0)
        c.wire(get, 0, c.obj(None, None, "s \\$0-tempo-%s-name" % name), 0)
    c.relayout(0, 20, 20, "sync")
    main.sub(c, 120, 20 + h + 40, "sync")
    c = main
    c.add("#X obj 300 620 array define -k \\$0-beats %d" % len(NOTE_VALUES))
    c.lines.append("#A 0 " + " ".join(str(v) for n, v in NOTE_VALUES) + ";")
    c.add("#X obj 20 620 text define -k \\$0-note-names")
    c.lines.append("#A set " + " \\; ".join(n for n, v in NOTE_VALUES) + " \\;;")
    c.obj(20, 660, "note-learn \\$0 tempo tempo-bpm tap")
    c.obj(300, 660, learn_box("tempo", s))
    return c, h


def meter(name):
    """A level meter's signal side: the RMS level in dBFS (window 2048,
    every 1024 samples) as the width of a bar from -60 to 0 dBFS
    (<name>-bar), and <name>-clip 1 for a second after any sample at or
    beyond 0.999 (what clip~ takes off it is not silent)."""
    c = Canvas("#N canvas 100 100 800 420 %s-meter 0;" % name)
    inl = c.obj(20, 20, "inlet~")
    env = c.obj(20, 60, "env~ 2048 1024")
    width = c.obj(20, 100, "expr max(1 \\, min(%d \\, (\\$f1 - 40) * %d / 60))" % (SLIDER, SLIDER))
    size = c.msg(20, 140, "vis_size \\$1 9")
    bar = c.obj(20, 180, "s \\$0-%s-bar" % name)
    c.wire(inl, 0, env, 0)
    c.chain(env, width, size, bar)
    cl = c.obj(450, 60, "clip~ -0.999 0.999")
    over = c.obj(450, 100, "-~")
    c.wire(inl, 0, cl, 0)
    c.wire(inl, 0, over, 0)
    c.wire(cl, 0, over, 1)
    env2 = c.obj(450, 140, "env~ 1024 512")
    c.wire(over, 0, env2, 0)
    gt = c.obj(450, 180, "> 0")
    sel = c.obj(450, 210, "sel 1")
    t = c.obj(450, 240, "t b b")
    c.chain(env2, gt, sel, t)
    on = c.msg(550, 280, "1")
    wait = c.obj(450, 280, "delay 1000")
    off = c.msg(450, 310, "0")
    sc = c.obj(450, 350, "s \\$0-%s-clip" % name)
    c.wire(t, 1, on, 0)
    c.wire(t, 0, wait, 0)
    c.wire(wait, 0, off, 0)
    c.wire(on, 0, sc, 0)
    c.wire(off, 0, sc, 0)
    c.text(20, 260, "The %s meter on the output's face." % name, 30)
    return c


def meter_face(c, y, name, label):
    """A meter's row on a face: a dark bar, the level's bar over it, a
    clip light."""
    c.obj(122, y + 3, "cnv 9 %d 9 empty empty %s -96 4 0 10 #404040 #202020 0" % (SLIDER, label))
    c.obj(122, y + 3, "cnv 9 1 9 empty \\$0-%s-bar empty 0 0 0 10 #40c040 #202020 0" % name)
    c.obj(122 + SLIDER + 6, y, "tgl 15 0 empty \\$0-%s-clip clip 19 7 0 10 #fcfcfc #e00000 #000000 0 1" % name)


def trails_gain(name):
    """The effect's input gain of a pedal with trails: 1 - bypass * trails,
    over crossfade~'s 10 ms (from 1 at once at load)."""
    c = Canvas("#N canvas 200 200 520 360 trails-gain 0;")
    rtr = c.obj(20, 20, "r \\$0-%s-trails" % name)
    rb = c.obj(200, 20, "r \\$0-%s-bypass" % name)
    tb = c.obj(20, 50, "t b f")
    held = c.obj(200, 80, "f")
    gain = c.obj(20, 120, "expr 1 - \\$f1 * \\$f2")
    ramp = c.msg(20, 150, "\\$1 10")
    lb = c.obj(160, 150, "loadbang")
    one = c.msg(160, 180, "1")
    ln = c.obj(20, 220, "line~")
    out = c.obj(20, 260, "outlet~")
    c.wire(rtr, 0, tb, 0)
    c.wire(rb, 0, held, 0)
    c.wire(tb, 0, held, 0)
    c.wire(held, 0, gain, 0)
    c.wire(tb, 1, gain, 1)
    c.chain(gain, ramp, ln, out)
    c.wire(lb, 0, one, 0)
    c.wire(one, 0, ln, 0)
    c.text(240, 220, "The %s's input: 1 \\, faded to 0 while it is bypassed with trails on." % name, 30)
    return c


def tuner_listen():
    """The tuner on the board's input: tuner~ in a subpatch switched on
    only while the tuner is, its pitch and whether it has one sent on."""
    c = Canvas("#N canvas 200 200 520 360 tuner 0;")
    inl = c.obj(20, 20, "inlet~")
    tu = c.obj(20, 60, "kestrum/tuner~")
    c.wire(inl, 0, tu, 0)
    c.wire(tu, 0, c.obj(20, 100, "s \\$0-tuner-pitch"), 0)
    c.wire(tu, 1, c.obj(160, 100, "s \\$0-tuner-found"), 0)
    ron = c.obj(300, 20, "r \\$0-tuner-on")
    lb = c.obj(420, 20, "loadbang")
    zero = c.msg(420, 50, "0")
    sw = c.obj(300, 90, "switch~")
    c.wire(ron, 0, sw, 0)
    c.wire(lb, 0, zero, 0)
    c.wire(zero, 0, sw, 0)
    c.text(20, 160, "tuner~ hears the board's input while the tuner's toggle is on (switch~): no cost otherwise.", 40)
    return c


NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


def tuner_face():
    """The tuner's face: on (the output muted), the note's name and octave
    and how far the pitch is from it in cents, shown ten times a second;
    "-" when no pitch is found."""
    p = [q for q in ALL if q["name"] == "tuner"][0]
    h = 26 + ROW * 2
    c = Canvas("#N canvas 40 40 1000 520 tuner 0;")
    c.obj(20, 20, "cnv 15 %d %d empty empty tuner 6 12 0 12 %s #202020 0" % (W, h, p["colour"]))
    t = p["toggles"][0]
    toggle(c, 26, 44, "\\$0-tuner-%s" % t[0], "\\$0-tuner-%s-set" % t[0], t[1])
    c.add("#X symbolatom 150 44 3 0 0 0 - \\$0-tuner-name -")
    c.add("#X floatatom 180 44 2 0 0 0 - \\$0-tuner-octave -")
    c.add("#X floatatom 210 44 4 0 0 0 - \\$0-tuner-cents -")
    c.obj(246, 52, "cnv 1 1 1 empty empty cents 0 0 0 10 %s #404040 0" % p["colour"])
    c.text(NOTE_X, 20, "Tune: while ticked \\, the board's output is muted and the input's note shows (its name \\, "
           "its octave \\, and how far the pitch is from it in cents: + sharp \\, - flat) \\, ten times a second. "
           "A4 is 440 Hz (tuner~'s reference).", 56)
    first = c.n
    rp = c.obj(None, None, "r \\$0-tuner-pitch")
    held = c.obj(None, None, "f")
    c.wire(rp, 0, held, 1)
    ron = c.obj(None, None, "r \\$0-tuner-on")
    tick = c.obj(None, None, "metro 100")
    c.wire(ron, 0, tick, 0)
    rf = c.obj(None, None, "r \\$0-tuner-found")
    found = c.obj(None, None, "f")
    c.wire(rf, 0, found, 1)
    tt = c.obj(None, None, "t b b")
    c.wire(tick, 0, tt, 0)
    c.wire(tt, 1, found, 0)
    sel = c.obj(None, None, "sel 0")
    c.wire(found, 0, sel, 0)
    none = c.msg(None, None, "symbol -")
    c.wire(sel, 0, none, 0)
    c.wire(none, 0, c.obj(None, None, "s \\$0-tuner-name"), 0)
    gate = c.obj(None, None, "spigot")
    c.wire(tt, 0, held, 0)
    c.wire(held, 0, gate, 0)
    c.wire(found, 0, gate, 1)
    split = c.obj(None, None, "t f f")
    c.wire(gate, 0, split, 0)
    cents = c.obj(None, None, "expr rint((\\$f1 - rint(\\$f1)) * 100)")
    c.wire(split, 1, cents, 0)
    c.wire(cents, 0, c.obj(None, None, "s \\$0-tuner-cents"), 0)
    note = c.obj(None, None, "expr rint(\\$f1)")
    c.wire(split, 0, note, 0)
    tn = c.obj(None, None, "t f f")
    c.wire(note, 0, tn, 0)
    octave = c.obj(None, None, "expr floor(\\$f1 / 12) - 1")
    c.wire(tn, 1, octave, 0)
    c.wire(octave, 0, c.obj(None, None, "s \\$0-tuner-octave"), 0)
    letter = c.obj(None, None, "mod 12")
    c.wire(tn, 0, letter, 0)
    get = c.obj(None, None, "text get \\$0-note-letters")
    c.wire(letter, 0, get, 0)
    c.wire(get, 0, c.obj(None, None, "s \\$0-tuner-name"), 0)
    c.relayout(first, 20, 20 + h + 40, "tuner")
    c.add("#X obj 20 480 text define -k \\$0-note-letters")
    c.lines.append("#A set " + " \\; ".join(NOTE_NAMES) + " \\;;")
    return c, h


def finite():
    """The board's input with every sample that is not finite (NaN, ±inf,
    beyond 1e29) made 0 and every other passed as it is, from objects that
    make no memory as they run (expr~ makes a vector every tick): max~ and
    min~ take NaN and inf to ±1e30, clip~ to ±1e29 leaves a difference only
    there, which, scaled and clipped to 1, takes the sample out (c - c * 0 is
    c itself)."""
    c = Canvas("#N canvas 200 200 620 420 finite 0;")
    inl = c.obj(20, 20, "inlet~")
    lo = c.obj(20, 50, "max~ -1e+30")
    hi = c.obj(20, 80, "min~ 1e+30")
    cl = c.obj(120, 110, "clip~ -1e+29 1e+29")
    d = c.obj(20, 170, "-~")
    ab = c.obj(20, 200, "abs~")
    sc = c.obj(20, 230, "*~ 1e-20")
    k = c.obj(20, 260, "clip~ 0 1")
    ck = c.obj(150, 300, "*~")
    out = c.obj(150, 340, "-~")
    o = c.obj(150, 380, "outlet~")
    c.chain(inl, lo, hi, cl)
    c.wire(hi, 0, d, 0)
    c.wire(cl, 0, d, 1)
    c.chain(d, ab, sc, k)
    c.wire(cl, 0, ck, 0)
    c.wire(k, 0, ck, 1)
    c.wire(cl, 0, out, 0)
    c.wire(ck, 0, out, 1)
    c.wire(out, 0, o, 0)
    c.text(300, 20, "The board's input: NaN and infinities (and anything beyond 1e29) are 0 \\, every other "
           "sample passes as it is.", 36)
    return c


def learn_box(name, s):
    """A slider's midi-learn.pd: its value rounded, shown, and its MIDI."""
    return "midi-learn \\$0 %s %s-%s %s %s %d %d" % (name, name, s[0], fmt(s[2]), fmt(s[3]), 1 if s[8] else 0,
                                                   per_step(s[7]))


def names():
    """Every value a preset keeps: the controls, the bypasses, the bindings
    (a controller and its range for every slider, a note for the bypass),
    and the slot's name last."""
    out = []
    for p in PEDALS:
        n = p["name"]
        out.append(n + "-bypass")
        out += ["%s-%s" % (n, k) for k in p["kept"]]
        for s in p["sliders"]:
            out += ["%s-%s-cc" % (n, s[0]), "%s-%s-cc-low" % (n, s[0]), "%s-%s-cc-high" % (n, s[0])]
        out.append(n + "-note")
    out += ["tempo-%s" % k for k in TEMPO["kept"]]
    for s in TEMPO["sliders"]:
        out += ["tempo-%s-cc" % s[0], "tempo-%s-cc-low" % s[0], "tempo-%s-cc-high" % s[0]]
    out.append("tempo-note")
    out += ["output-%s" % k for k in OUTPUT_PEDAL["kept"]]
    return out


def defaults():
    d = {}
    for p in PEDALS:
        n = p["name"]
        d[n + "-bypass"] = 0
        for k, v in p["values"].items():
            d["%s-%s" % (n, k)] = v
        for s in p["sliders"]:
            d["%s-%s-cc" % (n, s[0])] = -1
            d["%s-%s-cc-low" % (n, s[0])] = s[2]
            d["%s-%s-cc-high" % (n, s[0])] = s[3]
        d[n + "-note"] = -1
    for k, v in TEMPO["values"].items():
        d["tempo-" + k] = v
    for s in TEMPO["sliders"]:
        d["tempo-%s-cc" % s[0]] = -1
        d["tempo-%s-cc-low" % s[0]] = s[2]
        d["tempo-%s-cc-high" % s[0]] = s[3]
    d["tempo-note"] = -1
    for k, v in OUTPUT_PEDAL["values"].items():
        d["output-" + k] = v
    return d


# The shipped slots' names: a slot's name is one word.
SLOT_NAMES = ["default"] * 8


def preset_line(k):
    d = defaults()
    return " ".join("%s %s" % (n, fmt(d[n])) for n in names()) + " preset-name " + SLOT_NAMES[k]


OUTPUT_ROWS = 7
LOOK_AHEAD = 60   # the limiter's, in samples: the board's whole latency


def output():
    c = Canvas("#N canvas 40 40 1240 760 output 0;")
    h = 26 + ROW * OUTPUT_ROWS
    c.obj(20, 20, "cnv 15 %d %d empty empty output\\ \\ limiter\\ to\\ dac~ 6 12 0 12 #e8e8e8 #202020 0" % (W, h))
    slider(c, 122, 44, "\\$0-output-level-slider", "\\$0-output-level-set", OUTPUT[1], OUTPUT[2], OUTPUT[3], OUTPUT[4])
    # The preset slots, numbered above their cells, the slot's name (typed
    # to rename it, kept by save), save, and what the last save did.
    for k in range(8):
        c.obj(26 + 15 * k + 4, 66, "cnv 1 1 1 empty empty %d 0 0 0 10 #e8e8e8 #404040 0" % (k + 1))
    c.obj(26, 76, "hradio 15 1 0 8 \\$0-preset \\$0-preset-set empty 0 -8 0 10 %s 0" % BG)
    c.obj(160, 76, "bng 15 250 50 0 \\$0-save \\$0-save-set save 19 7 0 10 %s" % BG)
    c.add("#X symbolatom 122 100 12 0 0 0 - \\$0-preset-name-set \\$0-preset-name")
    c.obj(26, 100, "cnv 1 1 1 empty empty preset\\ name 0 8 0 10 #e8e8e8 #404040 0")
    c.obj(26, 122, "cnv 1 1 1 empty \\$0-save-status empty 0 8 0 10 #e8e8e8 #404040 0")
    meter_face(c, 140, "input", "input")
    meter_face(c, 160, "output", "output")
    c.text(NOTE_X, 20, "The output level (dB) \\, then a look-ahead limiter: no peak above -0.95 dBFS reaches dac~ "
           "whatever the pedals do. Presets: click a slot to recall it (program change 1 to 8 too) \\, save stores "
           "every control and MIDI binding and the slot's name in the slot shown \\, in pedalboard-presets.txt "
           "beside the patch \\, and says below whether it could.", 60)
    top = 20 + h + 60
    inl = c.obj(20, top, "inlet~")
    readout(c, 122 + SLIDER + 4, 44, "\\$0-output-level")
    c.obj(NOTE_X + 300, top, learn_box("output", OUTPUT))
    r = c.obj(NOTE_X, top, "r \\$0-output-level")
    add = c.obj(NOTE_X, top + 30, "+ 100")
    e = c.obj(NOTE_X, top + 60, "dbtorms")
    pk = c.obj(NOTE_X, top + 90, "pack 0 20")
    ln = c.obj(NOTE_X, top + 120, "line~")
    c.chain(r, add, e, pk, ln)
    lev = c.obj(20, top + 160, "*~")
    c.wire(inl, 0, lev, 0)
    c.wire(ln, 0, lev, 1)
    # What reaches the limiter: the output meter's clip says it works hard.
    c.wire(lev, 0, c.sub(meter("output"), 150, top + 200, "output-meter"), 0)
    # The limiter: env follows every peak at once and falls by 0.01 % a
    # sample; the gain that brings env down to 0.891 (-1 dBFS), averaged
    # over 16 points of the last 60 samples, multiplies the signal 60
    # samples late. Every gain averaged was taken while the delayed sample
    # was in the window, when env was at least that sample's size times
    # 0.9999^60, so the output stays below 0.891 / 0.994 = 0.897.
    # (The floor by [max~], not by expr~'s max(), which makes a vector in
    # every DSP tick: the board stays free of allocation in the audio path,
    # as a plugin must be. The same floats either way.)
    env = c.obj(300, top + 190, "fexpr~ max(abs(\\$x1) \\, \\$y1[-1]*0.9999)")
    floor = c.obj(300, top + 220, "max~ 0.891")
    g = c.obj(300, top + 250, "expr~ 0.891/\\$v1")
    taps = "+".join("\\$x2[-%d]" % k for k in range(0, 61, 4)).replace("[-0]", "[0]")
    lim = c.obj(20, top + 290, "fexpr~ \\$x1[-60]*(%s)/16" % taps)
    c.wire(lev, 0, env, 0)
    c.chain(env, floor, g)
    c.wire(g, 0, lim, 1)
    c.wire(lev, 0, lim, 0)
    # Recalling a preset: the output fades out in 15 ms, the values change
    # at 20 ms, and it fades back in from 45 ms (every crossfade and level
    # ramp done by then).
    y = top + 360
    rd = c.obj(500, y, "r \\$0-dip")
    t = c.obj(500, y + 30, "t b b")
    d = c.obj(500, y + 60, "delay 45")
    down = c.msg(600, y + 60, "0 15")
    up = c.msg(500, y + 90, "1 15")
    # The board's latency, the look-ahead, told to the hosts that
    # compensate for it where they run the board: plugdata's receiver
    # __latency_compensation (samples) and Camomile's "audio latency
    # <samples>" to its receiver camomile. The two receivers here make
    # the message go nowhere, silently, in any other host.
    lat = c.obj(880, y, "loadbang")
    tell = c.msg(880, y + 30, "\\; __latency_compensation %d \\; camomile audio latency %d" % (LOOK_AHEAD, LOOK_AHEAD))
    c.wire(lat, 0, tell, 0)
    c.obj(880, y + 100, "r __latency_compensation")
    c.obj(880, y + 130, "r camomile")
    lb = c.obj(700, y, "loadbang")
    one = c.msg(700, y + 60, "1")
    dl = c.obj(500, y + 130, "line~")
    c.wire(rd, 0, t, 0)
    c.wire(t, 0, d, 0)
    c.wire(t, 1, down, 0)
    c.wire(d, 0, up, 0)
    c.wire(up, 0, dl, 0)
    c.wire(down, 0, dl, 0)
    c.wire(lb, 0, one, 0)
    c.wire(one, 0, dl, 0)
    dip = c.obj(20, top + 520, "*~")
    c.wire(lim, 0, dip, 0)
    c.wire(dl, 0, dip, 1)
    # Muted while the tuner is on (10 ms; 1 at once at load).
    mute = c.obj(20, top + 560, "*~")
    c.wire(dip, 0, mute, 0)
    rt = c.obj(150, top + 380, "r \\$0-tuner-on")
    off = c.obj(150, top + 410, "== 0")
    ramp = c.msg(150, top + 440, "\\$1 10")
    lb1 = c.obj(250, top + 410, "loadbang")
    one1 = c.msg(250, top + 440, "1")
    lm = c.obj(150, top + 470, "line~")
    c.chain(rt, off, ramp, lm)
    c.chain(lb1, one1)
    c.wire(one1, 0, lm, 0)
    c.wire(lm, 0, mute, 1)
    out = c.obj(20, top + 600, "outlet~")
    c.wire(mute, 0, out, 0)
    return c, h


def presets():
    ns = names()
    c = Canvas("#N canvas 100 40 1000 710 presets 0;")
    c.text(20, 10, "Every value a preset keeps is tracked in \\$0-values (pd track) \\, in the order of \\$0-names. "
           "A slot is one line of pedalboard-presets.txt beside the patch: name value name value ...", 100)
    c.add("#X obj 20 70 text define -k \\$0-names")
    c.lines.append("#A set " + " \\; ".join(ns) + " \\;;")
    c.obj(230, 70, "array define \\$0-values %d" % len(ns))
    rtp = c.obj(480, 50, "r \\$0-presets-text")
    c.add("#X obj 480 80 text define -k \\$0-presets")
    c.lines.append("#A set " + " \\; ".join(preset_line(k) for k in range(8)) + " \\;;")
    tdp = c.n - 1
    c.wire(rtp, 0, tdp, 0)
    # In parts of 48 names, each as much as its window holds.
    for part in range(0, len(ns), 48):
        track = Canvas("#N canvas 20 20 1240 700 track 0;")
        for i, n in enumerate(ns[part:part + 48], part):
            x, y = 20 + 205 * ((i - part) % 6), 20 + 80 * ((i - part) // 6)
            r = track.obj(x, y, "r \\$0-%s" % n)
            pk = track.obj(x, y + 25, "pack f %d" % i)
            t = track.obj(x, y + 50, "tabwrite \\$0-values")
            track.chain(r, pk, t)
        c.sub(track, 900, 80 + 30 * (part // 48), "track")
    # At load the slots hold the defaults (above), then the file replaces them.
    lb = c.obj(20, 130, "loadbang")
    rd = c.msg(20, 160, "read pedalboard-presets.txt")
    store = c.obj(20, 190, "s \\$0-presets-text")
    c.chain(lb, rd, store)
    # Recall: the slot's pairs, one by one, each value to its control's -set name.
    x = 480
    rr = c.obj(x, 130, "r \\$0-preset")
    tr = c.obj(x, 160, "t f f")
    check = c.obj(x + 100, 190, "s \\$0-recall-check")
    now = c.obj(x - 80, 250, "r \\$0-recall-now")
    slot = c.obj(x + 100, 250, "f")
    c.wire(rr, 0, tr, 0)
    c.wire(tr, 1, slot, 1)
    c.wire(tr, 0, check, 0)
    c.wire(now, 0, slot, 0)
    get = c.obj(x, 280, "text get \\$0-presets")
    c.wire(slot, 0, get, 0)
    drip = c.obj(x, 310, "t b a")
    c.wire(get, 0, drip, 0)
    un = c.obj(x, 340, "until")
    held = c.obj(x + 60, 370, "list")
    c.wire(drip, 0, un, 0)
    c.wire(drip, 1, held, 1)
    c.wire(un, 0, held, 0)
    sp = c.obj(x + 60, 400, "list split 2")
    c.wire(held, 0, sp, 0)
    c.wire(sp, 1, held, 1)
    sstop = c.obj(x + 200, 430, "s \\$0-stop")
    c.wire(sp, 2, sstop, 0)
    rstop = c.obj(x + 100, 310, "r \\$0-stop")
    c.wire(rstop, 0, un, 1)
    spair = c.obj(x + 60, 430, "s \\$0-pair")
    c.wire(sp, 0, spair, 0)
    # Program change 1 to 8 recalls a preset.
    rp = c.obj(x + 240, 130, "r pedalboard-pgm")
    un = c.obj(x + 240, 160, "unpack f f")
    mo = c.obj(x + 240, 190, "moses 9")
    mi = c.obj(x + 240, 220, "- 1")
    c0 = c.obj(x + 240, 250, "moses 0")
    sp = c.obj(x + 320, 280, "s \\$0-preset-set")
    c.chain(rp, un, mo, mi, c0)
    c.wire(c0, 1, sp, 0)
    # Any patch may set a control by name: [; pedalboard drive-boost 500(.
    rpb = c.obj(x + 240, 460, "r pedalboard")
    spb = c.obj(x + 240, 490, "s \\$0-pair")
    c.chain(rpb, spb)
    rpair = c.obj(x, 470, "r \\$0-pair")
    pair = c.obj(x, 500, "t a a")
    c.wire(rpair, 0, pair, 0)
    nm = c.obj(x + 120, 530, "list split 1")
    c.wire(pair, 1, nm, 0)
    mk = c.obj(x + 120, 560, "makefilename \\$0-%s-set")
    c.wire(nm, 0, mk, 0)
    vl = c.obj(x, 560, "list split 1")
    c.wire(pair, 0, vl, 0)
    snd = c.obj(x, 600, "send")
    c.wire(vl, 1, snd, 0)
    c.wire(mk, 0, snd, 1)
    # Save: "name value" for every name, gathered into one list, set as
    # the slot's line, and the file written.
    rs = c.obj(20, 250, "r \\$0-save")
    ts = c.obj(20, 280, "t b b b b b")
    c.wire(rs, 0, ts, 0)
    sdone = c.obj(240, 280, "s \\$0-saved")
    c.wire(ts, 2, sdone, 0)
    swr = c.obj(340, 220, "s \\$0-written")
    c.wire(ts, 1, swr, 0)
    zero = c.msg(170, 310, "0")
    clr = c.msg(120, 310, "bang")
    c.wire(ts, 4, zero, 0)
    sclr = c.obj(200, 340, "s \\$0-clear")
    c.wire(ts, 4, clr, 0)
    c.wire(clr, 0, sclr, 0)
    rclr = c.obj(130, 460, "r \\$0-clear")
    n = c.msg(20, 310, str(len(ns)))
    c.wire(ts, 3, n, 0)
    un2 = c.obj(20, 340, "until")
    i = c.obj(20, 370, "f")
    inc = c.obj(70, 370, "+ 1")
    c.wire(n, 0, un2, 0)
    c.wire(un2, 0, i, 0)
    c.wire(i, 0, inc, 0)
    c.wire(inc, 0, i, 1)
    c.wire(zero, 0, i, 1)
    ti = c.obj(20, 400, "t f f")
    c.wire(i, 0, ti, 0)
    tn = c.obj(20, 430, "text get \\$0-names")
    tv = c.obj(180, 430, "tabread \\$0-values")
    c.wire(ti, 1, tv, 0)
    c.wire(ti, 0, tn, 0)
    ap = c.obj(20, 460, "list append")
    c.wire(tn, 0, ap, 0)
    c.wire(tv, 0, ap, 1)
    acc = c.obj(20, 490, "list prepend")
    c.wire(ap, 0, acc, 0)
    c.wire(rclr, 0, acc, 1)
    ta = c.obj(20, 520, "t a a")
    c.wire(acc, 0, ta, 0)
    c.wire(ta, 1, acc, 1)
    rdone = c.obj(120, 550, "r \\$0-saved")
    out = c.obj(20, 580, "list")
    c.wire(ta, 0, out, 1)
    c.wire(rdone, 0, out, 0)
    # The slot's name ends the line.
    rname = c.obj(200, 520, "r \\$0-preset-name")
    pname = c.obj(200, 550, "list prepend preset-name")
    named = c.obj(20, 600, "list append")
    c.chain(rname, pname)
    c.wire(pname, 0, named, 1)
    c.wire(out, 0, named, 0)
    setl = c.obj(20, 630, "text set \\$0-presets")
    c.wire(named, 0, setl, 0)
    cur = c.obj(200, 580, "r \\$0-preset")
    c.wire(cur, 0, setl, 1)
    rwr = c.obj(260, 610, "r \\$0-written")
    wr = c.msg(260, 640, "write pedalboard-presets.txt")
    ws = c.obj(260, 670, "s \\$0-presets-text")
    c.chain(rwr, wr, ws)
    c.wire(ts, 0, c.obj(240, 250, "s \\$0-check"), 0)
    c.sub(save_check(len(ns)), 20, 680, "save-check")
    c.sub(recall_check(len(ns)), 760, 680, "recall-check")
    # At load the name shown is the defaults'.
    lbn = c.obj(760, 560, "loadbang")
    dn = c.msg(760, 590, "symbol " + SLOT_NAMES[0])
    sn = c.obj(760, 620, "s \\$0-preset-name-set")
    c.chain(lbn, dn, sn)
    return c


def recall_check(count):
    """Before a recall: a slot that holds what the board plays now is
    recalled at once, with no dip (nothing changes, nothing is heard); one
    that differs fades the output out over 15 ms, its values are set at
    20 ms, and it fades back in from 45 ms (the output's dip)."""
    c = Canvas("#N canvas 100 100 1240 720 recall-check 0;")
    rc = c.obj(None, None, "r \\$0-recall-check")
    # Counts reset, then the slot's line compared, then the verdict.
    t = c.obj(None, None, "t b f b")
    c.wire(rc, 0, t, 0)
    zero = c.msg(None, None, "0")
    c.wire(t, 2, zero, 0)
    get = c.obj(None, None, "text get \\$0-presets")
    c.wire(t, 1, get, 0)
    tl = c.obj(None, None, "t a a")
    c.wire(get, 0, tl, 0)
    ln = c.obj(None, None, "list length")
    c.wire(tl, 0, ln, 0)
    short = c.obj(None, None, "< %d" % (2 * count))
    c.wire(ln, 0, short, 0)
    held = c.obj(None, None, "list")
    c.wire(tl, 1, held, 1)
    n = c.msg(None, None, str(count))
    un = c.obj(None, None, "until")
    c.wire(n, 0, un, 0)
    tu = c.obj(None, None, "t b b")
    c.wire(un, 0, tu, 0)
    i = c.obj(None, None, "f")
    inc = c.obj(None, None, "+ 1")
    c.wire(tu, 1, i, 0)
    c.wire(i, 0, inc, 0)
    c.wire(inc, 0, i, 1)
    c.wire(zero, 0, i, 1)
    tv = c.obj(None, None, "tabread \\$0-values")
    c.wire(i, 0, tv, 0)
    c.wire(tu, 0, held, 0)
    pairs = c.obj(None, None, "list split 2")
    c.wire(held, 0, pairs, 0)
    c.wire(pairs, 1, held, 1)
    value = c.obj(None, None, "list split 1")
    c.wire(pairs, 0, value, 0)
    diff = c.obj(None, None, "expr \\$f1 != \\$f2")
    c.wire(value, 1, diff, 0)
    c.wire(tv, 0, diff, 1)
    add = c.obj(None, None, "+")
    tadd = c.obj(None, None, "t f")
    c.wire(diff, 0, add, 0)
    c.wire(add, 0, tadd, 0)
    c.wire(tadd, 0, add, 1)
    c.wire(zero, 0, add, 1)
    # A line too short to compare (an older file) differs; else the pairs.
    gate = c.obj(None, None, "sel 0")
    c.wire(short, 0, gate, 0)
    c.wire(gate, 0, n, 0)
    differs = c.obj(None, None, "f")
    c.wire(zero, 0, differs, 1)
    c.wire(tadd, 0, differs, 1)
    one = c.msg(None, None, "1")
    c.wire(gate, 1, one, 0)
    c.wire(one, 0, differs, 1)
    c.wire(t, 0, differs, 0)
    same = c.obj(None, None, "sel 0")
    c.wire(differs, 0, same, 0)
    go = c.obj(None, None, "s \\$0-recall-now")
    c.wire(same, 0, go, 0)
    tdip = c.obj(None, None, "t b b")
    c.wire(same, 1, tdip, 0)
    c.wire(tdip, 1, c.obj(None, None, "s \\$0-dip"), 0)
    dl = c.obj(None, None, "delay 20")
    c.wire(tdip, 0, dl, 0)
    c.wire(dl, 0, c.obj(None, None, "s \\$0-recall-now"), 0)
    c.relayout(0, 20, 10, "recall", row=28)
    return c


def save_check(count):
    """After a save, the file read back: "saved in slot <k>" on the face if
    the slot's line in it holds what was saved, else a line on the face and
    one in the console saying where the board could not write and what to
    do (its folder may be read-only: an installed board)."""
    c = Canvas("#N canvas 100 100 1240 720 save-check 0;")
    rc = c.obj(20, 20, "r \\$0-check")
    t = c.obj(20, 50, "t b b b b")
    c.wire(rc, 0, t, 0)
    rd = c.msg(300, 80, "read pedalboard-presets.txt")
    tx = c.obj(300, 110, "text define \\$0-check")
    c.wire(t, 3, rd, 0)
    c.wire(rd, 0, tx, 0)
    zero = c.msg(250, 80, "0")
    c.wire(t, 2, zero, 0)
    slot = c.obj(520, 20, "r \\$0-preset")
    # Does the file have the slot's line, as long as saved?
    size = c.obj(120, 140, "text size \\$0-check")
    c.wire(t, 1, size, 0)
    has = c.obj(120, 170, ">")
    c.wire(slot, 0, has, 1)
    c.wire(size, 0, has, 0)
    sel = c.obj(120, 200, "sel 1")
    c.wire(has, 0, sel, 0)
    fs = c.obj(120, 230, "f")
    c.wire(slot, 0, fs, 1)
    c.wire(sel, 0, fs, 0)
    line = c.obj(120, 260, "text get \\$0-check")
    c.wire(fs, 0, line, 0)
    ln = c.obj(120, 290, "list length")
    c.wire(line, 0, ln, 0)
    full = c.obj(120, 320, "== %d" % (2 * count + 2))
    c.wire(ln, 0, full, 0)
    sel2 = c.obj(120, 350, "sel 1")
    c.wire(full, 0, sel2, 0)
    bad = c.msg(250, 380, "1")
    c.wire(sel, 1, bad, 0)
    c.wire(sel2, 1, bad, 0)
    # Every value, to within what the file's six digits keep: the line's
    # pairs one by one, each value against the one saved.
    tl = c.obj(120, 380, "t b b")
    c.wire(sel2, 0, tl, 0)
    fs2 = c.obj(120, 410, "f")
    c.wire(slot, 0, fs2, 1)
    c.wire(tl, 0, fs2, 0)
    get = c.obj(120, 440, "text get \\$0-check")
    c.wire(fs2, 0, get, 0)
    n = c.msg(120, 470, str(count))
    c.wire(get, 0, n, 0)
    held = c.obj(300, 470, "list")
    c.wire(get, 0, held, 1)
    un = c.obj(120, 500, "until")
    c.wire(n, 0, un, 0)
    tu = c.obj(120, 530, "t b b")
    c.wire(un, 0, tu, 0)
    i = c.obj(400, 560, "f")
    inc = c.obj(450, 560, "+ 1")
    c.wire(tu, 1, i, 0)
    c.wire(i, 0, inc, 0)
    c.wire(inc, 0, i, 1)
    c.wire(zero, 0, i, 1)
    tv = c.obj(400, 590, "tabread \\$0-values")
    c.wire(i, 0, tv, 0)
    c.wire(tu, 0, held, 0)
    pairs = c.obj(300, 560, "list split 2")
    c.wire(held, 0, pairs, 0)
    c.wire(pairs, 1, held, 1)
    value = c.obj(300, 590, "list split 1")
    c.wire(pairs, 0, value, 0)
    diff = c.obj(300, 620, "expr abs(\\$f1 - \\$f2) > 1e-05 * max(1 \\, abs(\\$f2))")
    c.wire(value, 1, diff, 0)
    c.wire(tv, 0, diff, 1)
    add = c.obj(300, 650, "+")
    tadd = c.obj(350, 650, "t f")
    c.wire(diff, 0, add, 0)
    c.wire(add, 0, tadd, 0)
    c.wire(tadd, 0, add, 1)
    c.wire(zero, 0, add, 1)
    # The verdict, when all is compared.
    wrong = c.obj(20, 410, "f")
    c.wire(zero, 0, wrong, 1)
    c.wire(bad, 0, wrong, 1)
    c.wire(tadd, 0, wrong, 1)
    c.wire(t, 0, wrong, 0)
    ok = c.obj(20, 440, "sel 0")
    c.wire(wrong, 0, ok, 0)
    c.wire(ok, 0, c.obj(None, None, "s \\$0-save-done"), 0)
    c.wire(ok, 1, c.obj(None, None, "s \\$0-save-failed"), 0)
    c.relayout(0, 20, 4, "save", row=28)
    # What the face and the console say.
    v = Canvas("#N canvas 100 100 1000 400 verdict 0;")
    done = v.obj(20, 20, "r \\$0-save-done")
    fs3 = v.obj(20, 50, "f")
    v.wire(v.obj(160, 20, "r \\$0-preset"), 0, fs3, 1)
    v.wire(done, 0, fs3, 0)
    plus = v.obj(20, 80, "+ 1")
    mk = v.obj(20, 110, "makefilename saved\\ in\\ slot\\ %d")
    lab = v.msg(20, 140, "label \\$1")
    st = v.obj(20, 170, "s \\$0-save-status")
    v.chain(fs3, plus, mk, lab, st)
    failed = v.obj(300, 20, "r \\$0-save-failed")
    tf = v.obj(300, 50, "t b b")
    v.wire(failed, 0, tf, 0)
    no = v.msg(300, 110, "label not\\ saved:\\ folder\\ read-only\\ (console)")
    v.wire(tf, 1, no, 0)
    v.wire(no, 0, v.obj(300, 170, "s \\$0-save-status"), 0)
    dirm = v.msg(640, 80, "dir")
    v.wire(tf, 0, dirm, 0)
    pc = v.obj(640, 110, "pdcontrol")
    lp = v.obj(560, 140, "list prepend could not write pedalboard-presets.txt in")
    la = v.obj(560, 200, "list append - copy that folder to one of yours and open pedalboard.pd there")
    lt = v.obj(560, 260, "list trim")
    pr = v.obj(560, 290, "print pedalboard")
    v.chain(dirm, pc, lp, la, lt, pr)
    c.sub(v, 700, 20, "verdict")
    return c


def midi_learn():
    """midi-learn.pd: one slider's controller binding."""
    c = Canvas("#N canvas 100 40 1240 700 12;")
    c.text(20, 10, "midi-learn <board's \\$0> <pedal> <control> <low> <high> <log> <1/step>: one slider's value "
           "(rounded to its step \\, kept in its range \\, shown in its number box) and its controller. "
           "While the pedal learns (its learn ticked) and this is the control it learns (its main control \\, or "
           "the slider last moved while learning) \\, the next controller moved (pedalboard-ctl: value \\, number "
           "\\, channel as from ctlin) binds to it \\, over the range the slider was moved through while learning "
           "(all of it if it was not) \\, takes that controller from any other control \\, and ends the learning. "
           "Each of its moves then sets the slider from low (0) to high (127) \\, on a logarithmic scale if <log> "
           "is 1 \\, gliding there over 20 ms. -1: unbound \\, as at load.", 110)
    # Learning: armed (the pedal's learn), mine (the control it learns).
    rl = c.obj(20, 130, "r \\$1-\\$2-learn")
    tl = c.obj(20, 160, "t f f")
    c.wire(rl, 0, tl, 0)
    rt = c.obj(200, 130, "r \\$1-\\$2-learn-target")
    st = c.obj(200, 160, "sel \\$3")
    one = c.msg(200, 190, "1")
    zero = c.msg(260, 190, "0")
    c.wire(rt, 0, st, 0)
    c.wire(st, 0, one, 0)
    c.wire(st, 1, zero, 0)
    # The range moved through while learning: reset as learning starts.
    rv = c.obj(420, 130, "r \\$1-\\$3")
    spv = c.obj(420, 160, "spigot")
    c.wire(rv, 0, spv, 0)
    c.wire(tl, 1, spv, 1)
    tv = c.obj(420, 190, "t f f b")
    c.wire(spv, 0, tv, 0)
    me = c.obj(560, 220, "symbol \\$3")
    c.wire(tv, 2, me, 0)
    c.wire(me, 0, c.obj(560, 250, "s \\$1-\\$2-learn-target"), 0)
    lo = c.obj(420, 280, "expr min(\\$f1 \\, \\$f2)")
    hi = c.obj(520, 280, "expr max(\\$f1 \\, \\$f2)")
    c.wire(tv, 1, hi, 0)
    c.wire(tv, 0, lo, 0)
    tlo = c.obj(420, 310, "t f f")
    thi = c.obj(520, 310, "t f f")
    c.wire(lo, 0, tlo, 0)
    c.wire(hi, 0, thi, 0)
    c.wire(tlo, 1, lo, 1)
    c.wire(thi, 1, hi, 1)
    reset = c.obj(640, 160, "sel 1")
    c.wire(tl, 0, reset, 0)
    big = c.msg(640, 190, "1e+30")
    small = c.msg(720, 190, "-1e+30")
    c.wire(reset, 0, big, 0)
    c.wire(reset, 0, small, 0)
    c.wire(big, 0, lo, 1)
    c.wire(small, 0, hi, 1)
    c.wire(big, 0, tlo, 0)
    c.wire(small, 0, thi, 0)
    # A controller: its value kept, then its number learned or matched.
    rc = c.obj(20, 360, "r pedalboard-ctl")
    t = c.obj(20, 390, "t l l")
    uv = c.obj(140, 420, "unpack f f f")
    c.wire(rc, 0, t, 0)
    c.wire(t, 1, uv, 0)
    uc = c.obj(20, 420, "unpack f f f")
    c.wire(t, 0, uc, 0)
    tc = c.obj(20, 450, "t f f")
    c.wire(uc, 1, tc, 0)
    armed = c.obj(200, 480, "spigot")
    mine = c.obj(200, 510, "spigot")
    c.wire(tc, 1, armed, 0)
    c.wire(tl, 1, armed, 1)
    c.wire(armed, 0, mine, 0)
    c.wire(one, 0, mine, 1)
    c.wire(zero, 0, mine, 1)
    bind = c.obj(200, 540, "t b f f")
    c.wire(mine, 0, bind, 0)
    # Taken from any other control first, then bound, its range set, and
    # the learning ended.
    take = c.obj(420, 570, "list append \\$3")
    c.wire(bind, 2, take, 0)
    c.wire(take, 0, c.obj(420, 600, "s \\$1-cc-taken"), 0)
    scc = c.obj(300, 600, "s \\$1-\\$3-cc")
    c.wire(bind, 1, scc, 0)
    tr = c.obj(200, 570, "t b b b")
    c.wire(bind, 0, tr, 0)
    flo = c.obj(200, 630, "f")
    fhi = c.obj(280, 630, "f")
    c.wire(tlo, 0, flo, 1)
    c.wire(thi, 0, fhi, 1)
    c.wire(tr, 2, fhi, 0)
    c.wire(tr, 1, flo, 0)
    rng = c.obj(200, 660, "expr if(\\$f2 > \\$f1 \\, \\$f1 \\, \\$4) \\; if(\\$f2 > \\$f1 \\, \\$f2 \\, \\$5)")
    c.wire(flo, 0, rng, 0)
    c.wire(fhi, 0, rng, 1)
    c.wire(rng, 0, c.obj(200, 700, "s \\$1-\\$3-cc-low"), 0)
    c.wire(rng, 1, c.obj(380, 700, "s \\$1-\\$3-cc-high"), 0)
    off = c.msg(560, 630, "0")
    c.wire(tr, 0, off, 0)
    c.wire(off, 0, c.obj(560, 660, "s \\$1-\\$2-learn-set"), 0)
    # Matched: the value scaled to the range, gliding from where the
    # control is now.
    rcc = c.obj(60, 480, "r \\$1-\\$3-cc")
    eq = c.obj(20, 510, "==")
    c.wire(tc, 0, eq, 0)
    c.wire(rcc, 0, eq, 1)
    sel = c.obj(20, 540, "sel 1")
    c.wire(eq, 0, sel, 0)
    fv = c.obj(20, 570, "f")
    c.wire(sel, 0, fv, 0)
    c.wire(uv, 0, fv, 1)
    sc = c.obj(20, 740, "expr if(\\$6 \\, \\$f2 * pow(\\$f3 / \\$f2 \\, \\$f1 / 127) \\, \\$f1 / 127 * (\\$f3 - \\$f2) + \\$f2)")
    c.wire(fv, 0, sc, 0)
    c.wire(c.obj(300, 740, "r \\$1-\\$3-cc-low"), 0, sc, 1)
    c.wire(c.obj(460, 740, "r \\$1-\\$3-cc-high"), 0, sc, 2)
    tg = c.obj(20, 780, "t f b")
    c.wire(sc, 0, tg, 0)
    now = c.obj(120, 810, "f")
    c.wire(tg, 1, now, 0)
    c.wire(c.obj(160, 780, "r \\$1-\\$3"), 0, now, 1)
    setm = c.msg(120, 840, "set \\$1")
    c.wire(now, 0, setm, 0)
    ramp = c.msg(20, 840, "\\$1 20")
    c.wire(tg, 0, ramp, 0)
    glide = c.obj(20, 870, "line 0 1")
    c.wire(ramp, 0, glide, 0)
    c.wire(setm, 0, glide, 0)
    c.wire(glide, 0, c.obj(20, 900, "s \\$1-\\$3-set"), 0)
    # Another control took this one's controller: unbound.
    rtk = c.obj(700, 360, "r \\$1-cc-taken")
    utk = c.obj(700, 390, "unpack f s")
    c.wire(rtk, 0, utk, 0)
    stk = c.obj(800, 420, "sel \\$3")
    c.wire(utk, 1, stk, 0)
    no = c.msg(800, 450, "0")
    yes = c.msg(860, 450, "1")
    c.wire(stk, 0, no, 0)
    c.wire(stk, 1, yes, 0)
    eq2 = c.obj(700, 480, "==")
    c.wire(utk, 0, eq2, 0)
    c.wire(c.obj(760, 450, "r \\$1-\\$3-cc"), 0, eq2, 1)
    both = c.obj(700, 510, "*")
    c.wire(eq2, 0, both, 0)
    c.wire(no, 0, both, 1)
    c.wire(yes, 0, both, 1)
    sel3 = c.obj(700, 540, "sel 1")
    c.wire(both, 0, sel3, 0)
    un = c.msg(700, 570, "-1")
    c.wire(sel3, 0, un, 0)
    c.wire(un, 0, c.obj(700, 600, "s \\$1-\\$3-cc"), 0)
    # Unbound at load, over the whole range; a preset's bindings arrive at
    # the -set names.
    lb = c.obj(700, 660, "loadbang")
    m1 = c.msg(700, 690, "-1")
    c.wire(lb, 0, m1, 0)
    c.wire(m1, 0, c.obj(700, 720, "s \\$1-\\$3-cc"), 0)
    c.wire(lb, 0, c.obj(780, 660, "t b b"), 0)
    tb = c.n - 1
    fl = c.obj(780, 720, "f \\$4")
    fh = c.obj(880, 720, "f \\$5")
    c.wire(tb, 0, fl, 0)
    c.wire(tb, 1, fh, 0)
    c.wire(fl, 0, c.obj(780, 750, "s \\$1-\\$3-cc-low"), 0)
    c.wire(fh, 0, c.obj(880, 750, "s \\$1-\\$3-cc-high"), 0)
    # The slider's value rounded to its step (times <per step>, rounded,
    # divided) and kept in its range: a typed value may be outside it.
    rs = c.obj(None, None, "r \\$1-\\$3-slider")
    q = c.obj(None, None, "expr min(max(rint(\\$f1 * \\$7) / \\$7 \\, \\$4) \\, \\$5)")
    c.chain(rs, q, c.obj(None, None, "s \\$1-\\$3"))
    rshow = c.obj(None, None, "r \\$1-\\$3")
    show = c.msg(None, None, "set \\$1")
    c.chain(rshow, show, c.obj(None, None, "s \\$1-\\$3-show"))
    for k, suffix in enumerate(("cc", "cc-low", "cc-high")):
        r = c.obj(20 + 220 * k, 960, "r \\$1-\\$3-%s-set" % suffix)
        c.wire(r, 0, c.obj(20 + 220 * k, 990, "s \\$1-\\$3-%s" % suffix), 0)
    c.relayout(0, 20, 130, "m")
    return c.text_all()


def note_learn():
    """note-learn.pd: a pedal's learn toggle and the note that switches
    its bypass."""
    c = Canvas("#N canvas 100 40 1000 700 12;")
    c.text(20, 10, "note-learn <board's \\$0> <pedal> <main control> <button>: ticking the pedal's learn ends any other "
           "pedal's learning (one learns at a time) \\, makes the main control the one a controller binds to "
           "(midi-learn.pd) and says so on the toggle. While it learns \\, the next note on (pedalboard-note: "
           "pitch \\, velocity \\, channel as from notein) only binds to the button (the bypass \\, the tempo's "
           "tap \\; taken from any other pedal) and ends the learning \\; while it does not \\, each note on of "
           "that pitch presses the button (a bang to <pedal>-<button>-set: the bypass switches). "
           "Unticking learn cancels. -1: unbound \\, as at load.", 100)
    rl = c.obj(20, 130, "r \\$1-\\$2-learn")
    tl = c.obj(20, 160, "t f f")
    c.wire(rl, 0, tl, 0)
    sl = c.obj(20, 190, "sel 1 0")
    c.wire(tl, 0, sl, 0)
    arm = c.obj(20, 220, "t b b b")
    c.wire(sl, 0, arm, 0)
    who = c.obj(20, 260, "symbol \\$2")
    c.wire(arm, 2, who, 0)
    c.wire(who, 0, c.obj(20, 290, "s \\$1-armed"), 0)
    tgt = c.obj(140, 260, "symbol \\$3")
    c.wire(arm, 1, tgt, 0)
    c.wire(tgt, 0, c.obj(140, 290, "s \\$1-\\$2-learn-target"), 0)
    on = c.msg(300, 260, "label learning:\\ a\\ CC\\ or\\ a\\ note")
    off = c.msg(300, 220, "label learn")
    c.wire(arm, 0, on, 0)
    c.wire(sl, 1, off, 0)
    tog = c.obj(300, 290, "s \\$1-\\$2-learn-set")
    c.wire(on, 0, tog, 0)
    c.wire(off, 0, tog, 0)
    # Another pedal starts learning: this one stops.
    ra = c.obj(560, 130, "r \\$1-armed")
    sa = c.obj(560, 160, "sel \\$2")
    c.wire(ra, 0, sa, 0)
    other = c.obj(640, 190, "t b")
    c.wire(sa, 1, other, 0)
    fl = c.obj(560, 220, "f")
    c.wire(other, 0, fl, 0)
    c.wire(tl, 1, fl, 1)
    sel1 = c.obj(560, 250, "sel 1")
    c.wire(fl, 0, sel1, 0)
    z = c.msg(560, 280, "0")
    c.wire(sel1, 0, z, 0)
    c.wire(z, 0, c.obj(560, 310, "s \\$1-\\$2-learn-set"), 0)
    # Notes: while learning, a note on binds; else it is matched.
    rn = c.obj(20, 340, "r pedalboard-note")
    un = c.obj(20, 370, "unpack f f f")
    c.wire(rn, 0, un, 0)
    pos = c.obj(100, 400, "> 0")
    c.wire(un, 1, pos, 0)
    sp = c.obj(20, 430, "spigot")
    c.wire(un, 0, sp, 0)
    c.wire(pos, 0, sp, 1)
    tn = c.obj(20, 460, "t f f")
    c.wire(sp, 0, tn, 0)
    notl = c.obj(200, 190, "== 0")
    c.wire(tl, 1, notl, 0)
    idle = c.obj(200, 490, "spigot 1")
    c.wire(tn, 1, idle, 0)
    c.wire(notl, 0, idle, 1)
    eq = c.obj(200, 520, "==")
    c.wire(idle, 0, eq, 0)
    c.wire(c.obj(260, 490, "r \\$1-\\$2-note"), 0, eq, 1)
    s1 = c.obj(200, 550, "sel 1")
    c.wire(eq, 0, s1, 0)
    bg = c.msg(200, 580, "bang")
    c.wire(s1, 0, bg, 0)
    c.wire(bg, 0, c.obj(200, 610, "s \\$1-\\$2-\\$4-set"), 0)
    learning = c.obj(20, 490, "spigot")
    c.wire(tn, 0, learning, 0)
    c.wire(tl, 1, learning, 1)
    tb = c.obj(20, 520, "t b f f")
    c.wire(learning, 0, tb, 0)
    take = c.obj(20, 580, "list append \\$2")
    c.wire(tb, 2, take, 0)
    c.wire(take, 0, c.obj(20, 610, "s \\$1-note-taken"), 0)
    c.wire(tb, 1, c.obj(100, 640, "s \\$1-\\$2-note"), 0)
    z2 = c.msg(60, 550, "0")
    c.wire(tb, 0, z2, 0)
    c.wire(z2, 0, c.obj(60, 670, "s \\$1-\\$2-learn-set"), 0)
    # Another pedal took this one's note: unbound.
    rtk = c.obj(560, 340, "r \\$1-note-taken")
    utk = c.obj(560, 370, "unpack f s")
    c.wire(rtk, 0, utk, 0)
    stk = c.obj(660, 400, "sel \\$2")
    c.wire(utk, 1, stk, 0)
    no = c.msg(660, 430, "0")
    yes = c.msg(720, 430, "1")
    c.wire(stk, 0, no, 0)
    c.wire(stk, 1, yes, 0)
    eq2 = c.obj(560, 460, "==")
    c.wire(utk, 0, eq2, 0)
    c.wire(c.obj(620, 430, "r \\$1-\\$2-note"), 0, eq2, 1)
    both = c.obj(560, 490, "*")
    c.wire(eq2, 0, both, 0)
    c.wire(no, 0, both, 1)
    c.wire(yes, 0, both, 1)
    s3 = c.obj(560, 520, "sel 1")
    c.wire(both, 0, s3, 0)
    m = c.msg(560, 550, "-1")
    c.wire(s3, 0, m, 0)
    c.wire(m, 0, c.obj(560, 580, "s \\$1-\\$2-note"), 0)
    # Unbound at load; a preset's note arrives at the -set name.
    lb = c.obj(800, 340, "loadbang")
    m1 = c.msg(800, 370, "-1")
    c.chain(lb, m1)
    c.wire(m1, 0, c.obj(800, 400, "s \\$1-\\$2-note"), 0)
    r = c.obj(800, 460, "r \\$1-\\$2-note-set")
    c.wire(r, 0, c.obj(800, 490, "s \\$1-\\$2-note"), 0)
    c.relayout(0, 20, 130, "n")
    return c.text_all()


def input_box():
    c = Canvas("#N canvas 100 100 560 340 input 0;")
    c.obj(20, 20, "cnv 15 %d 26 empty empty input 6 12 0 12 #dcdcdc #202020 0" % W)
    c.obj(100, 25, "tgl 15 1 \\$0-input-guitar empty guitar\\ (adc~) 19 7 0 10 %s 0 1" % BG)
    r = c.obj(20, 90, "r \\$0-input-guitar")
    adc = c.obj(160, 90, "adc~ 1")
    riff = Canvas("#N canvas 80 80 560 450 riff 0;")
    lb = riff.obj(20, 20, "loadbang")
    me = riff.obj(20, 50, "metro 300")
    t = riff.obj(20, 80, "t b b")
    f = riff.obj(20, 110, "f")
    p1 = riff.obj(60, 125, "+ 1")
    md = riff.obj(20, 160, "mod 8")
    tr = riff.obj(20, 190, "tabread kestrum-riff")
    mt = riff.obj(20, 220, "mtof")
    ph = riff.obj(20, 250, "phasor~")
    sub = riff.obj(20, 280, "-~ 0.5")
    env = riff.msg(200, 110, "1 3 \\, 0 280 5")
    vl = riff.obj(200, 140, "vline~")
    mul = riff.obj(180, 320, "*~")
    out = riff.obj(180, 360, "outlet~")
    riff.obj(20, 400, "array define -k kestrum-riff 8")
    riff.lines.append("#A 0 40 43 45 47 50 47 45 43;")
    riff.text(300, 20, "A sawtooth riff: eight MIDI notes from the array \\, one every 300 ms \\, each rising "
              "in 3 ms (no click at its start) and decaying to silence in 280 ms.", 30)
    riff.chain(lb, me, t, f, p1)
    riff.wire(p1, 0, f, 1)
    riff.chain(f, md, tr, mt, ph, sub, mul, out)
    riff.wire(t, 1, env, 0)
    riff.wire(env, 0, vl, 0)
    riff.wire(vl, 0, mul, 1)
    rf = c.sub(riff, 270, 90, "riff")
    xf = c.obj(20, 150, "crossfade~")
    # The board takes up to 0 dBFS: anything louder is cut here, so the
    # limiter's headroom is known.
    cl = c.obj(20, 190, "clip~ -1 1")
    out = c.obj(20, 230, "outlet~")
    c.text(20, 270, "Ticked \\, the guitar from adc~ \\, else the riff \\; [crossfade~] ramps over 10 ms. "
           "The board takes input up to 0 dBFS (clip~ -1 1).", 56)
    c.wire(r, 0, xf, 0)
    c.wire(adc, 0, xf, 1)
    c.wire(rf, 0, xf, 2)
    c.chain(xf, cl, out)
    return c


# Where the faces sit: three columns, the input above the first. The
# board's own faces are drawn in [pedalboard~]'s box, whose top left is
# at BOARD_AT in pedalboard.pd and at the same point in pedalboard~.pd, so
# that a face has the same coordinates in both.
COLUMNS = [["gate", "drive", "cabinet", "octave"], ["flanger", "tremolo", "echo"], ["volume", "output", "tempo", "tuner"]]
SILENT = {"tempo", "tuner"}   # faces with no signal through them
GAP = 22
BOARD_AT = (10, 40)


def column_x(k):
    return BOARD_AT[0] + (W + 30) * k


def signal_path():
    """pedalboard~.pd: every pedal as the board wires it, with its face,
    its level and bypass, then the output stage (level, limiter, the recall
    dip); the presets and MIDI learn. One signal inlet (which also takes
    "<control> <value>" for this board alone) and one signal outlet."""
    b = Canvas("#N canvas 0 0 1240 620 12;")
    # The cabinets: beside the board (a plugin's bundle) or in ../cabinets
    # (the library's folder, the sources').
    b.lines.append("#X declare -path ../cabinets;")
    boxes, bottom, foot = {}, BOARD_AT[1], {}
    for k, names in enumerate(COLUMNS):
        # The first column starts below the input box of pedalboard.pd.
        y = 10 + 26 + GAP if k == 0 else BOARD_AT[1]
        for n in names:
            if n == "output":
                c, h = output()
            elif n == "tempo":
                c, h = tempo()
            elif n == "tuner":
                c, h = tuner_face()
            else:
                c, h = pedal([q for q in PEDALS if q["name"] == n][0])
            boxes[n] = b.sub(c, column_x(k), y, n, "#X coords 0 -1 1 1 %d %d 3 20 20" % (W, h))
            foot[n] = y + h
            bottom = max(bottom, y + h)
            y += h + GAP
    width, height = column_x(len(COLUMNS) - 1) + W - BOARD_AT[0], bottom - BOARD_AT[1] + 2
    below = BOARD_AT[1] + height + 14   # the first row outside the face
    inl = b.obj(BOARD_AT[0], 8, "inlet~ fwd")
    pair = b.obj(BOARD_AT[0] + 110, 8, "s \\$0-pair")
    b.wire(inl, 1, pair, 0)
    b.wire(inl, 0, boxes["gate"], 0)
    order = [n for names in COLUMNS for n in names if n not in SILENT]
    for k, names in enumerate(COLUMNS):
        names = [n for n in names if n not in SILENT]
        for a, c2 in zip(names, names[1:]):
            b.wire(boxes[a], 0, boxes[c2], 0)
        if k + 1 < len(COLUMNS):
            # A straight wire from the foot of one column to the head of the
            # next would cross the faces: it runs through a plain subpatch
            # between the columns (inlet~ to outlet~: the same signal, no
            # delay).
            hop = Canvas("#N canvas 300 200 300 200 next-column 0;")
            hi = hop.obj(20, 20, "inlet~")
            ho = hop.obj(20, 80, "outlet~")
            hop.wire(hi, 0, ho, 0)
            hop.text(90, 20, "The signal on to the next column of faces \\, as it is.", 24)
            h = b.sub(hop, column_x(k + 1) - 26, below + 40, "next-column")
            b.wire(boxes[names[-1]], 0, h, 0)
            b.wire(h, 0, boxes[COLUMNS[k + 1][0]], 0)
    # The output's signal leaves to the right of the faces, clear of the
    # tempo's face below it.
    last = boxes[order[-1]]
    side = Canvas("#N canvas 300 200 300 200 out 0;")
    si = side.obj(20, 20, "inlet~")
    so = side.obj(20, 80, "outlet~")
    side.wire(si, 0, so, 0)
    side.text(90, 20, "The board's output \\, as it is.", 24)
    hop = b.sub(side, column_x(len(COLUMNS) - 1) + W + 6, foot[order[-1]] - 24, "out")
    b.wire(last, 0, hop, 0)
    out = b.obj(column_x(len(COLUMNS) - 1) + W + 6, below, "outlet~")
    b.wire(hop, 0, out, 0)
    b.sub(presets(), column_x(len(COLUMNS) - 1) + 80, below, "presets")
    b.obj(column_x(1) + 20, below + 60, "declare -path ../cabinets")
    tx = column_x(len(COLUMNS)) + 60
    b.text(tx, 10, "pedalboard~: the whole pedalboard (every pedal \\, its level and bypass \\, the output level "
           "\\, its limiter \\, presets and MIDI learn) \\, mono. The left inlet takes the signal and "
           "<control> <value> for this board alone (drive-boost 500 \\, echo-bypass 1 \\, preset 2) \\, "
           "and the receiver pedalboard takes them for every board. MIDI comes in at pedalboard-ctl \\, "
           "pedalboard-note and pedalboard-pgm. Its delay is the limiter's look-ahead: 60 samples (80 with "
           "the drive on: its filters). It needs crossfade~.pd \\, midi-learn.pd and note-learn.pd beside it "
           "\\, the cabinets (cab-*.wav) in ../cabinets and the kestrum library loaded by the patch "
           "\\, and reads and writes pedalboard-presets.txt beside it. The controls: docs/pedalboard.md.", 44)
    b.lines.append("#X coords 0 -1 1 1 %d %d 3 %d %d;" % (width, height, BOARD_AT[0], BOARD_AT[1]))
    return b, (width, height, below)


def board():
    b = Canvas("#N canvas 0 0 1280 700 12;")
    b.lines.append("#X declare -lib ../bin/kestrum;")
    inp = b.sub(input_box(), 10, 10, "input", "#X coords 0 -1 1 1 %d 26 3 20 20" % W)
    pb = b.obj(BOARD_AT[0], BOARD_AT[1], "pedalboard~")
    b.wire(inp, 0, pb, 0)
    _, (width, height, below) = signal_path()
    dac = b.obj(BOARD_AT[0], below, "dac~")
    b.wire(pb, 0, dac, 0)
    b.wire(pb, 0, dac, 1)
    midi = Canvas("#N canvas 200 200 600 360 midi 0;")
    m1 = midi.obj(20, 20, "ctlin")
    p1 = midi.obj(20, 60, "pack f f f")
    s1 = midi.obj(20, 100, "s pedalboard-ctl")
    m2 = midi.obj(180, 20, "notein")
    p2 = midi.obj(180, 60, "pack f f f")
    s2 = midi.obj(180, 100, "s pedalboard-note")
    m3 = midi.obj(340, 20, "pgmin")
    p3 = midi.obj(340, 60, "pack f f")
    s3 = midi.obj(340, 100, "s pedalboard-pgm")
    for m, p, s, k in ((m1, p1, s1, 3), (m2, p2, s2, 3), (m3, p3, s3, 2)):
        for o in range(k):
            midi.wire(m, o, p, o)
        midi.wire(p, 0, s, 0)
    midi.text(20, 140, "Pd's MIDI in: ctlin \\, notein and pgmin \\, passed on as lists to the board's names "
              "(any patch may send there too). Program change 1 to 8 recalls a preset.", 36)
    b.sub(midi, BOARD_AT[0] + 80, below, "midi")
    b.obj(BOARD_AT[0] + 170, below, "declare -lib ../bin/kestrum")
    tx = column_x(len(COLUMNS))
    b.msg(tx, 10, "\\; pd dsp 1")
    b.msg(tx + 90, 10, "\\; pd dsp 0")
    b.text(tx + 170, 10, "DSP on / off", 8)
    b.text(tx, 50, "kestrum pedalboard: the effects in guitar order \\, down the first column \\, then the "
           "second \\, then the third to dac~. Switch DSP on: the built-in riff plays \\; tick guitar (adc~) to "
           "play through adc~.", 33)
    b.text(tx, 170, "Each pedal is one box: bypass (ticked = bypassed \\, a 10 ms crossfade) \\, learn \\, and "
           "sliders in the units a player sets (a value can be typed in the box beside each). Each pedal's "
           "level makes it about as loud as its bypass. The output limiter keeps every peak below 0 dBFS.", 33)
    b.text(tx, 330, "MIDI: tick learn on a pedal \\, then move a controller (binds the pedal's main control \\, "
           "or the slider you moved while learning \\, over the range you moved it) or play a note (binds its "
           "bypass). Program change 1 to 8 or a click on a preset slot recalls a preset \\; save keeps every "
           "control \\, binding and the slot's name in pedalboard-presets.txt.", 33)
    b.text(tx, 560, "The pedals are one abstraction \\, [pedalboard~] (pedalboard~.pd): its box shows their "
           "faces. A copy saved elsewhere needs [declare -lib kestrum/bin/kestrum] and pedalboard~.pd \\, "
           "crossfade~.pd \\, midi-learn.pd \\, note-learn.pd beside it and ../cabinets.", 33)
    return b


def board_defaults():
    """pedalboard-defaults.txt: the messages the pedals' objects receive as
    the board loads, in the order it sends them (the face's controls, then
    the fixed ones), each value as the object gets it."""
    lines = []
    for p in ROWS["pedal"]:
        mine = [c for c in ROWS["control"] if c["pedal"] == p["name"] and c["target"] not in ("*~", "tilt", None)]
        for c in [c for c in mine if c["kind"] != "fixed"] + [c for c in mine if c["kind"] == "fixed"]:
            lines.append("%s %s %s;\n" % (p["cls"], c["target"], pd_number(to_object(c, float(c["default"])))))
    return "".join(lines)


DOC_START = "<!-- The table below is written by scripts/pedalboard.py from controls.txt. -->\n"
DOC_END = "<!-- End of the table. -->\n"


def doc_number(v, unit):
    t = fmt(float(v)).replace("-", "\u2212")
    return "+" + t if unit == "dB" and float(v) > 0 else t


def doc_table():
    """The board's controls for docs/pedalboard.md."""
    out = ["| Pedal | Control | Range | Default | Sent to the object |", "|---|---|---|---|---|"]
    for p in ROWS["pedal"]:
        first = True
        mine = [c for c in ROWS["control"] if c["pedal"] == p["name"]]
        for c in [c for c in mine if c["kind"] != "fixed"] + [c for c in mine if c["kind"] == "fixed"]:
            label = (c["label"] or c["name"]).replace("_", " ")
            if c["kind"] == "fixed":
                row = ["(fixed)", "", "", "`%s %s`" % (c["target"], c["default"])]
            elif c["kind"] == "toggle":
                what = {"report": "(the board prints the level in dBFS)",
                        "trails": "(bypassed, the tail rings out)",
                        "on": "(the input's note and cents shown, the output muted)"}
                row = [label, "off/on", "on" if float(c["default"]) else "off",
                       "`%s`" % c["target"] if c["target"] else what[c["name"]]]
            elif c["kind"] == "choice" and p["cls"] == "cabinet~":
                row = [label, ", ".join("%d %s" % (k, n) for k, n in enumerate(CABINETS)), fmt(float(c["default"])),
                       "(each on a `cabinet~` of its own, `set` at load; the choice crossfades their gains)"]
            elif c["kind"] == "choice":
                row = [label, ", ".join("%d %s" % (k, n) for k, (n, v) in enumerate(NOTE_VALUES)),
                       fmt(float(c["default"])), "(the board's tempo)"]
            else:
                if c["unit"]:
                    label += " " + c["unit"]
                rng = "%s \u2026 %s" % (doc_number(c["low"], c["unit"]), doc_number(c["high"], c["unit"]))
                if c["kind"] == "log":
                    rng += " (log)"
                if c["target"] == "tilt":
                    sent = "(the board's tilt EQ at 800 Hz: highs +½, lows −½ of it)"
                elif c["target"] == "*~":
                    sent = "(the board's gain%s)" % (
                        ", after " + " and ".join("`%s`" % o.replace("_", " ") for o in p["after"].split(","))
                        if p["after"] else "")
                elif c["target"] is None:
                    sent = "(the board's tempo)"
                else:
                    sent = "`%s`%s" % (c["target"], {None: "", "db": " (a gain)", "percent": " (0 \u2026 1)"}[c["to"]])
                row = [label, rng, doc_number(c["default"], c["unit"]), sent]
            out.append(("| %s | %s |" % (p["name"] if first else "", " | ".join(row))).replace("|  ", "| "))
            first = False
    return "\n".join(out) + "\n"


def with_doc_table(text):
    a, b = text.index(DOC_START) + len(DOC_START), text.index(DOC_END)
    return text[:a] + "\n" + doc_table() + "\n" + text[b:]


def files():
    """Every file the generator writes: path -> text."""
    with open(DOCS, encoding="utf-8") as f:
        doc = with_doc_table(f.read())
    return {
        os.path.join(OUT, "pedalboard.pd"): board().text_all(),
        os.path.join(OUT, "pedalboard~.pd"): signal_path()[0].text_all(),
        os.path.join(OUT, "midi-learn.pd"): midi_learn(),
        os.path.join(OUT, "note-learn.pd"): note_learn(),
        os.path.join(OUT, "pedalboard-defaults.txt"): board_defaults(),
        os.path.join(OUT, "pedalboard-presets.txt"): "".join(preset_line(k) + ";\n" for k in range(8)),
        DOCS: doc,
    }


def main(argv):
    check = argv[1:] == ["--check"]
    if argv[1:] and not check:
        raise SystemExit("usage: scripts/pedalboard.py [--check]")
    stale = []
    for path, text in files().items():
        if check:
            with open(path, encoding="utf-8") as f:
                if f.read() != text:
                    stale.append(os.path.relpath(path, os.path.join(OUT, "..")))
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    if stale:
        raise SystemExit("not what scripts/pedalboard.py writes from controls.txt now (run it): " + " ".join(stale))


if __name__ == "__main__":
    main(sys.argv)
