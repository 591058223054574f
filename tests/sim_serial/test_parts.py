"""Parts attached with --part on the real program: what the control socket
reads of them is what the backing file holds, and a bad part is refused."""

import os
import tempfile
import unittest

from simproc import Control, Sim


class PartsOnTheCommandLine(unittest.TestCase):
    def test_a_file_backed_flash_and_eeprom_read_through_the_control_socket(self):
        with tempfile.TemporaryDirectory() as d:
            flash = os.path.join(d, "flash.bin")
            eeprom = os.path.join(d, "eeprom.bin")
            pattern = bytes((i * 7 + 3) & 0xFF for i in range(65536))
            with open(flash, "wb") as f:
                f.write(pattern)
            with Sim("--part", f"spi1:nor-flash:cs=PA4:size=65536:file={flash}", "--part",
                     f"i2c1:eeprom:addr=0x50:file={eeprom}", "--part", "i2c1:lm75", "--control", "tcp:0",
                     "--paused") as sim:
                ctl = Control(("127.0.0.1", sim.tcp_port("control")))
                self.assertEqual(sorted((p["bus"], p["kind"], p["size"]) for p in ctl.ok(cmd="parts")["parts"]),
                                 [("I2C1", "eeprom", 256), ("I2C1", "lm75", 0), ("SPI1", "nor-flash", 65536)])
                r = ctl.ok(cmd="read_part", bus="spi1", **{"from": 0xFFF0, "length": 16})
                self.assertEqual(bytes(r["bytes"]), pattern[0xFFF0:])
                # A missing file is made, erased.
                r = ctl.ok(cmd="read_part", bus="I2C1", kind="eeprom", length=256)
                self.assertEqual(bytes(r["bytes"]), b"\xff" * 256)
                for req, says in [({"bus": "spi1", "from": 0xFFF8, "length": 16}, "past its end"),
                                  ({"bus": "spi2"}, "no part with contents on SPI2"),
                                  ({"bus": "i2c1", "kind": "lm75"}, "no part with contents"),
                                  ({"bus": "spi1", "length": 70000}, "at most 65536")]:
                    with self.subTest(req=req):
                        r = ctl.request(cmd="read_part", **req)
                        self.assertFalse(r["ok"])
                        self.assertIn(says, r["error"])
                ctl.ok(cmd="quit")
                self.assertEqual(sim.wait(), 0, sim.err)
            self.assertEqual(os.path.getsize(eeprom), 256)

    def test_bad_parts_are_refused_with_the_reason(self):
        with tempfile.TemporaryDirectory() as d:
            short = os.path.join(d, "short.bin")
            with open(short, "wb") as f:
                f.write(b"\0" * 100)
            cases = [
                (["--part", "spi9:nor-flash"], "spi9"),
                (["--part", "i2c1:toaster"], "toaster"),
                (["--part", f"i2c1:eeprom:file={short}"], "100"),
                (["--part", "i2c1:eeprom", "--part", "i2c1:eeprom"], "0x50"),
            ]
            for args, says in cases:
                with self.subTest(args=args):
                    with Sim(*args, "--for", "1ms") as sim:
                        self.assertEqual(sim.wait(), 2, sim.err)
                        self.assertIn("--part", sim.err)
                        self.assertIn(says, sim.err)


if __name__ == "__main__":
    unittest.main()
