#!/usr/bin/env python3
"""Runs the link of one layer's check program (layer_link.py LAYER -- LINK
COMMAND...) and says what an undefined symbol means there: the layer's own
objects need something that no layer below it defines, so the layer calls up.

    layer rule: engine calls MonitorSubsystemStart() of a higher layer

The linker's own output follows, for the file and line of the call."""
import re
import subprocess
import sys

# GNU ld and gold: undefined reference to `name'; lld: undefined symbol: name.
UNDEFINED = re.compile(r"undefined (?:reference to [`']([^'\n]+)'|symbol: (.+)$)", re.M)


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        sys.stderr.write("usage: layer_link.py LAYER -- LINK COMMAND...\n")
        return 2
    layer, command = argv[1], argv[3:]
    p = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    sys.stdout.write(p.stdout)
    if p.returncode != 0:
        symbols = []
        for m in UNDEFINED.finditer(p.stdout):
            name = (m.group(1) or m.group(2)).strip()
            if name not in symbols:
                symbols.append(name)
        # Last, where a failed build's tail shows them.
        for name in symbols:
            sys.stdout.write(f"layer rule: {layer} calls {name} of a higher layer\n")
    sys.stdout.flush()
    return p.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
