"""pytest from the top of the tree: the voltbench package from python/ (no
install needed) and its board fixture for every test below here."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "python"))

pytest_plugins = ["voltbench.pytest_plugin"]
