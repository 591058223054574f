"""Serial ports other than the console (--uart), with real clients: pyserial
on a pty, a plain socket on TCP, a file. The serial_ports image greets on
each port and echoes what it receives in upper case on the same port."""

import json
import os
import socket
import tempfile
import unittest

import serial  # python3-serial

from simproc import IMAGES, WAIT, Control, Sim, connect_tcp, read_until

ELF = os.path.join(IMAGES, "serial_ports.elf")
GREETING = b"USART2 up\r\n"


def needs_image(case):
    return unittest.skipUnless(os.path.exists(ELF), "test images not built")(case)


@needs_image
class UartPty(unittest.TestCase):
    def test_pyserial_talks_to_usart2_in_its_format_and_the_control_socket_names_the_port(self):
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "usart2")
            capture = os.path.join(d, "uart4.bin")
            events = os.path.join(d, "events.jsonl")
            state = os.path.join(d, "state.json")
            with Sim("--uart", f"usart2=pty:{link}", "--uart", f"UART4=file:{capture}", "--control", "tcp:0",
                     "--events", events, "--state", state, elf=ELF) as sim:
                path = sim.wait_err(r"voltbench-sim: USART2: (/dev/pts/\S+)").group(1)
                self.assertEqual(os.path.realpath(link), os.path.realpath(path))
                sim.wait_err(r"starts when a client connects to " + path)
                ctl = Control(("127.0.0.1", sim.tcp_port("control")))
                self.assertEqual(ctl.hello["uarts"], {"USART2": path, "UART4": "file:" + capture})
                self.assertTrue(ctl.hello["waiting_for_client"])
                ctl.ok(cmd="subscribe", events=["serial", "console"])

                # The board waited for this client: the greeting is whole,
                # and nothing from the console or UART4 is on this line.
                port = serial.Serial(link, 38400, parity=serial.PARITY_EVEN, timeout=0.5)
                data = read_until(lambda: port.read(4096), lambda b: GREETING in b)
                self.assertEqual(data, GREETING)
                port.write(b"hello")
                echo = read_until(lambda: port.read(4096), lambda b: len(b) >= 5)
                self.assertEqual(echo, b"HELLO")

                # The control socket sends to the port by name, after the client's bytes.
                self.assertTrue(ctl.ok(cmd="send", port="usart2", data="abc")["queued"] == 3)
                self.assertEqual(read_until(lambda: port.read(4096), lambda b: len(b) >= 3), b"ABC")
                r = ctl.request(cmd="send", port="SPI1", data="x")
                self.assertFalse(r["ok"])
                self.assertIn("USART1, USART2, USART3, UART4 or UART5", r["error"])

                s = ctl.state()
                self.assertEqual(s["uarts"]["USART2"]["where"], path)
                self.assertTrue(s["uarts"]["USART2"]["connected"])
                self.assertFalse(s["uarts"]["USART2"]["settings_mismatch"])
                while not any(e.get("port") == "USART2" and e["dir"] == "in" and "c" in e["data"]
                              for e in ctl.events):
                    ctl.events.append(ctl.line())
                serial_events = [e for e in ctl.events if e["event"] == "serial"]
                sent = "".join(e["data"] for e in serial_events if e["port"] == "USART2" and e["dir"] == "out")
                got = "".join(e["data"] for e in serial_events if e["port"] == "USART2" and e["dir"] == "in")
                self.assertEqual(sent[:len(GREETING)], GREETING.decode())
                self.assertEqual(got, "helloabc")
                self.assertIn("UART4 up\r\n", "".join(e["data"] for e in serial_events if e["port"] == "UART4"))
                # The console's events stay the console's.
                console = "".join(e["data"] for e in ctl.events if e["event"] == "console")
                self.assertEqual(console, "console\r\n")
                history = ctl.ok(cmd="history")["events"]
                self.assertTrue(any(e["event"] == "serial" and e["port"] == "USART2" for e in history))
                port.close()
                ctl.ok(cmd="quit")
                self.assertEqual(sim.wait(), 0, sim.err)
                self.assertEqual(sim.out, b"console\r\n")
            with open(capture, "rb") as f:
                self.assertEqual(f.read(), b"UART4 up\r\n")
            with open(events) as f:
                logged = [json.loads(line) for line in f]
            usart2_out = bytes(int(e["value"]) for e in logged if e["kind"] == "uart_tx" and e["name"] == "USART2")
            self.assertTrue(usart2_out.startswith(GREETING), usart2_out)
            with open(state) as f:
                self.assertEqual(json.load(f)["uarts"]["USART2"]["where"], path)
            self.assertFalse(os.path.lexists(link), "the link is removed at exit")

    def test_a_client_in_another_format_is_told_by_port(self):
        with tempfile.TemporaryDirectory() as d:
            events = os.path.join(d, "events.jsonl")
            with Sim("--uart", "usart2=pty", "--events", events, elf=ELF) as sim:
                path = sim.wait_err(r"voltbench-sim: USART2: (/dev/pts/\S+)").group(1)
                port = serial.Serial(path, 9600, timeout=0.5)  # 8N1: neither the rate nor the parity
                port.write(b"q")
                sim.wait_err(r"USART2: the client's line settings \(9600 8N1\) differ from USART2's \(38462 8E1\)")
                port.close()
                self.assertEqual(sim.stop(), 128 + 15)
            with open(events) as f:
                flagged = [json.loads(line) for line in f if "serial_settings_mismatch" in line]
            self.assertEqual([e["name"] for e in flagged], ["USART2"])


@needs_image
class UartTcp(unittest.TestCase):
    def test_one_client_at_a_time_and_a_flood_is_held_back_not_lost(self):
        flood = b"z" * 3000
        with Sim("--uart", "usart2=tcp:0", "--control", "tcp:0", elf=ELF) as sim:
            ctl = Control(("127.0.0.1", sim.tcp_port("control")))
            tcp = sim.tcp_port("USART2")
            first = connect_tcp(tcp)
            self.assertEqual(read_until(lambda: first.recv(4096), lambda b: GREETING in b), GREETING)
            second = connect_tcp(tcp)
            second.settimeout(WAIT)
            self.assertEqual(second.recv(4096), b"", "the second client is closed without data")
            sim.wait_err(r"refused a second client")
            first.sendall(flood)
            data = read_until(lambda: first.recv(65536), lambda b: len(b) >= len(flood))
            self.assertEqual(data, b"Z" * len(flood))
            self.assertEqual(ctl.state()["uarts"]["USART2"]["held_bytes"], 0)
            first.close()
            second.close()
            ctl.ok(cmd="quit")
            self.assertEqual(sim.wait(), 0, sim.err)


class UartCommandLine(unittest.TestCase):
    def test_bad_ports_and_endpoints_are_refused_with_one_line(self):
        cases = [
            (["--uart", "usart1=pty"], "USART1 is the console"),
            (["--uart", "spi1=pty"], "is not a serial port"),
            (["--uart", "usart2"], "expected PORT=WHERE"),
            (["--uart", "usart2=stdio"], "stdio is the console's"),
            (["--uart", "usart2=usb"], "file:PATH, pty[:LINK], tcp:[HOST:]PORT or stdio"),
            (["--uart", "usart2=pty", "--uart", "USART2=tcp:0"], "USART2 twice"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                with Sim(*args) as sim:
                    self.assertEqual(sim.wait(), 2)
                    self.assertIn(says, sim.err)
                    self.assertEqual(len(sim.err_lines), 1, sim.err)


if __name__ == "__main__":
    unittest.main()
