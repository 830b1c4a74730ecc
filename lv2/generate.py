#!/usr/bin/env python3
# Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE).
#
# Writes the LV2 bundle's data from the table of controls (controls.txt,
# its format at its top):
#   - a plugin per pedal, whose control ports are the messages the board
#     sends that pedal's object, in the object's own unit, ranged as the
#     board's sliders are and with the board's values as defaults
#     (examples/pedalboard-defaults.txt, what the board sends at load);
#   - the board's plugin: examples/pedalboard~.pd itself, a port for every
#     control on the board's faces and every pedal's bypass, in the board's
#     units, and its eight presets (examples/pedalboard-presets.txt);
#   - cabinet~'s: the cabinets the library ships (cabinets/cabinets.txt),
#     made at each rate a host may run (scripts/cabinets.py), one chosen by
#     a port, and the object's level.
# Out:
#   <bundle>/manifest.ttl, kestrum.ttl, presets.ttl
#   <bundle>/<plugin>.pd       the patch each instance opens in its own Pd
#   <bundle>/cab-<name>-<rate>.wav  the cabinets' responses
#   <header>                   the plugins' table for the binary
#   generate.py <repo> <bundle dir> <header> <binary name> <classes built, ;-separated>
import math
import os
import sys

repo, bundle, header, binary, classes = sys.argv[1:6]
classes = classes.split(";")

# URIs that stay: a URN of the project's own (no web address it does not own).
BASE = "urn:kestrum:"
PROJECT = BASE + "project"
BOARD = "board"
# The board's latency beyond the plugin's tick: its limiter's look-ahead
# (docs/pedalboard.md, the fexpr~ reading $x1[-60] in its output stage).
BOARD_LATENCY = 60

LV2_CLASS = {"noisegate~": "lv2:GatePlugin", "overdrive~": "lv2:DistortionPlugin",
             "octaverup~": "lv2:PitchPlugin", "flanger~": "lv2:FlangerPlugin",
             "tremolo~": "lv2:ModulatorPlugin", "eco~": "lv2:DelayPlugin",
             "volumepedal~": "lv2:AmplifierPlugin", "cabinet~": "lv2:SimulatorPlugin"}
DESCRIPTION = {"noisegate~": "silences the signal while the block before was quiet, with a hold and a fade",
               "overdrive~": "boosts by a percentage, then hard-limits at a threshold (oversampled)",
               "octaverup~": "full-wave rectifier: the octave above",
               "flanger~": "averages the signal with a copy delayed by an LFO-swept time",
               "tremolo~": "swings the level between full and 1 - depth at a rate",
               "eco~": "adds echoes at a spacing, each a factor of the last",
               "volumepedal~": "multiplies by a gain",
               "cabinet~": "the signal convolved with a speaker cabinet's impulse response, with no added latency"}
# The rates a host may run a cabinet at: its responses are made at each.
CABINET_RATES = [44100, 48000, 88200, 96000, 176400, 192000]
CABINET_RAMP_MS = 20  # a new cabinet fades in as the old fades out
# Controls the board fixes (not on its faces): a port each in a pedal's
# plugin, for a DAW...
EXTRA = {("flanger~", "interpolate"): dict(name="Interpolation", lo=0, hi=1, unit=None, toggle=True),
         ("eco~", "dry"): dict(name="Dry", lo=0, hi=1, unit="units:coef")}
# ... but these, sent once as the patch loads: the gate's console stays
# quiet in a plugin, and a new oversampling factor makes its filters'
# memory, which the audio thread must not. Nor are they the board's ports.
FIXED = {("noisegate~", "verbose"), ("overdrive~", "oversample")}


