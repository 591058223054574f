"""Board against the real simulator: its life, every method on a running
board, failing expectations, bad arguments and boards side by side."""

import functools
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

import pytest

from voltbench import Board, BoardOptions, RequestError, SimulatorError, VirtualTime, WaitTimeout, WallClockTimeout

REPORT = r"The current vol = (\d{4}) \r\n.*\r\n.* V \r\n"


def gone(pid: int, within: float = 10.0) -> bool:
    """True once no process `pid` exists (zombies of ours are reaped by Popen)."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ")[-1].startswith("Z"):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


@pytest.fixture
def image(board_image: str) -> str:
    return board_image


@pytest.fixture
def new_board(board_simulator: str) -> Callable[..., Board]:
    """Board on the configured simulator."""
    return functools.partial(Board, sim=board_simulator)


def test_start_and_close_write_the_outputs_and_end_the_process(new_board: Callable[..., Board], image: str, tmp_path: Path) -> None:
    with new_board(image, trace_dir=tmp_path) as board:
        pid = board.pid
        assert board.running and board.now == VirtualTime(0)
        board.run("20ms")
        assert board.now >= VirtualTime.of("20ms")
    assert gone(pid) and board.returncode == 0
    state = json.loads((tmp_path / "state.json").read_text())
    assert state["ended"] == "quit" and state["time_s"] >= 0.02
    events = [json.loads(line) for line in (tmp_path / "events.jsonl").read_text().splitlines()]
    assert events, "an empty event log"
    assert (tmp_path / "trace.vcd").read_text().startswith("$")
    board.close()  # a second close does nothing


def test_every_method_on_a_running_board(board: Board) -> None:
    board.expect(REPORT, regex=True, timeout="200ms")

    # Keys: the pin follows press and release; the firmware acts on the release.
    board.press("KEY1")
    board.run("5ms")
    assert board.events_of("pin", name="PA0", value=1)
    assert board.read("vol", size=2) == 0
    board.release(1)
    board.run("5ms")
    assert board.read("vol", size=2) == 200
    board.click("KEY2", hold="10ms")
    board.run("20ms")
    assert board.read("vol", size=2) == 0

    # Analog input, seen by the firmware through its ADC and DMA.
    board.set_analog(3.3)
    board.set_analog(1.0, pin="PA1")
    assert board.events_of("analog", name="PC1")[-1]["volts"] == 3.3
    board.run_until(lambda: board.read("ADC_ConvertedValue", size=2) == 4095, "10ms", what="PC1 at full scale")

    # Console bytes in, the echo out, its time in virtual time.
    before = board.now
    lit = board.state()["led1_lit"]
    board.send(b"A")
    echo = board.expect(b"A", timeout="10ms")
    assert before < echo.t <= board.now
    assert board.expect_event("led", "5ms", since=before, name="LED1", lit=not lit).t < echo.t  # toggled while the echo is on the wire

    # Memory by address as by symbol; the state as the simulator has it.
    vol_address = board.request("read", symbol="vol", size=2)["address"]
    assert board.read(address=vol_address, size=2) == board.read("vol", size=2)
    state = board.state()
    assert state["led1_lit"] is not lit and state["paused"] is True

    # Pause, resume and speed: the board runs by itself only when resumed.
    t0 = board.now
    board.set_speed(10)
    board.resume()
    deadline = time.monotonic() + 20
    while board.state()["time_s"] < t0.seconds + 0.05 and time.monotonic() < deadline:
        time.sleep(0.02)
    board.pause()
    assert board.now > t0
    paused_at = board.state()["time_s"]
    time.sleep(0.1)
    assert board.state()["time_s"] == paused_at

    # Subscriptions: without pin events none are collected.
    assert "pin" not in board.unsubscribe(["pin"])
    n = len(board.events_of("pin"))
    board.click(1, hold="1ms")
    board.run("5ms")
    assert len(board.events_of("pin")) == n
    assert "pin" in board.subscribe(["pin"])

    # Reset: the firmware boots again and vol is back to 0.
    board.reset()
    board.expect("DAC_OUT1_Config", timeout="200ms")
    assert board.read("vol", size=2) == 0
    assert board.state()["dac_code"] == 0


def test_boot_lines_read_as_gb2312_text(board: Board) -> None:
    m = board.expect(r"USART1_Config(\w+)\r\n", regex=True, encoding="gb2312", timeout="50ms")
    assert m[1] == "配置完成"
    assert board.console.startswith(b"USART1_Config\xc5\xe4")
    assert m.start == 0 and m.end == len("USART1_Config") + 8 + 2


def test_a_failed_expectation_says_what_when_and_shows_the_last_lines(board: Board) -> None:
    board.expect("DAC_OUT1_Config", timeout="200ms")
    with pytest.raises(WaitTimeout) as failure:
        board.expect("The current vol = 9999", timeout="1.5s")
    text = str(failure.value)
    assert "'The current vol = 9999'" in text
    assert re.search(r"within 1\.500000 s of virtual time \(from 0\.0\d+ s to 1\.5\d+ s\)", text), text
    assert "board at 1.5" in text
    assert "  | The current vol = 0000 " in text, text
    # The wait ended on virtual time, not later.
    assert board.now <= VirtualTime.of("1.6s")


def test_run_until_names_what_it_waited_for(board: Board) -> None:
    with pytest.raises(WaitTimeout, match=r"waited for vol at 1234 from 0\.000000 s to 0\.100000 s"):
        board.run_until(lambda: board.read("vol", size=2) == 1234, "100ms", what="vol at 1234")


def test_two_boards_side_by_side_are_independent(new_board: Callable[..., Board], image: str) -> None:
    with new_board(image) as left, new_board(image, crystal=False) as right:
        left.click("KEY1")
        for b in (left, right):
            b.expect("DAC_OUT1_Config", timeout="500ms")
        left.run("200ms")
        assert left.read("vol", size=2) == 200
        assert right.read("vol", size=2) == 0
        assert left.pid != right.pid


@pytest.mark.parametrize("options, said", [
    (dict(temperature=500), "temperature '500'"),
    (dict(analog={"PB5": 1.0}), "PB5"),
    (dict(ram_fill="lukewarm"), "RAM fill 'lukewarm'"),
    (dict(extra_args=["--no-such-option"]), "--no-such-option"),
])
def test_bad_options_raise_with_the_simulators_message(new_board: Callable[..., Board], image: str, options: dict, said: str) -> None:
    with pytest.raises(SimulatorError) as failure:
        new_board(image, **options)
    assert said in failure.value.message and "error" in failure.value.message
    assert failure.value.returncode == 2


def test_a_missing_image_raises_with_the_simulators_message(new_board: Callable[..., Board], tmp_path: Path) -> None:
    missing = tmp_path / "nothing.elf"
    with pytest.raises(SimulatorError, match="nothing.elf") as failure:
        new_board(missing)
    assert failure.value.returncode != 0


def test_a_bad_pin_or_key_raises_with_the_simulators_message(board: Board) -> None:
    with pytest.raises(RequestError, match="PB5 has no ADC channel"):
        board.set_analog(1.0, pin="PB5")
    with pytest.raises(RequestError, match='"key" must be'):
        board.press("KEY3")
    with pytest.raises(RequestError, match="from 0 to 3.3"):
        board.set_analog(4.0)
    board.run("1ms")  # and the board carries on


def test_options_reach_the_simulator(new_board: Callable[..., Board], image: str) -> None:
    opts = BoardOptions(crystal=False, adc=1.0, ram_fill="zero", uid="0123456789ABCDEF01234567")
    assert opts.arguments() == ["--no-crystal", "--adc", "1.0", "--ram-fill", "zero", "--uid",
                                "0123456789ABCDEF01234567"]
    with new_board(image, opts) as board:
        board.expect("DAC_OUT1_Config", timeout="500ms")
        assert board.read(address=0x1FFFF7E8) == 0x01234567
        assert board.state()["adc_volts"] == 1.0


def test_a_checkpoint_resumes_where_it_was_taken(new_board: Callable[..., Board], image: str, tmp_path: Path, board_simulator: str) -> None:
    sim = board_simulator
    ckpt = tmp_path / "booted.ckpt"
    subprocess.run([sim, "--for", "1.5s", "--checkpoint-at", "1.5s", str(ckpt), image], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    with new_board(image, resume=ckpt) as board:
        assert board.now >= VirtualTime.of("1.5s")
        board.expect(REPORT, regex=True, timeout="1.1s")


def test_a_wall_clock_timeout_fails_fast_and_leaves_no_process(new_board: Callable[..., Board], image: str) -> None:
    board = new_board(image, wall_timeout=1.0)
    pid = board.pid
    started = time.monotonic()
    with pytest.raises(WallClockTimeout, match=r"no answer from the simulator within 1 s of wall time"):
        board.run("100000s")  # far more than a second of wall time, however fast the board runs
    assert time.monotonic() - started < 10
    board.close()
    assert gone(pid), "the board outlived its wall-clock timeout"


CHILD = """
import sys, time
sys.path.insert(0, {pkg!r})
from voltbench import Board
b = Board({image!r}, sim={sim!r})
b.run("10ms")
print(b.pid, flush=True)
time.sleep(600)
"""


def test_no_board_outlives_a_killed_test_process(image: str, board_simulator: str) -> None:
    pkg = str(Path(__file__).resolve().parents[1])
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(pkg=pkg, image=image, sim=board_simulator)], stdout=subprocess.PIPE,
                             text=True)
    try:
        line = child.stdout.readline()
        assert line.strip().isdigit(), f"the child did not start its board: {line!r}"
        pid = int(line)
        assert not gone(pid, within=0.2)
        child.send_signal(signal.SIGKILL)
        child.wait(30)
        assert gone(pid), f"voltbench-sim {pid} outlived the killed test process"
    finally:
        child.kill()
        child.wait()


FAILING = """
import pytest

