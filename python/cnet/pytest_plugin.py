"""pytest fixtures for testing scripts against a simulated PLC (loaded by the entry point pytest11).

``cnet_simulator`` is a running :class:`cnet.Simulator` on a pty; ``cnet_plc``
a :class:`cnet.Connection` to it. A test sets the simulator up with a marker::

    @pytest.mark.cnet_simulator(stations=[1, 2], faults=["nak:every=3"], on="tcp")
    def test_my_script(cnet_plc, cnet_simulator):
        cnet_simulator.write("D100", 42)
        assert my_script.read_level(cnet_plc) == 42

The marker takes cnet.Simulator's keyword arguments (default: station 1 on
a pty, unpaced so that tests run fast); ``cnet_connect_options`` (a fixture a
test module may override) gives the connection's keyword arguments.
"""

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "cnet_simulator(**options): the options of the cnet_simulator fixture's cnet.Simulator")


@pytest.fixture
def cnet_simulator(request):
    """A cnet.Simulator serving for the length of the test."""
    import cnet

    marker = request.node.get_closest_marker("cnet_simulator")
    options = {"pace": False}
    if marker is not None:
        options.update(marker.kwargs)
    with cnet.Simulator(**options) as sim:
        yield sim


@pytest.fixture
def cnet_connect_options():
    """Keyword arguments of cnet.connect() for cnet_plc."""
    return {"timeout": 0.5, "retries": 1}


@pytest.fixture
def cnet_plc(cnet_simulator, cnet_connect_options):
    """A cnet.Connection to cnet_simulator, at its first station."""
    import cnet

    options = dict(cnet_connect_options)
    options.setdefault("station", min(cnet_simulator.stations))
    with cnet.connect(cnet_simulator, **options) as plc:
        yield plc