def read_table():
    """controls.txt's rows: object, pedal and control, each a dict."""
    fields = {"object": ["cls", "selector", "inlet", "low", "high", "unit"],
              "pedal": ["name", "cls", "main", "after", "colour", "title"],
              "control": ["pedal", "name", "kind", "low", "high", "default", "step", "unit", "to", "target",
                          "preset", "label"]}
    rows = {k: [] for k in fields}
    path = os.path.join(repo, "controls.txt")
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            words = line.split()
            if not words or line.startswith("#"):
                continue
            names = fields.get(words[0])
            if names is None or len(words) < len(names) + 1:
                raise SystemExit("%s:%d: not a row generate.py reads" % (path, n))
            row = {k: (None if v == "-" else v) for k, v in zip(names, words[1:])}
            row["about"] = " ".join(words[len(names) + 1:]).replace("_", " ")
            rows[words[0]].append(row)
    return rows


def read_defaults():
    """(class, selector) -> the value text the board sends its object at load."""
    out = {}
    with open(os.path.join(repo, "examples", "pedalboard-defaults.txt")) as f:
        for n, line in enumerate(f, 1):
            words = line.strip().rstrip(";").split()
            if not words:
                continue
            if len(words) != 3:
                raise SystemExit("pedalboard-defaults.txt:%d: not <class> <control> <value>" % n)
            out[(words[0], words[1])] = words[2]
    return out


def read_presets():
    """The board's eight slots: each a dict name -> value text."""
    slots = []
    with open(os.path.join(repo, "examples", "pedalboard-presets.txt")) as f:
        for line in f:
            words = line.strip().rstrip(";").split()
            if words:
                slots.append(dict(zip(words[0::2], words[1::2])))
    return slots


# A board value as its object receives it (Pd's [+ 100] [dbtorms], [* 0.01]).
def to_object(to, v):
    if to == "db":
        f = v + 100
        return 0.0 if f <= 0 else math.exp(math.log(10) * 0.05 * (min(f, 485) - 100))
    if to == "percent":
        return v * 0.01
    return v


UNITS = {"ms": "units:ms", "Hz": "units:hz", "%": "units:pc", "dB": "units:db", "dBFS": "units:db"}


def ttl_number(v):
    s = repr(float(v))
    return s if "e" in s or "." in s else s + ".0"


def pedal_ports(pedal, controls, defaults):
    """A pedal's plugin: a port per message the board sends its object, in
    the order it sends them (the face's, then the fixed)."""
    fx = pedal["cls"]
    mine = [c for c in controls if c["pedal"] == pedal["name"] and c["target"] != "*~"]
    ports = []
    for c in [c for c in mine if c["kind"] != "fixed"] + [c for c in mine if c["kind"] == "fixed"]:
        key = (fx, c["target"])
        # The board's own (its report, its tilt EQ): not the object's.
        if key in FIXED or key not in defaults:
            continue
        port = dict(symbol=c["target"], default=defaults[key], message=c["target"])
        if key in EXTRA:
            port.update(EXTRA[key])
        elif c["kind"] in ("slider", "log"):
            # dB and % become the object's gain or fraction.
            unit = "units:coef" if c["to"] else UNITS.get(c["unit"], "units:coef")
            port.update(name=c["name"].capitalize(), lo=to_object(c["to"], float(c["low"])),
                        hi=to_object(c["to"], float(c["high"])), unit=unit)
        else:
            raise SystemExit("generate.py: %s %s: no range for it (a slider, or EXTRA)" % key)
        ports.append(port)
    return ports


def board_ports(pedals, controls):
    """The board's plugin: each pedal's bypass, then the controls on its face
    (fixed ones and FIXED's are the board's own), in the board's units."""
    ports = []
    for p in pedals:
        title = p["title"].replace("_", " ")
        if p["cls"]:
            ports.append(dict(symbol="%s_bypass" % p["name"], name="%s bypass" % title, default="0", lo=0, hi=1,
                              unit=None, toggle=True, message="%s-bypass" % p["name"]))
        for c in controls:
            # What a preset does not keep (the gate's report, the tuner) stays
            # on the board's face.
            if c["pedal"] != p["name"] or c["kind"] == "fixed" or (p["cls"], c["target"]) in FIXED or \
                    c["preset"] != "yes":
                continue
            port = dict(symbol="%s_%s" % (p["name"], c["name"]), name="%s %s" % (title, c["name"]),
                        default=c["default"], lo=float(c["low"]), hi=float(c["high"]),
                        unit=UNITS.get(c["unit"]), message="%s-%s" % (p["name"], c["name"]))
            if c["kind"] == "toggle":
                port.update(toggle=True, unit=None)
            ports.append(port)
    return ports


