"""Every example of the Python page (docs/python.md) runs, against simulators standing in for the serial ports."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import cnet
from conftest import slowdown

PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"


def examples():
    section = PAGE.read_text()
    blocks = re.findall(r"```(\w+)\n(.*?)```", section, re.S)
    found = []
    for language, code in blocks:
        if language == "python":
            found.append(("pytest" if re.match(r"# test_\w+\.py\n", code) else "script", code))
        elif language == "sh":
            found += [("command", line) for line in code.splitlines()
                      if re.search(r"/usr/bin/python3 (-m cnet|-c) ", line)]
    return found


EXAMPLES = examples()


@pytest.fixture(scope="module")
def ports():
    with cnet.Simulator(pace=False) as first, cnet.Simulator(pace=False) as second:
        yield {"/dev/ttyUSB0": first.port, "/dev/ttyUSB1": second.port}


def test_the_section_has_its_examples():
    kinds = [kind for kind, _ in EXAMPLES]
    assert kinds.count("script") >= 4 and kinds.count("pytest") == 1 and kinds.count("command") >= 4


@pytest.mark.parametrize("kind,code", EXAMPLES, ids=[f"{kind}-{i}" for i, (kind, _) in enumerate(EXAMPLES)])
def test_example(tmp_path, ports, kind, code):
    for name, port in ports.items():
        code = code.replace(name, port)
    if kind == "command":
        command = code.replace("PYTHONPATH=build/python ", "").replace("/usr/bin/python3", sys.executable)
        run = subprocess.run(command, shell=True, capture_output=True, text=True, env=os.environ,
                             timeout=60 * slowdown())
    elif kind == "pytest":
        test = tmp_path / re.match(r"# (test_\w+\.py)", code).group(1)
        test.write_text(code)
        run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(test)],
                             capture_output=True, text=True, env=os.environ, cwd=tmp_path, timeout=60 * slowdown())
    else:
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ,
                             timeout=60 * slowdown())
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Traceback" not in run.stderr
