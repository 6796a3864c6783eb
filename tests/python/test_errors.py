"""Each failure raises its exception, with its cause and the message cnetctl prints for the same failure."""

import re

import pytest

import cnet
from conftest import cnetctl


def without_times(message):
    return re.sub(r"in \d+\.\d\d s", "in T s", message)


# name, cnetsim's options, the port (None: cnetsim's), the connection's options, the read's options and
# cnetctl's, the exception, its cause or NAK code.
CASES = [
    ("port missing", None, "/dev/cnet-test-no-such-port", {}, [], cnet.PortError, "missing"),
    ("tcp refused", None, "tcp://127.0.0.1:1", {}, [], cnet.PortError, "refused"),
    ("no answer", ["--no-pace"], None, {"station": 9}, ["--station", "9"], cnet.NoAnswer, None),
    ("nak", ["--no-pace", "--fault", "nak:every=1"], None, {}, [], cnet.PlcRefused, "0008"),
    ("bad check", ["--no-pace", "--fault", "bad-bcc:every=1"], None, {}, [], cnet.BadAnswer, None),
]


@pytest.mark.parametrize("name,sim_options,port,options,arguments,error,detail", CASES, ids=[c[0] for c in CASES])
def test_failures_as_cnetctl_says_them(cnetsim, name, sim_options, port, options, arguments, error, detail):
    if port is None:
        port = cnetsim(*sim_options).port
    with pytest.raises(error) as caught:
        with cnet.connect(port, timeout=0.1, retries=2, **options) as plc:
            plc.read("D0")
    e = caught.value
    assert isinstance(e, cnet.Error)
    if error is cnet.PortError:
        assert e.cause == detail
    if error is cnet.PlcRefused:
        assert e.nak_code == detail
    code, _, err = cnetctl("read", "D0", "--port", port, "--timeout", "100", "--retries", "2", *arguments)
    assert code != 0
    # Before the error, cnetctl may say that it waits for answers the line still owes.
    assert without_times(err.strip().splitlines()[-1]) == without_times("cnetctl: " + str(e))


def test_port_busy():
    with cnet.Simulator(pace=False) as sim, cnet.connect(sim) as first:
        with pytest.raises(cnet.PortError) as caught:
            cnet.connect(sim)
        assert caught.value.cause == "busy"
        assert str(caught.value) == f"port busy: {sim.port} is in use by another program"
        assert first.read("D0") == 0  # the first is not disturbed
        _, _, err = cnetctl("read", "D0", "--port", str(sim))
        assert err.strip() == "cnetctl: " + str(caught.value)


@pytest.mark.parametrize("on", ["pty", "tcp"])
def test_hung_up(on):
    sim = cnet.Simulator(on=on, pace=False)
    with cnet.connect(sim, timeout=0.2, retries=1) as plc:
        assert plc.read("D0") == 0
        sim.close()
        with pytest.raises(cnet.PortError) as caught:
            plc.read("D0")
        assert caught.value.cause == "hung up"
        assert "closed by the other side" in str(caught.value)


@pytest.mark.parametrize("address,count,message", [
    ("Q100", None, "bad address 'Q100': unknown area 'Q'"),
    ("D10000", None, "bad address 'D10000': the number must be 0 to 9999"),
    ("D100.16", None, "bad address 'D100.16': the bit must be 0 to 15"),
    ("TX", None, "bad address 'TX': the number must be 0 to 9999"),
    ("D9999", 2, "COUNT: D9999 has only 1 words up to address 9999"),
    ("D0", 0, "count: expected a whole number 1 to 32767, got 0"),
    (100, None, "bad address 100"),
])
def test_bad_addresses_send_nothing(line, address, count, message):
    sim, plc = line
    frames = sim.stats["frames"]
    with pytest.raises((cnet.AddressError, cnet.UsageError)) as caught:
        plc.read(address, count)
    assert str(caught.value).startswith(message)
    assert isinstance(caught.value, ValueError)
    assert sim.stats["frames"] == frames


@pytest.mark.parametrize("options,error,message", [
    ({"config": "{bad"}, cnet.ConfigError, "config:1:2: Expecting property name"),
    ({"config_file": "/nonexistent/cnet.json"}, cnet.ConfigError, "cannot read the configuration file"),
    ({"baud": 1234}, cnet.UsageError, ""),
    ({"timeout": 0}, cnet.UsageError, "timeout: 0 s is out of range"),
    ({"station": 256}, cnet.UsageError, "station: expected a whole number 0 to 255"),
    ({"parity": "mark"}, cnet.UsageError, ""),
])
def test_bad_options(options, error, message):
    with pytest.raises(error) as caught:
        cnet.connect(None, **options)
    assert str(caught.value).startswith(message)


def test_closed_connection():
    plc = cnet.connect(None)
    plc.close()
    with pytest.raises(cnet.Error, match="the connection is closed"):
        plc.read("D0")
