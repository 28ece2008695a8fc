"""korval over Dask arrays: tables too large for one machine, computed where they live.

    import dask.array as da, korval.dask as kd
    x = da.from_zarr("rows.zarr")                      # (N, n), chunked by rows
    dens = kd.like(x, 1.0, 0.5, 0.2, labels, log=True)  # lazy (N, M) table
    kd.to_zarr(dens, "dens.zarr")                      # written block by block
    total = kd.loglik(x, 1.0, 0.5, 0.2, labels).compute()   # (M,), no table gathered

like, loglike, product  the routines of korval block by block; the same bits as one call
to_zarr                 write a table to a zarr store, whole or not at all
loglik                  per grouping, the sum over rows of the log densities
best                    per row, the grouping of highest density and its margin in log
fit                     korval.fit over all the rows: statistics per block, added in a tree,
                        the fit on the client (no row is gathered)

Each routine takes a Dask array of rows (or anything dask.array.asarray takes), with any
chunking of the rows: the columns are put in one chunk, and the rows are cut at multiples of 64
(keeping the chunk size), so that every row gets the bits one call over all the rows gives it.
Per-row variances may be a scalar, a NumPy array or a Dask array of N values; they are chunked
like the rows. Labels, ngroups and matrices are small and go to every block as they are.
Errors found in a block name its rows as rows of the whole table.
"""

import os
import re
import secrets
import shutil
import time

import numpy as np

from ._api import like as _like, product as _product

__all__ = ["like", "loglike", "product", "to_zarr", "loglik", "best", "fit"]

# Row chunks start at multiples of this: like(log=True) computes rows in vector lanes, and
# chunks so aligned give every row the lane one call over all the rows gives it.
ROW_ALIGN = 64


def _dask():
    try:
        import dask.array as da
    except ImportError as e:  # pragma: no cover - the Debian package is python3-dask
        raise ImportError("korval.dask needs Dask (Debian: apt-get install python3-dask)") from e
    return da


