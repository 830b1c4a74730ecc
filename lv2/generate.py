#!/usr/bin/env python3
# Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE).
#
# Writes the LV2 bundle's data from the board's own tables: one plugin per
# pedal, whose control ports are the messages the board sends that pedal's
# object at load (examples/pedalboard-defaults.txt, in its order and with
# its values as defaults), ranged as the board's sliders are
# (scripts/pedalboard.py) in the object's own unit. Out:
#   <bundle>/manifest.ttl, <bundle>/kestrum.ttl
#   <bundle>/<plugin>.pd       the patch each instance opens in its own Pd
#   <header>                   the plugins' table for the binary
#   generate.py <repo> <bundle dir> <header> <binary name> <classes built, ;-separated>
import math
import os
import sys

repo, bundle, header, binary, classes = sys.argv[1:6]
classes = classes.split(";")
sys.path.insert(0, os.path.join(repo, "scripts"))
import pedalboard  # noqa: E402  (the board's tables)

BASE = "https://kestrum.example.org/lv2/"
LV2_CLASS = {"noisegate~": "lv2:GatePlugin", "overdrive~": "lv2:DistortionPlugin",
             "octaverup~": "lv2:PitchPlugin", "flanger~": "lv2:FlangerPlugin",
             "tremolo~": "lv2:ModulatorPlugin", "eco~": "lv2:DelayPlugin",
             "volumepedal~": "lv2:AmplifierPlugin"}
DESCRIPTION = {"noisegate~": "silences the signal while the block before was quiet, with a hold and a fade",
               "overdrive~": "boosts by a percentage, then hard-limits at a threshold (oversampled)",
               "octaverup~": "full-wave rectifier: the octave above",
               "flanger~": "averages the signal with a copy delayed by an LFO-swept time",
               "tremolo~": "swings the level between full and 1 - depth at a rate",
               "eco~": "adds echoes at a spacing, each a factor of the last",
               "volumepedal~": "multiplies by a gain"}
# Controls the board fixes (not on its faces): a port each, for a DAW...
EXTRA = {("flanger~", "interpolate"): dict(name="Interpolation", lo=0, hi=1, unit=None, toggle=True),
         ("eco~", "dry"): dict(name="Dry", lo=0, hi=1, unit="units:coef")}
# ... but these, sent once as the patch loads: the gate's console stays
# quiet in a plugin, and a new oversampling factor makes its filters'
# memory, which the audio thread must not.
FIXED = {("noisegate~", "verbose"), ("overdrive~", "oversample")}


# What a board slider's conversion objects do to a value.
def dbtorms(f):
    return 0.0 if f <= 0 else math.exp(math.log(10) * 0.05 * (min(f, 485) - 100))


def convert(objects, v):
    for o in objects:
        if o == "+ 100":
            v = v + 100
        elif o == "dbtorms":
            v = dbtorms(v)
        elif o == "* 0.01":
            v = v * 0.01
        else:
            raise SystemExit("generate.py: no conversion for [%s]" % o)
    return v


def unit_of(label, objects):
    if objects:  # dB and % become the object's gain or fraction
        return "units:coef"
    label = label.replace("\\ ", " ")
    for word, unit in (("ms", "units:ms"), ("Hz", "units:hz"), ("%", "units:pc")):
        if label.endswith(" " + word):
            return unit
    return "units:coef"


def read_defaults():
    out = []
    with open(os.path.join(repo, "examples", "pedalboard-defaults.txt")) as f:
        for n, line in enumerate(f, 1):
            words = line.strip().rstrip(";").split()
            if not words:
                continue
            if len(words) != 3:
                raise SystemExit("pedalboard-defaults.txt:%d: not <class> <control> <value>" % n)
            out.append((words[0], words[1], words[2]))
    return out


def ttl_number(v):
    s = repr(float(v))
    return s if "e" in s or "." in s else s + ".0"


def pedal_ports(p, defaults):
    """The control ports of a pedal: (symbol, name, default text, lo, hi, unit, extra)."""
    fx = p["fx"]
    by_selector = {s[5]: s for s in p["sliders"]}
    ports = []
    for cls, selector, value in defaults:
        if cls != fx or (cls, selector) in FIXED:
            continue
        if selector in by_selector:
            s = by_selector[selector]
            lo, hi = convert(s[6], s[2]), convert(s[6], s[3])
            ports.append(dict(symbol=selector, name=s[0].capitalize(), default=value, lo=lo, hi=hi,
                              unit=unit_of(s[1], s[6])))
        elif (fx, selector) in EXTRA:
            e = dict(EXTRA[(fx, selector)])
            ports.append(dict(symbol=selector, default=value, **e))
        else:
            raise SystemExit("generate.py: %s %s: no range for it (pedalboard.py or EXTRA)" % (fx, selector))
    return ports


