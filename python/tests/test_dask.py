"""korval.dask on a real cluster of worker processes: every routine gives the bits of one local
call however the rows are chunked, the reductions agree with NumPy on the gathered table, a
killed worker changes nothing, and to_zarr leaves the whole table or nothing. The example of
docs/dask.md runs as written."""

import os
import re
import signal
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import korval, same_bits

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("dask.distributed")
kd = pytest.importorskip("korval.dask")

DOC = Path(__file__).resolve().parents[2] / "docs" / "dask.md"
LABELS = np.array([[1, 1, 2, 2, 3, 3], [1, 2, 1, 2, 1, 2], [1, 1, 1, 2, 2, 2], [0, 1, 1, 1, 1, 0]])


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", silence_logs=40) as cluster, \
            distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(21)
    x = rng.normal(size=(6_000, 6))
    s = rng.uniform(0.5, 2.0, size=6_000)
    s[::5] = s[0]  # runs of equal variances
    return x, s


# (routine, row chunks, column chunks, rowvar as: scalar / numpy / dask)
CASES = [
    ("like", 1_000, -1, "scalar"),            # unaligned chunks, realigned to 64 rows
    ("like", (700, 1_300, 4_000), 4, "numpy"),  # uneven rows, columns in two chunks
    ("loglike", 512, -1, "dask"),
    ("loglike", (100, 5_900), -1, "scalar"),
    ("product", 640, 3, None),
]


@pytest.mark.parametrize("routine,rows,cols,rowvar", CASES)
def test_each_routine_gives_the_bits_of_one_call(client, table, routine, rows, cols, rowvar):
    x, s = table
    data = da.from_array(x, chunks=(rows, cols))
    if routine == "product":
        mats = np.random.default_rng(2).normal(size=(3, 6, 6))
        got, want = kd.product(data, mats), korval.product(x, mats)
    else:
        sv = {"scalar": 1.3, "numpy": s, "dask": da.from_array(s, chunks=777)}[rowvar]
        local = 1.3 if rowvar == "scalar" else s
        got = getattr(kd, routine)(data, sv, 0.7, 0.3, LABELS)
        want = korval.like(x, local, 0.7, 0.3, LABELS, log=routine == "loglike")
    assert got.dtype == np.float64 and got.shape == want.shape
    assert all(c % 64 == 0 for c in got.chunks[0][:-1]) and len(got.chunks[1]) == 1
    assert same_bits(client.compute(got).result(), want)


# fit: (row chunks, reml, missing cells, shift of the data)
FIT_CASES = [
    (1_000, False, 0.0, 0.0),
    ((700, 1_300, 4_000), True, 0.1, 0.0),
    (64, False, 0.2, 1e9),   # 94 blocks, each about its own origin
    (6_000, True, 0.0, 0.0),  # one block
]


@pytest.mark.parametrize("rows,reml,missing,shift", FIT_CASES)
def test_fit_equals_the_fit_of_the_gathered_rows(client, table, rows, reml, missing, shift):
    x, _ = table
    x = x + shift + np.array([0.0, 0.0, 1.0, 1.0, 2.0, 2.0])
    x[np.random.default_rng(3).random(x.shape) < missing] = np.nan
    design = np.column_stack([np.ones(6), [0, 1, 0, 1, 0, 1]])
    want = korval.fit(x, LABELS[:3], design, reml=reml)
    data = da.from_array(x, chunks=(rows, -1))
    first = kd.fit(data, LABELS[:3], design, reml=reml)
    again = kd.fit(data, LABELS[:3], design, reml=reml)
    for name in ("loglik", "rowvar", "groupvar", "commonvar", "beta", "se_rowvar"):
        got = getattr(first, name)
        assert same_bits(got, getattr(again, name)), name
        np.testing.assert_allclose(got, getattr(want, name), rtol=1e-10, atol=1e-12, err_msg=name)
    assert np.array_equal(first.converged, want.converged)
    assert np.array_equal(first.nobs, want.nobs)


