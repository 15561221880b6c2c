#!/usr/bin/env python3
"""Runs the link of one layer's check program (layer_link.py LAYER ARCHIVES
-- LINK COMMAND...) and says what an undefined symbol means there: the
layer's own objects need something that no layer below it defines, so the
layer calls up. ARCHIVES lists every layer's library ("name path" a line);
the layer whose library defines the symbol is named too:

    layer rule: engine calls MonitorSubsystemStart() of a higher layer (monitor)

A symbol that no layer defines is named as such. The linker's own output
comes first, for the file and line of the call."""
import re
import subprocess
import sys

# GNU ld and gold: undefined reference to `name'; lld: undefined symbol: name.
UNDEFINED = re.compile(r"undefined (?:reference to [`']([^'\n]+)'|symbol: (.+)$)", re.M)


def defined_symbols(archive):
    """The demangled names an archive defines."""
    p = subprocess.run(["nm", "-C", "--defined-only", archive], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True, errors="replace")
    names = set()
    for line in p.stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] not in ("U", "w", "v"):
            names.add(parts[2])
    return names


def definers(layer, archives_file, symbols):
    """symbol -> the other layers whose library defines it."""
    found = {name: [] for name in symbols}
    try:
        with open(archives_file) as f:
            archives = [line.split(" ", 1) for line in f.read().splitlines() if " " in line]
    except OSError:
        return found
    for other, path in archives:
        if other == layer:
            continue
        names = defined_symbols(path)
        for name in symbols:
            if name in names:
                found[name].append(other)
    return found


def main(argv):
    if len(argv) < 5 or argv[3] != "--":
        sys.stderr.write("usage: layer_link.py LAYER ARCHIVES -- LINK COMMAND...\n")
        return 2
    layer, archives_file, command = argv[1], argv[2], argv[4:]
    p = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    sys.stdout.write(p.stdout)
    if p.returncode != 0:
        symbols = []
        for m in UNDEFINED.finditer(p.stdout):
            name = (m.group(1) or m.group(2)).strip()
            if name not in symbols:
                symbols.append(name)
        # Last, where a failed build's tail shows them.
        for name, layers in definers(layer, archives_file, symbols).items():
            if layers:
                sys.stdout.write(f"layer rule: {layer} calls {name} of a higher layer ({', '.join(layers)})\n")
            else:
                sys.stdout.write(f"layer rule: {layer} needs {name}, which no layer defines\n")
    sys.stdout.flush()
    return p.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
