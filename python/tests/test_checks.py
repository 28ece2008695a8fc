"""Every argument check: ValueError with a message naming the argument, the shape or value
expected and the one given, raised before the library is called at all."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import korval

X = np.zeros((4, 3))
LAB = np.array([[1, 1, 2], [1, 2, 3]])
BIG = 2**31  # one past the int32 limit


def huge(shape, dtype=np.float64):
    return np.broadcast_to(np.zeros((1,) * len(shape), dtype=dtype), shape)  # no memory


def like(**kw):
    args = dict(data=X, rowvar=1.0, groupvar=0.5, commonvar=0.5, labels=LAB)
    args.update(kw)
    return lambda: korval.like(**args)


def product(**kw):
    args = dict(data=X, mats=np.zeros((2, 3, 3)))
    args.update(kw)
    return lambda: korval.product(**args)


NAN_LABELS = np.array([[1.0, np.nan, 2.0]])
CASES = [
    # data
    (like(data=np.zeros((2, 2, 2))), r"data must have shape \(N, n\).*got shape \(2, 2, 2\)"),
    (like(data=3.0), r"data must have shape \(N, n\).*got shape \(\)"),
    (like(data=X.astype(complex)), r"data must hold real numbers; got dtype complex128"),
    (like(data=[["a", "b", "c"]]), r"data must hold real numbers; got dtype <U1"),
    (like(data=[[1.0, None, 2.0]]), r"data must hold real numbers; got dtype object"),
    (like(data=[[1.0, 2.0, 3.0], [1.0]]), r"data must be an array of numbers"),
    (like(data=np.array([[2**53 + 1, 0, 0]])),
     r"data must hold values that float64 represents exactly; got 9007199254740993 at index "
     r"\(0, 0\)"),
    (like(data=huge((BIG, 3)), rowvar=1.0),
     r"data: N \(rows\) = 2147483648 exceeds the int32 limit 2147483647"),
    (like(data=huge((1, BIG)), labels=huge((1, BIG), np.int32)),
     r"data: n \(columns\) = 2147483648 exceeds the int32 limit"),
    # rowvar, groupvar, commonvar
    (like(rowvar=np.ones(3)), r"rowvar must be a scalar or have shape \(N,\) = \(4,\); "
                              r"got shape \(3,\)"),
    (like(rowvar=np.ones((4, 1))), r"rowvar must be a scalar or have shape \(N,\) = \(4,\); "
                                   r"got shape \(4, 1\)"),
    (like(rowvar="1"), r"rowvar must hold real numbers; got dtype <U1"),
    (like(groupvar=[0.5, 0.5]), r"groupvar must be a scalar, shape \(\) or \(1,\); "
                                r"got shape \(2,\)"),
    (like(commonvar=np.zeros((1, 1))), r"commonvar must be a scalar, shape \(\) or \(1,\); "
                                       r"got shape \(1, 1\)"),
    (like(commonvar=1j), r"commonvar must hold real numbers; got dtype complex128"),
    # Python integers beyond int64 (numpy's dtype object): exact ones pass, others are named
    (like(commonvar=2**70 + 1),
     r"commonvar must hold values that float64 represents exactly; got 1180591620717411303425 "
     r"at index \(\): it would become 1.1805916207174113e\+21"),
    (like(groupvar=-(10**400)),
     r"groupvar must hold values that float64 represents exactly; got -1000000000000000000\.\.\. "
     r"\(an integer of 401 digits\) at index \(\): it is beyond its range"),
    (like(rowvar=[1, 2, 3.5, 2**70 + 1]), r"rowvar must hold values that float64 represents "
                                          r"exactly; got 1180591620717411303425 at index \(3,\)"),
    (like(rowvar=[1, 2, None, 2**70]), r"rowvar must hold real numbers; got dtype object, "
                                       r"with None at index \(2,\)"),
    # numpy alone would round these, each list mixing kinds it holds as float64
    (like(rowvar=[1, 2, 0.5, 2**53 + 1]), r"rowvar must hold values that float64 represents "
                                          r"exactly; got 9007199254740993 at index \(3,\)"),
    (like(data=[[2**63 + 1, -1, 0]]), r"data must hold values that float64 represents "
                                      r"exactly; got 9223372036854775809 at index \(0, 0\)"),
    (like(labels=[[1, 2**70, 1], [1, 1, 1]]),
     r"labels must lie within the int32 range \[-2147483648, 2147483647\]; got "
     r"1180591620717411303424 at index \(0, 1\)"),
    (like(labels=[[1, 2**70, 1.0]]), r"labels must hold integers; got dtype object, with 1.0 "),
    (product(mats=[[[2**64 + 1]]], data=[[1.0]]),
     r"mats must hold values that float64 represents exactly; got 18446744073709551617"),
    # labels
    (like(labels=np.ones((2, 4), int)), r"labels must have shape \(M, n\) = \(M, 3\).*"
                                        r"got shape \(2, 4\)"),
    (like(labels=[1, 2]), r"labels must have shape \(M, n\) = \(M, 3\).*got shape \(1, 2\)"),
    (like(labels=np.ones((1, 2, 3), int)), r"labels must have shape \(M, n\).*"
                                           r"got shape \(1, 2, 3\)"),
    (like(labels=NAN_LABELS), r"labels must be finite integers; grouping 0, column 1 is nan"),
    (like(labels=[[1.0, 2.0, -np.inf]]), r"labels must be finite integers; grouping 0, "
                                         r"column 2 is -inf"),
    (like(labels=[[1.0, 2.5, 1.0]]), r"labels must be integers; grouping 0, column 1 is 2.5"),
    (like(labels=[[1, 2, 3], [1, BIG, 3]]),
     r"labels must lie within the int32 range \[-2147483648, 2147483647\]; grouping 1, column 1 "
     r"is 2147483648"),
    (like(labels=[[-BIG - 1, 1, 1]]), r"labels must lie within the int32 range.*"
                                      r"grouping 0, column 0 is -2147483649"),
    (like(labels=[[3e9, 1.0, 1.0]]), r"labels must lie within the int32 range.*column 0 is 3000000000.0"),
    (like(labels=np.array([[2**64 - 1, 1, 1]], dtype=np.uint64)),
     r"labels must lie within the int32 range.*column 0 is 18446744073709551615"),
    (like(labels=[[True, False, True]]), r"labels must hold integers; got dtype bool"),
    (like(labels=[["1", "2", "3"]]), r"labels must hold integers; got dtype <U1"),
    (like(data=np.zeros((1, 2)), labels=huge((BIG, 2), np.int32)),
     r"labels: M \(groupings\) = 2147483648 exceeds the int32 limit 2147483647"),
    # ngroups
    (like(ngroups=[1, 2, 3]), r"ngroups must be a scalar or have shape \(M,\) = \(2,\); "
                              r"got shape \(3,\)"),
    (like(ngroups=[1.0, np.nan]), r"ngroups must be finite integers; got nan at index \(1,\)"),
    (like(ngroups=1.5), r"ngroups must be integers; got 1.5 at index \(\)"),
    (like(ngroups=[1, BIG]), r"ngroups must lie within the int32 range.*got 2147483648"),
    (like(ngroups="2"), r"ngroups must hold integers; got dtype <U1"),
    (like(ngroups=[2, -1]), r"ngroups must be at least 0.*got -1 at index \(1,\)"),
    (like(ngroups=-3), r"ngroups must be at least 0.*got -3 at index \(\)"),
    # no columns: every density would be 1 whatever the arguments
    (like(data=[], labels=np.zeros((1, 0), int)),
     r"data must have at least one column.*got shape \(1, 0\)"),
    (like(data=np.zeros((3, 0)), labels=np.zeros((2, 0), int)),
     r"data must have at least one column.*got shape \(3, 0\)"),
    # masked arrays: the mask would be ignored
    (like(data=np.ma.masked_array(X, mask=X > 0)), r"data must not be a masked array"),
    (like(rowvar=np.ma.masked_array(np.ones(4))), r"rowvar must not be a masked array"),
    (like(groupvar=np.ma.masked_array(0.5)), r"groupvar must not be a masked array"),
    (like(commonvar=np.ma.masked_array([0.5], mask=[True])),
     r"commonvar must not be a masked array"),
    (like(labels=np.ma.masked_array(LAB)), r"labels must not be a masked array"),
    (like(ngroups=np.ma.masked_array([1, 2])), r"ngroups must not be a masked array"),
    (product(mats=np.ma.masked_array(np.zeros((2, 3, 3)))), r"mats must not be a masked array"),
    (product(data=np.ma.masked_array(X)), r"data must not be a masked array"),
    # threads
    (like(threads=0), r"threads must be a positive integer or None; got 0"),
    (like(threads=2.0), r"threads must be a positive integer or None; got 2.0"),
    (like(threads=True), r"threads must be a positive integer or None; got True"),
    # product
    (product(mats=np.zeros((3, 3))), r"mats must have shape \(K, d, d\) = \(K, 3, 3\).*"
                                     r"mats\[None\]\); got shape \(3, 3\)"),
    (product(mats=np.zeros((2, 3, 2))), r"mats must have shape \(K, d, d\) = \(K, 3, 3\).*"
                                        r"got shape \(2, 3, 2\)"),
    (product(mats=np.zeros((1, 3, 3), complex)), r"mats must hold real numbers; "
                                                 r"got dtype complex128"),
    (product(data=np.zeros((2, 2, 2))), r"data must have shape \(N, d\).*got shape "
                                        r"\(2, 2, 2\)"),
    (product(data=huge((BIG, 3))), r"data: N \(rows\) = 2147483648 exceeds the int32 limit"),
    (product(data=np.zeros((1, 1)), mats=huge((BIG, 1, 1))),
     r"mats: K \(matrices\) = 2147483648 exceeds the int32 limit"),
    (product(mats=np.full((1, 3, 3), 2**60 + 1, dtype=np.int64)),
     r"mats must hold values that float64 represents exactly; got 1152921504606846977"),
    (product(threads=-1), r"threads must be a positive integer or None; got -1"),
]


# Flags are bools, never taken by truthiness ("False" is a true string).
FLAG_CASES = [
    (like(log="False"), r"log must be True or False; got 'False'"),
    (like(log=1), r"log must be True or False; got 1"),
    (like(log=None), r"log must be True or False; got None"),
    (like(check="no"), r"check must be True or False; got 'no'"),
    (like(check=0), r"check must be True or False; got 0"),
]


@pytest.mark.parametrize("error,call,message",
                         [(ValueError, c, m) for c, m in CASES] +
                         [(TypeError, c, m) for c, m in FLAG_CASES],
                         ids=[m[:40] for _, m in CASES + FLAG_CASES])
def test_check_raises_before_any_call(monkeypatch, error, call, message):
    from korval import _library

    called = []
    monkeypatch.setattr(_library, "load", lambda: called.append(1))
    with pytest.raises(error, match=message):
        call()
    assert not called, "the library was reached before the check failed"


def test_valid_edges_pass_the_checks():
    # The limits themselves are valid, as are labels that put a column in no group.
    assert korval.like(X, 1.0, 0.5, 0.5, [[2**31 - 1, -(2**31), 0]], 1).shape == (4, 1)
    # (no rows, so that 2**31 - 1 group updates are not run)
    assert korval.like(X[:0], 1.0, 0.5, 0.5, LAB, ngroups=[2**31 - 1, 0]).shape == (0, 2)
    assert korval.like(X, 1.0, 0.5, 0.5, LAB, log=np.True_, check=np.bool_(True)).shape == (4, 2)
    assert korval.like(X, 1.0, 0.5, 0.5, LAB, ngroups=np.float32(3)).shape == (4, 2)
    assert korval.like(np.array([[2**53, 2**60, -(2**62)]]), 1.0, 0.5, 0.5, LAB).shape == (1, 2)
    # Python integers of any size that float64 holds exactly are those floats.
    from conftest import same_bits

    assert same_bits(korval.like(X, [2**70, 1, 2**1000, 3], 0.5, 2**70, LAB),
                     korval.like(X, [2.0**70, 1.0, 2.0**1000, 3.0], 0.5, 2.0**70, LAB))
    mats = np.ones((1, 2, 2))
    assert same_bits(korval.product([[2**64, -1]], mats), korval.product([[2.0**64, -1.0]], mats))


SNIPPET = ("import korval, sys\n"
           "try:\n"
           "    korval.like([[0.0]], 1.0, 0.0, 0.0, [[1]])\n"
           "except korval.LibraryError as e:\n"
           "    print('LibraryError', e)\n"
           "else:\n"
           "    print('loaded', korval.library_path())\n")


def run_snippet(env_library, tmp_path):
    import os

    env = dict(os.environ)
    env["KORVAL_LIBRARY"] = str(env_library)
    pkg = str(Path(korval.__file__).resolve().parents[1])
    env["PYTHONPATH"] = pkg + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", SNIPPET], env=env, cwd=tmp_path,
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def test_library_path_from_the_environment(tmp_path):
    import shutil

    copy = tmp_path / "elsewhere" / "KORVAL.so"
    copy.parent.mkdir()
    shutil.copyfile(korval.library_path(), copy)
    assert run_snippet(copy, tmp_path) == f"loaded {copy}"
    # An explicit path that does not exist is an error, not a fallback to another library.
    missing = tmp_path / "missing" / "KORVAL.so"
    out = run_snippet(missing, tmp_path)
    assert out.startswith("LibraryError") and str(missing) in out
    # A bare name is the loader's to find, never the current directory's; ./ names the file.
    shutil.copyfile(korval.library_path(), tmp_path / "KORVAL.so")
    out = run_snippet("KORVAL.so", tmp_path)
    assert out.startswith("LibraryError") and "KORVAL.so" in out
    assert run_snippet("./KORVAL.so", tmp_path) == f"loaded {tmp_path / 'KORVAL.so'}"


def test_log_without_loglike_is_a_clear_error(raw, monkeypatch):
    from korval import _library

    lib = _library.load()
    monkeypatch.setattr(lib, "loglike", None)
    with pytest.raises(korval.LibraryError, match=r"has no routine `loglike`"):
        korval.like(X, 1.0, 0.5, 0.5, LAB, log=True)
