"""Read, write and simulate Cnet PLCs from Python.

The same driver, addresses, value types, diagnoses and trace as cnetctl and
cnetsim::

    import cnet
    with cnet.connect("/dev/ttyUSB0", baud=9600, station=1, timeout=0.5) as plc:
        plc.read("D0", 10)                    # [int, ...]
        plc.read("D10", type="f32")           # float
        plc.read("D101.3")                    # bool
        plc.write("D100", 1234)
        plc.write("D10", 3.14, type="f32")
        plc.write("M20.7", True)
        plc.last_trace                        # the attempts of the last request

    with cnet.Simulator(stations=[1], faults=["nak:every=5"]) as sim:
        with cnet.connect(sim) as plc:        # or cnet.connect(sim.port)
            plc.read("D0")

Addresses: D1234 or %DW1234 (areas P M L F D S K), D1234.3 (a bit of a
word, 0 to 15 or A to F), TX5 and CX5 (timer and counter contacts), TW5 and
CW5 (their current values). Types: u16 (default), s16, hex, u32, s32, f32,
ascii; two-word values in word_order "high-first" (default) or "low-first".
"""

import datetime as _datetime
import json as _json
import math as _math
import numbers as _numbers
import struct as _struct
import time as _time
import warnings as _warnings
from dataclasses import dataclass as _dataclass
from typing import Any, Iterator, List, NamedTuple, Optional, Sequence, Union

from . import _cnet
from ._errors import (AddressError, BadAnswer, ConfigError, Error, LateAnswerWarning, NoAnswer, PlcRefused,
                      PortError, UsageError)

__all__ = [
    "connect", "Connection", "Simulator", "Attempt", "Trace", "Change", "Error", "NoAnswer", "PlcRefused",
    "BadAnswer", "PortError", "ConfigError", "UsageError", "AddressError", "LateAnswerWarning", "TYPES",
]

__version__ = _cnet.version  #: the driver's version, which the package shares

TYPES = ("u16", "s16", "hex", "u32", "s32", "f32", "ascii")
_INTEGER_TYPES = ("u16", "s16", "u32", "s32")


def _is_bit_address(address: str) -> bool:
    text = address.upper().lstrip("%")
    return "." in text or text[1:2] == "X"