def cabinet_ports(objects, names):
    """The cabinet's plugin: which cabinet (an enumeration), and the
    object's level in its own range."""
    level = [o for o in objects if o["cls"] == "cabinet~" and o["selector"] == "level"][0]
    return [dict(symbol="cabinet", name="Cabinet", default="0", lo=0, hi=len(names) - 1, unit=None,
                 enum=[(k, n.replace("cab-", "").replace("-", " ")) for k, n in enumerate(names)]),
            dict(symbol="level", name="Level", default="0", lo=float(level["low"]), hi=float(level["high"]),
                 unit="units:db")]


def cabinet_patch(names):
    """Every cabinet's cabinet~ at once, each with its response read at the
    instance's rate as the patch loads; the one chosen is heard, through a
    crossfade, so that a new choice neither clicks nor makes memory while
    the host plays (cabinet~ makes a response's memory when it is set).
    The arrays' names need no $0: each instance is a Pd of its own."""
    lines = ["#N canvas 0 0 900 600 12;",
             "#X obj 20 20 lv2in~;",                                       # 0
             "#X obj 20 540 lv2out~;",                                     # 1
             "#X obj 600 20 loadbang;",                                    # 2
             "#X obj 600 50 samplerate~;",                                 # 3
             "#X obj 400 20 r kestrum-cabinet;",                           # 4
             # The nearest cabinet, the first for NaN: whatever a host sends.
             "#X obj 400 50 expr ($f1 >= 0.5) + ($f1 >= 1.5);",            # 5
             "#X obj 720 20 r kestrum-level;",                             # 6
             "#X msg 720 50 level \\$1;",                                  # 7
             # A choice made before any sound (a session's, as it opens)
             # plays at once; later ones crossfade.
             "#X obj 400 80 t f b;",                                       # 8
             "#X obj 480 110 timer;",                                      # 9
             "#X obj 480 140 expr if($f1 > 0 \\, %d \\, 0);" % CABINET_RAMP_MS]  # 10
    wires = ["#X connect 2 0 3 0;", "#X connect 4 0 5 0;", "#X connect 6 0 7 0;", "#X connect 5 0 8 0;",
             "#X connect 2 0 9 0;", "#X connect 8 1 9 1;", "#X connect 9 0 10 0;"]
    for k, name in enumerate(names):
        n = len(lines) - 1
        x = 20 + 280 * k
        lines += ["#X msg %d 120 read -resize %s-\\$1.wav kestrum-cab%d;" % (x, name, k),  # n
                  "#X obj %d 150 soundfiler;" % x,                                       # n+1
                  "#X obj %d 180 array define kestrum-cab%d;" % (x, k),                    # n+2
                  "#X obj %d 300 kestrum/cabinet~ kestrum-cab%d;" % (x, k),                 # n+3
                  "#X obj %d 360 *~;" % x,                                               # n+4
                  "#X obj %d 240 == %d;" % (x + 120, k),                                 # n+5
                  "#X obj %d 270 pack f %d;" % (x + 120, CABINET_RAMP_MS),               # n+6
                  "#X obj %d 330 line~;" % (x + 120),                                    # n+7
                  "#X msg %d 240 %d;" % (x + 200, 1 if k == 0 else 0)]                   # n+8
        wires += ["#X connect 3 0 %d 0;" % n, "#X connect %d 0 %d 0;" % (n, n + 1),
                  "#X connect 0 0 %d 0;" % (n + 3), "#X connect 7 0 %d 0;" % (n + 3),
                  "#X connect %d 0 %d 0;" % (n + 3, n + 4), "#X connect %d 0 1 0;" % (n + 4),
                  "#X connect 8 0 %d 0;" % (n + 5), "#X connect %d 0 %d 0;" % (n + 5, n + 6),
                  "#X connect 10 0 %d 1;" % (n + 6),
                  "#X connect %d 0 %d 0;" % (n + 6, n + 7), "#X connect %d 0 %d 1;" % (n + 7, n + 4),
                  # At load the first cabinet at full level at once, the others silent.
                  "#X connect 2 0 %d 0;" % (n + 8), "#X connect %d 0 %d 0;" % (n + 8, n + 7)]
    return "\n".join(lines + wires) + "\n"


