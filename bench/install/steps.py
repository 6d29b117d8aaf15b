#!/usr/bin/env python3
"""Where an install's time goes, from its standard output stamped line by line.

    steps.py [--pauses | --phases] STAMPED_OUTPUT

Each line of STAMPED_OUTPUT is "<epoch seconds> <line the engine printed>". The log's own
stamps have whole seconds only, so the reader's stamps count. Without an option: the steps
(every "X: begin" / "X: end" pair, nested) with their durations, then the phases that match
the raw pipeline's stages and the fixed pauses. --pauses prints only the fixed pauses' sum in
seconds; --phases prints "name seconds" lines of the phases.

Fixed pauses are the waits that the install must make whatever the machine's speed: the
second after a freshly fetched WIM tool and the second after the image is applied (that one
is not logged: it lies inside the gap after the apply's launch and counts as its nominal
second).
"""
import re
import sys

APPLY_PAUSE = 1.0

LOG = re.compile(r"^(\d+\.\d+) \d+\.\d+\.\d+ - \d+:\d+:\d+ -> (.*)$")


def read(path):
    lines = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            m = LOG.match(raw.rstrip("\r\n"))
            if m:
                lines.append((float(m.group(1)), m.group(2).rstrip("\r")))
    return lines


def first(lines, start, predicate):
    for i in range(start, len(lines)):
        if predicate(lines[i][1]):
            return i
    return None


def last(lines, predicate):
    found = None
    for i, (_, text) in enumerate(lines):
        if predicate(text):
            found = i
    return found


def gap(lines, begin, end_predicate):
    """Seconds from line `begin` to the first later line that matches, and that line's index."""
    if begin is None:
        return None, None
    end = first(lines, begin + 1, end_predicate)
    if end is None:
        return None, None
    return lines[end][0] - lines[begin][0], end


def phases(lines):
    found = {}
    i = first(lines, 0, lambda t: t.startswith("Download package and save"))
    found["download + digest"], _ = gap(lines, i, lambda t: t.startswith("File downloaded"))
    i = first(lines, 0, lambda t: t.startswith("Package is compressed"))
    found["zstd decompression"], _ = gap(lines, i, lambda t: t == "Package decompressed successfully")
    # The last launch counts: the first one finds no tool on a fresh machine.
    i = last(lines, lambda t: " extract " in t and t.startswith("launching wim tool"))
    found["config read from image"], _ = gap(lines, i, lambda t: True)
    i = first(lines, 0, lambda t: "is missing or corrupted, downloading it" in t)
    j = first(lines, 0, lambda t: t.startswith("WIM tool") and "has been downloaded at" in t)
    if i is not None and j is not None:
        found["WIM tool fetch"] = lines[j][0] - lines[i][0]
        found["pause: after WIM tool fetch"], _ = gap(lines, j, lambda t: True)
    i = last(lines, lambda t: " apply " in t and t.startswith("launching wim tool"))
    applied, _ = gap(lines, i, lambda t: True)
    if applied is not None:
        found["image apply"] = applied - APPLY_PAUSE
        found["pause: after image apply"] = APPLY_PAUSE
    i = last(lines, lambda t: " dir " in t and t.startswith("launching wim tool"))
    found["content check"], _ = gap(lines, i, lambda t: t == "Decompress: end")
    return {k: v for k, v in found.items() if v is not None}


def steps(lines):
    """(depth, name, seconds) of every begin/end pair, in the order they began."""
    result, stack = [], []
    for stamp, text in lines:
        m = re.match(r"^(.*?)\s*: (begin|end)$", text)
        if not m:
            continue
        name, edge = m.group(1), m.group(2)
        if edge == "begin":
            stack.append((name, stamp, len(result)))
            result.append(None)
        else:
            for k in range(len(stack) - 1, -1, -1):
                if stack[k][0] == name:
                    _, began, slot = stack[k]
                    result[slot] = (k, name, stamp - began)
                    del stack[k:]
                    break
    return [r for r in result if r is not None]


def main():
    args = sys.argv[1:]
    mode = args.pop(0) if args and args[0].startswith("--") else None
    lines = read(args[0])
    found = phases(lines)
    pauses = sum(v for k, v in found.items() if k.startswith("pause:"))
    if mode == "--pauses":
        print(f"{pauses:.3f}")
        return
    if mode == "--phases":
        for name, seconds in found.items():
            print(f"{name.replace(' ', '_')} {seconds:.3f}")
        return
    print("  engine steps (log begin/end lines, >= 5 ms)")
    for depth, name, seconds in steps(lines):
        if seconds >= 0.005 and depth <= 2:
            print(f"    {'  ' * depth}{name:<{40 - 2 * depth}} {seconds:8.3f} s")
    print("  engine phases")
    for name, seconds in found.items():
        print(f"    {name:<40} {seconds:8.3f} s")
    print(f"    {'fixed pauses, in all':<40} {pauses:8.3f} s")


if __name__ == "__main__":
    main()
