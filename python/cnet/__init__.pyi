import datetime
from typing import Any, Iterator, List, Literal, NamedTuple, Optional, Sequence, Union, overload

TypeName = Literal["u16", "s16", "hex", "u32", "s32", "f32", "ascii"]
WordOrder = Literal["high-first", "low-first"]
Value = Union[int, float, bool, str]

__version__: str
TYPES: tuple[str, ...]

class Error(Exception):
    message: str
    cause: Optional[str]
    nak_code: Optional[str]
    def __init__(self, message: str) -> None: ...

class NoAnswer(Error): ...
class PlcRefused(Error):
    nak_code: str
class BadAnswer(Error): ...
class PortError(Error):
    cause: str
class ConfigError(Error): ...
class UsageError(Error, ValueError): ...
class AddressError(UsageError): ...
class LateAnswerWarning(UserWarning): ...

class Attempt:
    frame: bytes
    frame_index: int
    number: int
    sent: Optional[float]
    ended: float
    received: bytes
    first_byte: Optional[float]
    waits_ms: List[int]
    end: str
    verdict: str
    accepted: bool
    nak_code: Optional[str]

class Trace:
    attempts: List[Attempt]
    late_answers: List[dict]
    elapsed: float
    result: str

class Change(NamedTuple):
    time: datetime.datetime
    address: str
    value: Value

class Connection:
    def __init__(self, port: Union[None, str, Simulator] = ..., *, baud: int = ..., parity: str = ...,
                 data_bits: int = ..., stop_bits: int = ..., station: int = ..., retries: int = ...,
                 timeout: float = ..., char_timeout: float = ..., send_delay: float = ...,
                 recovery: Optional[float] = ..., rs485: bool = ..., rs485_delay_before: float = ...,
                 rs485_delay_after: float = ..., echo: bool = ..., config: Union[None, str, dict] = ...,
                 config_file: Optional[str] = ..., driver: Optional[str] = ..., capture: Optional[str] = ...) -> None: ...
    @overload
    def read(self, address: str, count: None = ..., *, type: TypeName = ..., word_order: WordOrder = ...,
             station: Optional[int] = ...) -> Value: ...
    @overload
    def read(self, address: str, count: int, *, type: TypeName = ..., word_order: WordOrder = ...,
             station: Optional[int] = ...) -> Union[List[Value], str]: ...
    def write(self, address: str, value: Union[Value, Sequence[Value]], *, type: TypeName = ...,
              word_order: WordOrder = ..., station: Optional[int] = ...) -> int: ...
    def watch(self, addresses: Union[str, Sequence[str]], interval: float = ..., count: Optional[int] = ..., *,
              type: TypeName = ..., word_order: WordOrder = ..., station: Optional[int] = ...,
              errors: Literal["raise", "warn"] = ...) -> Iterator[Change]: ...
    @property
    def last_trace(self) -> Trace: ...
    @property
    def station(self) -> int: ...
    @property
    def port(self) -> str: ...
    @property
    def simulated(self) -> bool: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> Connection: ...
    def __exit__(self, *exc: Any) -> None: ...

def connect(port: Union[None, str, Simulator] = ..., *, baud: int = ..., parity: str = ..., data_bits: int = ...,
            stop_bits: int = ..., station: int = ..., retries: int = ..., timeout: float = ...,
            char_timeout: float = ..., send_delay: float = ..., recovery: Optional[float] = ..., rs485: bool = ...,
            rs485_delay_before: float = ..., rs485_delay_after: float = ..., echo: bool = ...,
            config: Union[None, str, dict] = ..., config_file: Optional[str] = ..., driver: Optional[str] = ...,
            capture: Optional[str] = ...) -> Connection: ...

class Simulator:
    baud: int
    def __init__(self, stations: Union[int, Sequence[int]] = ..., *, on: str = ...,
                 faults: Union[str, Sequence[str]] = ..., live: Union[str, Sequence[str]] = ..., seed: int = ...,
                 baud: int = ..., turnaround: float = ..., pace: bool = ..., link: Optional[str] = ...,
                 tcp_wait: bool = ...) -> None: ...
    @property
    def port(self) -> str: ...
    @property
    def running(self) -> bool: ...
    @property
    def stations(self) -> List[int]: ...
    @property
    def stats(self) -> dict: ...
    def add_fault(self, rule: str) -> None: ...
    def clear_faults(self) -> None: ...
    def add_live(self, rule: str) -> None: ...
    @overload
    def read(self, address: str, count: None = ..., *, type: TypeName = ..., word_order: WordOrder = ...,
             station: Optional[int] = ...) -> Value: ...
    @overload
    def read(self, address: str, count: int, *, type: TypeName = ..., word_order: WordOrder = ...,
             station: Optional[int] = ...) -> Union[List[Value], str]: ...
    def write(self, address: str, value: Union[Value, Sequence[Value]], *, type: TypeName = ...,
              word_order: WordOrder = ..., station: Optional[int] = ...) -> int: ...
    def close(self) -> None: ...
    def __str__(self) -> str: ...
    def __enter__(self) -> Simulator: ...
    def __exit__(self, *exc: Any) -> None: ...
