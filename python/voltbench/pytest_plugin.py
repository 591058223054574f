"""pytest plugin: a ``board`` fixture, a simulated board per test.

The image and the simulator come from the command line (``--vb-image``,
``--vb-sim``), an ini file (``voltbench_image``, ``voltbench_sim``) or the
environment (``VB_ELF``, ``VB_SIM``); ``--vb-option``/``voltbench_options``
add voltbench-sim arguments to every board. A test changes its board with
the marker::

    @pytest.mark.board(crystal=False, analog={"PA1": 1.2}, temperature=60)

When a test fails, the board's event log, final state and VCD are kept in
``<artifacts>/<test>/`` (``--vb-artifacts``; by default beside the JUnit
report when there is one, else ``voltbench-artifacts/`` in the folder pytest
runs in) and the failure report names them. Every test has its own board,
so tests are independent and run in parallel under ``pytest -n``.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import tempfile
from pathlib import Path
from typing import Any, Dict, Generator, Iterator, List, Optional

import pytest

from .board import Board, BoardOptions, find_simulator

_BOARD_KEY = pytest.StashKey[Board]()
_TRACE_KEY = pytest.StashKey[Path]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("voltbench", "the simulated voltbench board")
    group.addoption("--vb-image", help="firmware image (ELF) every board runs [ini: voltbench_image; env VB_ELF]")
    group.addoption("--vb-sim", help="voltbench-sim to run [ini: voltbench_sim; env VB_SIM; default: "
                                     "build/sim/voltbench-sim above the current folder]")
    group.addoption("--vb-option", action="append", default=[],
                    help="a voltbench-sim argument for every board, e.g. --vb-option=--no-crystal (repeatable) "
                         "[ini: voltbench_options]")
    group.addoption("--vb-artifacts", help="where a failing test's board trace is kept [ini: voltbench_artifacts]")
    parser.addini("voltbench_image", "firmware image (ELF), relative to the ini file", type="string")
    parser.addini("voltbench_sim", "voltbench-sim, relative to the ini file", type="string")
    parser.addini("voltbench_options", "voltbench-sim arguments for every board", type="args")
    parser.addini("voltbench_artifacts", "where a failing test's board trace is kept", type="string")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "board(**options): this test's board options (crystal=False, adc=1.2, analog={'PA1': 1.0}, "
                   "temperature=60, ram_fill='zero', uid='...', resume='file.ckpt', speed=10, image='other.elf', "
                   "extra_args=[...])")


def _ini_path(config: pytest.Config, name: str) -> Optional[str]:
    value = config.getini(name)
    if not value:
        return None
    base = config.inipath.parent if config.inipath else config.rootpath
    return str((base / value).resolve())


def _image(config: pytest.Config) -> str:
    image = config.getoption("--vb-image") or _ini_path(config, "voltbench_image") or os.environ.get("VB_ELF")
    if not image:
        raise pytest.UsageError("no firmware image for the board: give --vb-image, voltbench_image in pytest.ini "
                                "or VB_ELF in the environment")
    return image


def _sim(config: pytest.Config) -> Optional[str]:
    return config.getoption("--vb-sim") or _ini_path(config, "voltbench_sim") or os.environ.get("VB_SIM") or None


def _artifacts(config: pytest.Config) -> Path:
    explicit = config.getoption("--vb-artifacts") or _ini_path(config, "voltbench_artifacts")
    if explicit:
        return Path(explicit)
    junit = config.getoption("xmlpath", None)
    if junit:
        return Path(junit).resolve().parent / "voltbench-artifacts"
    return Path(config.invocation_params.dir) / "voltbench-artifacts"


def _test_folder_name(nodeid: str) -> str:
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", nodeid).strip("_")[:150]


@pytest.fixture
def board_image(request: pytest.FixtureRequest) -> str:
    """The firmware image the boards run (--vb-image, ini or VB_ELF)."""
    return _image(request.config)


@pytest.fixture
def board_simulator(request: pytest.FixtureRequest) -> str:
    """The voltbench-sim the boards run on."""
    return find_simulator(_sim(request.config))


@pytest.fixture
def board(request: pytest.FixtureRequest) -> Iterator[Board]:
    """A board of its own for this test, paused at power-on, options from the
    command line or ini file and the test's ``board`` marker."""
    config = request.config
    fields: Dict[str, Any] = {}
    for mark in reversed(list(request.node.iter_markers("board"))):  # the closest marker wins
        if mark.args:
            raise pytest.UsageError("@pytest.mark.board takes keywords only, e.g. board(crystal=False)")
        fields.update(mark.kwargs)
    image = fields.pop("image", None) or _image(config)
    extra: List[str] = [*config.getini("voltbench_options"), *config.getoption("--vb-option")]
    fields["extra_args"] = [*extra, *fields.get("extra_args", ())]
    options = BoardOptions(**fields)
    trace = Path(tempfile.mkdtemp(prefix="voltbench-trace-"))
    request.node.stash[_TRACE_KEY] = trace
    b = Board(image, options, sim=_sim(config), trace_dir=trace)
    request.node.stash[_BOARD_KEY] = b
    try:
        yield b
    finally:
        b.close()
        if request.node.stash.get(_TRACE_KEY, None) is not None:
            shutil.rmtree(trace, ignore_errors=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[None, Any, None]:
    outcome = yield
    report: pytest.TestReport = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    b = item.stash.get(_BOARD_KEY, None)
    trace = item.stash.get(_TRACE_KEY, None)
    if b is None or trace is None:
        return
    # End the board now, so its outputs are complete, and keep them.
    b.close()
    dest = _artifacts(item.config) / _test_folder_name(item.nodeid)
    shutil.rmtree(dest, ignore_errors=True)
    dest.parent.mkdir(parents=True, exist_ok=True)
    shutil.copytree(trace, dest)
    del item.stash[_TRACE_KEY]
    shutil.rmtree(trace, ignore_errors=True)
    kept = [dest / n for n in ("events.jsonl", "state.json", "trace.vcd") if (dest / n).exists()]
    lines = [f"the board's trace is kept in {dest}:"] + [f"  {p}" for p in kept]
    lines.append(f"  simulator: {shlex.join(b.command)}")
    lines.append(f"  board ended at {b.now} (exit status {b.returncode})")
    # In the failure itself, so every report that shows it names the files.
    if hasattr(report.longrepr, "addsection"):
        report.longrepr.addsection("voltbench board trace", "\n".join(lines))
    else:
        report.sections.append(("voltbench board trace", "\n".join(lines)))