def pedal_patch(fx, ports, defaults):
    """adc~ -> the object -> dac~, a receiver per port at its inlet."""
    inlets = pedalboard.INLETS.get(fx, {})
    lines = ["#N canvas 0 0 640 360 12;",
             "#X obj 20 20 adc~ 1;",
             "#X obj 20 200 kestrum/%s;" % fx,
             "#X obj 20 300 dac~ 1;"]
    wires = ["#X connect 0 0 1 0;", "#X connect 1 0 2 0;"]
    n = 3
    for k, port in enumerate(ports):
        x = 160 + 120 * k
        lines.append("#X obj %d 20 r kestrum-%s;" % (x, port["symbol"]))
        r = n
        n += 1
        inlet = inlets.get(port["symbol"])
        if inlet is None:
            lines.append("#X msg %d 80 %s \\$1;" % (x, port["symbol"]))
            wires.append("#X connect %d 0 %d 0;" % (r, n))
            wires.append("#X connect %d 0 1 0;" % n)
            n += 1
        else:
            wires.append("#X connect %d 0 1 %d;" % (r, inlet))
    fixed = ["%s %s" % (sel, v) for cls, sel, v in defaults if cls == fx and (cls, sel) in FIXED]
    if fixed:
        lines.append("#X obj 20 80 loadbang;")
        lines.append("#X msg 20 120 %s;" % " \\, ".join(fixed))
        wires += ["#X connect %d 0 %d 0;" % (n, n + 1), "#X connect %d 0 1 0;" % (n + 1)]
        n += 2
    return "\n".join(lines + wires) + "\n"


def port_ttl(index, port):
    props = []
    if port.get("enum"):
        props += ["lv2:integer", "lv2:enumeration"]
    if port.get("toggle"):
        props.append("lv2:toggled")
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
    for v in port.get("enum", []):
        t[-1] += " ;"
        t.append('    lv2:scalePoint [ rdfs:label "%d" ; rdf:value %s ]' % (v, ttl_number(v)))
    return "[\n" + "\n".join(t) + "\n]"


def plugin_ttl(uri, name, klass, comment, ports):
    t = ["<%s>" % uri,
         "    a lv2:Plugin, %s ;" % klass,
         '    doap:name "%s" ;' % name,
         "    doap:license <https://opensource.org/licenses/BSD-3-Clause> ;",
         '    rdfs:comment "%s" ;' % comment,
         "    lv2:microVersion 0 ; lv2:minorVersion 1 ;",
         "    lv2:project <%s> ;" % BASE,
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
    for i, port in enumerate(ports):
        t[-1] += " , " + port_ttl(3 + i, port).replace("\n", "\n    ")
    t[-1] += " ."
    return "\n".join(t) + "\n"


PREFIXES = """@prefix doap:   <http://usefulinc.com/ns/doap#> .
@prefix foaf:   <http://xmlns.com/foaf/0.1/> .
@prefix lv2:    <http://lv2plug.in/ns/lv2core#> .
@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .
@prefix rdf:    <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .
@prefix rdfs:   <http://www.w3.org/2000/01/rdf-schema#> .
@prefix units:  <http://lv2plug.in/ns/extensions/units#> .
"""


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def main():
    defaults = read_defaults()
    os.makedirs(bundle, exist_ok=True)
    plugins = []
    for p in pedalboard.PEDALS:
        fx = p["fx"]
        if fx not in classes:
            continue
        slug = fx.rstrip("~")
        ports = pedal_ports(p, defaults)
        plugins.append(dict(slug=slug, uri=BASE + slug, name="kestrum %s" % fx,
                            klass=LV2_CLASS[fx], comment="The board's %s pedal: %s." % (p["name"], DESCRIPTION[fx]),
                            ports=ports, patch=pedal_patch(fx, ports, defaults)))
    manifest = [PREFIXES]
    body = [PREFIXES, "<%s>\n    a doap:Project ;\n    doap:name \"kestrum\" ;\n"
            "    doap:maintainer <%s#developers> .\n" % (BASE, BASE),
            "<%s#developers>\n    a foaf:Person ;\n    foaf:name \"the kestrum developers\" ;\n"
            "    foaf:mbox <mailto:kestrum@example.org> .\n" % BASE]
    for pl in plugins:
        manifest.append("<%s>\n    a lv2:Plugin ;\n    lv2:binary <%s> ;\n    rdfs:seeAlso <kestrum.ttl> .\n"
                        % (pl["uri"], binary))
        body.append(plugin_ttl(pl["uri"], pl["name"], pl["klass"], pl["comment"], pl["ports"]))
        with open(os.path.join(bundle, pl["slug"] + ".pd"), "w") as f:
            f.write(pl["patch"])
    with open(os.path.join(bundle, "manifest.ttl"), "w") as f:
        f.write("\n".join(manifest))
    with open(os.path.join(bundle, "kestrum.ttl"), "w") as f:
        f.write("\n".join(body))
    h = ["// Written by lv2/generate.py from the board's tables: do not edit.",
         "#pragma once", "namespace kestrum_lv2 {",
         "struct Control { const char *receiver; float fallback; };",
         "struct Plugin { const char *uri; const char *patch; int latency; int ncontrols; const Control *controls; };"]
    for pl in plugins:
        h.append("const Control %s_controls[] = {%s};" % (pl["slug"], ", ".join(
            "{%s, %sf}" % (c_string("kestrum-" + c["symbol"]), ttl_number(float(c["default"])))
            for c in pl["ports"]) or "{nullptr, 0.0f}"))
    h.append("const Plugin plugins[] = {")
    for pl in plugins:
        h.append("    {%s, %s, 0, %d, %s_controls}," % (c_string(pl["uri"]), c_string(pl["slug"] + ".pd"),
                                                      len(pl["ports"]), pl["slug"]))
    h.append("};")
    h.append("const int nplugins = %d;" % len(plugins))
    h.append("}  // namespace kestrum_lv2")
    os.makedirs(os.path.dirname(os.path.abspath(header)), exist_ok=True)
    with open(header, "w") as f:
        f.write("\n".join(h) + "\n")


main()