def test_waits_for_what_never_comes(board):
    with open({pidfile!r}, "w") as f:
        f.write(str(board.pid))
    board.send("A")
    board.expect("never printed", timeout="300ms")

def test_passes(board):
    board.expect("USART1_Config", timeout="50ms")
"""


def test_a_failing_test_leaves_its_trace_and_no_process(image: str, tmp_path: Path, board_simulator: str) -> None:
    pidfile = tmp_path / "pid"
    test_file = tmp_path / "test_failing.py"
    test_file.write_text(FAILING.format(pidfile=str(pidfile)))
    artifacts = tmp_path / "artifacts"
    pkg = str(Path(__file__).resolve().parents[1])
    env = dict(os.environ, PYTHONPATH=pkg + os.pathsep + os.environ.get("PYTHONPATH", ""),
               PYTHONDONTWRITEBYTECODE="1")
    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "voltbench.pytest_plugin", "-p", "no:cacheprovider",
                          "-p", "no:xdist", f"--vb-image={image}", f"--vb-sim={board_simulator}", f"--vb-artifacts={artifacts}",
                          "--rootdir", str(tmp_path), "-c", os.devnull, str(test_file)],
                         capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path)
    out = run.stdout + run.stderr
    assert run.returncode == 1, out
    assert "1 failed, 1 passed" in out, out
    kept = artifacts / "test_failing.py_test_waits_for_what_never_comes"
    assert f"the board's trace is kept in {kept}" in out, out
    assert "last lines received on the console" in out and "board at 0.3" in out, out
    events = (kept / "events.jsonl").read_text()
    assert '"uart_rx"' in events or "uart" in events, events[:500]
    assert json.loads((kept / "state.json").read_text())["ended"] == "quit"
    assert (kept / "trace.vcd").stat().st_size > 0
    assert not (artifacts / "test_failing.py_test_passes").exists(), "a passing test's trace was kept"
    assert gone(int(pidfile.read_text())), "the failing test's board is still running"


@pytest.mark.board(temperature=60, adc=2.0)
def test_the_marker_sets_this_tests_board(board: Board) -> None:
    assert board.state()["adc_volts"] == 2.0
    assert "--temperature" in board.command and "60" in board.command


def test_a_client_that_joins_late_still_sees_the_boot_lines(board_simulator: str, image: str, tmp_path: Path) -> None:
    sock = tmp_path / "control.sock"
    sim = subprocess.Popen([board_simulator, "--control", f"unix:{sock}", "--speed", "20", image],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not sock.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.3)  # a few virtual seconds go by before anyone looks
        with Board.attach(f"unix:{sock}") as late:
            assert late.now > VirtualTime.of("1s")
            boot = late.expect("USART1_Config配置完成\r\n", timeout="1ms", encoding="gb2312")
            assert boot.start == 0 and boot.t < VirtualTime.of("10ms")
            assert late.events_of("dac", name="DAC1") and late.events_of("led", name="LED1")
            assert late.history_dropped == 0
            history = late.request("history")
            assert history["bound_bytes"] == 1 << 20 and 0 < history["bytes"] <= history["bound_bytes"]
            late.pause()
            late.click("KEY1")
            late.run("100ms")
            assert late.read("vol", size=2) == 200
        assert sim.poll() is None, "closing an attached Board ended the simulator"
    finally:
        sim.terminate()
        sim.wait(30)
