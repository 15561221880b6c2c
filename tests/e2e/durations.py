"""Writes tests/e2e/durations.json from the log of a run with --durations=0:
each test's seconds (setup, call and teardown), which conftest.py uses to
start the longest tests first.

    python3 -m pytest tests/e2e -n 6 --durations=0 ... | tee e2e.log
    python3 tests/e2e/durations.py e2e.log
"""
import json
import os
import re
import sys

LINE = re.compile(r"^([0-9.]+)s (setup|call|teardown)\s+(.+)$")


def main(log):
    seconds = {}
    with open(log) as f:
        for line in f:
            m = LINE.match(line.strip())
            if m:
                node = m.group(3).removeprefix("tests/e2e/")
                seconds[node] = round(seconds.get(node, 0.0) + float(m.group(1)), 1)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "durations.json")
    with open(path, "w") as f:
        json.dump(dict(sorted(seconds.items())), f, indent=0)
        f.write("\n")
    print(f"{len(seconds)} tests, {sum(seconds.values()):.0f} s in all -> {path}")


if __name__ == "__main__":
    main(sys.argv[1])
