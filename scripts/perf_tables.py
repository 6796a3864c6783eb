#!/usr/bin/python3
"""Runs the benchmarks and writes their tables into docs/performance.md.

    taskset -c 6-14 /usr/bin/python3 scripts/perf_tables.py [--build build] [--page docs/performance.md]
                                                            [--skip gateway,python]
    /usr/bin/python3 scripts/perf_tables.py --table FILE.json   # one Google Benchmark JSON as tables, on stdout

The Google Benchmark programs run with --benchmark_format=json and each
family of benchmarks becomes one table: a column per parameter of its name
(`words:60` gives a column `words`), its time, and its counters. The stack
use, the gateway benchmark and the Python benchmark print text, kept as
they print it. The page's text between the markers

    <!-- perf_tables: begin -->
    <!-- perf_tables: end -->

is replaced, headed by the date, the machine's cores and the commit.
Benchmarks measure; they are not tests, and this script is not part of the
test command.
"""

import argparse
import datetime
import json
import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
BEGIN = "<!-- perf_tables: begin -->"
END = "<!-- perf_tables: end -->"
STANDARD = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
            "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index",
            "aggregate_name", "aggregate_unit", "error_occurred", "error_message", "label"}

# What each program measures, said once above its tables.
PROGRAMS = [
    ("cnet_line_bench", "The driver against the simulator on a virtual clock: every byte costs one "
     "character time, the PLC answers after a 5 ms turnaround; `time` is virtual time per call, "
     "`bound_ms` the wire bound, `early` the early frame end (`FrameEndDetect`)"),
    ("cnet_cpu_bench", "The driver's own CPU time per call against the in-memory simulator, no waits"),
    ("cnet_reception_bench", "The loaded driver against cnetsim on a pty and on loopback TCP at 115200 baud "
     "(1 ms turnaround), batched reception against byte-wise; system calls counted with a shim"),
]


def number(value):
    if isinstance(value, float):
        if value == int(value) and abs(value) < 1e12:
            return f"{int(value):,}" if abs(value) >= 10000 else str(int(value))
        magnitude = abs(value)
        if magnitude >= 1000:
            return f"{value:,.0f}"
        if magnitude >= 100:
            return f"{value:.1f}"
        if magnitude >= 1:
            return f"{value:.2f}"
        return f"{value:.3g}"
    return str(value)


def parameters(name):
    """BM_LineRead/words:60/baud:9600/iterations:20/manual_time -> family, [(key, value)]."""
    parts = name.split("/")
    found = []
    for i, part in enumerate(parts[1:]):
        if part in ("manual_time", "real_time") or part.startswith(("iterations:", "min_time:", "repeats:")):
            continue
        key, _, value = part.partition(":")
        found.append((key, value) if value else ("arg" if i == 0 else f"arg{i}", key))
    return parts[0], found


def tables(document):
    """Google Benchmark's JSON as markdown tables, one per family."""
    families = {}
    for bench in document.get("benchmarks", []):
        if bench.get("run_type") == "aggregate" and bench.get("aggregate_name") != "median":
            continue
        family, params = parameters(bench["name"])
        families.setdefault(family, []).append((params, bench))
    out = []
    for family, rows in families.items():
        keys = []
        for params, _ in rows:
            keys += [k for k, _ in params if k not in keys]
        counters = []
        for _, bench in rows:
            counters += [k for k, v in bench.items()
                         if k not in STANDARD and k not in counters and isinstance(v, (int, float))]
        # A counter that repeats the time (virtual time of a manual-time benchmark) is left out.
        counters = [c for c in counters
                    if not all(abs(float(b.get(c, 0)) - float(b["real_time"])) < 1e-6 * max(1.0, abs(float(b["real_time"])))
                               for _, b in rows)]
        manual = "manual_time" in rows[0][1]["name"]
        unit = rows[0][1].get("time_unit", "ns")
        columns = keys + [f"time {unit}"] + ([] if manual else [f"cpu {unit}"]) + counters
        out.append(f"`{family}`\n")
        out.append("| " + " | ".join(columns) + " |")
        out.append("|" + "---|" * len(columns))
        for params, bench in rows:
            values = dict(params)
            if bench.get("error_occurred"):
                cells = [values.get(k, "") for k in keys] + ["error: " + bench.get("error_message", "")]
                cells += [""] * (len(columns) - len(cells))
            else:
                cells = [values.get(k, "") for k in keys] + [number(float(bench["real_time"]))]
                cells += [] if manual else [number(float(bench["cpu_time"]))]
                cells += [number(float(bench[c])) if c in bench else "" for c in counters]
            out.append("| " + " | ".join(cells) + " |")
        out.append("")
    return "\n".join(out)


