"""Drive the voltbench firmware on the simulated board from Python.

:class:`Board` starts ``voltbench-sim`` on an image and talks to it through
its control socket; :mod:`voltbench.pytest_plugin` gives pytest tests a
``board`` fixture. See the README's "Testing your firmware in Python".
"""

from .board import Board, BoardOptions, ConsoleMatch, Event, find_simulator
from .errors import BoardError, RequestError, SimulatorError, WaitTimeout, WallClockTimeout
from .vtime import Duration, VirtualTime

__all__ = [
    "Board", "BoardOptions", "ConsoleMatch", "Event", "find_simulator", "BoardError", "RequestError",
    "SimulatorError", "WaitTimeout", "WallClockTimeout", "Duration", "VirtualTime",
]
