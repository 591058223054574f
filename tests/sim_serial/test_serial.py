"""USART1 on a pseudo-terminal and on TCP, used by real clients: pyserial,
picocom, plain sockets."""

import json
import os
import pty
import select
import socket
import subprocess
import tempfile
import time
import unittest

import serial  # python3-serial

from simproc import BOOT, BOOT_LABELS, REPORT, WAIT, Control, Sim, batch_output, connect_tcp, read_until


class PtyWithPyserial(unittest.TestCase):
    def test_boot_lines_report_and_echo_while_the_led_event_arrives(self):
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "board-tty")
            state = os.path.join(d, "state.json")
            with Sim("--serial", f"pty:{link}", "--control", "tcp:0", "--state", state) as sim:
                path = sim.serial_path()
                self.assertTrue(path.startswith("/dev/pts/"), path)
                self.assertEqual(os.path.realpath(link), os.path.realpath(path))
                ctl = Control(("127.0.0.1", sim.tcp_port("control")))
                ctl.ok(cmd="subscribe", events=["led"])

                port = serial.Serial(link, 115200, timeout=0.5)
                data = read_until(lambda: port.read(4096), lambda d: REPORT.search(d) is not None)
                self.assertTrue(data.startswith(BOOT), data[:200])
                self.assertEqual(REPORT.search(data).group(1), b"0000")

                before = ctl.state()
                port.write(b"A")
                echo = read_until(lambda: port.read(1), lambda d: b"A" in d)
                self.assertIn(b"A", echo)
                # The firmware toggles LED1 for "A": the event comes on the control socket.
                def toggles():
                    return [e for e in ctl.events if e["name"] == "LED1" and e["t"] > before["time_s"]]
                while not toggles():
                    ctl.events.append(ctl.line())
                led = toggles()[0]
                self.assertEqual(led["event"], "led")
                self.assertNotEqual(led["lit"], before["led1_lit"])
                self.assertGreater(led["t"], before["time_s"])

                after = ctl.state()
                self.assertEqual(after["serial"], path)
                self.assertEqual(after["console_bytes_in"], 1)
                self.assertFalse(after["serial_settings_mismatch"])
                port.close()
                ctl.ok(cmd="quit")
                self.assertEqual(sim.wait(), 0, sim.err)
            with open(state) as f:
                final = json.load(f)
            self.assertEqual(final["serial"], path)
            self.assertFalse(os.path.lexists(link), "the link is removed at exit")

    def test_a_client_at_another_baud_rate_is_recorded_as_a_mismatch(self):
        with tempfile.TemporaryDirectory() as d:
            state = os.path.join(d, "state.json")
            events = os.path.join(d, "events.jsonl")
            with Sim("--serial", "pty", "--state", state, "--events", events) as sim:
                port = serial.Serial(sim.serial_path(), 9600, timeout=0.5)
                read_until(lambda: port.read(4096), lambda d: REPORT.search(d) is not None)
                port.close()
                self.assertEqual(sim.stop(), 128 + 15)
                self.assertRegex(sim.err, r"client's line settings \(9600 8N1\) differ from USART1's \(115200 8N1\)")
            with open(state) as f:
                self.assertTrue(json.load(f)["serial_settings_mismatch"])
            with open(events) as f:
                kinds = [json.loads(line)["kind"] for line in f]
            self.assertEqual(kinds.count("serial_settings_mismatch"), 1)

    def test_bytes_sent_before_the_receiver_is_on_are_held_not_lost(self):
        with Sim("--serial", "pty", "--control", "tcp:0") as sim:
            path = sim.serial_path()
            ctl = Control(("127.0.0.1", sim.tcp_port("control")))
            port = serial.Serial(path, 115200, timeout=0.5)
            port.write(b"B")  # the board starts now; USART1 is enabled a little later
            data = read_until(lambda: port.read(4096), lambda d: REPORT.search(d) is not None)
            self.assertIn(b"B", data, "echoed")
            self.assertEqual(ctl.state()["console_bytes_in"], 1)
            port.close()


class PtyWithPicocom(unittest.TestCase):
    def test_picocom_shows_the_boot_lines(self):
        with Sim("--serial", "pty") as sim:
            path = sim.serial_path()
            pid, fd = pty.fork()
            if pid == 0:
                os.execvp("picocom", ["picocom", "-b", "115200", "--nolock", "--quiet", path])
            try:
                def read():
                    r, _, _ = select.select([fd], [], [], 0.5)
                    return os.read(fd, 4096) if r else None
                seen = read_until(read, lambda d: all(label in d for label in BOOT_LABELS) and b"The current vol" in d)
                for label in BOOT_LABELS:
                    self.assertIn(label, seen)
                os.write(fd, b"\x01\x18")  # C-a C-x: picocom exits
                _, status = os.waitpid(pid, 0)
                pid = 0
                self.assertEqual(os.WEXITSTATUS(status), 0)
            finally:
                if pid:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                os.close(fd)


