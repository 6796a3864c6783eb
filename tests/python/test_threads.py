"""The GIL is let go during line I/O: threads on several lines finish in about the time of one."""

import threading
import time

import cnet

LINES = 4
READS = 3


def poll(plc, results, index):
    try:
        for _ in range(READS):
            assert plc.read("D0", 60) == list(range(index, index + 60))
        results[index] = True
    except BaseException as e:  # noqa: B902 - handed to the main thread
        results[index] = e


def test_threads_on_several_lines_at_once():
    # Paced as a line at 19200 baud: each read of 60 words takes about 140 ms on the wire.
    sims = [cnet.Simulator(baud=19200, turnaround=0.005) for _ in range(LINES)]
    try:
        plcs = [cnet.connect(sim, timeout=1.0) for sim in sims]
        for i, sim in enumerate(sims):
            sim.write("D0", list(range(i, i + 60)))
        results = [None] * LINES
        start = time.monotonic()
        poll(plcs[0], results, 0)
        one = time.monotonic() - start
        assert results[0] is True

        results = [None] * LINES
        threads = [threading.Thread(target=poll, args=(plc, results, i)) for i, plc in enumerate(plcs)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        together = time.monotonic() - start
        assert results == [True] * LINES, results
        # One after the other they would take LINES times as long; the margin is for a busy machine.
        assert together < 0.6 * LINES * one, f"{LINES} lines took {together:.2f} s, one {one:.2f} s"
    finally:
        for plc in plcs:
            plc.close()
        for sim in sims:
            sim.close()


def test_threads_share_one_connection():
    with cnet.Simulator(pace=False) as sim, cnet.connect(sim) as plc:
        sim.write("D0", list(range(100)))
        errors = []

        def reader(address, expected):
            try:
                for _ in range(50):
                    assert plc.read(address, 10) == expected
            except BaseException as e:  # noqa: B902
                errors.append(e)

        threads = [threading.Thread(target=reader, args=(f"D{10 * i}", list(range(10 * i, 10 * i + 10))))
                   for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert errors == []
