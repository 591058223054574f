"""The firmware's end-to-end behaviour, written as a user of the board
would test it: the boot text, a key press changing the set-point and the
next report, the console echo with its LED commands, and the fallback to
the internal oscillator on a board without its crystal."""

import pytest

from voltbench import Board

BRING_UPS = ["USART1_Config", "LED_GPIO_Config", "EXTI_GPIO_KEY_Config", "ADC1_Config", "DAC_OUT1_Config"]
REPORT = r"The current vol = (\d{4}) \r\nThe current AD value = 0x([0-9A-F]{4}) \r\nThe current AD value = (\d+\.\d{6}) V"


def test_boot_text_then_a_report_a_second(board: Board) -> None:
    for name in BRING_UPS:
        board.expect(f"{name}配置完成\r\n", timeout="50ms", encoding="gb2312")
    first = board.expect(REPORT, regex=True, timeout="100ms")
    assert first[1] == "0000"
    second = board.expect(REPORT, regex=True, timeout="1.2s")
    assert 0.95 < (second.t - first.t).seconds < 1.05


def test_key1_raises_vol_and_the_next_report_shows_it(board: Board) -> None:
    board.expect(REPORT, regex=True, timeout="200ms")
    board.click("KEY1")
    board.expect_event("led", timeout="100ms", name="LED1", lit=True)
    assert board.read("vol", size=2) == 200
    assert board.expect(REPORT, regex=True, timeout="1.2s")[1] == "0200"
    board.click("KEY2")
    board.click("KEY2", hold="20ms")
    board.run("100ms")
    assert board.expect(REPORT, regex=True, timeout="1.2s")[1] == "0000"


@pytest.mark.board(adc=1.65)
def test_console_echoes_and_a_b_toggle_the_leds(board: Board) -> None:
    board.expect("DAC_OUT1_Config", timeout="200ms")
    sent = board.now
    board.send("xA")
    board.expect("xA", timeout="10ms")
    assert board.expect_event("led", timeout="1ms", since=sent, name="LED1").get("lit") is True
    board.send("B")
    board.expect("B", timeout="10ms")
    board.run("1ms")
    state = board.state()
    assert state["led1_lit"] and state["led2_lit"]
    board.send("AB")
    board.run("5ms")
    state = board.state()
    assert not state["led1_lit"] and not state["led2_lit"]
    # Half the reference on PC1 reads back as about 1.65 V in the report.
    volts = float(board.expect(REPORT, regex=True, timeout="1.2s")[3])
    assert abs(volts - 1.65) < 0.01


@pytest.mark.board(crystal=False)
def test_without_a_crystal_the_board_runs_nine_times_slower(board: Board) -> None:
    for name in BRING_UPS:
        board.expect(f"{name}配置完成", timeout="500ms", encoding="gb2312")
    first = board.expect(REPORT, regex=True, timeout="1s")
    second = board.expect(REPORT, regex=True, timeout="10s")
    assert 8.5 < (second.t - first.t).seconds < 9.5
    assert board.state()["led1_lit"] is False
