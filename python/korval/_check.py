"""The argument checks of like, product and fit: one set for every routine.

Each check raises ValueError (TypeError for a flag) naming the argument, the place and the
value. Nothing is rounded or truncated: numbers must be representable exactly as float64, and
integers must fit int32. Where the columns of data and those of labels, or the columns of data
and the rows of a design, both carry names (pandas), they are matched by name.
"""

import numbers
import os

import numpy as np

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1


def shape(t):
    return "(" + ", ".join(str(v) for v in t) + ("," if len(t) == 1 else "") + ")"


def first(mask):
    """The index of the first True of mask, as a tuple."""
    return tuple(int(i) for i in np.argwhere(mask)[0])


def at_index(idx, value):
    return f"got {value!r} at index {idx}"


def in_grouping(idx, value):
    """The place of a value of labels: its grouping and column (numbered from 0)."""
    return f"grouping {idx[0]}, column {idx[1]} is {value!r}"


def _bad(a, mask, where):
    idx = first(mask)
    return (where or at_index)(idx, a[idx])


def _short(v):
    """repr(v), an integer of many digits shortened to its head and its length."""
    text = repr(v)
    if isinstance(v, numbers.Integral) and len(text) > 40:
        return f"{text[:20]}... (an integer of {len(text.lstrip('-'))} digits)"
    return text


def _python_numbers(name, a, integers):
    """An object array of Python numbers (an int beyond int64, such as 2**70, makes numpy
    choose dtype object) as float64 (int64 for integers), exactly, or ValueError."""
    what = "integers" if integers else "real numbers"
    flat = a.ravel()
    for i, v in enumerate(flat):
        kind = (numbers.Integral if integers else numbers.Real)
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, kind):
            idx = tuple(int(j) for j in np.unravel_index(i, a.shape))
            raise ValueError(f"{name} must hold {what}; got dtype object, with {v!r} at "
                             f"index {idx}")
    if integers:
        for i, v in enumerate(flat):
            if not INT32_MIN <= v <= INT32_MAX:
                idx = tuple(int(j) for j in np.unravel_index(i, a.shape))
                raise ValueError(f"{name} must lie within the int32 range [{INT32_MIN}, "
                                 f"{INT32_MAX}]; got {_short(v)} at index {idx}")
        return np.array(flat.tolist(), dtype=np.int64).reshape(a.shape)
    out = np.empty(a.shape, dtype=np.float64)
    of = out.reshape(-1)
    for i, v in enumerate(flat):
        try:
            f = float(v)
        except OverflowError:
            f = None
        if f is None or (isinstance(v, numbers.Integral) and int(f) != v) or \
                (not isinstance(v, numbers.Integral) and f != v and v == v):
            idx = tuple(int(j) for j in np.unravel_index(i, a.shape))
            reason = "it is beyond its range" if f is None else f"it would become {f!r}"
            raise ValueError(f"{name} must hold values that float64 represents exactly; got "
                             f"{_short(v)} at index {idx}: {reason}")
        of[i] = f
    return out


def _big_ints(value):
    """Whether nested lists hold a Python int beyond 2**53, which float64 may round."""
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, (list, tuple)):
            stack.extend(v)
        elif isinstance(v, int) and not isinstance(v, bool) and abs(v) > 2**53:
            return True
    return False


def array(name, value, integers=False):
    """value as a numpy array of numbers (checked for dtype only)."""
    if isinstance(value, np.ma.MaskedArray):
        raise ValueError(
            f"{name} must not be a masked array: the library would read the masked values "
            f"as numbers; pass {name}.filled(value) or leave the masked rows out")
    try:
        a = np.asarray(value)
    except (TypeError, ValueError) as e:  # ragged nested lists and the like
        raise ValueError(f"{name} must be an array of numbers; {e}") from None
    if a.dtype == object:
        return _python_numbers(name, a, integers)
    if isinstance(value, (list, tuple)) and a.dtype.kind in "fu" and _big_ints(value):
        # numpy rounds a Python int to float64 where a list mixes it with others it cannot
        # hold together ([2**53 + 1, 0.5], [2**63, -1]): the values as given, checked exactly.
        return _python_numbers(name, np.asarray(value, dtype=object), integers)
    if a.dtype.kind not in "iuf":
        what = "integers" if integers else "real numbers"
        raise ValueError(f"{name} must hold {what}; got dtype {a.dtype}")
    return a


def size(name, what, value):
    if value > INT32_MAX:
        raise ValueError(
            f"{name}: {what} = {value} exceeds the int32 limit {INT32_MAX} of the library")


