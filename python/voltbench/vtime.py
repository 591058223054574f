"""Virtual time: the simulated board's own clock, as a value.

The simulator counts in picoseconds from power-on; :class:`VirtualTime`
keeps that integer, so times compare and add exactly. Durations may be
given as a :class:`VirtualTime`, a number of seconds or a string such as
``"1.5s"``, ``"250ms"``, ``"40us"`` (the simulator's own forms).
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Union

PICOS_PER_SECOND = 10**12

_UNITS = {"s": 10**12, "ms": 10**9, "us": 10**6, "ns": 10**3, "ps": 1}
_DURATION = re.compile(r"^\s*(\d+(?:\.\d+)?|\.\d+)\s*(s|ms|us|ns|ps)\s*$")


@dataclass(frozen=True, order=True)
class VirtualTime:
    """A virtual time or duration, exact to the picosecond."""

    picos: int

    @classmethod
    def of(cls, value: "Duration") -> "VirtualTime":
        """Reads a VirtualTime, seconds (int or float) or a string like ``"250ms"``."""
        if isinstance(value, VirtualTime):
            return value
        if isinstance(value, bool):
            raise TypeError("a duration is a VirtualTime, seconds or a string such as '250ms', not a bool")
        if isinstance(value, (int, float)):
            if value < 0 or value != value:
                raise ValueError(f"a duration cannot be negative or NaN: {value!r}")
            return cls(round(value * PICOS_PER_SECOND))
        if isinstance(value, str):
            m = _DURATION.match(value)
            if not m:
                raise ValueError(f"not a duration: {value!r} (write e.g. '1.5s', '250ms', '40us')")
            number, unit = m.groups()
            whole, _, frac = number.partition(".")
            scale = _UNITS[unit]
            picos = int(whole or "0") * scale
            if frac:
                picos += round(int(frac) * scale / 10 ** len(frac))
            return cls(picos)
        raise TypeError(f"a duration is a VirtualTime, seconds or a string such as '250ms', not {type(value).__name__}")

    @classmethod
    def from_seconds(cls, seconds: float) -> "VirtualTime":
        """The time the simulator reports as a number of seconds (its ``t`` fields)."""
        return cls(round(seconds * PICOS_PER_SECOND))

    @property
    def seconds(self) -> float:
        """This time in seconds (a float)."""
        return self.picos / PICOS_PER_SECOND

    def protocol(self) -> str:
        """The form the control protocol takes, exact: ``"1234567ps"``."""
        return f"{self.picos}ps"

    def __add__(self, other: "Duration") -> "VirtualTime":
        return VirtualTime(self.picos + VirtualTime.of(other).picos)

    def __sub__(self, other: "Duration") -> "VirtualTime":
        return VirtualTime(self.picos - VirtualTime.of(other).picos)

    def __str__(self) -> str:
        return f"{self.seconds:.6f} s"

    def __repr__(self) -> str:
        return f"VirtualTime({self})"


Duration = Union[VirtualTime, int, float, str]