def _rows(data, align=True):
    """data as a 2-D Dask array with its columns in one chunk and (align) its row chunks
    aligned."""
    da = _dask()
    x = data if isinstance(data, da.Array) else da.asarray(data)
    if x.ndim != 2:
        raise ValueError(f"data must be a 2-D array of rows (N, n); got {x.ndim} dimensions")
    if not (np.issubdtype(x.dtype, np.number) or x.dtype == np.bool_) or \
            np.issubdtype(x.dtype, np.complexfloating):
        raise ValueError(f"data must hold real numbers; got dtype {x.dtype}")
    if len(x.chunks[1]) > 1:
        x = x.rechunk({1: -1})
    rows = x.chunks[0]
    if align and any(c % ROW_ALIGN for c in rows[:-1]):
        size = max(ROW_ALIGN, max(rows) // ROW_ALIGN * ROW_ALIGN)
        x = x.rechunk({0: size})
    return x


def _per_row(name, value, x):
    """A scalar as it is, or N values as a Dask array chunked like the rows of x."""
    da = _dask()
    if isinstance(value, da.Array) or np.ndim(value) > 0:
        v = value if isinstance(value, da.Array) else da.from_array(np.asarray(value),
                                                                    chunks=(x.chunks[0],))
        if v.ndim != 1 or v.shape[0] != x.shape[0]:
            raise ValueError(f"{name} must be a scalar or hold one value per row of data "
                             f"({x.shape[0]}); got shape {v.shape}")
        return v.rechunk((x.chunks[0],)), True
    return value, False


_ROW = re.compile(r"\brow (\d+)\b")


def _in_block(f, lo, hi):
    """f(), its ValueError's rows renumbered from the block's first row to the table's."""
    try:
        return f()
    except ValueError as e:
        text = _ROW.sub(lambda m: f"row {int(m.group(1)) + lo}", str(e))
        raise ValueError(f"{text} [in the block of rows {lo}:{hi}]") from None


def _starts(chunks):
    return np.concatenate([[0], np.cumsum(chunks)]).astype(np.int64)


def like(data, rowvar, groupvar, commonvar, labels, ngroups=None, *, log=False, check=True,
         threads=None):
    """korval.like over a Dask array of rows: a lazy (N, M) float64 table, chunked by rows.

    Arguments as korval.like's; rowvar may also be a Dask array of N values. Every block is
    one korval.like call (threads=k splits it further on its worker) and the table has the
    bits of one call over all the rows. labels and ngroups are checked here, before any work;
    the rows and variances when their block is computed.
    """
    da = _dask()
    x = _rows(data)
    s, per_row = _per_row("rowvar", rowvar, x)
    lab = np.asarray(labels)
    G = None if ngroups is None else np.asarray(ngroups)
    like_args = (groupvar, commonvar, lab, G)
    # The arguments but the rows are checked here, once, on an empty block.
    M = _like(np.zeros((0, x.shape[1])), np.zeros(0) if per_row else s, *like_args, log=log,
              check=check, threads=1).shape[1]
    starts = _starts(x.chunks[0])

    def run(xb, sb, block_info=None):
        k = block_info[0]["chunk-location"][0]
        lo, hi = int(starts[k]), int(starts[k + 1])
        return _in_block(lambda: _like(xb, sb, *like_args, log=log, check=check,
                                       threads=threads), lo, hi)

    chunks = (x.chunks[0], (M,))
    meta = np.empty((0, 0), np.float64)
    if per_row:  # s as an (N, 1) column, so that its blocks pair with those of x
        return da.map_blocks(lambda xb, sb, block_info=None: run(xb, sb[:, 0], block_info),
                             x, s[:, None], chunks=chunks, dtype=np.float64, meta=meta)
    return da.map_blocks(lambda xb, block_info=None: run(xb, s, block_info), x, chunks=chunks,
                         dtype=np.float64, meta=meta)


def loglike(data, rowvar, groupvar, commonvar, labels, ngroups=None, *, check=True,
            threads=None):
    """The natural logarithms of like's densities: like(..., log=True)."""
    return like(data, rowvar, groupvar, commonvar, labels, ngroups, log=True, check=check,
                threads=threads)


def product(data, mats, *, threads=None):
    """korval.product over a Dask array of rows: a lazy (N, K) float64 table of x_i^T M_k x_i."""
    da = _dask()
    x = _rows(data)
    m = np.asarray(mats)
    K = _product(np.zeros((0, x.shape[1])), m, threads=1).shape[1]
    starts = _starts(x.chunks[0])

    def run(xb, block_info=None):
        k = block_info[0]["chunk-location"][0]
        lo, hi = int(starts[k]), int(starts[k + 1])
        return _in_block(lambda: _product(xb, m, threads=threads), lo, hi)

    return da.map_blocks(run, x, chunks=(x.chunks[0], (K,)), dtype=np.float64,
                         meta=np.empty((0, 0), np.float64))


def to_zarr(table, path, *, overwrite=False, **kwargs):
    """Writes a Dask array to the zarr directory store at path, block by block on the workers.

    The store is written under a fresh temporary name beside path and renamed to path once
    every block is in, so that path holds the whole table or nothing, even when the graph
    fails. An existing path is an error unless overwrite=True, and then it is replaced only
    when it is a zarr store (a directory holding .zarray or .zgroup). Extra keyword arguments
    go to dask.array.to_zarr. Returns path.
    """
    _dask()
    path = os.fspath(path)
    if os.path.lexists(path):
        if not overwrite:
            raise FileExistsError(f"to_zarr: {path} exists (overwrite=True replaces a zarr "
                                  f"store)")
        if os.path.islink(path) or not os.path.isdir(path) or not any(
                os.path.exists(os.path.join(path, f)) for f in (".zarray", ".zgroup")):
            raise FileExistsError(f"to_zarr: {path} is not a zarr store; it is left as it is")
    parent = os.path.dirname(os.path.abspath(path))
    tmp = os.path.join(parent, f".{os.path.basename(path)}.tmp-{secrets.token_hex(8)}")
    try:
        table.to_zarr(tmp, **kwargs)
        if os.path.lexists(path):
            old = tmp + ".old"
            os.rename(path, old)
            os.rename(tmp, path)
            shutil.rmtree(old)
        else:
            os.rename(tmp, path)
    except BaseException:
        _remove_settled(tmp)
        raise
    return path


def _remove_settled(tmp, settle=0.5, limit=60.0):
    """Removes tmp, again and again until it has stayed away for settle seconds: when one block
    fails, blocks already running on other workers may still write theirs into it."""
    deadline = time.monotonic() + limit
    while True:
        shutil.rmtree(tmp, ignore_errors=True)
        time.sleep(settle)
        if not os.path.lexists(tmp) or time.monotonic() > deadline:
            return


def loglik(data, rowvar, groupvar, commonvar, labels, ngroups=None, *, check=True,
           threads=None):
    """Per grouping, the sum over the rows of the log densities: a lazy (M,) float64 array.

    This is each grouping's log-likelihood of the whole table (with like's normalising
    constant). Sums are taken per block and then over blocks by Dask's tree reduction: the
    table is never gathered. They equal NumPy's sum of the gathered table to rounding, and the
    same chunking gives the same bits from one run to the next.
    """
    return loglike(data, rowvar, groupvar, commonvar, labels, ngroups, check=check,
                   threads=threads).sum(axis=0)


def _best(block):
    b = np.full(block.shape[0], -1, dtype=np.int64)
    margin = np.full(block.shape[0], np.nan)
    if block.shape[0] == 0:
        return np.stack([b.astype(np.float64), margin], axis=1)
    ok = ~np.isnan(block).any(axis=1) & (block.max(axis=1, initial=-np.inf) > -np.inf)
    if block.shape[1] and ok.any():
        v = block[ok]
        top = np.argmax(v, axis=1)
        first = v[np.arange(v.shape[0]), top]
        if v.shape[1] > 1:
            rest = v.copy()
            rest[np.arange(v.shape[0]), top] = -np.inf
            margin[ok] = first - rest.max(axis=1)
        else:
            margin[ok] = np.inf
        b[ok] = top
    return np.stack([b.astype(np.float64), margin], axis=1)


def best(data, rowvar, groupvar, commonvar, labels, ngroups=None, *, check=True,
         threads=None):
    """Per row, the grouping of highest density and its margin: two lazy (N,) arrays.

    best[i] is the index (from 0) of the grouping with the largest log density of row i (the
    first of equals); margin[i] is its log density less the next largest (inf with a single
    grouping, 0 for a tie). A row whose log densities are all -inf, or hold a NaN (only with
    check=False), has best -1 and margin NaN. Compute both at once, dask.compute(best,
    margin), to evaluate the log densities once.
    """
    table = loglike(data, rowvar, groupvar, commonvar, labels, ngroups, check=check,
                    threads=threads)
    pair = table.map_blocks(_best, chunks=(table.chunks[0], (2,)), dtype=np.float64)
    return pair[:, 0].astype(np.int64), pair[:, 1]


def _block_stats(xb, block_info=None, starts=None):
    """fit_stats of one block, as a (1, 1) object array: a block of an array of statistics
    (kept 2-D, so that Dask fuses this task with the one that makes the rows)."""
    from ._fit import fit_stats

    k = block_info[0]["chunk-location"][0]
    out = np.empty((1, 1), dtype=object)
    if starts is None:  # row chunks of unknown size: rows are numbered within their block
        try:
            out[0, 0] = fit_stats(xb)
        except ValueError as e:
            raise ValueError(f"{e} [in block {k} of the rows, whose offset is unknown]") from None
    else:
        out[0, 0] = fit_stats(xb, row0=starts[k])
    return out


def _one(v):
    return v[0, 0] if isinstance(v, np.ndarray) else v


def _add_stats(a, b):
    from ._fit import add_stats

    return add_stats(_one(a), _one(b))


def stats(data, *, split_every=2):
    """The sufficient statistics of korval.fit over the rows of a Dask array, lazily: a
    dask.delayed FitStats (korval.fit_stats per block of rows, then add_stats over a tree of
    split_every blocks a node, in the blocks' order). A block's statistics are formed in the
    task that makes or reads its rows, so rows never leave their worker: only statistics
    travel. The row chunks are kept as they are (their sizes may be unknown). The same chunking
    and split_every give the same bits from one run to the next."""
    import dask

    x = _rows(data, align=False)
    if x.shape[1] == 0:
        raise ValueError(f"data must have at least one column; got shape {x.shape}")
    if not isinstance(split_every, int) or split_every < 2:
        raise ValueError(f"split_every must be an integer >= 2; got {split_every!r}")
    rows = x.chunks[0]
    starts = None if any(np.isnan(c) for c in rows) else tuple(int(v) for v in _starts(rows))
    per_block = x.map_blocks(_block_stats, starts=starts, chunks=((1,) * len(rows), (1,)),
                             dtype=object, meta=np.empty((0, 0), dtype=object))
    parts = list(per_block.to_delayed()[:, 0])
    if len(parts) == 1:
        return dask.delayed(_one, pure=True)(parts[0])
    while len(parts) > 1:
        level = []
        for k in range(0, len(parts), split_every):
            node = parts[k]
            for other in parts[k + 1:k + split_every]:
                node = dask.delayed(_add_stats, pure=True)(node, other)
            level.append(node)
        parts = level
    return parts[0]


def fit(data, labels, design=None, *, reml=False, threads=None, ngroups=None, split_every=2):
    """korval.fit over a Dask array of rows, its result computed now (a FitResult).

    Each block of rows becomes its sufficient statistics on its worker (korval.fit_stats), the
    statistics are added in a tree (stats()), and the fit runs on the client from their sum
    (korval.fit_from_stats): no row leaves its worker, and the cost of the fit does not grow
    with the rows. Computed with the active Client when there is one (dask's default
    scheduler otherwise). Equal to korval.fit on the gathered rows to rounding (the
    log-likelihood within about 1e-12 relative); the same chunking gives the same bits from one
    run to the next. labels, design and the other arguments are checked here before any work
    (as korval.fit checks them); the rows on their workers, errors naming rows of the table.
    """
    import dask

    from ._fit import _Model, fit_from_stats

    x = _rows(data, align=False)
    _Model(labels, design, x.shape[1], None, reml, threads, ngroups)
    total, = dask.compute(stats(x, split_every=split_every))
    return fit_from_stats(total, labels, design, reml=reml, threads=threads, ngroups=ngroups)