class Tcp(unittest.TestCase):
    def test_client_gets_the_same_bytes_as_stdout_of_a_batch_run(self):
        reference = batch_output(2.5)
        with Sim("--serial", "tcp:0") as sim:
            client = connect_tcp(sim.tcp_port("serial"))
            data = read_until(lambda: client.recv(4096), lambda d: len(d) >= len(reference))
            self.assertEqual(data[:len(reference)], reference)
            client.close()

    def test_a_second_client_is_refused_while_the_first_is_connected(self):
        with Sim("--serial", "tcp:0") as sim:
            port = sim.tcp_port("serial")
            first = connect_tcp(port)
            read_until(lambda: first.recv(4096), lambda d: d.startswith(BOOT))
            second = connect_tcp(port)
            second.settimeout(WAIT)
            self.assertEqual(second.recv(4096), b"", "the second client is closed without data")
            sim.wait_err(r"refused a second client")
            # The first goes on undisturbed.
            more = read_until(lambda: first.recv(4096), lambda d: REPORT.search(d) is not None)
            self.assertTrue(REPORT.search(more))
            first.close()
            second.close()

    def test_a_client_faster_than_the_line_loses_nothing(self):
        # 8 KiB at once: far more than 115200 baud carries in the time it
        # takes to send; the simulator holds the rest back, the firmware
        # echoes every byte.
        flood = b"z" * 8192
        with Sim("--serial", "tcp:0", "--control", "tcp:0") as sim:
            ctl = Control(("127.0.0.1", sim.tcp_port("control")))
            client = connect_tcp(sim.tcp_port("serial"))
            client.sendall(flood)
            data = read_until(lambda: client.recv(65536), lambda d: d.count(b"z") >= len(flood))
            self.assertEqual(data.count(b"z"), len(flood))
            state = ctl.state()
            self.assertEqual(state["console_bytes_in"], len(flood))
            self.assertEqual(state["rx_overruns"], 0)
            client.close()

    def test_a_client_that_reconnects_gets_the_stream_from_then_on(self):
        with Sim("--serial", "tcp:0", "--control", "tcp:0") as sim:
            port = sim.tcp_port("serial")
            ctl = Control(("127.0.0.1", sim.tcp_port("control")))
            first = connect_tcp(port)
            read_until(lambda: first.recv(4096), lambda d: d.startswith(BOOT))
            first.close()

            ctl.ok(cmd="run", **{"for": "1.5s"})  # a report goes out with nobody listening
            ctl.ok(cmd="pause")
            gone = ctl.state()["console_bytes_out"]
            second = connect_tcp(port)
            deadline = time.monotonic() + WAIT
            while not ctl.state()["serial_connected"]:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            ctl.ok(cmd="run", **{"for": "2.1s"})
            upto = ctl.state()["console_bytes_out"]
            data = read_until(lambda: second.recv(65536), lambda d: len(d) >= upto - gone)

            # Exactly the board's bytes from the reconnection on: a batch
            # run has the same stream.
            total_time = ctl.state()["time_s"]
            reference = batch_output(total_time + 0.1)
            self.assertEqual(data, reference[gone:upto])
            self.assertNotIn(BOOT_LABELS[0], data)
            self.assertGreater(upto, gone)
            second.close()


if __name__ == "__main__":
    unittest.main()


class ReadmeExample(unittest.TestCase):
    def test_the_python_example_in_the_readme_runs(self):
        readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md"), encoding="utf-8").read()
        section = readme.split("## Serial console and remote control", 1)[1]
        code = section.split("```python\n", 1)[1].split("```", 1)[0]
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "tty")
            with Sim("--serial", f"pty:{link}", "--control", "tcp:0") as sim:
                port = sim.tcp_port("control")
                code = code.replace("/tmp/voltbench-tty", link).replace("5555", str(port))
                r = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, timeout=WAIT)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                out = r.stdout.decode()
                self.assertIn('"protocol":1', out)
                self.assertIn("USART1_Config配置完成", out)
                self.assertIn("b'A'", out)
                self.assertIn("200 b'The current vol = 0200", out)
