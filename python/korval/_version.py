"""The package's version: the library's KORVAL_VERSION, defined once in include/korval.h.

A built package carries a copy of this file written by setup.py with the value filled in; used
from a checkout, the version is read from the tree's header.
"""

import re
from pathlib import Path


def _from_header():
    header = Path(__file__).resolve().parents[2] / "include" / "korval.h"
    m = re.search(r'^#define KORVAL_VERSION "([^"]+)"', header.read_text(), re.MULTILINE)
    if not m:
        raise ImportError(f"no KORVAL_VERSION in {header}")
    return m.group(1)


version = _from_header()
