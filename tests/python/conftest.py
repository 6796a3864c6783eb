"""Shared parts of the Python suites: the build's programs, the test slowdown, cnetsim as a process."""

import os
import re
import subprocess
import time

import pytest

import cnet

CNETCTL = os.environ.get("CNETCTL", "cnetctl")
CNETSIM = os.environ.get("CNETSIM", "cnetsim")


def slowdown() -> int:
    """The factor by which waits not under test grow (CNET_TEST_SLOWDOWN, 1 to 20)."""
    try:
        return max(1, min(20, int(os.environ.get("CNET_TEST_SLOWDOWN", "1"))))
    except ValueError:
        return 1


def wait_until(condition, seconds, what):
    """Polls `condition` until it is true, for at most `seconds` (times the slowdown)."""
    deadline = time.monotonic() + seconds * slowdown()
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError(f"not within {seconds * slowdown()} s: {what}")


class CnetsimProcess:
    """The cnetsim program on a pty (or, with on="tcp", a loopback TCP port of the system's choosing), until
    stopped; `port` is what to connect to."""

    def __init__(self, *options, on="pty"):
        line = ["--pty"] if on == "pty" else ["--tcp", "0"]
        self.process = subprocess.Popen([CNETSIM, *line, *options], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        banner = self.process.stdout.readline()
        match = re.search(r" on (/dev/[^\s,]+|tcp \S+?),", banner)
        if not match:
            self.process.kill()
            raise AssertionError(f"cnetsim did not start: {banner}{self.process.stdout.read()}")
        self.port = match.group(1).replace("tcp ", "tcp://")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10 * slowdown())
        self.process.stdout.close()


@pytest.fixture
def cnetsim():
    """Starts cnetsim with the options given; stops it after the test."""
    started = []

    def start(*options, on="pty"):
        sim = CnetsimProcess(*options, on=on)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


def cnetctl(*arguments):
    """Runs cnetctl; (exit code, stdout, stderr)."""
    run = subprocess.run([CNETCTL, *arguments], capture_output=True, text=True, timeout=60 * slowdown())
    return run.returncode, run.stdout, run.stderr


@pytest.fixture(params=["pty", "tcp"])
def line(request):
    """An unpaced cnet.Simulator (station 1) on a pty and on a loopback TCP port, and a connection to it."""
    with cnet.Simulator(on=request.param, pace=False) as sim:
        with cnet.connect(sim, timeout=0.5 * slowdown()) as plc:
            yield sim, plc