def pedal_patch(fx, ports, inlets, fixed):
    """lv2in~ -> the object -> lv2out~ (the plugin's own ends), a receiver
    per port at its inlet (a message at the left one), the fixed messages
    at load."""
    lines = ["#N canvas 0 0 640 360 12;",
             "#X obj 20 20 lv2in~;",
             "#X obj 20 200 %s;" % fx,
             "#X obj 20 300 lv2out~;"]
    wires = ["#X connect 0 0 1 0;", "#X connect 1 0 2 0;"]
    n = 3
    for k, port in enumerate(ports):
        x = 160 + 120 * k
        lines.append("#X obj %d 20 r kestrum-%s;" % (x, port["symbol"]))
        r = n
        n += 1
        inlet = inlets.get(port["symbol"], 0)
        if inlet == 0:
            lines.append("#X msg %d 80 %s \\$1;" % (x, port["message"]))
            wires.append("#X connect %d 0 %d 0;" % (r, n))
            wires.append("#X connect %d 0 1 0;" % n)
            n += 1
        else:
            wires.append("#X connect %d 0 1 %d;" % (r, inlet))
    if fixed:
        lines.append("#X obj 20 80 loadbang;")
        lines.append("#X msg 20 120 %s;" % " \\, ".join(fixed))
        wires += ["#X connect %d 0 %d 0;" % (n, n + 1), "#X connect %d 0 1 0;" % (n + 1)]
        n += 2
    return "\n".join(lines + wires) + "\n"


def port_ttl(index, port):
    props = []
    if port.get("toggle"):
        props.append("lv2:toggled")
    if port.get("enum"):
        props += ["lv2:integer", "lv2:enumeration"]
    t = ["    a lv2:InputPort, lv2:ControlPort ;",
         "    lv2:index %d ;" % index,
         '    lv2:symbol "%s" ;' % port["symbol"],
         '    lv2:name "%s" ;' % port["name"],
         "    lv2:default %s ;" % ttl_number(float(port["default"])),
         "    lv2:minimum %s ;" % ttl_number(port["lo"]),
         "    lv2:maximum %s" % ttl_number(port["hi"])]
    if props:
        t[-1] += " ;"
        t.append("    lv2:portProperty %s" % ", ".join(props))
    if port.get("unit"):
        t[-1] += " ;"
        t.append("    units:unit %s" % port["unit"])
    for v, label in port.get("enum", []):
        t[-1] += " ;"
        t.append('    lv2:scalePoint [ rdfs:label "%s" ; rdf:value %s ]' % (label, ttl_number(v)))
    return "[\n" + "\n".join(t) + "\n]"


def plugin_ttl(pl):
    t = ["<%s>" % pl["uri"],
         "    a lv2:Plugin, %s ;" % pl["klass"],
         '    doap:name "%s" ;' % pl["name"],
         "    doap:license <https://opensource.org/licenses/BSD-3-Clause> ;",
         '    rdfs:comment "%s" ;' % pl["comment"],
         "    lv2:microVersion 0 ; lv2:minorVersion 1 ;",
         "    lv2:project <%s> ;" % PROJECT,
         "    lv2:optionalFeature lv2:hardRTCapable ;",
         "    lv2:port [",
         "        a lv2:AudioPort, lv2:InputPort ; lv2:index 0 ;",
         '        lv2:symbol "in" ; lv2:name "In"',
         "    ] , [",
         "        a lv2:AudioPort, lv2:OutputPort ; lv2:index 1 ;",
         '        lv2:symbol "out" ; lv2:name "Out"',
         "    ] , [",
         "        a lv2:ControlPort, lv2:OutputPort ; lv2:index 2 ;",
         '        lv2:symbol "latency" ; lv2:name "Latency" ;',
         "        lv2:designation lv2:latency ;",
         "        lv2:portProperty lv2:reportsLatency, lv2:integer, pprops:notOnGUI ;",
         "        lv2:minimum 0 ; lv2:maximum 8192 ; units:unit units:frame",
         "    ]"]
    for i, port in enumerate(pl["ports"]):
        t[-1] += " , " + port_ttl(3 + i, port).replace("\n", "\n    ")
    t[-1] += " ."
    return "\n".join(t) + "\n"