def test_fit_reduces_rows_where_they_are_made(client, table):
    # Rows drawn from their chunk index: each chunk's statistics are formed in the task that
    # draws it (no task of the graph outputs rows, so none can travel), and row chunks of
    # unknown size (as from a data frame) fit as the known ones do.
    x, _ = table
    sizes = (1_000, 2_500, 2_500)
    drawn = da.map_blocks(lambda block_id=None: x[sum(sizes[:block_id[0]]):][:sizes[block_id[0]]],
                          chunks=(sizes, (6,)), dtype=np.float64, meta=np.empty((0, 0)))
    graph = kd.stats(drawn).__dask_graph__()
    assert not any(distributed.utils.key_split(k) == "lambda" for k in graph)
    want = korval.fit(x, LABELS[:3])
    unknown = drawn.map_blocks(lambda b: b, chunks=((np.nan,) * 3, (6,)), dtype=np.float64)
    for data in (drawn, unknown):
        got = kd.fit(data, LABELS[:3])
        np.testing.assert_allclose(got.loglik, want.loglik, rtol=1e-12)
        np.testing.assert_allclose(got.rowvar, want.rowvar, rtol=1e-10)
    bad = x.copy()
    bad[1_234, 2] = np.inf
    unknown = da.from_array(bad, chunks=(1_000, -1)).map_blocks(
        lambda b: b, chunks=((np.nan,) * 6, (6,)), dtype=np.float64)
    with pytest.raises(ValueError, match=r"row 234, column 2 is inf \[in block 1 of the rows"):
        kd.fit(unknown, LABELS[:3])


def test_reductions_agree_with_the_gathered_table(client, table):
    x, s = table
    data = da.from_array(x, chunks=(1_024, -1))
    logs = korval.like(x, s, 0.7, 0.3, LABELS, log=True)
    total = kd.loglik(data, s, 0.7, 0.3, LABELS)
    first, again = client.compute(total).result(), client.compute(total).result()
    np.testing.assert_allclose(first, logs.sum(axis=0), rtol=1e-12)
    assert same_bits(first, again)
    best, margin = client.compute(kd.best(data, s, 0.7, 0.3, LABELS))
    best, margin = best.result(), margin.result()
    assert np.array_equal(best, logs.argmax(axis=1))
    ordered = np.sort(logs, axis=1)
    assert same_bits(margin, ordered[:, -1] - ordered[:, -2])


def test_errors_name_rows_of_the_whole_table(client, table):
    x, s = table
    bad = s.copy()
    bad[4_321] = -1.5
    dens = kd.like(da.from_array(x, chunks=1_024), bad, 0.7, 0.3, LABELS)
    with pytest.raises(ValueError, match=r"-1.5 of row 4321 .*\[in the block of rows 4096:5120\]"):
        client.compute(dens).result()
    with pytest.raises(ValueError, match="labels"):
        kd.like(da.from_array(x), 1.0, 0.7, 0.3, LABELS[:, :5])  # before any work
    with pytest.raises(ValueError, match="2-D"):
        kd.product(da.from_array(x[0]), np.eye(6)[None])
    inf = x.copy()
    inf[4_321, 2] = np.inf
    with pytest.raises(ValueError, match=r"row 4321, column 2 is inf"):
        kd.fit(da.from_array(inf, chunks=1_024), LABELS)
    with pytest.raises(ValueError, match="labels"):
        kd.fit(da.from_array(x), LABELS[:, :5])  # before any work


def test_a_killed_worker_changes_nothing(client):
    # Enough chunks for about three seconds of work, counted from a timed chunk; one worker
    # process is killed while the graph runs and its chunks are computed again elsewhere.
    rng = np.random.default_rng(5)
    n, chunk = 24, 2_048
    labels = rng.integers(1, 7, size=(40, n))
    one = rng.normal(size=(chunk, n))
    start = time.monotonic()
    korval.like(one, 1.1, 0.6, 0.2, labels, threads=1)
    chunks = int(min(400, max(12, 3.0 * 3 / (time.monotonic() - start))))
    x = rng.normal(size=(chunks * chunk, n))
    future = client.compute(kd.like(da.from_array(x, chunks=(chunk, -1)), 1.1, 0.6, 0.2,
                                    labels, threads=1))
    time.sleep(0.5)
    assert not future.done(), "the graph ended before the worker could be killed"
    pid = next(iter(client.run(os.getpid).values()))
    os.kill(pid, signal.SIGKILL)
    assert same_bits(future.result(timeout=300), korval.like(x, 1.1, 0.6, 0.2, labels))


