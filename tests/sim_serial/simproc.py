"""Starts voltbench-sim for the serial and control tests and talks to it
the way its users' tools do: pyserial on the pty, plain sockets, JSON lines.
Every wait has a generous wall-clock limit; nothing asserts on wall time."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

SIM = os.environ["VB_SIM"]
# VB_FIRMWARE_DIR points the tests at another build of the firmware, as for
# the other groups.
ELF = (os.environ["VB_FIRMWARE_DIR"] + "/voltbench.elf") if os.environ.get("VB_FIRMWARE_DIR") else os.environ["VB_ELF"]
IMAGES = os.environ.get("VB_IMAGES_DIR", "")
WAIT = 60.0  # seconds; only ever reached when something is broken

BOOT_LABELS = [b"USART1_Config", b"LED_GPIO_Config", b"EXTI_GPIO_KEY_Config", b"ADC1_Config", b"DAC_OUT1_Config"]
DONE = b"\xc5\xe4\xd6\xc3\xcd\xea\xb3\xc9\r\n"  # "configuration complete" in GB2312
BOOT = b"".join(label + DONE for label in BOOT_LABELS)
REPORT = re.compile(rb"The current vol = (\d{4}) \r\nThe current AD value = 0x([0-9A-F]{4}) \r\n"
                    rb"The current AD value = (\d+\.\d{6}) V \r\n")


class Sim:
    """voltbench-sim with stderr collected line by line."""

    def __init__(self, *args, env=None, elf=ELF):
        self.args = [SIM, *args, elf]
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.err_lines = []
        self.out = b""
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read_err, daemon=True),
                         threading.Thread(target=self._read_out, daemon=True)]
        for t in self._readers:
            t.start()

    def _read_err(self):
        for line in self.proc.stderr:
            with self._cond:
                self.err_lines.append(line.decode(errors="replace").rstrip("\n"))
                self._cond.notify_all()

    def _read_out(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self._cond:
                self.out += chunk

    @property
    def err(self):
        with self._cond:
            return "\n".join(self.err_lines)

    def wait_err(self, pattern, timeout=WAIT):
        """First stderr line matching the regex; its match object."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.err_lines:
                    m = rx.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._readers[0].is_alive():
                    raise AssertionError(f"no stderr line matching {pattern!r}; stderr:\n" + "\n".join(self.err_lines))
                self._cond.wait(min(left, 0.2))

    def serial_path(self):
        return self.wait_err(r"voltbench-sim: serial: (\S+)").group(1)

    def tcp_port(self, which):
        return int(self.wait_err(rf"voltbench-sim: {which}: tcp:127\.0\.0\.1:(\d+)").group(1))

    def wait(self, timeout=WAIT):
        code = self.proc.wait(timeout)
        for t in self._readers:
            t.join(timeout)
        return code

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


class Control:
    """A control-socket client: requests and their replies, events kept aside."""

    def __init__(self, address, family=socket.AF_INET):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT)
        self.sock.connect(address)
        self.buf = b""
        self.events = []
        self.hello = self.line()

    def send_raw(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("control connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def reply(self):
        """Next line that is not an event."""
        while True:
            obj = self.line()
            if "event" in obj:
                self.events.append(obj)
            else:
                return obj

    def request(self, **req):
        self.send_raw(json.dumps(req).encode() + b"\n")
        return self.reply()

    def ok(self, **req):
        r = self.request(**req)
        assert r.get("ok") is True, f"{req} -> {r}"
        return r

    def state(self):
        return self.ok(cmd="state")["state"]

    def close(self):
        self.sock.close()

    def __del__(self):
        self.sock.close()


def connect_tcp(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    return s


def read_until(read, pred, timeout=WAIT):
    """Calls read() for more bytes until pred(data) holds."""
    data = b""
    deadline = time.monotonic() + timeout
    while not pred(data):
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out; got {data[-400:]!r}")
        chunk = read()
        if chunk is None:
            continue
        if chunk == b"":
            raise AssertionError(f"stream closed; got {data[-400:]!r}")
        data += chunk
    return data


def batch_output(seconds):
    """The console bytes of a plain batch run: the reference stream."""
    r = subprocess.run([SIM, "--for", f"{seconds:.6f}s", ELF], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=WAIT * 4, check=True)
    return r.stdout
