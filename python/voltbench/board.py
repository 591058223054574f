"""The simulated board as a Python object: voltbench-sim started on an image,
driven through its control socket (docs/control-protocol.md).

The board starts paused at power-on; :meth:`Board.run`, :meth:`Board.expect`
and the other waits advance its virtual time, so a test sees the same
timeline on every run however loaded the machine is. Every wait is bounded
twice: in virtual time (the test's own figure) and in wall time (so a board
that crawls fails the test rather than hanging it).
"""

from __future__ import annotations

import codecs
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Pattern, Sequence, Tuple, Union

from .errors import RequestError, SimulatorError, WaitTimeout, WallClockTimeout
from .vtime import Duration, VirtualTime

Key = Union[int, str]
ConsolePattern = Union[str, bytes, Pattern[str], Pattern[bytes]]

# Wall-clock limit on any one answer of the simulator; only a broken or
# crawling board reaches it.
DEFAULT_WALL_TIMEOUT = 60.0
# Virtual time one step of a wait runs before it looks again.
DEFAULT_STEP = VirtualTime.of("10ms")
# The event kinds the control protocol has.
EVENT_KINDS = ("pin", "led", "dac", "analog", "console", "fault", "warning")


@dataclass(frozen=True)
class Event:
    """One event of the board, with its virtual time; ``fields`` holds the
    protocol's other fields (``name``, ``value``, ``lit``, ``code``...)."""

    kind: str
    t: VirtualTime
    fields: Mapping[str, Any] = field(default_factory=dict)

    def __getitem__(self, name: str) -> Any:
        return self.fields[name]

    def get(self, name: str, default: Any = None) -> Any:
        """A field, or ``default`` when the event has none of that name."""
        return self.fields.get(name, default)


@dataclass(frozen=True)
class ConsoleMatch:
    """Where an expectation was met in the console's output."""

    match: "re.Match[Any]"
    start: int  # byte offset in the console output
    end: int  # byte offset just past the match
    t: VirtualTime  # when the byte group holding the match's last byte was on the wire

    @property
    def text(self) -> Any:
        """The matched text (str, or bytes for a bytes pattern)."""
        return self.match.group(0)

    def group(self, *which: Union[int, str]) -> Any:
        """As ``re.Match.group``."""
        return self.match.group(*which)

    def groups(self) -> Tuple[Any, ...]:
        """As ``re.Match.groups``."""
        return self.match.groups()

    def __getitem__(self, which: Union[int, str]) -> Any:
        return self.match.group(which)


@dataclass
class BoardOptions:
    """The simulator's board options, as voltbench-sim's command line has them."""

    crystal: bool = True
    adc: Optional[float] = None  # volts on PC1
    analog: Mapping[str, float] = field(default_factory=dict)  # pin -> volts
    temperature: Optional[float] = None  # degrees C the sensor reads
    ram_fill: Optional[str] = None  # zero | pattern | random[:SEED]
    uid: Optional[str] = None  # 24 hex digits
    resume: Optional[Union[str, os.PathLike]] = None  # checkpoint file to start from
    speed: Optional[Union[float, str]] = None  # pace after resume(): virtual s per wall s, or "max"
    script: Optional[Union[str, os.PathLike]] = None  # timed stimuli file
    extra_args: Sequence[str] = ()  # anything else voltbench-sim takes

    def arguments(self) -> List[str]:
        """These options as voltbench-sim arguments."""
        args: List[str] = []
        if not self.crystal:
            args.append("--no-crystal")
        if self.adc is not None:
            args += ["--adc", _number(self.adc)]
        for pin, volts in self.analog.items():
            args += ["--analog", f"{pin}={_number(volts)}"]
        if self.temperature is not None:
            args += ["--temperature", _number(self.temperature)]
        if self.ram_fill is not None:
            args += ["--ram-fill", str(self.ram_fill)]
        if self.uid is not None:
            args += ["--uid", str(self.uid)]
        if self.resume is not None:
            args += ["--resume", os.fspath(self.resume)]
        if self.speed is not None:
            args += ["--speed", str(self.speed)]
        if self.script is not None:
            args += ["--script", os.fspath(self.script)]
        args += [str(a) for a in self.extra_args]
        return args


def _number(v: float) -> str:
    return repr(float(v)) if isinstance(v, float) else str(v)