def _milliseconds(name: str, seconds: Optional[float], low: int, high: int) -> int:
    """Seconds as the driver's whole milliseconds, within [low, high]."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or _math.isnan(seconds):
        raise UsageError(f"{name}: expected seconds as a number, got {seconds!r}")
    ms = round(seconds * 1000)
    if not low <= ms <= high:
        raise UsageError(f"{name}: {seconds!r} s is out of range ({low / 1000:g} to {high / 1000:g} s)")
    return ms


def _whole(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise UsageError(f"{name}: expected a whole number {low} to {high}, got {value!r}")
    return value


def _value_texts(address: str, value: Any, kind: str) -> List[str]:
    """The values as cnetctl takes them on its command line; refuses what no value of the type is."""
    if kind not in TYPES:
        raise UsageError(f"type: expected one of {', '.join(TYPES)}, got {kind!r}")
    bits = _is_bit_address(address)
    if kind == "ascii" and not bits:
        if not isinstance(value, str):
            raise UsageError(f"value {value!r} is no ascii (a str)")
        return [value]
    values = list(value) if isinstance(value, (list, tuple)) else [value]
    texts = []
    for v in values:
        if isinstance(v, str):
            texts.append(v)  # as on cnetctl's command line ("1", a 0x bit pattern), checked there
        elif bits:
            if v is True or v is False or (isinstance(v, _numbers.Integral) and v in (0, 1)):
                texts.append("1" if v else "0")
            else:
                raise UsageError(f"bit value {v!r} must be True, False, 0 or 1")
        elif isinstance(v, bool):
            raise UsageError(f"value {v!r} is no {kind}: a bool is for bits (D100.3)")
        elif kind in _INTEGER_TYPES:
            if not isinstance(v, _numbers.Integral):
                raise UsageError(f"value {v!r} is no {kind}: expected an int")
            texts.append(str(int(v)))
        elif kind == "hex":
            if not isinstance(v, _numbers.Integral) or v < 0:
                raise UsageError(f"value {v!r} is no hex: expected an int 0 to 0xFFFF or a '0x...' str")
            texts.append(f"0x{int(v):X}")
        else:  # f32
            if not isinstance(v, _numbers.Real):
                raise UsageError(f"value {v!r} is no f32: expected a float")
            try:
                f = float(v)
            except OverflowError:
                raise UsageError(f"value {v!r} is no f32 (a finite 32-bit float such as 3.14 or -1e5)") from None
            if _math.isfinite(f):
                texts.append(repr(f))
            else:
                # NaN and infinity have no decimal text: their bit pattern.
                texts.append("0x%08X" % _struct.unpack(">I", _struct.pack(">f", f))[0])
    return texts


@_dataclass(frozen=True)
class Attempt:
    """One attempt at one frame of a request, as the host saw it on the line."""

    frame: bytes  #: the request frame as sent (empty: it never went out)
    frame_index: int  #: frame of the request, from 1
    number: int  #: attempt at that frame, from 1
    sent: Optional[float]  #: time.time() seconds when the frame went out
    ended: float  #: when the reception ended
    received: bytes  #: what came back
    first_byte: Optional[float]  #: when its first byte came
    waits_ms: List[int]  #: the waits the driver set during the reception
    end: str  #: how the reception ended
    verdict: str  #: the answer judged in plain words ("accepted", "no answer within 500 ms", ...)
    accepted: bool
    nak_code: Optional[str]  #: a NAK's error code, four hex digits


@_dataclass(frozen=True)
class Trace:
    """The attempts of the last request (the last frame exchange of a read or write)."""

    attempts: List[Attempt]
    late_answers: List[dict]  #: answers that came after their wait had passed: latency_ms, wait_ms, ...
    elapsed: float  #: seconds the request took
    result: str  #: the driver's result code, such as "DRV_OK" or "DRV_ERR_NO_RESPONSE"


class Change(NamedTuple):
    """A value seen by watch(): the first one of an address, or one that differs from the last."""

    time: _datetime.datetime  #: when it was read (UTC)
    address: str  #: as cnetctl writes it ("D100", "D101.3")
    value: Any


class Connection:
    """A PLC line through the Cnet driver, as cnetctl opens it. Make it with :func:`connect`.

    One request at a time per connection (calls from several threads take
    turns); the GIL is released while a request is on the line, so threads
    that each have a connection poll their lines at once. Ctrl-C ends a
    request on the main thread at once with KeyboardInterrupt.
    """

    def __init__(self, port: Optional[Any] = None, *, baud: int = 9600, parity: str = "none", data_bits: int = 8,
                 stop_bits: int = 1, station: int = 1, retries: int = 3, timeout: float = 0.5,
                 char_timeout: float = 0, send_delay: float = 0, recovery: Optional[float] = None,
                 rs485: bool = False, rs485_delay_before: float = 0, rs485_delay_after: float = 0,
                 echo: bool = False, config: Union[None, str, dict] = None, config_file: Optional[str] = None,
                 driver: Optional[str] = None, capture: Optional[str] = None):
        if isinstance(port, Simulator):
            if baud == 9600:
                baud = port.baud
            port = port.port
        if port is not None and (not isinstance(port, str) or not port):
            raise UsageError(f"port: expected a device path or tcp://HOST:PORT, got {port!r}")
        if config is not None and config_file is not None:
            raise UsageError("give config (the document) or config_file, not both")
        if isinstance(config, dict):
            document = _json.dumps(config)
        elif config is None or isinstance(config, str):
            document = config or ""
            if document:
                try:
                    _json.loads(document)
                except ValueError as e:
                    raise ConfigError(f"config:{e.lineno}:{e.colno}: {e.msg} (the configuration document is not "
                                      "valid JSON)") from None
        else:
            raise UsageError(f"config: expected a dict or a JSON str, got {type(config).__name__}")
        if config_file is not None and (not isinstance(config_file, str) or not config_file):
            raise UsageError(f"config_file: expected a path, got {config_file!r}")
        if not isinstance(parity, str):
            raise UsageError(f"parity: expected none, even or odd, got {parity!r}")
        self._c = _cnet.Connection(
            port or "", _whole("baud", baud, 1, 4000000), parity, _whole("data_bits", data_bits, 7, 8),
            _whole("stop_bits", stop_bits, 1, 2), _whole("station", station, 0, 255),
            _whole("retries", retries, 0, 255), _milliseconds("timeout", timeout, 1, 600000),
            _milliseconds("char_timeout", char_timeout, 0, 60000), _milliseconds("send_delay", send_delay, 0, 60000),
            -1 if recovery is None else _milliseconds("recovery", recovery, 0, 60000), bool(rs485),
            _milliseconds("rs485_delay_before", rs485_delay_before, 0, 1000),
            _milliseconds("rs485_delay_after", rs485_delay_after, 0, 1000), bool(echo), config_file or "", document,
            driver or "", capture or "")

    # ---- reading and writing --------------------------------------------

    def read(self, address: str, count: Optional[int] = None, *, type: str = "u16", word_order: str = "high-first",
             station: Optional[int] = None) -> Any:
        """Read one value, or ``count`` values as a list, from ``address`` on.

        ``type`` is u16 (default), s16, hex, u32, s32, f32 or ascii (cnetctl's
        --type); u16/s16/u32/s32 give ints, f32 floats (exactly the PLC's
        32-bit value), hex the text "0x002A". Bits (D101.3) and contacts (TX5)
        give bools whatever the type. With ascii, ``count`` is characters
        (default 1) and a str comes back. ``station`` overrides the
        connection's for this call.

        Raises NoAnswer, PlcRefused (``nak_code``), BadAnswer, PortError
        (``cause``) or AddressError, with cnetctl's message; a read that
        succeeded only after late answers warns with LateAnswerWarning.
        """
        if not isinstance(address, str):
            raise AddressError(f"bad address {address!r}: expected a str such as 'D100'")
        n = 1 if count is None else _whole("count", count, 1, 32767)
        values = self._c.read(address, n, type, word_order, station)
        self._warn_late()
        if type == "ascii" and not _is_bit_address(address):
            return values[0]
        return values[0] if count is None else values

    def write(self, address: str, value: Any, *, type: str = "u16", word_order: str = "high-first",
              station: Optional[int] = None) -> int:
        """Write a value, or a list of values from ``address`` on; returns the words (or bits) written.

        ints for u16/s16/u32/s32, floats for f32, ints or "0x..." texts for
        hex (a "0x..." text is the bit pattern for every type, as cnetctl
        takes it), a str for ascii, True/False (or 1/0) for bits and
        contacts. Every value is checked before anything is sent: a value
        out of its type's range raises UsageError and writes nothing. Runs
        of words go in frames of whole values.
        """
        if not isinstance(address, str):
            raise AddressError(f"bad address {address!r}: expected a str such as 'D100'")
        written = self._c.write(address, _value_texts(address, value, type), type, word_order, station)
        self._warn_late()
        return written

    def watch(self, addresses: Sequence[str], interval: float = 1.0, count: Optional[int] = None, *,
              type: str = "u16", word_order: str = "high-first", station: Optional[int] = None,
              errors: str = "raise") -> Iterator[Change]:
        """Read the addresses every ``interval`` seconds and yield each value that changed (all of them first).

        ``count`` rounds, or until the loop is left. ``errors="warn"`` says
        a failed read once as a warning and yields the value again once it
        is read; ``"raise"`` (default) raises it.
        """
        if isinstance(addresses, str):
            addresses = [addresses]
        if errors not in ("raise", "warn"):
            raise UsageError(f"errors: expected 'raise' or 'warn', got {errors!r}")
        period = _milliseconds("interval", interval, 0, 3600000) / 1000
        rounds = None if count is None else _whole("count", count, 1, 2 ** 31 - 1)
        names = [_cnet.format_address(a) for a in addresses]
        last = {}
        failing = {}
        done = 0
        while rounds is None or done < rounds:
            start = _time.monotonic()
            for address, name in zip(addresses, names):
                try:
                    value = self.read(address, type=type, word_order=word_order, station=station)
                except Error as e:
                    if errors == "raise":
                        raise
                    # Said once while the same kind of failure lasts (its message carries times).
                    kind = (e.__class__, e.cause, e.nak_code)
                    if failing.get(name) != kind:
                        _warnings.warn(f"{name}: {e}", RuntimeWarning, stacklevel=2)
                    failing[name] = kind
                    last.pop(name, None)
                    continue
                failing.pop(name, None)
                if name not in last or last[name] != value or (value != value):
                    last[name] = value
                    yield Change(_datetime.datetime.now(_datetime.timezone.utc), name, value)
            done += 1
            if rounds is not None and done >= rounds:
                break
            wait = start + period - _time.monotonic()
            if wait > 0:
                _time.sleep(wait)

    # ---- what the line did -----------------------------------------------

    @property
    def last_trace(self) -> Trace:
        """The attempts of the last request: frames, times, answers and verdicts."""
        t = self._c.last_trace()
        return Trace([Attempt(**a) for a in t["attempts"]], t["late_answers"], t["elapsed"], t["result"])

    @property
    def station(self) -> int:
        """The station a call without ``station=`` talks to."""
        return self._c.station

    @property
    def port(self) -> str:
        """The line: a device path, tcp://HOST:PORT, or "" for the embedded simulator."""
        return self._c.port

    @property
    def simulated(self) -> bool:
        """Whether this is cnetctl's embedded simulator (no port given)."""
        return self._c.simulated

    @property
    def closed(self) -> bool:
        return self._c.closed

    def close(self) -> None:
        """Let go of the line (and the driver's device); later calls raise Error."""
        self._c.close()

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        where = "closed" if self.closed else (self.port or "embedded simulator")
        return f"<cnet.Connection {where}>"

    def _warn_late(self) -> None:
        late = self._c.take_late_warning()
        if late:
            _warnings.warn(LateAnswerWarning(late), stacklevel=3)


