"""The control socket: every command, malformed input, events with
virtual timestamps, pause/run, reset and quit."""

import json
import os
import signal
import socket
import tempfile
import time
import unittest

from simproc import BOOT_LABELS, IMAGES, WAIT, Control, Sim, batch_output


def paused_sim(*extra):
    return Sim("--control", "tcp:0", "--paused", *extra)


def connect(sim):
    return Control(("127.0.0.1", sim.tcp_port("control")))


class Requests(unittest.TestCase):
    def test_table_of_commands_and_malformed_input(self):
        # (line sent, ok?, text the error holds or keys the reply has)
        cases = [
            (b"nonsense", False, "malformed JSON"),
            (b'{"cmd": "state"', False, "malformed JSON"),
            (b"[1, 2]", False, "a request is a JSON object"),
            (b'{"id": 1}', False, 'needs "cmd"'),
            (b'{"cmd": 5}', False, 'needs "cmd"'),
            (b'{"cmd": "fly"}', False, "unknown command 'fly'"),
            (b'{"cmd": "press"}', False, '"key" must be'),
            (b'{"cmd": "press", "key": "KEY3"}', False, '"key" must be'),
            (b'{"cmd": "press", "key": "KEY1"}', True, ["t"]),
            (b'{"cmd": "release", "key": 1}', True, ["t"]),
            (b'{"cmd": "click", "key": "key2", "hold": "20ms"}', True, ["t"]),
            (b'{"cmd": "click", "key": 2, "hold": "soon"}', False, '"hold"'),
            (b'{"cmd": "analog", "pin": "PC1", "volts": 1.65}', True, ["t"]),
            (b'{"cmd": "analog", "volts": 0.5}', True, ["t"]),
            (b'{"cmd": "analog", "pin": "PB5", "volts": 1}', False, "PB5 has no ADC channel"),
            (b'{"cmd": "analog", "pin": "PC2", "volts": 1}', False, "PC2 carries LED1"),
            (b'{"cmd": "analog", "pin": "PA1", "volts": 1}', True, ["t"]),
            (b'{"cmd": "analog", "pin": "PZ9", "volts": 1}', False, "unknown pin 'PZ9'"),
            (b'{"cmd": "analog", "pin": "PC1", "volts": 3.4}', False, "from 0 to 3.3"),
            (b'{"cmd": "analog", "pin": "PC1", "volts": "1"}', False, "from 0 to 3.3"),
            (b'{"cmd": "send", "data": "A\\r"}', True, ["queued", "held"]),
            (b'{"cmd": "send", "bytes": [65, 300]}', False, "numbers 0 to 255"),
            (b'{"cmd": "send", "data": "\\u20ac"}', False, "above U+00FF"),
            (b'{"cmd": "send"}', False, "exactly one"),
            (b'{"cmd": "subscribe", "events": ["led", "nope"]}', False, 'unknown event name "nope"'),
            (b'{"cmd": "subscribe", "events": "led"}', False, "must be an array"),
            (b'{"cmd": "subscribe", "events": ["led"]}', True, ["events"]),
            (b'{"cmd": "unsubscribe"}', True, ["events"]),
            (b'{"cmd": "run", "for": "-1s"}', False, '"for"'),
            (b'{"cmd": "run"}', False, '"for" is missing'),
            (b'{"cmd": "run", "for": 1e9}', False, '"for"'),
            (b'{"cmd": "pause"}', True, ["t"]),
            (b'{"cmd": "state"}', True, ["state"]),
            (b"\r\n", None, None),  # blank lines are ignored
            (b"x" * (2 << 20), False, "longer than"),
        ]
        with paused_sim() as sim:
            ctl = connect(sim)
            self.assertEqual(ctl.hello["hello"], "voltbench-sim")
            self.assertEqual(ctl.hello["protocol"], 1)
            for i, (line, ok, expect) in enumerate(cases):
                with self.subTest(line=line[:60]):
                    ctl.send_raw(line + b"\n")
                    if ok is None:
                        continue
                    reply = ctl.reply()
                    self.assertEqual(reply["ok"], ok, reply)
                    if ok:
                        for key in expect:
                            self.assertIn(key, reply)
                    else:
                        self.assertIn(expect, reply["error"])
                        self.assertNotIn("\n", reply["error"])
                    # The connection stays usable, and answers in order.
                    echo = ctl.request(cmd="state", id=i)
                    self.assertEqual(echo["id"], i)
                    self.assertTrue(echo["ok"])
            state = ctl.state()
            self.assertEqual(state["time_s"], 0, "paused: nothing ran")
            self.assertEqual(state["adc_volts"], 0.5)
            self.assertEqual(state["console_held_bytes"], 2, "the receiver is not on yet")

    def test_ids_of_any_json_type_come_back(self):
        with paused_sim() as sim:
            ctl = connect(sim)
            for ident in ["a", 7, [1, 2], {"k": None}]:
                self.assertEqual(ctl.request(cmd="state", id=ident)["id"], ident)
                self.assertEqual(ctl.request(cmd="fly", id=ident)["id"], ident)


