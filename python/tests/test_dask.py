"""The Dask example of docs/dask.md runs as written on a local cluster, and its blockwise
result is bitwise the result of one call."""

import re
from pathlib import Path

import numpy as np
import pytest

from conftest import korval, same_bits

DOC = Path(__file__).resolve().parents[2] / "docs" / "dask.md"


def test_dask_example_is_bitwise_one_call():
    pytest.importorskip("dask.array")
    pytest.importorskip("dask.distributed")
    blocks = re.findall(r"```python\n(.*?)```", DOC.read_text(), flags=re.S)
    assert blocks, f"no python example in {DOC}"
    scope = {"__name__": "dask_example"}
    exec(compile("\n".join(blocks), str(DOC), "exec"), scope)
    x, labels = scope["x"], scope["labels"]
    # The example's own asserts hold; check again, with NaN-aware bits and the shapes.
    assert same_bits(scope["table"], korval.like(x, 1.3, 0.7, 0.3, labels))
    assert scope["table"].shape == (x.shape[0], labels.shape[0])
    assert len(scope["data"].chunks[0]) > 1, "the example must really split the rows"
    s = scope["s"].compute()
    assert same_bits(scope["table_s"], korval.like(x, s, 0.7, 0.3, labels))