def run(command, **kwargs):
    print("running:", " ".join(map(str, command)), file=sys.stderr, flush=True)
    return subprocess.run(command, capture_output=True, text=True, check=True, **kwargs).stdout


def text_block(title, command, output):
    return f"{title} (`{command}`):\n\n```\n{output.rstrip()}\n```\n"


def build_type(build):
    try:
        found = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", (build / "CMakeCache.txt").read_text(), re.M)
        return found.group(1) or "default"
    except (OSError, AttributeError):
        return "unknown"


def machine(build):
    model = ""
    try:
        model = re.search(r"model name\s*:\s*(.*)", pathlib.Path("/proc/cpuinfo").read_text()).group(1)
    except (OSError, AttributeError):
        pass
    cores = len(os.sched_getaffinity(0))
    commit = run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"]).strip()
    if run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"]).strip():
        commit += " with changes"
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return (f"Generated {when} by `scripts/perf_tables.py` at commit {commit}, on {cores} of the machine's "
            f"{os.cpu_count()} cores ({model or 'unknown processor'}), {build_type(build)} build.\n")


def generate(build, skip):
    bin_dir = build / "bin"
    parts = [machine(build)]
    for program, what in PROGRAMS:
        path = bin_dir / program
        if not path.exists():
            parts.append(f"`{program}`: not built.\n")
            continue
        document = json.loads(run([str(path), "--benchmark_format=json"]))
        parts.append(f"### {program}\n\n{what}.\n\n{tables(document)}")
    stack = bin_dir / "cnet_stack_use"
    if stack.exists():
        parts.append("### Stack\n\n" + text_block("The stack each export needs", "build/bin/cnet_stack_use",
                                                  run([str(stack)])))
    gateway = bin_dir / "cnet_gateway_bench"
    if "gateway" not in skip and gateway.exists():
        parts.append("### The gateway\n\n" + text_block("The planner, the outputs, 32 lines, the spool and a soak",
                                                        "build/bin/cnet_gateway_bench", run([str(gateway)])))
    if "python" not in skip and (bin_dir / "cnet_client_read_bench").exists() and (build / "python").exists():
        env = dict(os.environ, PYTHONPATH=str(build / "python"))
        out = run(["/usr/bin/python3", str(ROOT / "bench" / "python_bench.py")], env=env, cwd=ROOT)
        parts.append("### Python\n\n" + text_block("The same reads from Python and from C++",
                                                   "PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py",
                                                   out))
    return "\n".join(parts)


def replace(page, generated):
    text = page.read_text()
    if BEGIN not in text or END not in text:
        sys.exit(f"{page}: no {BEGIN} ... {END} markers")
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    page.write_text(f"{head}{BEGIN}\n{generated.rstrip()}\n{END}{tail}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--page", default=str(ROOT / "docs" / "performance.md"))
    parser.add_argument("--skip", default="", help="comma-separated: gateway, python")
    parser.add_argument("--table", help="print the tables of one Google Benchmark JSON file and stop")
    args = parser.parse_args()
    if args.table:
        print(tables(json.loads(pathlib.Path(args.table).read_text())))
        return 0
    replace(pathlib.Path(args.page), generate(pathlib.Path(args.build), set(filter(None, args.skip.split(",")))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