def exact_float64(name, a, order="K", where=None):
    """a as float64 in the given memory order (a copy only when needed), or ValueError if a
    value would change on the way."""
    if a.dtype == np.float64:
        return np.asarray(a, order=order)
    f = a.astype(np.float64, order=order)
    if a.dtype.kind in "iu" and a.dtype.itemsize >= 8:
        # int64/uint64 beyond 2**53 may round; a value is exact when it converts back. 2**63
        # (2**64) is out of the integer range, so anything that rounds there is inexact.
        limit = np.float64(2.0**63 if a.dtype.kind == "i" else 2.0**64)
        inside = f < limit
        back = np.where(inside, f, 0).astype(a.dtype)
        bad = ~inside | (back != a)
    elif a.dtype.kind == "f" and a.dtype.itemsize > 8:
        bad = ~((f.astype(a.dtype) == a) | np.isnan(a))
    else:
        return f  # float16/32 and integers of up to 32 bits are exact in float64
    if bad.any():
        raise ValueError(
            f"{name} must hold values that float64 represents exactly; "
            f"{_bad(a, bad, where)}")
    return f


def int32(name, a, where=None):
    """a as column-major int32, or ValueError for a value that is not an integer within
    int32. where(index, value) words the place of a bad value (default: its index)."""
    if a.dtype.kind == "f":
        bad = ~np.isfinite(a)
        if bad.any():
            raise ValueError(f"{name} must be finite integers; {_bad(a, bad, where)}")
        bad = a != np.trunc(a)
        if bad.any():
            raise ValueError(f"{name} must be integers; {_bad(a, bad, where)}")
    elif a.dtype.kind not in "iu":
        raise ValueError(f"{name} must hold integers; got dtype {a.dtype}")
    if a.size:
        bad = (a < INT32_MIN) | (a > INT32_MAX)
        if bad.any():
            raise ValueError(
                f"{name} must lie within the int32 range [{INT32_MIN}, {INT32_MAX}]; "
                f"{_bad(a, bad, where)}")
    return a.astype(np.int32, order="F")


def matrix(name, value, cols="n"):
    """A 2-D array of rows; a 1-D array is one row."""
    a = array(name, value)
    if a.ndim == 1:
        a = a.reshape(1, -1)
    if a.ndim != 2:
        raise ValueError(
            f"{name} must have shape (N, {cols}), one observation per row (a 1-D array is one "
            f"row); got shape {shape(a.shape)}")
    size(name, "N (rows)", a.shape[0])
    size(name, f"{cols} (columns)", a.shape[1])
    return a


def scalar(name, value):
    a = array(name, value)
    if a.shape not in ((), (1,)):
        raise ValueError(f"{name} must be a scalar, shape () or (1,); got shape {shape(a.shape)}")
    return np.ascontiguousarray(exact_float64(name, a.reshape(1)))


def per(name, value, count, what, integers=False):
    """A scalar or one value per `what`, checked for shape only."""
    a = array(name, value, integers)
    if a.shape not in ((), (count,)):
        raise ValueError(
            f"{name} must be a scalar or have shape ({what},) = ({count},); "
            f"got shape {shape(a.shape)}")
    return a


def flag(name, value):
    """A bool, never a value taken by truthiness (the string "False" is true)."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False; got {value!r}")
    return bool(value)


def cores():
    """The number of cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # no affinity on this platform
        return max(1, os.cpu_count() or 1)


def threads(value):
    if value is None:
        return cores()
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"threads must be a positive integer or None; got {value!r}")
    return int(value)


# ---------------------------------------------------------------------------------------------
# Names (pandas).


def names(value, axis):
    """The labels of a pandas object along axis ("columns" or "index"), or None when value is
    not one or the axis carries only the default positions 0, 1, ... (a RangeIndex)."""
    if not type(value).__module__.startswith("pandas"):
        return None
    idx = getattr(value, axis, None)
    if idx is None:
        return None
    import pandas as pd

    if isinstance(idx, pd.RangeIndex) and idx.start == 0 and idx.step == 1:
        return None
    return list(idx)


def _listed(values):
    shown = ", ".join(repr(v) for v in values[:8])
    return f"[{shown}{', ...' if len(values) > 8 else ''}] ({len(values)})"


def by_name(data_names, other_names, name, axis):
    """The order that puts the entries of argument `name` along `axis` ("columns", "rows")
    in the order of data's columns, where both carry names (None: take them by position), or
    ValueError naming both when they differ."""
    if data_names is None or other_names is None or data_names == other_names:
        return None
    other = f"{name}{chr(39) if name.endswith('s') else chr(39) + 's'} {axis}"
    for who, ns in (("data's columns", data_names), (other, other_names)):
        seen = set()
        for v in ns:
            if v in seen:
                raise ValueError(f"{who} repeat the name {v!r}, so {other} cannot be matched "
                                 f"by name with data's columns")
            seen.add(v)
    if set(data_names) != set(other_names):
        only_data = [v for v in data_names if v not in set(other_names)]
        only_other = [v for v in other_names if v not in set(data_names)]
        raise ValueError(
            f"{other} do not name the columns of data: data's columns are "
            f"{_listed(data_names)}, {other} are {_listed(other_names)}; in data only "
            f"{_listed(only_data)}, in {name} only {_listed(only_other)}. Name them alike, or "
            f"pass plain arrays (.to_numpy()) to match them by position")
    where = {v: i for i, v in enumerate(other_names)}
    return np.array([where[v] for v in data_names], dtype=np.intp)
