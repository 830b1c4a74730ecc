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
        sliders, toggles, load = [], [], []
        for c in mine:
            label = (c["label"] or c["name"]).replace("_", "\\ ")
            if c["kind"] == "fixed":
                load.append("%s %s" % (c["target"], c["default"]))
            elif c["kind"] == "toggle":
                toggles.append((c["name"], label, c["target"]))
            else:
                if c["unit"]:
                    label += "\\ " + c["unit"]
                sliders.append((c["name"], label, float(c["low"]), float(c["high"]), float(c["default"]),
                                c["target"], CONVERSION[c["to"]]))
        out.append(dict(name=p["name"], fx=p["cls"], colour=p["colour"], sliders=sliders, toggles=toggles,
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

# The objects' float inlets (the table's object rows at inlet 1 and on).
INLETS = {}
for o in ROWS["object"]:
    if o["inlet"] != "0":
        INLETS.setdefault(o["cls"], {})[o["selector"]] = int(o["inlet"])

W = 230      # a face's width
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


class Canvas:
    def __init__(self, header):
        self.lines, self.wires, self.n = [header], [], 0

    def add(self, rec):
        self.lines.append(rec + ";")
        self.n += 1
        return self.n - 1

    def obj(self, x, y, t):
        return self.add("#X obj %d %d %s" % (x, y, t))

    def msg(self, x, y, t):
        return self.add("#X msg %d %d %s" % (x, y, t))

    def text(self, x, y, t, width):
        return self.add("#X text %d %d %s, f %d" % (x, y, t, width))

    def wire(self, a, o, b, i):
        self.wires.append("#X connect %d %d %d %d;" % (a, o, b, i))

    def chain(self, *boxes):
        for a, b in zip(boxes, boxes[1:]):
            self.wire(a, 0, b, 0)

    def sub(self, child, x, y, name, coords=None):
        self.lines += child.lines + child.wires + ([coords + ";"] if coords else [])
        return self.add("#X restore %d %d pd %s" % (x, y, name))

    def text_all(self):
        return "\n".join(self.lines + self.wires) + "\n"


def position(lo, hi, d):
    return int(round((d - lo) / (hi - lo) * 70)) * 100  # 71 pixels: 70 steps


def slider(c, x, y, send, recv, label, lo, hi, d):
    return c.obj(x, y, "hsl 71 15 %s %s 0 1 %s %s %s -100 8 0 10 %s %d 1"
                 % (fmt(lo), fmt(hi), send, recv, label, BG, position(lo, hi, d)))


def toggle(c, x, y, send, recv, label):
    return c.obj(x, y, "tgl 15 1 %s %s %s 19 7 0 10 %s 0 1" % (send, recv, label, BG))


def face_rows(p):
    return 1 + len(p["sliders"]) + len(p["toggles"])


def face_height(p):
    return 26 + ROW * face_rows(p)


def pedal(p):
    name, fx = p["name"], p["fx"]
    sliders = p["sliders"]
    h = face_height(p)
    ncols = len(sliders) + len(p["load"]) + len(p["toggles"]) + 2
    c = Canvas("#N canvas 40 40 %d 660 %s 0;" % (min(1240, 460 + 170 * ncols), name))
    c.obj(20, 20, "cnv 15 %d %d empty empty %s\\ \\ %s 6 12 0 12 %s #202020 0" % (W, h, name, fx, p["colour"]))
    toggle(c, 26, 44, "\\$0-%s-bypass" % name, "\\$0-%s-bypass-set" % name, "bypass")
    toggle(c, 120, 44, "\\$0-%s-learn" % name, "\\$0-%s-learn-set" % name, "learn")
    y = 44 + ROW
    for s in sliders:
        ctl = "\\$0-%s-%s" % (name, s[0])
        slider(c, 122, y, ctl, ctl + "-set", s[1], s[2], s[3], s[4])
        c.add("#X floatatom 196 %d 4 0 0 0 - %s - 10" % (y, ctl))
        y += ROW
    for t in p["toggles"]:
        toggle(c, 26, y, "\\$0-%s-%s" % (name, t[0]), "\\$0-%s-%s-set" % (name, t[0]), t[1])
        y += ROW
    c.text(290, 20, "Ticked \\, bypass passes the dry signal (crossfade~ \\, 10 ms). Learn: the next MIDI "
           "controller moved drives %s \\, the next note switches the bypass (midi-learn.pd)." % p["main"], 56)
    top = 20 + h + 80
    inl = c.obj(20, top, "inlet~")
    mid = top + 150          # the effect's row
    fxbox = c.obj(150, mid, "kestrum/" + fx)  # the library's own name: kestrum's object whatever else is loaded
    c.wire(inl, 0, fxbox, 0)
    col = 0
    last = fxbox
    y = mid + 30
    for o in p["after"]:
        a = c.obj(150, y, o)
        c.wire(last, 0, a, 0)
        last, y = a, y + 30
    levels = [s for s in sliders if s[5] == "*~"]
    ordered = [s for s in sliders if s[5] != "*~"] + [None] + levels
    for s in ordered:
        if s is None:
            # Messages sent once at load, and the gate's report toggle.
            extra = [("loadbang", t) for t in p["load"]]
            extra += [("r \\$0-%s-%s" % (name, t[0]), "%s \\$1" % t[2]) for t in p["toggles"]]
            for (src, t) in extra:
                x = 290 + 170 * col
                col += 1
                a = c.obj(x, top + 40, src)
                m = c.msg(x, top + 100, t)
                c.wire(a, 0, m, 0)
                c.wire(m, 0, fxbox, 0)
            continue
        if s[5] == "*~":
            col = max(col, 2)
        x = 290 + 170 * col
        col += 1
        r = c.obj(x, top, "r \\$0-%s-%s" % (name, s[0]))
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
    # Messages sent once at load, and the gate's report toggle.
    yb = y + 40
    byp = c.obj(290, yb - 34, "r \\$0-%s-bypass" % name)
    xf = c.obj(20, yb, "crossfade~")
    c.wire(byp, 0, xf, 0)
    c.wire(inl, 0, xf, 1)
    c.wire(last, 0, xf, 2)
    out = c.obj(20, yb + 40, "outlet~")
    c.wire(xf, 0, out, 0)
    main = [s for s in sliders if s[0] == p["main"]][0]
    c.obj(290, yb + 40, "midi-learn \\$0 %s %s-%s %s %s" % (name, name, p["main"], fmt(main[2]), fmt(main[3])))
    return c, h


def names():
    """Every value a preset keeps: the controls, the bypasses, the bindings."""
    out = []
    for p in PEDALS:
        n = p["name"]
        out.append(n + "-bypass")
        out += ["%s-%s" % (n, k) for k in p["kept"]]
        out += ["%s-%s-cc" % (n, p["main"]), n + "-note"]
    out += ["output-%s" % k for k in OUTPUT_PEDAL["kept"]]
    return out


def defaults():
    d = {}
    for p in PEDALS:
        n = p["name"]
        d[n + "-bypass"] = 0
        for k, v in p["values"].items():
            d["%s-%s" % (n, k)] = v
        d["%s-%s-cc" % (n, p["main"])] = -1
        d[n + "-note"] = -1
    for k, v in OUTPUT_PEDAL["values"].items():
        d["output-" + k] = v
    return d


def output():
    c = Canvas("#N canvas 40 40 1000 700 output 0;")
    h = 26 + ROW * 3
    c.obj(20, 20, "cnv 15 %d %d empty empty output\\ \\ limiter\\ to\\ dac~ 6 12 0 12 #e8e8e8 #202020 0" % (W, h))
    c.obj(122, 44, "hsl 71 15 %s %s 0 1 \\$0-output-level \\$0-output-level-set %s -100 8 0 10 %s %d 1"
          % (fmt(OUTPUT[2]), fmt(OUTPUT[3]), OUTPUT[1], BG, position(OUTPUT[2], OUTPUT[3], OUTPUT[4])))
    c.add("#X floatatom 196 44 4 0 0 0 - \\$0-output-level - 10")
    c.obj(26, 76, "hradio 15 1 0 8 \\$0-preset \\$0-preset-set preset 0 -7 0 10 %s 0" % BG)
    c.obj(160, 76, "bng 15 250 50 0 \\$0-save \\$0-save-set save 19 7 0 10 %s" % BG)
    c.text(290, 20, "The output level (dB) \\, then a look-ahead limiter: no peak above -0.95 dBFS reaches dac~ "
           "whatever the pedals do. Presets: click a slot to recall it (program change 1 to 8 too) \\, save stores "
           "every control and MIDI binding in the slot shown \\, in pedalboard-presets.txt beside the patch.", 60)
    top = 20 + h + 60
    inl = c.obj(20, top, "inlet~")
    r = c.obj(290, top, "r \\$0-output-level")
    add = c.obj(290, top + 30, "+ 100")
    e = c.obj(290, top + 60, "dbtorms")
    pk = c.obj(290, top + 90, "pack 0 20")
    ln = c.obj(290, top + 120, "line~")
    c.chain(r, add, e, pk, ln)
    lev = c.obj(20, top + 160, "*~")
    c.wire(inl, 0, lev, 0)
    c.wire(ln, 0, lev, 1)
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
    out = c.obj(20, top + 560, "outlet~")
    c.wire(dip, 0, out, 0)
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
    d = defaults()
    line = " ".join("%s %s" % (n, fmt(d[n])) for n in ns)
    c.lines.append("#A set " + " \\; ".join([line] * 8) + " \\;;")
    tdp = c.n - 1
    c.wire(rtp, 0, tdp, 0)
    track = Canvas("#N canvas 20 20 1240 700 track 0;")
    for i, n in enumerate(ns):
        x, y = 20 + 205 * (i % 6), 20 + 80 * (i // 6)
        r = track.obj(x, y, "r \\$0-%s" % n)
        pk = track.obj(x, y + 25, "pack f %d" % i)
        t = track.obj(x, y + 50, "tabwrite \\$0-values")
        track.chain(r, pk, t)
    c.sub(track, 760, 80, "track")
    # At load the slots hold the defaults (above), then the file replaces them.
    lb = c.obj(20, 130, "loadbang")
    rd = c.msg(20, 160, "read pedalboard-presets.txt")
    store = c.obj(20, 190, "s \\$0-presets-text")
    c.chain(lb, rd, store)
    # Recall: the slot's pairs, one by one, each value to its control's -set name.
    x = 480
    rr = c.obj(x, 130, "r \\$0-preset")
    tr = c.obj(x, 160, "t b f")
    dip = c.obj(x + 100, 190, "s \\$0-dip")
    dl = c.obj(x, 220, "delay 20")
    slot = c.obj(x + 100, 250, "f")
    c.wire(rr, 0, tr, 0)
    c.wire(tr, 1, slot, 1)
    c.wire(tr, 0, dip, 0)
    c.wire(tr, 0, dl, 0)
    c.wire(dl, 0, slot, 0)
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
    ts = c.obj(20, 280, "t b b b b")
    c.wire(rs, 0, ts, 0)
    sdone = c.obj(240, 280, "s \\$0-saved")
    c.wire(ts, 1, sdone, 0)
    swr = c.obj(340, 250, "s \\$0-written")
    c.wire(ts, 0, swr, 0)
    zero = c.msg(170, 310, "0")
    clr = c.msg(120, 310, "bang")
    c.wire(ts, 3, zero, 0)
    sclr = c.obj(200, 340, "s \\$0-clear")
    c.wire(ts, 3, clr, 0)
    c.wire(clr, 0, sclr, 0)
    rclr = c.obj(130, 460, "r \\$0-clear")
    n = c.msg(20, 310, str(len(ns)))
    c.wire(ts, 2, n, 0)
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
    setl = c.obj(20, 610, "text set \\$0-presets")
    c.wire(out, 0, setl, 0)
    cur = c.obj(200, 580, "r \\$0-preset")
    c.wire(cur, 0, setl, 1)
    rwr = c.obj(260, 610, "r \\$0-written")
    wr = c.msg(260, 640, "write pedalboard-presets.txt")
    ws = c.obj(260, 670, "s \\$0-presets-text")
    c.chain(rwr, wr, ws)
    return c


def midi_learn():
    c = Canvas("#N canvas 100 40 900 680 12;")
    c.text(20, 10, "midi-learn <board's \\$0> <pedal> <control> <low> <high>: the MIDI side of one pedal. "
           "While its learn toggle is on \\, the next controller moved (pedalboard-ctl: value \\, number \\, "
           "channel as from ctlin) binds to the control \\, whose slider each of its moves then sets from low (0) "
           "to high (127) \\, and the next note on (pedalboard-note: pitch \\, velocity \\, channel as from "
           "notein) binds to the bypass \\, which each of its note ons then switches. Either ends the learning. "
           "-1: unbound \\, as at load.", 100)
    # Controllers: the value is kept, then the number is learned or matched.
    rc = c.obj(20, 130, "r pedalboard-ctl")
    t = c.obj(20, 160, "t l l")
    uv = c.obj(120, 190, "unpack f f f")
    sv = c.obj(120, 220, "s \\$0-value")
    uc = c.obj(20, 250, "unpack f f f")
    tc = c.obj(20, 280, "t f f")
    learn = c.obj(250, 250, "r \\$1-\\$2-learn")
    sp = c.obj(120, 320, "spigot")
    tb = c.obj(120, 350, "t f b")
    scc = c.obj(120, 390, "s \\$1-\\$3-cc")
    off = c.msg(250, 390, "0")
    soff = c.obj(250, 420, "s \\$1-\\$2-learn-set")
    rcc = c.obj(60, 440, "r \\$1-\\$3-cc")
    eq = c.obj(20, 470, "==")
    sel = c.obj(20, 500, "sel 1")
    rv = c.obj(100, 500, "r \\$0-value")
    fv = c.obj(20, 530, "f")
    sc = c.obj(20, 560, "expr \\$f1 / 127 * ( \\$5 - \\$4 ) + \\$4")
    sset = c.obj(20, 590, "s \\$1-\\$3-set")
    c.chain(rc, t)
    c.wire(t, 1, uv, 0)
    c.wire(uv, 0, sv, 0)
    c.wire(t, 0, uc, 0)
    c.wire(uc, 1, tc, 0)
    c.wire(tc, 1, sp, 0)
    c.wire(learn, 0, sp, 1)
    c.chain(sp, tb, scc)
    c.wire(tb, 1, off, 0)
    c.wire(off, 0, soff, 0)
    c.wire(tc, 0, eq, 0)
    c.wire(rcc, 0, eq, 1)
    c.chain(eq, sel, fv, sc, sset)
    c.wire(rv, 0, fv, 1)
    # Notes: a note on is learned or matched; a matched one switches the bypass.
    rn = c.obj(480, 130, "r pedalboard-note")
    un = c.obj(480, 160, "unpack f f f")
    on = c.obj(560, 190, "> 0")
    sp2 = c.obj(480, 220, "spigot")
    tn = c.obj(480, 250, "t f f")
    learn2 = c.obj(660, 250, "r \\$1-\\$2-learn")
    sp3 = c.obj(580, 290, "spigot")
    tb2 = c.obj(580, 320, "t f b")
    snote = c.obj(580, 360, "s \\$1-\\$2-note")
    off2 = c.msg(720, 360, "0")
    soff2 = c.obj(720, 390, "s \\$1-\\$2-learn-set")
    rnote = c.obj(520, 410, "r \\$1-\\$2-note")
    eq2 = c.obj(480, 440, "==")
    sel2 = c.obj(480, 470, "sel 1")
    bg = c.msg(480, 500, "bang")
    sb = c.obj(480, 530, "s \\$1-\\$2-bypass-set")
    c.chain(rn, un)
    c.wire(un, 1, on, 0)
    c.wire(on, 0, sp2, 1)
    c.wire(un, 0, sp2, 0)
    c.chain(sp2, tn)
    c.wire(tn, 1, sp3, 0)
    c.wire(learn2, 0, sp3, 1)
    c.chain(sp3, tb2, snote)
    c.wire(tb2, 1, off2, 0)
    c.wire(off2, 0, soff2, 0)
    c.wire(tn, 0, eq2, 0)
    c.wire(rnote, 0, eq2, 1)
    c.chain(eq2, sel2, bg, sb)
    # Unbound at load; a preset's bindings arrive at the -set names.
    lb = c.obj(250, 470, "loadbang")
    m1 = c.msg(250, 500, "-1")
    s1 = c.obj(360, 560, "s \\$1-\\$3-cc")
    s2 = c.obj(360, 530, "s \\$1-\\$2-note")
    c.chain(lb, m1, s1)
    c.wire(m1, 0, s2, 0)
    f1 = c.obj(250, 600, "r \\$1-\\$3-cc-set")
    f2 = c.obj(250, 630, "s \\$1-\\$3-cc")
    f3 = c.obj(480, 600, "r \\$1-\\$2-note-set")
    f4 = c.obj(480, 630, "s \\$1-\\$2-note")
    c.chain(f1, f2)
    c.chain(f3, f4)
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
COLUMNS = [["gate", "drive", "octave"], ["flanger", "tremolo", "echo"], ["volume", "output"]]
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
    heights = {p["name"]: face_height(p) for p in PEDALS}
    heights["output"] = 26 + ROW * 3
    boxes, bottom = {}, BOARD_AT[1]
    for k, names in enumerate(COLUMNS):
        # The first column starts below the input box of pedalboard.pd.
        y = 10 + 26 + GAP if k == 0 else BOARD_AT[1]
        for n in names:
            if n == "output":
                c, h = output()
            else:
                c, h = pedal([q for q in PEDALS if q["name"] == n][0])
            boxes[n] = b.sub(c, column_x(k), y, n, "#X coords 0 -1 1 1 %d %d 3 20 20" % (W, h))
            bottom = max(bottom, y + h)
            y += heights[n] + GAP
    width, height = column_x(len(COLUMNS) - 1) + W - BOARD_AT[0], bottom - BOARD_AT[1] + 2
    below = BOARD_AT[1] + height + 14   # the first row outside the face
    inl = b.obj(BOARD_AT[0], 8, "inlet~ fwd")
    pair = b.obj(BOARD_AT[0] + 110, 8, "s \\$0-pair")
    b.wire(inl, 1, pair, 0)
    b.wire(inl, 0, boxes["gate"], 0)
    order = [n for names in COLUMNS for n in names]
    for k, names in enumerate(COLUMNS):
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
    out = b.obj(column_x(len(COLUMNS) - 1), below, "outlet~")
    b.wire(boxes[order[-1]], 0, out, 0)
    b.sub(presets(), column_x(len(COLUMNS) - 1) + 80, below, "presets")
    tx = column_x(len(COLUMNS)) + 10
    b.text(tx, 10, "pedalboard~: the whole pedalboard (every pedal \\, its level and bypass \\, the output level "
           "\\, its limiter \\, presets and MIDI learn) \\, mono. The left inlet takes the signal and "
           "<control> <value> for this board alone (drive-boost 500 \\, echo-bypass 1 \\, preset 2) \\, "
           "and the receiver pedalboard takes them for every board. MIDI comes in at pedalboard-ctl \\, "
           "pedalboard-note and pedalboard-pgm. Its only delay is the limiter's look-ahead: 60 samples. "
           "It needs crossfade~.pd and midi-learn.pd beside it and the kestrum library loaded by the patch "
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
    b.text(tx + 180, 14, "DSP on / off", 14)
    b.text(tx, 50, "kestrum pedalboard: seven effects in guitar order \\, down the first column \\, then the "
           "second \\, then the third to dac~. Switch DSP on: the built-in riff plays \\; tick guitar (adc~) to "
           "play through adc~.", 60)
    b.text(tx, 160, "Each pedal is one box: bypass (ticked = bypassed \\, a 10 ms crossfade) \\, learn \\, and "
           "sliders in the units a player sets: dBFS \\, % \\, ms \\, Hz \\, dB. Each pedal's level makes it "
           "about as loud as its bypass. The output limiter keeps every peak below 0 dBFS.", 60)
    b.text(tx, 290, "MIDI: tick learn on a pedal \\, then move a controller (binds the pedal's main control) "
           "or play a note (binds its bypass). Program change 1 to 8 or a click on the output's preset row "
           "recalls a preset \\; save keeps every control and binding in pedalboard-presets.txt.", 60)
    b.text(tx, 420, "The pedals are one abstraction \\, [pedalboard~] (pedalboard~.pd): its box shows their "
           "faces. The declare line finds kestrum from the installed kestrum/examples folder. A copy saved "
           "elsewhere needs [declare -lib kestrum/bin/kestrum] and pedalboard~.pd \\, crossfade~.pd \\, "
           "midi-learn.pd beside it.", 60)
    return b


def board_defaults():
    """pedalboard-defaults.txt: the messages the pedals' objects receive as
    the board loads, in the order it sends them (the face's controls, then
    the fixed ones), each value as the object gets it."""
    lines = []
    for p in ROWS["pedal"]:
        mine = [c for c in ROWS["control"] if c["pedal"] == p["name"] and c["target"] != "*~"]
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
                row = [label, "off/on", "on" if float(c["default"]) else "off", "`%s`" % c["target"]]
            else:
                if c["unit"]:
                    label += " " + c["unit"]
                rng = "%s \u2026 %s" % (doc_number(c["low"], c["unit"]), doc_number(c["high"], c["unit"]))
                if c["target"] == "*~":
                    sent = "(the board's gain%s)" % (
                        ", after " + " and ".join("`%s`" % o.replace("_", " ") for o in p["after"].split(","))
                        if p["after"] else "")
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
    d = defaults()
    line = " ".join("%s %s" % (n, fmt(d[n])) for n in names())
    return {
        os.path.join(OUT, "pedalboard.pd"): board().text_all(),
        os.path.join(OUT, "pedalboard~.pd"): signal_path()[0].text_all(),
        os.path.join(OUT, "midi-learn.pd"): midi_learn(),
        os.path.join(OUT, "pedalboard-defaults.txt"): board_defaults(),
        os.path.join(OUT, "pedalboard-presets.txt"): "".join(line + ";\n" for _ in range(8)),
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
