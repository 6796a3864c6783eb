"""A suite of the kind a user writes for their own script, with the fixtures of the cnet pytest plugin."""

import pytest

import cnet


def fill_tank(plc, level_setpoint):
    """The user's script: open the valve (M20.7) until the level (D100) reaches the setpoint, then close it."""
    if plc.read("D100") < level_setpoint:
        plc.write("M20.7", True)
        return "filling"
    plc.write("M20.7", False)
    return "full"


def test_fills_a_low_tank(cnet_plc, cnet_simulator):
    cnet_simulator.write("D100", 10)
    assert fill_tank(cnet_plc, 50) == "filling"
    assert cnet_simulator.read("M20.7") is True


def test_stops_at_the_setpoint(cnet_plc, cnet_simulator):
    cnet_simulator.write("D100", 60)
    cnet_simulator.write("M20.7", True)
    assert fill_tank(cnet_plc, 50) == "full"
    assert cnet_simulator.read("M20.7") is False


@pytest.mark.cnet_simulator(stations=[3], on="tcp", faults=["no-answer:every=1"])
def test_says_when_the_plc_is_gone(cnet_plc):
    with pytest.raises(cnet.NoAnswer):
        fill_tank(cnet_plc, 50)
    assert cnet_plc.station == 3 and cnet_plc.port.startswith("tcp://127.0.0.1:")
