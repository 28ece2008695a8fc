"""Finding and loading KORVAL.so.

The library is looked for, in order:

1. what the environment variable KORVAL_LIBRARY names, when it is set (and only there: an
   explicit choice that does not exist is an error, never a silent fallback): a value with a
   slash is a path (./KORVAL.so is the file in the current directory); a bare name is looked
   for as dlopen(3) looks (LD_LIBRARY_PATH, the system's library directories), never in the
   current directory, as the korval command does;
2. KORVAL.so next to this package (what ``pip install ./python`` puts there);
3. build/KORVAL.so of the source tree, when the package is used from a checkout.

The routines are bound once, with every argument an address, and called through ctypes.CDLL,
which releases the GIL for the length of each call.
"""

import ctypes
import os
import threading
from pathlib import Path

LIBRARY_FILE = "KORVAL.so"


class LibraryError(OSError):
    """KORVAL.so cannot be found or loaded, or lacks a routine."""


LibraryError.__module__ = "korval"


_lock = threading.Lock()
_loaded = None  # the _Library in use, once loaded


def _mapped(name):
    """The path of the mapped file whose name is name, from /proc/self/maps (or None)."""
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                fields = line.split(None, 5)
                if len(fields) == 6 and os.path.basename(fields[5].strip()) == name:
                    return fields[5].strip()
    except OSError:
        pass
    return None


class _Library:
    def __init__(self, path):
        self.path = path
        try:
            self.dll = ctypes.CDLL(path)
        except OSError as e:
            raise LibraryError(f"cannot load {path}: {e}") from None
        if "/" not in path:  # found by the loader: name the file it chose
            self.path = _mapped(path) or path
        self.like = self._bind("like", 9)
        self.product = self._bind("product", 4)
        # loglike and check may be missing from libraries built before they existed; the
        # error comes when one is asked for.
        for name, nargs in (("loglike", 9), ("check", 8)):
            try:
                setattr(self, name, self._bind(name, nargs))
            except LibraryError:
                setattr(self, name, None)

    def _bind(self, name, nargs):
        try:
            fn = getattr(self.dll, name)
        except AttributeError:
            raise LibraryError(f"{self.path} has no routine `{name}`") from None
        fn.argtypes = [ctypes.c_void_p] * nargs
        fn.restype = None
        return fn

    def routine(self, name):
        fn = getattr(self, name)
        if fn is None:
            raise LibraryError(
                f"the loaded library {self.path} has no routine `{name}`; rebuild KORVAL.so "
                f"from a source tree that provides it, or point KORVAL_LIBRARY at one that does")
        return fn


def candidates():
    """The places searched for the library, in order."""
    env = os.environ.get("KORVAL_LIBRARY")
    if env:
        if "/" not in env and not env.startswith("~"):
            return [env]  # a bare name: the loader's search
        return [Path(env).expanduser().absolute()]
    here = Path(__file__).resolve().parent
    found = [here / LIBRARY_FILE]
    root = here.parent.parent
    if (root / "src" / "korval.map").is_file() and (root / "python" / "korval") == here:
        found.append(root / "build" / LIBRARY_FILE)
    return found


def load():
    """The loaded library (loaded on first use)."""
    global _loaded
    if _loaded is not None:
        return _loaded
    with _lock:
        if _loaded is None:
            places = candidates()
            for p in places:
                if isinstance(p, str):  # a bare name, found by the loader or not at all
                    _loaded = _Library(p)
                    break
                if p.is_file():
                    _loaded = _Library(str(p))
                    break
            else:
                where = ", ".join(str(p) for p in places)
                raise LibraryError(
                    f"{LIBRARY_FILE} not found (looked at: {where}); install the package with "
                    f"`pip install --no-build-isolation ./python`, or build the library "
                    f"(cmake -S . -B build && cmake --build build) and set KORVAL_LIBRARY to "
                    f"the path of KORVAL.so")
    return _loaded


def library_path():
    """The path of the KORVAL.so in use."""
    return load().path