def preset_ttl(uri, label, ports, values):
    t = ["<%s>" % uri,
         "    a pset:Preset ;",
         "    lv2:appliesTo <%s> ;" % (BASE + BOARD),
         '    rdfs:label "%s" ;' % label,
         "    lv2:port"]
    t.append(" ,\n".join('        [ lv2:symbol "%s" ; pset:value %s ]' % (p["symbol"], ttl_number(float(v)))
                         for p, v in zip(ports, values)) + " .")
    return "\n".join(t) + "\n"


PREFIXES = """@prefix doap:   <http://usefulinc.com/ns/doap#> .
@prefix foaf:   <http://xmlns.com/foaf/0.1/> .
@prefix lv2:    <http://lv2plug.in/ns/lv2core#> .
@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .
@prefix pset:   <http://lv2plug.in/ns/ext/presets#> .
@prefix rdf:    <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .
@prefix rdfs:   <http://www.w3.org/2000/01/rdf-schema#> .
@prefix units:  <http://lv2plug.in/ns/extensions/units#> .
"""


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def main():
    rows = read_table()
    defaults = read_defaults()
    inlets = {}
    for o in rows["object"]:
        inlets.setdefault(o["cls"], {})[o["selector"]] = int(o["inlet"])
    os.makedirs(bundle, exist_ok=True)
    plugins = []
    for p in rows["pedal"]:
        fx = p["cls"]
        # The cabinet has a plugin of its own (below): every cabinet, chosen by a port.
        if not fx or fx not in classes or fx == "cabinet~":
            continue
        slug = fx.rstrip("~")
        ports = pedal_ports(p, rows["control"], defaults)
        fixed = ["%s %s" % (sel, defaults[(c, sel)]) for c, sel in sorted(FIXED) if c == fx]
        plugins.append(dict(slug=slug, uri=BASE + slug, name="kestrum %s" % fx, klass=LV2_CLASS[fx],
                            comment="The board's %s pedal: %s." % (p["name"], DESCRIPTION[fx]),
                            ports=ports, latency=0, sendsDefaults=True,
                            patch=pedal_patch("kestrum/" + fx, ports, inlets.get(fx, {}), fixed)))
    if "cabinet~" in classes:
        sys.path.insert(0, os.path.join(repo, "scripts"))
        import cabinets  # noqa: E402  (the cabinets' responses)
        table = cabinets.rows(os.path.join(repo, "cabinets", "cabinets.txt"))
        for r in table:
            for sr in CABINET_RATES:
                cabinets.wav(os.path.join(bundle, "%s-%d.wav" % (r["name"], sr)), cabinets.cabinet(r, sr), sr)
        plugins.append(dict(slug="cabinet", uri=BASE + "cabinet", name="kestrum cabinet~",
                            klass=LV2_CLASS["cabinet~"],
                            comment="The library's speaker cabinets: %s." % DESCRIPTION["cabinet~"],
                            ports=cabinet_ports(rows["object"], [r["name"] for r in table]), latency=0,
                            sendsDefaults=True, patch=cabinet_patch([r["name"] for r in table])))
    presets = []
    if all(p["cls"] in classes for p in rows["pedal"] if p["cls"]):
        # The board itself: every class is in it.
        ports = board_ports(rows["pedal"], rows["control"])
        plugins.append(dict(slug=BOARD, uri=BASE + BOARD, name="kestrum pedalboard", klass="lv2:SimulatorPlugin",
                            comment="The whole pedalboard: gate, drive, cabinet, octave, flanger, tremolo, echo and "
                                    "volume, each with its bypass and level, then the output level and a "
                                    "look-ahead limiter.",
                            ports=ports, latency=BOARD_LATENCY, sendsDefaults=False,
                            patch=pedal_patch("pedalboard~", ports, {}, [])))
        for k, slot in enumerate(read_presets()):
            missing = [q["message"] for q in ports if q["message"] not in slot]
            if missing:
                raise SystemExit("pedalboard-presets.txt: slot %d lacks %s" % (k + 1, " ".join(missing)))
            presets.append(dict(uri="%s%s:preset-%d" % (BASE, BOARD, k + 1), label="Preset %d" % (k + 1),
                                values=[slot[q["message"]] for q in ports]))
    manifest = [PREFIXES]
    body = [PREFIXES, "<%s>\n    a doap:Project ;\n    doap:name \"kestrum\" ;\n"
            "    doap:maintainer [\n        a foaf:Person ;\n        foaf:name \"the kestrum developers\"\n"
            "    ] .\n" % PROJECT]
    for pl in plugins:
        manifest.append("<%s>\n    a lv2:Plugin ;\n    lv2:binary <%s> ;\n    rdfs:seeAlso <kestrum.ttl> .\n"
                        % (pl["uri"], binary))
        body.append(plugin_ttl(pl))
        with open(os.path.join(bundle, pl["slug"] + ".pd"), "w") as f:
            f.write(pl["patch"])
    board = [pl for pl in plugins if pl["slug"] == BOARD]
    for ps in presets:
        manifest.append("<%s>\n    a pset:Preset ;\n    lv2:appliesTo <%s> ;\n    rdfs:seeAlso <presets.ttl> .\n"
                        % (ps["uri"], BASE + BOARD))
    # Written whatever the build holds (without the board, no preset in it).
    with open(os.path.join(bundle, "presets.ttl"), "w") as f:
        f.write("\n".join([PREFIXES] + [preset_ttl(ps["uri"], ps["label"], board[0]["ports"], ps["values"])
                                       for ps in presets]))
    with open(os.path.join(bundle, "manifest.ttl"), "w") as f:
        f.write("\n".join(manifest))
    with open(os.path.join(bundle, "kestrum.ttl"), "w") as f:
        f.write("\n".join(body))
    h = ["// Written by lv2/generate.py from the table of controls: do not edit.",
         "#pragma once", "namespace kestrum_lv2 {",
         "struct Control { const char *receiver; float fallback; };",
         "// latency: frames beyond the plugin's tick; sendsDefaults: the defaults",
         "// reach the patch at load from the plugin (else the patch sends its own).",
         "struct Plugin { const char *uri; const char *patch; int latency; bool sendsDefaults; int ncontrols;",
         "                const Control *controls; };"]
    for pl in plugins:
        h.append("const Control %s_controls[] = {%s};" % (pl["slug"], ", ".join(
            "{%s, %sf}" % (c_string("kestrum-" + c["symbol"]), ttl_number(float(c["default"])))
            for c in pl["ports"]) or "{nullptr, 0.0f}"))
    h.append("const Plugin plugins[] = {")
    for pl in plugins:
        h.append("    {%s, %s, %d, %s, %d, %s_controls}," % (
            c_string(pl["uri"]), c_string(pl["slug"] + ".pd"), pl["latency"],
            "true" if pl["sendsDefaults"] else "false", len(pl["ports"]), pl["slug"]))
    h.append("};")
    h.append("const int nplugins = %d;" % len(plugins))
    h.append("}  // namespace kestrum_lv2")
    os.makedirs(os.path.dirname(os.path.abspath(header)), exist_ok=True)
    with open(header, "w") as f:
        f.write("\n".join(h) + "\n")


main()