class Running(unittest.TestCase):
    def test_key_press_toggles_the_led_and_the_next_report_changes_the_dac(self):
        with paused_sim() as sim:
            ctl = connect(sim)
            ctl.ok(cmd="run", **{"for": "1.2s"})  # boot and the first report
            for _ in range(4):  # 800 mV: still DAC level 0
                ctl.ok(cmd="click", key="KEY1")
                ctl.ok(cmd="run", **{"for": "100ms"})
            ctl.ok(cmd="subscribe", events=["led", "dac", "console"])
            pressed = ctl.ok(cmd="click", key="KEY1", hold="50ms")["t"]
            ctl.ok(cmd="run", **{"for": "1.2s"})

            leds = [e for e in ctl.events if e["event"] == "led"]
            self.assertEqual([e["name"] for e in leds], ["LED1"], "KEY1 toggles LED1 once")
            # The key acts on release, 50 ms after the press.
            self.assertGreaterEqual(leds[0]["t"], pressed + 0.050)
            self.assertLess(leds[0]["t"], pressed + 0.060)

            dacs = [e for e in ctl.events if e["event"] == "dac" and e["code"] != 0]
            self.assertTrue(dacs, ctl.events)
            self.assertEqual(dacs[0]["code"], 1241)
            self.assertAlmostEqual(dacs[0]["volts"], 1241 * 3.3 / 4096)
            reports = [e for e in ctl.events if e["event"] == "console" and b"vol = 1000".decode() in e["data"]]
            self.assertTrue(reports, "a report with the new set-point went out")
            # The DAC follows at the report, not at the key.
            self.assertGreater(dacs[0]["t"], leds[0]["t"] + 0.1)
            self.assertLess(abs(dacs[0]["t"] - reports[0]["t"]), 0.05)
            self.assertEqual(ctl.state()["vol"], 1000)

    def test_paused_run_advances_exactly_and_stays_paused(self):
        with paused_sim() as sim:
            ctl = connect(sim)
            self.assertTrue(ctl.hello["paused"])
            done = ctl.ok(cmd="run", **{"for": "1.5s"})
            self.assertGreaterEqual(done["t"], 1.5)
            self.assertLess(done["t"], 1.5001)
            again = ctl.state()["time_s"]
            self.assertEqual(again, done["t"])
            done = ctl.ok(cmd="run", **{"for": 0.25})
            self.assertGreaterEqual(done["t"], 1.75)

    def test_console_bytes_sent_before_boot_are_held_and_echoed(self):
        with paused_sim() as sim:
            ctl = connect(sim)
            ctl.ok(cmd="subscribe", events=["console", "led"])
            r = ctl.ok(cmd="send", data="A")
            self.assertTrue(r["held"])
            ctl.ok(cmd="run", **{"for": "50ms"})
            out = "".join(e["data"] for e in ctl.events if e["event"] == "console" and e["dir"] == "out")
            without = batch_output(0.05).decode("latin-1")
            self.assertEqual(out.count("A"), without.count("A") + 1, "the board's own text and the echo")
            ins = [e for e in ctl.events if e["event"] == "console" and e["dir"] == "in"]
            self.assertEqual([e["data"] for e in ins], ["A"])
            self.assertEqual(ctl.state()["console_bytes_in"], 1)

    def test_console_events_carry_every_byte(self):
        with paused_sim() as sim:
            ctl = connect(sim)
            ctl.ok(cmd="subscribe", events=["console"])
            ctl.ok(cmd="run", **{"for": "20ms"})
            data = "".join(e["data"] for e in ctl.events).encode("latin-1")
            for label in BOOT_LABELS:
                self.assertIn(label + b"\xc5\xe4\xd6\xc3\xcd\xea\xb3\xc9\r\n", data)
            times = [e["t"] for e in ctl.events]
            self.assertEqual(times, sorted(times))

    def test_system_reset_boots_the_firmware_again(self):
        with paused_sim() as sim:
            ctl = connect(sim)
            ctl.ok(cmd="run", **{"for": "1.1s"})
            ctl.ok(cmd="click", key=1)
            ctl.ok(cmd="run", **{"for": "100ms"})
            self.assertEqual(ctl.state()["vol"], 200)
            ctl.ok(cmd="subscribe", events=["console"])
            before = ctl.ok(cmd="reset")["t"]
            ctl.ok(cmd="run", **{"for": "50ms"})
            state = ctl.state()
            self.assertEqual(state["vol"], 0)
            self.assertGreater(state["time_s"], before, "time goes on through a reset")
            data = "".join(e["data"] for e in ctl.events)
            self.assertTrue(data.startswith("USART1_Config"), data[:80])

    def test_quit_ends_the_run_and_writes_the_state(self):
        with tempfile.TemporaryDirectory() as d:
            state = os.path.join(d, "state.json")
            with paused_sim("--state", state) as sim:
                ctl = connect(sim)
                ctl.ok(cmd="run", **{"for": "300ms"})
                self.assertTrue(ctl.ok(cmd="quit")["ok"])
                self.assertEqual(sim.wait(), 0, sim.err)
            with open(state) as f:
                final = json.load(f)
            self.assertAlmostEqual(final["time_s"], 0.3, places=3)

    def test_several_clients_and_a_unix_socket(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ctl.sock")
            with open(path, "w"):
                pass
            with Sim("--control", f"unix:{path}", "--paused") as sim:
                self.assertEqual(sim.wait(), 1)
                self.assertIn("exists and is not a socket", sim.err)
            os.unlink(path)
            with Sim("--control", f"unix:{path}", "--paused") as sim:
                sim.wait_err(r"control: unix:")
                a = Control(path, socket.AF_UNIX)
                b = Control(path, socket.AF_UNIX)
                b.ok(cmd="run", **{"for": "50ms"})  # past the LEDs' bring-up
                a.ok(cmd="subscribe", events=["led"])
                b.ok(cmd="send", data="B")
                b.ok(cmd="run", **{"for": "50ms"})
                a.ok(cmd="state")
                self.assertEqual([(e["name"], e["lit"]) for e in a.events], [("LED2", True)])
                self.assertEqual(b.events, [], "b did not subscribe")
                a.ok(cmd="quit")
                self.assertEqual(sim.wait(), 0)
            self.assertFalse(os.path.exists(path), "the socket file is removed at exit")


class Hostile(unittest.TestCase):
    def test_bad_lines_get_an_error_and_touch_no_one_else(self):
        deep = b"[" * 100000 + b"]" * 100000
        # (line sent, text the error holds)
        cases = [
            (b'{"cmd":"state","x":1e999}', "malformed JSON"),
            (b'{"cmd":"state","x":-1e999}', "malformed JSON"),
            (b'{"cmd":"state","id":1e400}', "malformed JSON"),
            (b'{"cmd":"send","data":"\xff\xfe"}', "malformed JSON"),
            (b'{"cmd":"\xc3"}', "malformed JSON"),
            (b'{"cmd":"state"\x00}', "malformed JSON"),
            (b'{"cmd":"state","id":' + deep + b"}", "nested deeper"),
            (b"[" * 500000, "malformed JSON"),
            (b'{"cmd":["state"]}', 'needs "cmd"'),
            (b'{"cmd":"analog","pin":5,"volts":1}', '"pin" must be'),
            (b'{"cmd":"analog","volts":1e308}', '"volts"'),
            (b'{"cmd":"read","address":-1}', '"address"'),
            (b'{"cmd":"read","address":1.5}', '"address"'),
            (b'{"cmd":"read","address":4294967296}', '"address"'),
            (b'{"cmd":"read","symbol":7}', '"symbol"'),
            (b'{"cmd":"read","size":"4","address":0}', '"size"'),
            (b'{"cmd":"speed","speed":1e308}', '"speed"'),
            (b'{"cmd":"send","bytes":[1.5]}', '"bytes"'),
            (b'{"cmd":"send","bytes":[18446744073709551615]}', '"bytes"'),
            (b'{"cmd":"send","bytes":{"a":1}}', '"bytes"'),
            (b'{"cmd":"click","key":1,"hold":1e308}', '"hold"'),
            (b'{"cmd":"run","for":null}', '"for"'),
            (b'{"cmd":"subscribe","events":[null]}', "unknown event name"),
        ]
        with paused_sim() as sim:
            watcher = connect(sim)
            watcher.ok(cmd="subscribe", events=["console"])
            hostile = connect(sim)
            for line, expect in cases:
                with self.subTest(line=line[:60]):
                    hostile.send_raw(line + b"\n")
                    reply = hostile.reply()
                    self.assertIs(reply["ok"], False, reply)
                    self.assertIn(expect, reply["error"])
                    self.assertNotIn("\n", reply["error"])
                    self.assertTrue(hostile.ok(cmd="state", id=1)["ok"], "the connection goes on")
            self.assertIsNone(sim.proc.poll(), "the simulator still runs")
            self.assertEqual(watcher.events, [], "nothing reached the other client")
            # The board goes on for everyone: it boots and prints.
            watcher.ok(cmd="run", **{"for": "1.2s"})
            self.assertAlmostEqual(hostile.state()["time_s"], 1.2, places=6)
            self.assertTrue(any(e["event"] == "console" for e in watcher.events))
            self.assertEqual(hostile.events, [], "the hostile client did not subscribe")
            hostile.ok(cmd="quit")
            self.assertEqual(sim.wait(), 0, sim.err)


if __name__ == "__main__":
    unittest.main()


class Lockup(unittest.TestCase):
    LOCKUP = os.path.join(IMAGES, "serial_lockup.elf")

    def test_without_a_control_client_the_run_ends_at_the_lockup(self):
        with Sim("--realtime", elf=self.LOCKUP) as sim:
            self.assertEqual(sim.wait(), 0)
            self.assertRegex(sim.err, r"the processor locked up at [0-9.]+ s; the run ends here")

    def test_a_control_client_sees_the_fault_and_can_reset(self):
        with Sim("--control", "tcp:0", "--paused", elf=self.LOCKUP) as sim:
            ctl = connect(sim)
            ctl.ok(cmd="subscribe", events=["fault"])
            ctl.ok(cmd="resume")
            while not any(e["kind"] == "lockup" for e in ctl.events):
                ctl.events.append(ctl.line())
            locked = next(e for e in ctl.events if e["kind"] == "lockup")
            self.assertGreater(locked["t"], 0)
            sim.wait_err(r"locked up at [0-9.]+ s; paused")
            state = ctl.state()
            self.assertTrue(state["paused"])
            self.assertTrue(state["faulted"])
            # A system reset brings the processor back: it runs (and locks up) again.
            ctl.events.clear()
            ctl.ok(cmd="reset")
            ctl.ok(cmd="run", **{"for": "10ms"})
            self.assertTrue(any(e["kind"] == "lockup" and e["t"] > locked["t"] for e in ctl.events), ctl.events)
            ctl.ok(cmd="quit")
            self.assertEqual(sim.wait(), 0)


class Pacing(unittest.TestCase):
    def test_after_a_stall_the_lag_is_dropped_and_reported(self):
        with Sim("--control", "tcp:0", "--realtime", "--for", "600s") as sim:
            ctl = connect(sim)
            ctl.ok(cmd="run", **{"for": "200ms"})  # running, in step with the wall
            sim.proc.send_signal(signal.SIGSTOP)
            time.sleep(2)
            sim.proc.send_signal(signal.SIGCONT)
            # At least the 2 s stop goes missing: the board does not race
            # through it. (A request may be served just before the loop
            # notices the stall, so ask until it has.)
            deadline = time.monotonic() + WAIT
            while ctl.state()["realtime_lag_s"] < 1.8:
                self.assertLess(time.monotonic(), deadline, "the stall was never dropped")
                time.sleep(0.05)
            sim.wait_err(r"behind real time: \d+ ms of lag dropped")
            ctl.ok(cmd="quit")
            self.assertEqual(sim.wait(), 0)
            self.assertRegex(sim.err, r"fell behind real time \d+ times")


class CommandLine(unittest.TestCase):
    def test_bad_live_options_are_refused_with_one_line(self):
        cases = [
            (["--serial", "usb"], "pty[:LINK], tcp:[HOST:]PORT or stdio"),
            (["--serial", "tcp:99999"], "0 to 65535"),
            (["--control", "pty"], "tcp:[HOST:]PORT or unix:PATH"),
            (["--speed", "0"], "positive ratio"),
            (["--realtime", "--speed", "2"], "give one"),
            (["--no-wait"], "--serial pty or tcp only"),
            (["--paused"], "--paused needs --control"),
            (["--for", "1s", "--console-encoding", "gb2312"], "interactive console only"),
            (["--console-encoding", "latin1"], "raw, gb2312 or utf-8"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                with Sim(*args) as sim:
                    self.assertEqual(sim.wait(), 2)
                    self.assertIn(says, sim.err)
                    self.assertEqual(len(sim.err_lines), 1, sim.err)

    def test_a_taken_port_is_a_clear_error(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            port = s.getsockname()[1]
            for option in ["--serial", "--control"]:
                with self.subTest(option=option):
                    with Sim(option, f"tcp:{port}", "--for", "1s") as sim:
                        self.assertEqual(sim.wait(), 1)
                        self.assertIn(f"cannot listen on 127.0.0.1:{port}", sim.err)

    def test_no_wait_runs_without_a_client_and_says_so_in_the_state(self):
        with tempfile.TemporaryDirectory() as d:
            state = os.path.join(d, "state.json")
            with Sim("--serial", "tcp:0", "--no-wait", "--speed", "max", "--for", "2s", "--state", state) as sim:
                self.assertEqual(sim.wait(), 0, sim.err)
            with open(state) as f:
                final = json.load(f)
            self.assertAlmostEqual(final["time_s"], 2.0, places=6)
            self.assertFalse(final["serial_connected"])
            self.assertTrue(final["serial"].startswith("tcp:127.0.0.1:"))
            self.assertNotIn("realtime_lag_s", final, "not paced")