def connect(port: Optional[Any] = None, **options: Any) -> Connection:
    """Open a PLC line: a serial device ("/dev/ttyUSB0"), a pty, "tcp://HOST:PORT", a :class:`Simulator`, or
    None for cnetctl's embedded simulator with its demonstration data.

    Keyword arguments, as cnetctl's options: baud (9600), parity ("none",
    "even", "odd"), data_bits (8), stop_bits (1), station (1), retries (3,
    attempts per frame), timeout (0.5 s for the first byte of an answer),
    char_timeout (0: from the baud rate), send_delay, recovery (None: the
    timeout), rs485, rs485_delay_before, rs485_delay_after, echo, config (the
    driver's JSON configuration as a dict or str), config_file, driver (the
    library's path), capture (a pcap file of every frame). Times in seconds.

    Raises PortError (``cause``: missing, busy, permission, refused, failed)
    or ConfigError.
    """
    return Connection(port, **options)


class Simulator:
    """cnetsim in this process: PLC stations on a pty or a loopback TCP port, served from a thread.

    ``on`` is "pty" (default), "tcp" (a free port on 127.0.0.1) or
    "tcp:PORT". ``faults`` and ``live`` take cnetsim's --fault and --live
    rules ("nak:every=3", "D100=ramp:0..1000/10s"); ``baud`` and
    ``turnaround`` (seconds) pace the answers as cnetsim's --baud and
    --turnaround do, ``pace=False`` answers at once (--no-pace). With ``on="tcp"``
    a second client is refused unless ``tcp_wait``. ``link`` makes a symlink to
    the pty.

    As a context manager it stops serving at the end; ``port`` (also
    ``str(sim)``) is what to connect to, and ``cnet.connect(sim)`` takes it
    and the baud rate.
    """

    def __init__(self, stations: Sequence[int] = (1,), *, on: str = "pty", faults: Sequence[str] = (),
                 live: Sequence[str] = (), seed: int = 1, baud: int = 9600, turnaround: float = 0.005,
                 pace: bool = True, link: Optional[str] = None, tcp_wait: bool = False):
        if isinstance(stations, int):
            stations = [stations]
        if isinstance(faults, str):
            faults = [faults]
        if isinstance(live, str):
            live = [live]
        self.baud = _whole("baud", baud, 1, 4000000)
        self._s = _cnet.Simulator([_whole("station", s, 0, 255) for s in stations], list(faults), list(live),
                                  _whole("seed", seed, 0, 2 ** 32 - 1), on, link or "", self.baud,
                                  _milliseconds("turnaround", turnaround, 0, 60000), bool(pace), bool(tcp_wait))
        self._first = min(stations)

    @property
    def port(self) -> str:
        """The pty's slave path or "tcp://127.0.0.1:PORT": give it to connect()."""
        return self._s.port

    @property
    def running(self) -> bool:
        return self._s.running

    @property
    def stations(self) -> List[int]:
        return self._s.stations()

    @property
    def stats(self) -> dict:
        """Frames seen, answered, refused (NAK) and ignored, and the faults injected by kind."""
        return self._s.stats()

    def add_fault(self, rule: str) -> None:
        """Add a fault rule as cnetsim's --fault takes it, such as "no-answer:every=2" or "delay:from=1,ms=300"."""
        self._s.add_fault(rule)

    def clear_faults(self) -> None:
        """No more faults from the next request on."""
        self._s.clear_faults()

    def add_live(self, rule: str) -> None:
        """A word that changes on its own, as cnetsim's --live takes it: "D100=sine:-500..500/2s"."""
        self._s.add_live(rule)

    def read(self, address: str, count: Optional[int] = None, *, type: str = "u16", word_order: str = "high-first",
             station: Optional[int] = None) -> Any:
        """The station's memory, as Connection.read would return it (live values as of now)."""
        n = 1 if count is None else _whole("count", count, 1, 32767)
        values = self._s.read(address, n, type, word_order, self._first if station is None else station)
        if type == "ascii" and not _is_bit_address(address):
            return values[0]
        return values[0] if count is None else values

    def write(self, address: str, value: Any, *, type: str = "u16", word_order: str = "high-first",
              station: Optional[int] = None) -> int:
        """Set the station's memory, as Connection.write would; returns the words (or bits) set."""
        return self._s.write(address, _value_texts(address, value, type), type, word_order,
                             self._first if station is None else station)

    def close(self) -> None:
        """Stop serving and close the pty or port."""
        self._s.close()

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __str__(self) -> str:
        """The port: a Simulator goes wherever a port's name does (cnetctl's --port, connect())."""
        return self.port

    def __repr__(self) -> str:
        return f"<cnet.Simulator {self.port} stations {self.stations}{'' if self.running else ' stopped'}>"
