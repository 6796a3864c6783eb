"""Ctrl-C ends a request that waits on the line, with KeyboardInterrupt, and the connection goes on
(its next request first waits out the answer the interrupted one could still get)."""

import os
import signal
import subprocess
import sys

from conftest import slowdown

SCRIPT = r"""
import sys, threading, time
import cnet

def say_when_sent(sim):
    # The request is on the line once the simulator has seen its frame.
    while sim.stats["frames"] == 0:
        time.sleep(0.01)
    print("waiting", flush=True)

with cnet.Simulator() as sim, cnet.connect(sim, timeout=6, retries=1) as plc:
    threading.Thread(target=say_when_sent, args=(sim,), daemon=True).start()
    start = time.monotonic()
    try:
        plc.read("D0", station=7)  # nobody answers station 7
        print("answered", flush=True)
    except KeyboardInterrupt:
        print("interrupted after %.3f s" % (time.monotonic() - start), flush=True)
    sim.write("D0", 99)
    print("then read", plc.read("D0"), flush=True)
"""


def test_ctrl_c_interrupts_a_wait():
    child = subprocess.Popen([sys.executable, "-c", SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, env=os.environ)
    try:
        assert child.stdout.readline().strip() == "waiting"
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30 * slowdown())
    finally:
        if child.poll() is None:
            child.kill()
    lines = out.splitlines()
    assert lines[0].startswith("interrupted after"), out
    assert float(lines[0].split()[2]) < 4  # of a 6 s wait
    assert lines[1] == "then read 99", out
    assert child.returncode == 0
