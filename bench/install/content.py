#!/usr/bin/env python3
"""Writes about SIZE_MB of suite-like content into FOLDER, for bench/install/run.

    content.py FOLDER SIZE_MB [SEED]

The mix resembles an installed suite: a quarter of the bytes in many small files (1-64 KiB:
resources, templates, scripts), a quarter in medium files (256 KiB-4 MiB: libraries), half in a
few large files (32-160 MiB: databases, help, media). Each file is one of three kinds, so the
package compresses partly: random bytes (media, already compressed), text-like bytes (about
2:1) and repetitive records (10:1 and better). Prints the number of files and bytes written.
"""
import os
import random
import sys


def chunk(rng, kind, size):
    if kind == "random":
        return rng.randbytes(size)
    if kind == "text":
        # Hexadecimal text of random bytes, broken into lines: about half of it compresses away.
        raw = rng.randbytes(size // 2 + 1).hex()
        lines = [raw[i:i + 79] for i in range(0, len(raw), 79)]
        return "\n".join(lines).encode()[:size]
    # Records with a counter and a few random fields in a fixed frame.
    out = bytearray()
    n = rng.randrange(1 << 20)
    while len(out) < size:
        out += b"record %08d;account=%04x;status=ok;amount=%6d.%02d;note=----------------\n" % (
            n, rng.randrange(1 << 16), rng.randrange(1000000), rng.randrange(100))
        n += 1
    return bytes(out[:size])


def write_file(rng, path, size):
    kind = rng.choices(["random", "text", "records"], weights=[40, 35, 25])[0]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 << 20)
            f.write(chunk(rng, kind, n))
            left -= n


def main():
    folder, size_mb = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    total = size_mb << 20
    plan = []  # (relative path, size)
    budget = total // 4
    i = 0
    while budget > 0:
        size = min(budget, int(2 ** rng.uniform(10, 16)))
        plan.append((f"resources/r{i // 400:03d}/s{i // 40 % 10}/item{i:06d}.dat", size))
        budget -= size
        i += 1
    budget = total // 4
    i = 0
    while budget > 0:
        size = min(budget, int(2 ** rng.uniform(18, 22)))
        plan.append((f"lib/m{i // 25:02d}/part{i:04d}.dll", size))
        budget -= size
        i += 1
    budget = total - total // 2
    i = 0
    while budget > 0:
        size = min(budget, rng.randrange(32 << 20, 160 << 20))
        plan.append((f"data/store{i:02d}.bin", size))
        budget -= size
        i += 1
    for relative, size in plan:
        write_file(rng, os.path.join(folder, relative), size)
    print(f"{len(plan)} files, {total} bytes")


if __name__ == "__main__":
    main()
