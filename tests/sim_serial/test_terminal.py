"""The console a person uses: this terminal (a pty here), GB2312 shown as
text, the status key, and the demo run without a terminal."""

import os
import pty
import re
import select
import subprocess
import unittest

from simproc import DONE, ELF, SIM, WAIT, read_until

STATUS = re.compile(r"t=(\d+\.\d{3}) s  vol=(\d+) mV  DAC=(\d+) \((\d\.\d{3}) V\)  PC1=(\d\.\d{3}) V  "
                    r"LED1=(lit|off) LED2=(lit|off)")


def on_terminal(args, lang="C.UTF-8"):
    """voltbench-sim on a pseudo-terminal; returns (pid, fd)."""
    pid, fd = pty.fork()
    if pid == 0:
        env = dict(os.environ, LANG=lang, LC_ALL=lang)
        os.execve(SIM, [SIM, *args, ELF], env)
    return pid, fd


def reader(fd):
    def read():
        r, _, _ = select.select([fd], [], [], 0.5)
        if not r:
            return None
        try:
            return os.read(fd, 4096)
        except OSError:
            return b""
    return read


def finish(pid, fd):
    os.write(fd, b"\x1dq")
    rest = b""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        rest += chunk
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.WEXITSTATUS(status), rest


class Terminal(unittest.TestCase):
    def test_console_text_per_encoding(self):
        # (options, locale, what the first boot line ends in on the screen)
        cases = [
            ([], "C.UTF-8", "配置完成".encode("utf-8") + b"\r\n"),
            ([], "C", "配置完成".encode("utf-8") + b"\r\n"),  # a plain-ASCII locale is taken as UTF-8
            (["--console-encoding", "raw"], "C.UTF-8", DONE),
            (["--console-encoding", "gb2312"], "C.UTF-8", "配置完成".encode("utf-8") + b"\r\n"),
        ]
        for args, lang, tail in cases:
            with self.subTest(args=args, lang=lang):
                pid, fd = on_terminal(args, lang)
                data = read_until(reader(fd), lambda d: b"LED_GPIO_Config" in d)
                self.assertIn(b"USART1_Config" + tail, data)
                code, _ = finish(pid, fd)
                self.assertEqual(code, 0)

    def test_status_key_prints_one_line(self):
        pid, fd = on_terminal(["--adc", "1.65"])
        read_until(reader(fd), lambda d: b"The current vol" in d)
        os.write(fd, b"\x1d1")  # KEY1 click: 200 mV
        read_until(reader(fd), lambda d: b"KEY1 click" in d and b"The current vol = 0200" in d)
        os.write(fd, b"\x1ds")
        data = read_until(reader(fd), lambda d: STATUS.search(d.decode("utf-8", "replace")) is not None)
        m = STATUS.search(data.decode("utf-8", "replace"))
        self.assertEqual(m.group(2), "200")
        self.assertEqual(m.group(3), "0")
        self.assertEqual(m.group(5), "1.650")
        self.assertEqual((m.group(6), m.group(7)), ("lit", "off"), "KEY1 toggled LED1")
        self.assertGreater(float(m.group(1)), 1.0)
        code, _ = finish(pid, fd)
        self.assertEqual(code, 0)

    def test_batch_stdout_stays_raw_on_a_terminal(self):
        pid, fd = on_terminal(["--for", "50ms"])
        data = read_until(reader(fd), lambda d: b"DAC_OUT1_Config" in d and d.endswith(b"\n"))
        self.assertIn(b"USART1_Config" + DONE[:-2], data)  # the terminal itself may add a CR
        os.waitpid(pid, 0)
        os.close(fd)

    def test_demo_without_a_terminal_ends_with_the_status_line(self):
        r = subprocess.run([os.environ["VB_RUN_DEMO"], SIM, ELF], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=WAIT * 4)
        self.assertEqual(r.returncode, 0, r.stderr)
        last = r.stdout.decode("utf-8", "replace").rstrip("\n").splitlines()[-1]
        m = STATUS.search(last)
        self.assertIsNotNone(m, last)
        self.assertEqual(m.group(1), "10.000")


if __name__ == "__main__":
    unittest.main()
