"""What can go wrong when driving the simulated board, as exceptions that
carry the simulator's own words."""

from __future__ import annotations

from typing import Optional


class BoardError(Exception):
    """Base of every error of this package."""


class SimulatorError(BoardError):
    """voltbench-sim refused to start (missing image, bad option) or ended
    while the board was in use. ``message`` is what it said on stderr."""

    def __init__(self, message: str, *, returncode: Optional[int] = None, stderr: str = "") -> None:
        super().__init__(message)
        self.message = message
        self.returncode = returncode
        self.stderr = stderr


class RequestError(BoardError):
    """The control protocol refused a request (a bad pin, a bad duration...);
    ``message`` is the simulator's one-line reason."""

    def __init__(self, command: str, message: str) -> None:
        super().__init__(f"{command}: {message}")
        self.command = command
        self.message = message


class WallClockTimeout(BoardError):
    """The simulator did not answer within the wall-clock limit: the host is
    overloaded or the board crawls (e.g. a fault handler re-entered without
    end). The board is closed afterwards."""


class WaitTimeout(AssertionError):
    """What a test waited for did not happen within its virtual time. The
    message says what was awaited, until when, and what the board showed."""