def _die_with_parent() -> None:  # pragma: no cover - runs in the child
    # The board goes when its test process goes, even killed outright.
    PR_SET_PDEATHSIG = 1
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def find_simulator(explicit: Optional[Union[str, os.PathLike]] = None) -> str:
    """voltbench-sim: the given path, $VB_SIM, or build/sim/voltbench-sim above
    the current folder (the tree's own build)."""
    candidates: List[Path] = []
    if explicit:
        return os.fspath(explicit)
    if os.environ.get("VB_SIM"):
        return os.environ["VB_SIM"]
    here = Path.cwd()
    for d in (here, *here.parents):
        candidates.append(d / "build" / "sim" / "voltbench-sim")
    for c in candidates:
        if c.is_file():
            return str(c)
    found = shutil.which("voltbench-sim")
    if found:
        return found
    raise SimulatorError("voltbench-sim not found: build it (make build), or give its path "
                         "(Board(sim=...), --vb-sim, or VB_SIM in the environment)")


class Board:
    """voltbench-sim running an image, paused at power-on, with its control
    socket and console connected. Use it as a context manager (or call
    :meth:`close`): the simulator always ends, outputs written, and never
    outlives the process that started it.

    >>> with Board("build/firmware/voltbench.elf") as board:
    ...     board.expect("DAC_OUT1_Config", timeout="200ms")
    """

    def __init__(self, image: Union[str, os.PathLike], options: Optional[BoardOptions] = None, *,
                 sim: Optional[Union[str, os.PathLike]] = None, trace_dir: Optional[Union[str, os.PathLike]] = None,
                 encoding: str = "latin-1", wall_timeout: float = DEFAULT_WALL_TIMEOUT,
                 control: Optional[str] = None, **option_fields: Any) -> None:
        """Starts the simulator on ``image``.

        ``options`` (or the same names as keywords: ``crystal=False``,
        ``analog={"PA1": 1.2}``, ``temperature``, ``ram_fill``, ``uid``,
        ``resume``, ``speed``...) are passed through to voltbench-sim.
        ``trace_dir``: where the event log (``events.jsonl``), the final state
        (``state.json``) and the VCD (``trace.vcd``) are written when the board
        ends. ``encoding``: how :meth:`expect` reads str patterns against the
        console's bytes unless told otherwise (``"gb2312"`` for the boot
        lines' text). ``control``: where the control socket listens
        (``unix:PATH`` or ``tcp:[HOST:]PORT``); a Unix socket in a private
        temporary folder by default.
        """
        if options is None:
            options = BoardOptions(**option_fields)
        elif option_fields:
            raise TypeError("give the options either as BoardOptions or as keywords, not both")
        self._init_state(encoding, wall_timeout)
        self.image = os.fspath(image)
        self.options = options
        self.sim = find_simulator(sim)
        self.trace_dir = Path(trace_dir) if trace_dir is not None else None
        self._private = Path(tempfile.mkdtemp(prefix="voltbench-"))
        try:
            self._start(control)
        except BaseException:
            self._shutdown(quiet=True)
            raise

    @classmethod
    def attach(cls, control: str, *, encoding: str = "latin-1", wall_timeout: float = DEFAULT_WALL_TIMEOUT) -> "Board":
        """Connects to a voltbench-sim that is already running with
        ``--control`` (``unix:PATH`` or ``tcp:[HOST:]PORT``), e.g. one behind a
        panel. Its recent past comes along (the simulator keeps a bounded
        history), so :meth:`expect` still finds the boot lines. :meth:`close`
        only disconnects: the simulator is not this object's to end."""
        self = cls.__new__(cls)
        self._init_state(encoding, wall_timeout)
        self._proc = None
        try:
            self._open(control)
        except BaseException:
            self._shutdown(quiet=True)
            raise
        return self

    def _init_state(self, encoding: str, wall_timeout: float) -> None:
        self.encoding = encoding
        self.wall_timeout = wall_timeout
        self.trace_dir = None
        self.command: List[str] = []
        self.events: List[Event] = []
        self._console = bytearray()
        self._console_times: List[Tuple[int, VirtualTime]] = []  # (offset of a group's first byte, its time)
        self._cursor = 0
        self._now = VirtualTime(0)
        self._paused = True
        self._ids = 0
        self._buf = b""
        self._sock: Optional[socket.socket] = None
        self._stderr_lines: List[str] = []
        self._stderr_lock = threading.Lock()
        self._closed = False
        self.returncode: Optional[int] = None
        self._private: Optional[Path] = None
        self.history_dropped = 0

    # ------------------------------------------------------------ lifecycle

    def _start(self, control: Optional[str]) -> None:
        if control is None:
            control = f"unix:{self._private / 'control.sock'}"
        self.control_address = control
        args = [self.sim, "--control", control, "--paused"]
        if self.trace_dir is not None:
            self.trace_dir.mkdir(parents=True, exist_ok=True)
            args += ["--events", str(self.trace_dir / "events.jsonl"), "--state", str(self.trace_dir / "state.json"),
                     "--vcd", str(self.trace_dir / "trace.vcd")]
        args += self.options.arguments()
        args.append(self.image)
        self.command = args
        try:
            self._proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE, preexec_fn=_die_with_parent, close_fds=True)
        except OSError as e:
            raise SimulatorError(f"cannot start the simulator {self.sim}: {e.strerror}") from e
        self._stderr_thread = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_thread.start()
        self._open(control)

    def _open(self, control: str) -> None:
        self.control_address = control
        self._sock = self._connect(control)
        hello = json.loads(self._read_line())
        if hello.get("hello") != "voltbench-sim":
            raise SimulatorError(f"not a voltbench-sim control socket: {hello!r}")
        self.hello = hello
        self._now = VirtualTime.from_seconds(hello.get("t", 0.0))
        now = self._now
        # Whatever happened before this client came, then everything after.
        reply = self.request("subscribe", events=list(EVENT_KINDS), history=True)
        history = reply.get("history", {})
        self.history_dropped = int(history.get("dropped", 0))
        for e in history.get("events", []):
            self._take_event(e)
        self._now = max(now, self._now)

    def _read_stderr(self) -> None:
        assert self._proc.stderr is not None
        for raw in self._proc.stderr:
            with self._stderr_lock:
                self._stderr_lines.append(raw.decode(errors="replace").rstrip("\n"))

    @property
    def stderr(self) -> str:
        """What the simulator has said on stderr so far."""
        with self._stderr_lock:
            return "\n".join(self._stderr_lines)

    def _simulator_said(self) -> str:
        if self._proc is None:
            return "(attached: its stderr is not ours)"
        errors = [line for line in self.stderr.splitlines() if "error:" in line]
        return errors[-1] if errors else (self.stderr.strip().splitlines() or ["(nothing on stderr)"])[-1]

    def _connect(self, control: str) -> socket.socket:
        deadline = time.monotonic() + self.wall_timeout
        while True:
            s: Optional[socket.socket] = None
            if self._proc is not None and self._proc.poll() is not None:
                self._stderr_thread.join(5)
                raise SimulatorError(self._simulator_said(), returncode=self._proc.returncode, stderr=self.stderr)
            try:
                if control.startswith("unix:"):
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(control[len("unix:"):])
                else:
                    m = re.fullmatch(r"tcp:(?:(.+):)?(\d+)", control)
                    if not m or m.group(2) == "0":
                        raise SimulatorError(f"control {control!r}: give unix:PATH or tcp:[HOST:]PORT with a port")
                    s = socket.create_connection((m.group(1) or "127.0.0.1", int(m.group(2))))
                s.settimeout(self.wall_timeout)
                return s
            except (FileNotFoundError, ConnectionRefusedError):
                if s is not None:
                    s.close()
                if self._proc is None:
                    raise SimulatorError(f"no voltbench-sim control socket at {control}") from None
                if time.monotonic() > deadline:
                    raise WallClockTimeout(f"the control socket {control} did not open within "
                                           f"{self.wall_timeout:g} s; stderr: {self.stderr}")
                time.sleep(0.01)

    def close(self) -> None:
        """Ends the simulator (as ``quit``: outputs written) and waits for it;
        kills it if it does not end. Safe to call more than once."""
        self._shutdown(quiet=False)

    def _shutdown(self, quiet: bool) -> None:
        if self._closed:
            return
        self._closed = True
        proc = getattr(self, "_proc", None)
        try:
            if proc is not None and proc.poll() is None and self._sock is not None:
                try:
                    self.wall_timeout = min(self.wall_timeout, 10.0)
                    self.request("quit")
                except (_SHUTDOWN_ERRORS, OSError, ValueError):
                    pass
            if proc is not None:
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.terminate()
                    try:
                        proc.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()
                self.returncode = proc.returncode
                self._stderr_thread.join(5)
                if proc.stderr is not None:
                    proc.stderr.close()
        finally:
            if self._sock is not None:
                self._sock.close()
                self._sock = None
            if self._private is not None:
                shutil.rmtree(self._private, ignore_errors=True)

    @property
    def pid(self) -> int:
        """The simulator's process id."""
        return self._proc.pid

    @property
    def running(self) -> bool:
        """True while the simulator process lives."""
        return self._proc.poll() is None

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:  # a board forgotten without close()
        try:
            if not self._closed and getattr(self, "_proc", None) is not None and self._proc.poll() is None:
                self._proc.kill()
                self._proc.wait()
        except Exception:
            pass

    # ------------------------------------------------------------ protocol

    def _read_line(self, deadline: Optional[float] = None) -> bytes:
        """The next line from the simulator, by ``deadline`` (monotonic
        seconds; wall_timeout from now by default)."""
        assert self._sock is not None
        if deadline is None:
            deadline = time.monotonic() + self.wall_timeout
        while b"\n" not in self._buf:
            try:
                self._sock.settimeout(max(0.001, deadline - time.monotonic()))
                chunk = self._sock.recv(65536)
            except socket.timeout:
                raise WallClockTimeout(f"no answer from the simulator within {self.wall_timeout:g} s of wall time "
                                       f"(board last seen at {self._now}); the host is overloaded or the board "
                                       f"crawls") from None
            if not chunk:
                if self._proc is None:
                    raise SimulatorError(f"the simulator closed the control connection at about {self._now}")
                self._proc.wait(timeout=10)
                self._stderr_thread.join(5)
                raise SimulatorError(f"the simulator ended (exit status {self._proc.returncode}) at about {self._now}: "
                                     f"{self._simulator_said()}", returncode=self._proc.returncode, stderr=self.stderr)
            self._buf += chunk
        line, _, self._buf = self._buf.partition(b"\n")
        return line

    def request(self, cmd: str, **fields: Any) -> Dict[str, Any]:
        """Sends one control request and returns its reply (a dict); events
        that come before it are taken in on the way. Raises RequestError with
        the simulator's reason when it refuses."""
        if self._closed and cmd != "quit":
            raise SimulatorError("the board is closed")
        assert self._sock is not None
        self._ids += 1
        req = {"cmd": cmd, "id": self._ids, **fields}
        self._sock.sendall(json.dumps(req).encode() + b"\n")
        # The whole answer within the wall-clock limit, however many events
        # come before it.
        deadline = time.monotonic() + self.wall_timeout
        while True:
            msg = json.loads(self._read_line(deadline))
            if "event" in msg:
                self._take_event(msg)
                continue
            if "t" in msg:
                self._now = VirtualTime.from_seconds(msg["t"])
            if msg.get("id") != self._ids:
                continue  # an error reply to nothing of ours
            if not msg.get("ok", False):
                raise RequestError(cmd, msg.get("error", "refused"))
            return msg

    def _take_event(self, msg: Dict[str, Any]) -> None:
        kind = msg["event"]
        t = VirtualTime.from_seconds(msg.get("t", self._now.seconds))
        fields = {k: v for k, v in msg.items() if k not in ("event", "t")}
        self.events.append(Event(kind, t, fields))
        if kind == "console" and msg.get("dir") == "out":
            self._console_times.append((len(self._console), t))
            self._console += msg["data"].encode("latin-1")

    # ------------------------------------------------------------ time

    @property
    def now(self) -> VirtualTime:
        """The board's virtual time as last reported."""
        return self._now

    def run(self, duration: Duration) -> VirtualTime:
        """Advances virtual time by ``duration`` (as fast as it goes while
        paused; at the chosen pace after :meth:`resume`); returns the time."""
        d = VirtualTime.of(duration)
        self.request("run", **{"for": d.protocol()})
        return self._now

    def run_until(self, condition: Callable[[], bool], timeout: Duration, *, what: str = "the condition",
                  step: Duration = DEFAULT_STEP) -> VirtualTime:
        """Runs in steps of ``step`` until ``condition()`` holds; returns the
        time it was seen. Raises WaitTimeout (an AssertionError naming
        ``what``) if ``timeout`` of virtual time passes first."""
        start = self._now
        end = start + timeout
        step_t = VirtualTime.of(step)
        while True:
            if condition():
                return self._now
            if self._now >= end:
                raise WaitTimeout(f"waited for {what} from {start} to {end} of virtual time: not seen; "
                                  f"board at {self._now}" + self._console_tail())
            self.run(min(step_t, end - self._now))

    def pause(self) -> None:
        """Stops virtual time (the board starts paused)."""
        self.request("pause")
        self._paused = True

    def resume(self) -> None:
        """Lets the board run on by itself at its pace (``speed``)."""
        self.request("resume")
        self._paused = False

    def set_speed(self, speed: Union[float, str]) -> None:
        """The pace after :meth:`resume`: virtual seconds per wall second, or ``"max"``."""
        self.request("speed", speed=speed)

    def reset(self) -> None:
        """System reset (as SYSRESETREQ): the firmware boots again; time goes on."""
        self.request("reset")

    # ------------------------------------------------------------ inputs

    def press(self, key: Key) -> None:
        """Holds a key down: ``"KEY1"``/``"KEY2"`` or 1/2."""
        self.request("press", key=key)

    def release(self, key: Key) -> None:
        """Lets a key go (the firmware acts on the release)."""
        self.request("release", key=key)

    def click(self, key: Key, hold: Duration = "50ms") -> None:
        """Press now, release ``hold`` of virtual time later."""
        self.request("click", key=key, hold=VirtualTime.of(hold).protocol())

    def set_analog(self, volts: float, pin: str = "PC1") -> None:
        """The voltage on a free ADC pin (PC1, the board's analog input, by default)."""
        self.request("analog", pin=pin, volts=volts)

    def send(self, data: Union[bytes, str], encoding: str = "latin-1") -> None:
        """Console bytes to the board at 115200 baud (held until its receiver is on)."""
        raw = data.encode(encoding) if isinstance(data, str) else bytes(data)
        self.request("send", bytes=list(raw))

    # ------------------------------------------------------------ looking

    def state(self) -> Dict[str, Any]:
        """The board's state: the fields of voltbench-sim's state file and more."""
        return self.request("state")["state"]

    def read(self, symbol: Optional[str] = None, *, address: Optional[int] = None, size: int = 4) -> int:
        """A little-endian value of ``size`` bytes from the board's memory, by
        symbol (``board.read("vol", size=2)``) or address, without side effects."""
        if (symbol is None) == (address is None):
            raise TypeError("read needs exactly one of a symbol or address=")
        where = {"symbol": symbol} if symbol is not None else {"address": address}
        return int(self.request("read", size=size, **where)["value"])

    def subscribe(self, kinds: Iterable[str] = EVENT_KINDS) -> List[str]:
        """Event kinds to collect into :attr:`events` (all of them from the start)."""
        return list(self.request("subscribe", events=list(kinds))["events"])

    def unsubscribe(self, kinds: Iterable[str] = EVENT_KINDS) -> List[str]:
        """Stops collecting these event kinds."""
        return list(self.request("unsubscribe", events=list(kinds))["events"])

    def events_of(self, kind: str, since: Optional[Duration] = None, **fields: Any) -> List[Event]:
        """The events of one kind (from ``since`` on), whose fields equal ``fields``."""
        t0 = VirtualTime.of(since) if since is not None else None
        return [e for e in self.events if e.kind == kind and (t0 is None or e.t >= t0)
                and all(e.get(k) == v for k, v in fields.items())]

    def expect_event(self, kind: str, timeout: Duration, *, since: Optional[Duration] = None, **fields: Any) -> Event:
        """Runs until there is an event of ``kind`` whose fields equal
        ``fields``, at or after ``since`` (default: now), and returns the
        first; WaitTimeout if none comes within ``timeout``."""
        start = VirtualTime.of(since) if since is not None else self._now
        found: List[Event] = []

        def arrived() -> bool:
            for e in self.events:
                if e.kind == kind and e.t >= start and all(e.get(k) == v for k, v in fields.items()):
                    found.append(e)
                    return True
            return False

        described = kind + "".join(f" {k}={v!r}" for k, v in fields.items())
        self.run_until(arrived, timeout, what=f"a {described} event")
        return found[0]

    # ------------------------------------------------------------ console

    @property
    def console(self) -> bytes:
        """Every byte the board has sent on its console since it started."""
        return bytes(self._console)

    def console_text(self, encoding: Optional[str] = None) -> str:
        """The console decoded (``encoding``, or the board's)."""
        return self._console.decode(encoding or self.encoding, errors="replace")

    def expect(self, pattern: ConsolePattern, timeout: Duration = "1s", *, encoding: Optional[str] = None,
               regex: bool = False, step: Duration = DEFAULT_STEP) -> ConsoleMatch:
        """Runs until the console output after the previous match holds
        ``pattern`` and returns the match; WaitTimeout (an AssertionError
        with the last lines received and the virtual time) if it does not
        come within ``timeout`` of virtual time.

        A str is plain text unless ``regex=True`` (or a compiled pattern is
        given); str patterns are matched against the bytes decoded with
        ``encoding`` (``"gb2312"`` reads the boot lines' "配置完成"), bytes
        patterns against the raw bytes.
        """
        enc = encoding or self.encoding
        rx = _compile(pattern, regex)
        start = self._now
        found: List[ConsoleMatch] = []

        def seen() -> bool:
            m = self._search(rx, enc)
            if m is not None:
                found.append(m)
            return m is not None

        try:
            self.run_until(seen, timeout, what=f"{_describe(pattern, regex)} on the console", step=step)
        except WaitTimeout:
            end = start + timeout
            raise WaitTimeout(f"expected {_describe(pattern, regex)} on the console within {VirtualTime.of(timeout)} "
                              f"of virtual time (from {start} to {end}): not seen; board at {self._now}"
                              + self._console_tail(enc)) from None
        m = found[0]
        self._cursor = m.end
        return m

    def _search(self, rx: "Pattern[Any]", encoding: str) -> Optional[ConsoleMatch]:
        data = bytes(self._console[self._cursor:])
        if isinstance(rx.pattern, bytes):
            m = rx.search(data)
            if m is None:
                return None
            start, end = self._cursor + m.start(), self._cursor + m.end()
        else:
            text, ends = _decode_with_offsets(data, encoding)
            m = rx.search(text)
            if m is None:
                return None
            start = self._cursor + (ends[m.start() - 1] if m.start() > 0 else 0)
            end = self._cursor + (ends[m.end() - 1] if m.end() > 0 else 0)
        return ConsoleMatch(m, start, end, self._time_of(max(end - 1, start)))

    def _time_of(self, offset: int) -> VirtualTime:
        t = self._now
        for first, when in self._console_times:
            if first > offset:
                break
            t = when
        return t

    def _console_tail(self, encoding: Optional[str] = None, lines: int = 8) -> str:
        text = self._console.decode(encoding or self.encoding, errors="replace")
        tail = text.splitlines()[-lines:]
        unmatched = len(self._console) - self._cursor
        shown = "\n".join("  | " + _printable(line) for line in tail) or "  (nothing)"
        return (f"\nlast lines received on the console ({len(self._console)} bytes, {unmatched} after the previous "
                f"match):\n{shown}")


