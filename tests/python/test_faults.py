"""The simulator's faults and live values, and the driver's settings, seen from Python."""

import warnings

import pytest

import cnet
from conftest import slowdown, wait_until

# cnetsim's fault rule, what a read then does (None: it succeeds), and what its last attempt's verdict says.
CASES = [
    ("no-answer:every=1", cnet.NoAnswer, "no answer within"),
    ("nak:every=1", cnet.PlcRefused, "NAK with error code 0008"),
    ("bad-bcc:every=1", cnet.BadAnswer, "check"),
    ("truncated:every=1", cnet.BadAnswer, ""),
    ("no-answer:every=2", None, "accepted"),  # the second attempt is answered
    ("split:every=1,ms=30", None, "accepted"),
    ("delay:every=1,ms=50", None, "accepted"),
]


@pytest.mark.parametrize("rule,error,verdict", CASES, ids=[c[0] for c in CASES])
def test_fault(rule, error, verdict):
    with cnet.Simulator(pace=False) as sim, cnet.connect(sim, timeout=0.3 * slowdown(), retries=2) as plc:
        sim.write("D0", 4242)
        plc.read("D1")  # the first request, so that every=2 hits the read's first attempt
        sim.add_fault(rule)
        if error is None:
            assert plc.read("D0") == 4242
        else:
            with pytest.raises(error):
                plc.read("D0")
        trace = plc.last_trace
        assert verdict in trace.attempts[-1].verdict
        assert trace.result == ("DRV_OK" if error is None else trace.result)
        kind = rule.split(":")[0]
        assert sim.stats["faults"][kind] >= 1
        sim.clear_faults()
        assert plc.read("D0") == 4242


def test_retries_in_the_trace():
    with cnet.Simulator(pace=False, faults=["no-answer:every=2"]) as sim:
        with cnet.connect(sim, timeout=0.1 * slowdown(), retries=3) as plc:
            plc.read("D0")  # request 1: answered
            plc.read("D0")  # request 2 lost, its second attempt answered
            attempts = plc.last_trace.attempts
            assert [a.number for a in attempts] == [1, 2]
            assert not attempts[0].accepted and attempts[1].accepted
            assert attempts[1].frame.startswith(b"\x0501rSB")
            assert attempts[1].received.startswith(b"\x0601rSB")
            assert attempts[0].sent < attempts[1].sent


def test_live_values():
    with cnet.Simulator(pace=False, live=["D100=counter:0..65535/20ms"]) as sim, cnet.connect(sim) as plc:
        first = plc.read("D100")
        wait_until(lambda: plc.read("D100") > first, 5, "the counter to count")
        assert sim.read("D100") >= first
        with pytest.raises(cnet.PlcRefused) as caught:  # a live word is not written
            plc.write("D100", 1)
        assert caught.value.nak_code == "000A"
        sim.add_live("D7=ramp:0..1000/1s")
        assert 0 <= plc.read("D7") <= 1000


@pytest.mark.parametrize("rule", ["sometimes:every=1", "nak:every=0", "nak"])
def test_bad_fault_rules(rule):
    with pytest.raises(cnet.UsageError, match="^fault: "):
        cnet.Simulator(faults=[rule])


@pytest.mark.parametrize("config", [{"CommFunction": {"FrameEndDetect": 1}}, '{"CommFunction":{"FrameEndDetect":1}}',
                                    "file"])
def test_driver_configuration(tmp_path, config):
    # With FrameEndDetect the reception ends at a complete answer instead of after the wait between characters.
    options = {"config": config}
    if config == "file":
        path = tmp_path / "cnet.json"
        path.write_text('{"CommFunction":{"FrameEndDetect":1}}')
        options = {"config_file": str(path)}
    with cnet.Simulator(pace=False) as sim:
        with cnet.connect(sim) as plc:
            plc.read("D0")
            assert plc.last_trace.attempts[-1].end == "wait passed"
        with cnet.connect(sim, **options) as plc:
            plc.read("D0")
            assert plc.last_trace.attempts[-1].end == "early frame end"


def test_capture_file(tmp_path):
    capture = tmp_path / "line.pcap"
    with cnet.Simulator(pace=False) as sim, cnet.connect(sim, capture=str(capture)) as plc:
        plc.read("D0", 4)
    assert capture.stat().st_size > 100


def test_watch_yields_changes_only_and_says_a_failure_once():
    with cnet.Simulator(pace=False, live=["D5=counter:0..65535/10ms"]) as sim:
        with cnet.connect(sim, timeout=0.05 * slowdown(), retries=1) as plc:
            sim.write("D0", 7)
            changes = list(plc.watch(["%dw0", "D5"], interval=0.03, count=5))
            assert [c.address for c in changes if c.address == "D0"] == ["D0"]  # once: it never changes
            counts = [c.value for c in changes if c.address == "D5"]
            assert len(counts) == 5 and counts == sorted(set(counts))  # each round a new count
            assert all(c.time.tzinfo is not None for c in changes)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                assert list(plc.watch(["D0"], interval=0.01, count=3, station=9, errors="warn")) == []
            assert len(caught) == 1 and "D0: station 9: no answer" in str(caught[0].message)
            with pytest.raises(cnet.NoAnswer):
                list(plc.watch("D0", count=1, station=9))