def test_a_killed_worker_changes_nothing_in_fit(client):
    # Rows drawn on the workers, enough chunks for about three seconds of statistics (from a
    # timed chunk); one worker process is killed while they are formed and added.
    n, chunk = 16, 1 << 15
    start = time.monotonic()
    korval.fit_stats(np.random.default_rng(0).normal(size=(chunk, n)))
    chunks = int(min(3_000, max(12, 3.0 * 3 / (time.monotonic() - start))))
    x = da.random.RandomState(7).normal(size=(chunks * chunk, n), chunks=(chunk, n))
    labels = np.vstack([np.repeat(np.arange(1, 5), 4), np.tile(np.arange(1, 5), 4)])
    want = kd.fit(x, labels)
    future = client.compute(kd.stats(x))
    time.sleep(0.5)
    assert not future.done(), "the graph ended before the worker could be killed"
    pid = next(iter(client.run(os.getpid).values()))
    os.kill(pid, signal.SIGKILL)
    got = korval.fit_from_stats(future.result(timeout=300), labels)
    for name in ("loglik", "rowvar", "groupvar", "commonvar", "beta"):
        assert same_bits(getattr(got, name), getattr(want, name)), name


def test_to_zarr_writes_the_whole_table_or_nothing(client, table, tmp_path):
    pytest.importorskip("zarr")
    import zarr

    x, s = table
    data = da.from_array(x, chunks=1_024)
    path = tmp_path / "dens.zarr"
    kd.to_zarr(kd.like(data, s, 0.7, 0.3, LABELS), path)
    assert same_bits(zarr.open(str(path), mode="r")[:], korval.like(x, s, 0.7, 0.3, LABELS))
    with pytest.raises(FileExistsError, match="exists"):
        kd.to_zarr(kd.like(data, s, 0.7, 0.3, LABELS), path)
    bad = s.copy()
    bad[-1] = np.nan  # fails in the last block, after the others are written
    with pytest.raises(ValueError, match="row 5999"):
        kd.to_zarr(kd.like(data, bad, 0.7, 0.3, LABELS), path, overwrite=True)
    assert sorted(os.listdir(tmp_path)) == ["dens.zarr"]  # the old store, whole; no leftover
    assert same_bits(zarr.open(str(path), mode="r")[:], korval.like(x, s, 0.7, 0.3, LABELS))
    kd.to_zarr(kd.loglike(data, s, 0.7, 0.3, LABELS), path, overwrite=True)
    assert same_bits(zarr.open(str(path), mode="r")[:],
                     korval.like(x, s, 0.7, 0.3, LABELS, log=True))
    other = tmp_path / "notes.txt"
    other.write_text("mine\n")
    with pytest.raises(FileExistsError, match="not a zarr store"):
        kd.to_zarr(kd.like(data, s, 0.7, 0.3, LABELS), other, overwrite=True)
    assert other.read_text() == "mine\n"


def test_dask_example_runs_as_written():
    blocks = re.findall(r"```python\n(.*?)```", DOC.read_text(), flags=re.S)
    assert blocks, f"no python example in {DOC}"
    scope = {"__name__": "dask_example"}
    exec(compile("\n".join(blocks), str(DOC), "exec"), scope)
    x, s, labels = scope["x"], scope["s"], scope["labels"]
    assert same_bits(scope["table"], korval.like(x, s, 0.7, 0.3, labels, log=True))
    assert len(scope["dens"].chunks[0]) > 1, "the example must really split the rows"
