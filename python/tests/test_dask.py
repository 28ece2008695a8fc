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


def test_dask_log_densities_are_bitwise_one_call(raw, need_loglike):
    da = pytest.importorskip("dask.array")
    rng = np.random.default_rng(11)
    x = rng.normal(size=(5_000, 5))
    s = rng.uniform(0.5, 2.0, size=5_000)  # one variance per row: a log per row
    labels = np.array([[1, 1, 2, 2, 2], [1, 2, 3, 1, 2]])
    rows = (1_024,) * 4 + (904,)  # 64-row aligned, and a short last chunk
    data = da.from_array(x, chunks=(rows, -1))
    dens = da.blockwise(lambda xb, sb: korval.like(xb, sb, 0.7, 0.3, labels, log=True),
                        "im", data, "ij", da.from_array(s, chunks=(rows,)), "i",
                        new_axes={"m": 2}, concatenate=True, dtype=np.float64)
    assert same_bits(dens.compute(scheduler="threads"),
                     korval.like(x, s, 0.7, 0.3, labels, log=True))
