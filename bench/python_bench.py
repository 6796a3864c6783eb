#!/usr/bin/python3
"""Python against C++ through the same client connection, in one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--reads N]

1. A read of 60 words (D0 60, u16) on a pty served by cnet.Simulator:
   paced at 115200 baud as a real line, and unpaced (the pty alone), from
   Python (cnet.Connection.read) and from C++ (build/bin/cnet_client_read_bench,
   the client connection as cnetctl uses it), against the same simulator, in
   turns so that the machine's load falls on both alike.
2. The per-call overhead on the embedded simulator (no line): read("D0") and
   read("D0", 60) from Python and from C++; the difference is what the Python
   layer adds to each call.
"""

import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import time

import cnet

ROOT = pathlib.Path(__file__).resolve().parents[1]


def cpp(program, reads, words, port=None, baud=None):
    command = [program, "--reads", str(reads), "--words", str(words)]
    if port:
        command += ["--port", port]
    if baud:
        command += ["--baud", str(baud)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return float(re.search(r"per read: ([\d.]+)", out).group(1))


def python(reads, words, port=None, baud=9600):
    with cnet.connect(port, baud=baud, timeout=1.0) as plc:
        plc.read("D0", words)
        start = time.perf_counter()
        for _ in range(reads):
            plc.read("D0", words)
        return (time.perf_counter() - start) * 1e6 / reads


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reads", type=int, default=100, help="reads per measurement on a line (default 100)")
    parser.add_argument("--rounds", type=int, default=5, help="alternating rounds, the median taken (default 5)")
    parser.add_argument("--program", default=str(ROOT / "build/bin/cnet_client_read_bench"))
    args = parser.parse_args()
    if not os.access(args.program, os.X_OK):
        sys.exit(f"python_bench: {args.program} is missing: cmake --build build --target cnet_client_read_bench")

    print(f"{'measurement':<44} {'Python':>12} {'C++':>12} {'ratio':>7}")
    for label, baud, pace in (("D0 60 on a pty at 115200 baud (paced)", 115200, True),
                              ("D0 60 on a pty, unpaced", 115200, False)):
        with cnet.Simulator(baud=baud, pace=pace, turnaround=0.001) as sim:
            py, cc = [], []
            for _ in range(args.rounds):
                py.append(python(args.reads, 60, sim.port, baud))
                cc.append(cpp(args.program, args.reads, 60, sim.port, baud))
            p, c = statistics.median(py), statistics.median(cc)
            print(f"{label:<44} {p:>9.1f} us {c:>9.1f} us {p / c:>7.3f}")
    for words in (1, 60):
        reads = args.reads * 100
        py = [python(reads, words) for _ in range(args.rounds)]
        cc = [cpp(args.program, reads, words) for _ in range(args.rounds)]
        p, c = statistics.median(py), statistics.median(cc)
        print(f"{'D0 ' + str(words) + ' on the embedded simulator':<44} {p:>9.2f} us {c:>9.2f} us {p / c:>7.3f}"
              f"   (Python adds {p - c:.2f} us a call)")


if __name__ == "__main__":
    main()
