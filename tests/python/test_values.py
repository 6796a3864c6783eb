"""Every value type cnetctl knows, read and written through the line and checked in the simulator's memory."""

import json
import math
import struct

import pytest

import cnet
from conftest import cnetctl

F32_PI = struct.unpack(">f", struct.pack(">f", 3.14))[0]  # 3.14 as the PLC holds it

# address, type, word order, what is written, what reads back, the words in memory (hex).
CASES = [
    ("D0", "u16", "high-first", [0, 1, 65535], [0, 1, 65535], ["0x0000", "0x0001", "0xFFFF"]),
    ("D5", "s16", "high-first", [-32768, -1, 32767], [-32768, -1, 32767], ["0x8000", "0xFFFF", "0x7FFF"]),
    ("D9", "hex", "high-first", [0xBEEF, "0x12"], ["0xBEEF", "0x0012"], ["0xBEEF", "0x0012"]),
    ("D10", "u32", "high-first", [4294967295, 65536], [4294967295, 65536], ["0xFFFF", "0xFFFF", "0x0001", "0x0000"]),
    ("D10", "u32", "low-first", [65536], [65536], ["0x0000", "0x0001"]),
    ("D20", "s32", "high-first", [-2147483648, 2147483647], [-2147483648, 2147483647],
     ["0x8000", "0x0000", "0x7FFF", "0xFFFF"]),
    ("D30", "f32", "high-first", [3.14, -1e5], [F32_PI, -1e5], ["0x4048", "0xF5C3", "0xC7C3", "0x5000"]),
    ("D30", "f32", "low-first", [3.14], [F32_PI], ["0xF5C3", "0x4048"]),
    ("D40", "f32", "high-first", [math.inf, "0x7FC00000"], [math.inf, math.nan], ["0x7F80", "0x0000", "0x7FC0", "0x0000"]),
    ("TW5", "u16", "high-first", [300], [300], ["0x012C"]),
    ("CW7", "s16", "high-first", [-2], [-2], ["0xFFFE"]),
    ("%MW3", "u16", "high-first", [7], [7], ["0x0007"]),
]


def same(a, b):
    return all(x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


@pytest.mark.parametrize("address,type,order,written,read,words", CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in CASES])
def test_words_written_and_read(line, address, type, order, written, read, words):
    sim, plc = line
    assert plc.write(address, written, type=type, word_order=order) == len(words)
    assert sim.read(address, len(words), type="hex") == words
    assert same(plc.read(address, len(read), type=type, word_order=order), read)
    # One value without a count is the value itself.
    one = plc.read(address, type=type, word_order=order)
    assert same([one], read[:1])
    # Memory set in the simulator reads back through the line.
    sim.write(address, written, type=type, word_order=order)
    assert same(plc.read(address, len(read), type=type, word_order=order), read)


def test_ascii(line):
    sim, plc = line
    assert plc.write("D300", "HELLO PLC", type="ascii") == 5  # nine characters, the last word padded
    assert sim.read("D300", 5, type="hex") == ["0x4845", "0x4C4C", "0x4F20", "0x504C", "0x4300"]
    assert plc.read("D300", 9, type="ascii") == "HELLO PLC"
    assert sim.read("D300", 9, type="ascii") == "HELLO PLC"


@pytest.mark.parametrize("address,values,word,pattern", [
    ("D101.3", [True], "D101", "0x0008"),
    ("M20.F", [True, False], "M20", "0x8000"),
    ("D7.14", [True, True, True], "D7", "0xC000"),
])
def test_bits_of_words(line, address, values, word, pattern):
    sim, plc = line
    sim.write(word, 0)
    assert plc.write(address, values) == len(values)
    assert sim.read(word, type="hex") == pattern
    assert plc.read(address, len(values)) == values
    assert plc.read(address) is values[0]


def test_bits_keep_the_other_bits(line):
    sim, plc = line
    sim.write("D50", 0x00FF)
    plc.write("D50.0", False)
    plc.write("D50.8", True)
    assert sim.read("D50") == 0x01FE


