#!/usr/bin/env python3
"""Turns the suite-like content of FOLDER (bench/install/content.py) into its next release.

    mutate.py FOLDER [SEED]

One module changed, as a release of one module changes a suite: three libraries rebuilt
(new content of the same size), 16 bytes changed in 200 other files, 20 new small files.
Prints what it changed.
"""
import os
import random
import sys


def main():
    folder = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 2)
    files = sorted(os.path.join(root, name) for root, _, names in os.walk(folder) for name in names)
    libraries = rng.sample([f for f in files if f.endswith(".dll")], 3)
    for path in libraries:
        size = os.path.getsize(path)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
    touched = rng.sample([f for f in files if f not in libraries and os.path.getsize(f) >= 16], 200)
    for path in touched:
        with open(path, "r+b") as f:
            f.seek(rng.randrange(os.path.getsize(path) - 15))
            f.write(rng.randbytes(16))
    os.makedirs(os.path.join(folder, "resources", "new"), exist_ok=True)
    added = 0
    for i in range(20):
        size = rng.randrange(1 << 10, 64 << 10)
        with open(os.path.join(folder, "resources", "new", f"item{i:02d}.dat"), "wb") as f:
            f.write(rng.randbytes(size))
        added += size
    rebuilt = sum(os.path.getsize(p) for p in libraries)
    print(f"3 libraries rebuilt ({rebuilt} bytes), 16 bytes changed in 200 files, "
          f"20 new files ({added} bytes)")


if __name__ == "__main__":
    main()
