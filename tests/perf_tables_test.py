#!/usr/bin/python3
"""scripts/perf_tables.py turns a small sample of Google Benchmark JSON into
its tables, and replaces only the text between a page's markers."""

import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
import perf_tables as perf  # noqa: E402  (found through the path above)

SAMPLE = {
    "context": {"num_cpus": 2},
    "benchmarks": [
        {"name": "BM_LineRead/words:1/baud:9600/early:0/iterations:20/manual_time", "run_type": "iteration",
         "iterations": 20, "real_time": 75.5833, "cpu_time": 0.0017, "time_unit": "ms", "bound_ms": 44.5833,
         "bytes": 38.0, "virtual_ms": 75.5833},
        {"name": "BM_LineRead/words:60/baud:9600/early:1/iterations:20/manual_time", "run_type": "iteration",
         "iterations": 20, "real_time": 293.4166, "cpu_time": 0.0107, "time_unit": "ms", "bound_ms": 290.4166,
         "bytes": 274.0, "virtual_ms": 293.4166},
        {"name": "BM_ReadWords/60", "run_type": "iteration", "iterations": 205575, "real_time": 3440.93,
         "cpu_time": 3437.81, "time_unit": "ns", "frames": 1.0},
        {"name": "BM_ReadWords/60_mean", "run_type": "aggregate", "aggregate_name": "mean", "iterations": 3,
         "real_time": 3440.0, "cpu_time": 3437.0, "time_unit": "ns"},
    ],
}

EXPECTED = """`BM_LineRead`

| words | baud | early | time ms | bound_ms | bytes |
|---|---|---|---|---|---|
| 1 | 9600 | 0 | 75.58 | 44.58 | 38 |
| 60 | 9600 | 1 | 293.4 | 290.4 | 274 |

`BM_ReadWords`

| arg | time ns | cpu ns | frames |
|---|---|---|---|
| 60 | 3,441 | 3,438 | 1 |
"""


def main():
    got = perf.tables(SAMPLE)
    if got != EXPECTED:
        print("tables differ:\n" + got)
        return 1
    with tempfile.TemporaryDirectory() as folder:
        page = pathlib.Path(folder, "page.md")
        page.write_text(f"before\n{perf.BEGIN}\nold\n{perf.END}\nafter\n")
        perf.replace(page, "new")
        if page.read_text() != f"before\n{perf.BEGIN}\nnew\n{perf.END}\nafter\n":
            print("page:\n" + page.read_text())
            return 1
    print("perf_tables: tables and markers as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
