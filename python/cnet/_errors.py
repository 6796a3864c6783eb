"""The exceptions of cnet, with the causes cnetctl names."""


class Error(Exception):
    """Anything cnet could not do. ``str(error)`` is what cnetctl prints."""

    cause = None
    nak_code = None

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class NoAnswer(Error):
    """The PLC did not answer within the timeout, on any attempt."""


class PlcRefused(Error):
    """The PLC refused the request (NAK); ``nak_code`` holds its four hex digits, such as ``"0004"``."""


class BadAnswer(Error):
    """An answer came but was damaged or not this request's (bad check, cut off, another station's)."""


class PortError(Error):
    """The line failed: ``cause`` is ``"missing"``, ``"busy"``, ``"permission"``, ``"refused"`` (a TCP
    line nobody listens on), ``"hung up"`` (the other side went away during a request) or ``"failed"``."""


class ConfigError(Error):
    """The driver's configuration document could not be read or was refused."""


class UsageError(Error, ValueError):
    """A value, type, station or option cnet cannot act on; nothing was sent."""


class AddressError(UsageError):
    """An address (or a count from it) that the PLC does not have; nothing was sent."""


class LateAnswerWarning(UserWarning):
    """Answers came after the driver had stopped waiting for them: the values were right, the timeout is short."""


for _class in (Error, NoAnswer, PlcRefused, BadAnswer, PortError, ConfigError, UsageError, AddressError,
               LateAnswerWarning):
    _class.__module__ = "cnet"
del _class
