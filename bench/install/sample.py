#!/usr/bin/env python3
"""Samples the peak memory of one process and of its children until it ends.

    sample.py PARENT_PID OUTPUT

PARENT_PID is the process that starts the measured program (/usr/bin/time): the program is
its first child. Every 20 ms the sampler reads the program's high-water mark of resident
memory (VmHWM, which only grows), its anonymous resident memory (RssAnon: its own heap and
stacks, not the pages of files it maps) and the high-water mark of each of its descendants,
by name. When the program has gone it writes to OUTPUT: "engine <kB>"; "anon <kB>", the
largest RssAnon sampled; "cpu <seconds>" and "io <bytes read> <bytes written>", the
program's own processor time and system-call input and output at the last sample; and one
"child <name> <kB>" line per program name. The program's own peak excludes its children,
unlike the wait status's usage.
"""
import os
import sys
import time


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def status(pid):
    """(name, VmHWM in kB, RssAnon in kB) of a process, or None once it has gone or released
    its memory."""
    name, hwm, anon = None, None, 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Name:"):
                    name = line.split(None, 1)[1].strip()
                elif line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
                elif line.startswith("RssAnon:"):
                    anon = int(line.split()[1])
    except OSError:
        return None
    return (name, hwm, anon) if hwm is not None else None


def cpu_seconds(pid):
    """User plus system time of the process itself, without its children."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def io_bytes(pid):
    """Bytes the process itself read and wrote through system calls (files, sockets, pipes)."""
    try:
        with open(f"/proc/{pid}/io") as f:
            fields = dict(line.split(":") for line in f if ":" in line)
        return int(fields["rchar"]), int(fields["wchar"])
    except (OSError, KeyError, ValueError):
        return None


def main():
    parent, output = int(sys.argv[1]), sys.argv[2]
    program = None
    while program is None:
        found = children(parent)
        if found:
            program = found[0]
        elif not os.path.exists(f"/proc/{parent}"):
            break
        else:
            time.sleep(0.002)
    engine = 0
    anon = 0
    cpu = 0.0
    io = (0, 0)
    peaks = {}
    while program is not None:
        own = status(program)
        if own is None:
            break
        engine = max(engine, own[1])
        anon = max(anon, own[2])
        cpu = cpu_seconds(program) or cpu
        io = io_bytes(program) or io
        pending = children(program)
        while pending:
            pid = pending.pop()
            child = status(pid)
            if child:
                peaks[child[0]] = max(peaks.get(child[0], 0), child[1])
            pending += children(pid)
        time.sleep(0.02)
    with open(output, "w") as f:
        f.write(f"engine {engine}\n")
        f.write(f"anon {anon}\n")
        f.write(f"cpu {cpu:.2f}\n")
        f.write(f"io {io[0]} {io[1]}\n")
        for name, peak in sorted(peaks.items()):
            f.write(f"child {name} {peak}\n")


if __name__ == "__main__":
    main()