def test_contacts(line):
    sim, plc = line
    assert plc.write("TX5", [True, False, True]) == 3
    assert sim.read("TX5", 3) == [True, False, True]
    sim.write("CX9", True)
    assert plc.read("CX9") is True
    assert plc.read("TX5", 3) == [True, False, True]


def test_long_runs_span_frames(line):
    sim, plc = line
    values = list(range(1000, 1150))  # three frames of words each way
    assert plc.write("D2000", values) == 150
    assert sim.read("D2000", 150) == values
    assert plc.read("D2000", 150) == values
    assert plc.write("D3000", [i * 1.5 for i in range(40)], type="f32") == 80  # 59 words a frame: whole values
    assert sim.read("D3000", 40, type="f32") == [i * 1.5 for i in range(40)]


def test_station_per_call_and_per_connection():
    with cnet.Simulator(stations=[1, 2], pace=False) as sim:
        with cnet.connect(sim, station=2) as plc:
            plc.write("D0", 22)
            plc.write("D0", 11, station=1)
            assert sim.read("D0", station=2) == 22 and sim.read("D0", station=1) == 11
            assert plc.read("D0", station=1) == 11 and plc.read("D0") == 22
            assert plc.station == 2


# What cnetctl reads back of a value Python wrote, and the other way round, on the cnetsim program on a
# pty and on a TCP port.
CROSS = [
    ("D100", "u16", ["4321"], 4321),
    ("D101", "s16", ["-5"], -5),
    ("D102", "hex", ["0xBEEF"], "0xBEEF"),
    ("D104", "u32", ["305419896"], 305419896),
    ("D106", "s32", ["-305419896"], -305419896),
    ("D108", "f32", ["-2.5"], -2.5),
    ("D110", "ascii", ["CNET"], "CNET"),
    ("D120.5", "u16", ["1"], True),
    ("TX3", "u16", ["1"], True),
]


@pytest.mark.parametrize("on", ["pty", "tcp"])
@pytest.mark.parametrize("address,type,texts,value", CROSS, ids=[c[0] + "-" + c[1] for c in CROSS])
def test_same_values_as_cnetctl(cnetsim, on, address, type, texts, value):
    # One program at a time holds the port: the lock of a pty, cnetsim's one client of a TCP line (the
    # next waits until cnetsim has seen the last go).
    sim = cnetsim("--no-pace", *(["--tcp-wait"] if on == "tcp" else []), on=on)
    options = ["--port", sim.port, "--type", type]
    with cnet.connect(sim.port) as plc:
        plc.write(address, value, type=type)
    count = str(len(value)) if type == "ascii" else "1"
    code, out, err = cnetctl("read", address, count, *options, "--format", "json")
    assert code == 0, err
    assert json.loads(out)[0]["value"] == ((1 if value else 0) if isinstance(value, bool) else value)
    with cnet.connect(sim.port) as plc:
        plc.write(address, False if isinstance(value, bool) else value, type=type)  # cnetctl sets it again
    code, _, err = cnetctl("write", address, *texts, *options)
    assert code == 0, err
    with cnet.connect(sim.port) as plc:
        read = plc.read(address, int(count), type=type)
        assert (read if type == "ascii" else read[0]) == value


@pytest.mark.parametrize("address,value,type", [
    ("D0", 65536, "u16"),
    ("D0", -1, "u16"),
    ("D0", 1.5, "u16"),
    ("D0", True, "u16"),
    ("D0", "12x", "s16"),
    ("D0", 1e39, "f32"),
    ("D0", 10 ** 400, "f32"),
    ("D0", "3.5", "u16"),
    ("D0", 3, "ascii"),
    ("D0", "", "ascii"),
    ("D0.1", 2, "u16"),
    ("D0", 1, "u64"),
    ("D9999", [1, 2], "u16"),
])
def test_bad_values_write_nothing(line, address, value, type):
    sim, plc = line
    sim.write("D0", 77)
    frames = sim.stats["frames"]
    with pytest.raises(cnet.UsageError) as caught:
        plc.write(address, value, type=type)
    assert str(caught.value)
    assert sim.stats["frames"] == frames
    assert sim.read("D0") == 77
