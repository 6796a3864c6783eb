"""python3 -m cnet: cnetctl's output and exit codes, for quick looks from the package."""

import os
import subprocess
import sys

import pytest

import cnet
from conftest import cnetctl, slowdown


def module(*arguments):
    run = subprocess.run([sys.executable, "-m", "cnet", *arguments], capture_output=True, text=True,
                         env=os.environ, timeout=60 * slowdown())
    return run.returncode, run.stdout, run.stderr


@pytest.mark.parametrize("arguments", [
    ["read", "D0", "10"],
    ["read", "D10", "2", "--type", "f32", "--format", "json"],
    ["read", "D20", "--type", "s32", "--word-order", "low-first", "--format", "csv"],
    ["read", "D101.3", "4"],
    ["read", "TX5", "2"],
])
def test_read_prints_what_cnetctl_prints(cnetsim, arguments):
    sim = cnetsim("--no-pace")
    with cnet.connect(sim.port) as plc:
        plc.write("D0", list(range(0, 1000, 100)))
        plc.write("D10", [3.14, -2.5], type="f32")
        plc.write("D20", -70000, type="s32", word_order="low-first")
        plc.write("D101.3", [True, False, True, True])
        plc.write("TX5", [True, False])
    code, out, err = module(*arguments, "--port", sim.port)
    assert code == 0, err
    assert (code, out) == cnetctl(*arguments, "--port", sim.port)[:2]


@pytest.mark.parametrize("arguments", [
    ["write", "D100", "7", "8"],
    ["write", "D10", "-2.5", "--type", "f32", "--format", "json"],
    ["write", "M20.7", "1"],
    ["write", "D300", "PUMP 1", "--type", "ascii"],
])
def test_write_prints_what_cnetctl_prints(cnetsim, arguments):
    sim = cnetsim("--no-pace")
    code, out, err = module(*arguments, "--port", sim.port)
    assert code == 0, err
    assert (code, out) == cnetctl(*arguments, "--port", sim.port)[:2]


def test_write_and_watch():
    with cnet.Simulator(pace=False) as sim:
        code, out, err = module("write", "D100", "7", "8", "--port", sim.port)
        assert (code, out.strip()) == (0, "wrote 2 words from D100"), err
        assert sim.read("D100", 2) == [7, 8]
        code, out, err = module("watch", "D100", "D101", "--port", sim.port, "--interval", "10", "--count", "3")
        assert code == 0, err
        assert [line.split()[1:] for line in out.splitlines()] == [["D100", "7"], ["D101", "8"]]


@pytest.mark.parametrize("arguments,code,message", [
    (["read", "D0", "--port", "/dev/cnet-test-no-such-port"], 5, "cnet: cannot open /dev/cnet-test-no-such-port"),
    (["read", "Q0"], 2, "cnet: bad address 'Q0'"),
    (["read", "D0", "0"], 2, "cnet: COUNT: expected a whole number 1 to 32767, got 0"),
    (["read", "D0", "--station", "9", "--timeout", "50", "--retries", "1"], 3, "cnet: station 9: no answer"),
])
def test_failures_exit_as_cnetctl_does(arguments, code, message):
    with cnet.Simulator(pace=False) as sim:
        if "--port" not in arguments:
            arguments = arguments + ["--port", sim.port]
        got, _, err = module(*arguments)
        assert got == code
        assert err.startswith(message), err


def test_version_is_the_tools():
    code, out, _ = module("--version")
    assert code == 0
    assert out.split() == ["cnet", cnetctl("--version")[1].split()[1]] == ["cnet", cnet.__version__]
