#!/usr/bin/env python3
"""Fixed blocks against content-defined chunks, on real binaries.

Makes changed versions of a sample of the machine's own binaries (4 KiB
overwritten in the middle, 1 KiB inserted near the start, 1 % of the file
changed in 4 KiB stretches at random places) and takes pairs of real
related binaries as they are (two releases of LLVM, the C and the C++
compiler of one GCC), runs bench/delta/delta_methods.cpp on each pair and
writes the figures to <results>/delta-methods.json and .md.
"""

import argparse
import json
import os
import random
import subprocess
import sys

SAMPLE = [
    "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
    "/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
    "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0",
    "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus",
    "/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1",
]
REAL_PAIRS = [
    ("/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1", "/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1", "libLLVM 14 -> 15"),
    ("/usr/lib/gcc/x86_64-linux-gnu/12/cc1", "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus", "cc1 -> cc1plus"),
]


def variants(data, rng):
    middle = len(data) // 2
    yield "4 KiB overwritten in the middle", data[:middle] + rng.randbytes(4096) + data[middle + 4096:]
    yield "1 KiB inserted near the start", data[:4000] + rng.randbytes(1024) + data[4000:]
    changed = bytearray(data)
    for _ in range(len(data) // 100 // 4096):
        at = rng.randrange(0, len(data) - 4096)
        changed[at:at + 4096] = rng.randbytes(4096)
    yield "1 % changed in 4 KiB stretches", bytes(changed)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="the quenlit_delta_methods executable")
    parser.add_argument("--work", required=True, help="a scratch folder for the changed versions")
    parser.add_argument("--results", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    rng = random.Random(30)
    pairs = []
    for path in SAMPLE:
        if not os.path.exists(path):
            print(f"delta methods: {path} missing, skipped", file=sys.stderr)
            continue
        data = open(path, "rb").read()
        for label, changed in variants(data, rng):
            name = os.path.join(args.work, f"{os.path.basename(path)}.{len(pairs)}")
            with open(name, "wb") as out:
                out.write(changed)
            pairs.append((path, name, f"{os.path.basename(path)}: {label}"))
    pairs += [pair for pair in REAL_PAIRS if os.path.exists(pair[0]) and os.path.exists(pair[1])]
    rows = []
    for old, new, label in pairs:
        out = subprocess.run([args.tool, old, new, label], check=True, capture_output=True, text=True).stdout
        rows += [json.loads(line) for line in out.splitlines()]
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "delta-methods.json"), "w") as out:
        json.dump(rows, out, indent=1)
    lines = ["| pair | new file | method | index | fetched | on the wire | finding |",
             "|---|---:|---|---:|---:|---:|---:|"]
    for row in rows:
        lines.append(f"| {row['pair']} | {row['new_bytes'] / 1e6:.1f} MB | {row['method']} | "
                     f"{row['index_bytes'] / 1e3:.1f} kB | {row['fetched_bytes'] / 1e3:.1f} kB | "
                     f"{100 * row['wire_share']:.2f} % | {row['find_mb_per_s']:.0f} MB/s |")
    with open(os.path.join(args.results, "delta-methods.md"), "w") as out:
        out.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