# What a quit request may meet on a board already in trouble.
_SHUTDOWN_ERRORS = (RequestError, SimulatorError, WallClockTimeout)


def _compile(pattern: ConsolePattern, regex: bool) -> "Pattern[Any]":
    if isinstance(pattern, re.Pattern):
        return pattern
    if isinstance(pattern, bytes):
        return re.compile(pattern if regex else re.escape(pattern))
    if isinstance(pattern, str):
        return re.compile(pattern if regex else re.escape(pattern))
    raise TypeError(f"a console pattern is str, bytes or a compiled regex, not {type(pattern).__name__}")


def _describe(pattern: ConsolePattern, regex: bool) -> str:
    if isinstance(pattern, re.Pattern):
        return f"/{pattern.pattern!r}/"
    return f"/{pattern!r}/" if regex else repr(pattern)


def _decode_with_offsets(data: bytes, encoding: str) -> Tuple[str, List[int]]:
    """The text of ``data`` and, for each character, the offset just past
    its last byte (so a match maps back to bytes)."""
    if codecs.lookup(encoding).name in ("latin-1", "iso8859-1"):
        return data.decode("latin-1"), list(range(1, len(data) + 1))
    dec = codecs.getincrementaldecoder(encoding)(errors="replace")
    chars: List[str] = []
    ends: List[int] = []
    for i in range(len(data)):
        out = dec.decode(data[i:i + 1])
        chars.append(out)
        ends.extend([i + 1] * len(out))
    return "".join(chars), ends


def _printable(line: str) -> str:
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in line)
