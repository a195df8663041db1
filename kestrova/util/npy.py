"""Array files: NPY files written and read in place by first-axis row range, read by
last-axis column and by flat row (the array seen as a table whose columns are its last
axis) from one or several files, serially or in pieces on the runner's threads, the id
grid, and the export of a container table into dense data and mask files. Bytes move
through the compiled kernels of ``kestrova._kernels`` (positioned reads and writes
straight into numpy buffers, the column and flat-row gathers, the export scatter); the
parallel forms cut their work with ``get_aks`` and run it with ``run_func`` of
``kestrova.util.run``; ``kestrova.util.npy_numba`` supplies the compiled row gathers and
``kestrova.util.util`` the memory reports. Every call opens its files by path and
releases them before it returns; ranges, columns, dtypes and the sizes a header promises
(against the file's real size, in integers that cannot overflow) are checked before any
byte moves, and nothing that exists is emptied or replaced before every check of the
call has passed. Flat-row gathers read through a shared mapping of the file, and the
parallel writer copies its pieces into one shared mapping of the range it writes (file
blocks reserved first, so a full disk fails before a byte is written); a file cut short
by another writer under such a mapping raises ValueError instead of a bus error.

Paths may be text, bytes or path-like objects, as numpy takes them (names that are not
valid UTF-8 included). Files whose header numpy writes in version 3.0 (dtypes with field
names outside Latin-1) are neither read nor created in place.

The export writes its files into a fresh hidden directory beside them (".ks-export-"
and a short random part) and moves them into place only when all are complete; an
export killed while it moves its files is completed by the next export into that
directory, and the leftovers of one killed earlier are removed by it."""
from __future__ import annotations

import math
import os
import secrets
import fcntl
import json
import shutil

import numpy as np
import pandas as pd
import polars as pl
from tqdm import tqdm
import gc
from typing import TYPE_CHECKING, overload

from .util import get_mem_cur, get_mem_max, usable_cpus
from .npy_numba import np_get, np_set, np_get_idx_cols, np_set_idx_cols
from .run import get_aks, run_func
from .. import _kernels
from .._boundary import kernel_dtype

if TYPE_CHECKING:
    from typing import Any, BinaryIO, Literal, MutableMapping, Sequence

    from numpy.typing import ArrayLike, DTypeLike, NDArray

    from .._typing import Array, Column, Frame, PathLike
    from ..core.Tabulon import Tabulon

gc.enable()

_DEFAULT_BLOCK_BYTES = 209715200  # 200 MiB
_MIB = 1048576


# ----------------------------------------------------------------------------- helpers
def _fspath(path):
    """The path as bytes, the form the compiled kernels take (any name Linux allows)."""
    return os.fsencode(os.fspath(path))


def _text_path(path):
    """The path as text for numpy's own writers; undecodable bytes survive as the file
    system encoding keeps them."""
    return os.fsdecode(os.fspath(path))


def _as_int(x, name):
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, (int, np.integer)):
        raise TypeError("%s must be an integer, got %r" % (name, x))
    return int(x)


def _row_range(shape, start, end):
    """(start, end) resolved against a first axis of shape[0] rows; refuses any range
    outside 0 <= start <= end <= rows, so no transfer can reach the header or run past
    the data."""
    if len(shape) == 0:
        raise ValueError("a zero-dimensional array has no rows")
    n = int(shape[0])
    start = 0 if start is None else _as_int(start, "start")
    end = n if end is None else _as_int(end, "end")
    if not 0 <= start <= end <= n:
        raise ValueError("row range [%d, %d) is outside 0 <= start <= end <= %d" % (start, end, n))
    return start, end


def _prod(xs):
    return math.prod(int(x) for x in xs)  # Python integers: no wrap-around


def _file_size(path):
    return os.stat(path).st_size


def _require_bytes(path, need, what):
    """ValueError unless the file at ``path`` holds at least ``need`` bytes."""
    size = _file_size(path)
    if need > size:
        raise ValueError("file too short: %s needs %d bytes of %r, the file holds %d" % (what, need, path, size))


def _col_positions(cols: ArrayLike, n_cols: int) -> NDArray[np.int64]:
    """A new int64 array of column positions; negative positions count from the end.
    Anything that is not an integer position inside the last axis raises IndexError."""
    if np.ndim(cols) == 0:
        raise TypeError("cols must be a sequence of positions, got %r" % (cols,))
    a = np.array(cols)
    if a.size == 0 and a.ndim == 1:
        return np.zeros(0, dtype=np.int64)
    if a.ndim != 1 or a.dtype.kind not in "iu":
        raise IndexError("cols must be a one-dimensional sequence of integer positions, got %r" % (cols,))
    a = a.astype(np.int64)
    if len(a) and (a.min() < -n_cols or a.max() >= n_cols):
        raise IndexError("cols %s out of range for a last axis of %d" % (a.tolist(), n_cols))
    return np.where(a < 0, a + n_cols, a)


def _index_array(idx: ArrayLike) -> NDArray[np.int64]:
    """A flat, contiguous int64 copy of an index list of integers (booleans read as 0/1)."""
    a = np.asarray(idx)
    if a.dtype.kind not in "biu":
        raise IndexError("index values must be integers, got dtype %s" % a.dtype)
    a = a.reshape(-1)
    out = np.ascontiguousarray(a, dtype=np.int64)
    if a.dtype.kind == "u" and a.dtype.itemsize == 8:
        out[a > np.iinfo(np.int64).max] = -1  # values beyond int64 name no row of any file
    return out


def _block_bytes(block_size):
    if block_size is None:
        return _DEFAULT_BLOCK_BYTES
    if np.ndim(block_size) == 0 and block_size == -1:
        return _DEFAULT_BLOCK_BYTES
    b = np.multiply(block_size, _MIB)  # a new value: the caller's object stays as it was
    return b.reshape(-1)[0].item() if isinstance(b, np.ndarray) else b


def _batch_plan(shape, dtype, batch_size, B):
    """(batch size in first-axis rows, bytes counted for one first-axis row).

    A value counts 8 bytes when the dtype text holds "64", else 4, and never less than
    the dtype's item size, so wide dtypes keep within the block. A first-axis row
    larger than the block still gets a batch of its own."""
    if batch_size is None or batch_size == -1:
        e = max(8 if "64" in str(dtype) else 4, dtype.itemsize)
        size_one_row = _prod(shape[1:]) * e
        if size_one_row == 0:
            return max(1, int(shape[0])), size_one_row
        return max(1, int(B / size_one_row)), size_one_row
    return batch_size, -1


def _n_pieces(n_jobs, ktimes):
    n_jobs = int(n_jobs)
    if n_jobs <= 0:
        n_jobs = usable_cpus()
    return max(1, n_jobs * int(ktimes))


def _bar(it, verbose, desc=None):
    if not verbose:
        return it
    if desc is None:
        return tqdm(it, ncols=100, ascii=True)
    return tqdm(it, desc=desc, ncols=100, ascii=True)


def _read_header(f):
    version = np.lib.format.read_magic(f)
    reader = getattr(np.lib.format, "read_array_header_%d_%d" % version)
    return reader(f)


def _check_header_version(path, dtype):
    """Refuses, before any file is touched, a dtype whose header numpy would write in
    version 3.0 (field names outside Latin-1), a version that is not read in place."""
    descr = np.lib.format.dtype_to_descr(dtype)
    try:
        repr(descr).encode("latin1")
    except UnicodeEncodeError:
        raise ValueError("numpy writes dtype %s with a version 3.0 header, which is not read in place: %r "
                         "is left as it was" % (dtype, path)) from None


# ----------------------------------------------------------------------------- header
def read_npy_header(path: PathLike) -> tuple[tuple[int, ...], bool, np.dtype[Any]]:
    """(shape, fortran_order, dtype) of the NPY file at ``path``.

    Parameters
    ----------
    path : str, bytes or path-like
    """
    with open(path, "rb") as f:
        return _read_header(f)


class NPYMaster:
    """Handle on one NPY file for in-place access by first-axis rows.

    The header is read once; every ``read``/``write`` opens the file again by path, so
    handles keep no file open and workers may share one."""

    @staticmethod
    def allocate(path: PathLike, shape: Sequence[int], dtype: DTypeLike = np.float32) -> None:
        """Create (or replace) ``path`` as a zero-filled C-order NPY file of ``shape``.

        Parameters
        ----------
        path : str, bytes or path-like
        shape : sequence of int
            Non-negative integers.
        dtype : numpy dtype, default numpy.float32
            No object dtype.

        Raises
        ------
        TypeError
            A shape entry that is no integer.
        ValueError
            A negative entry, an object dtype, or a dtype whose header numpy writes in
            version 3.0.
        """
        shape = tuple(_as_int(s, "shape entry") for s in shape)
        if min(shape, default=0) < 0:
            raise ValueError("negative dimension in shape %s" % (shape,))
        dtype = np.dtype(dtype)
        if dtype.hasobject:
            raise ValueError("object arrays cannot be stored in place")
        _check_header_version(path, dtype)
        a = np.lib.format.open_memmap(_text_path(path), mode="w+", dtype=dtype, shape=shape)
        del a
        gc.collect()

    def __init__(self, path: PathLike) -> None:
        self.path = path
        with open(path, "rb") as f:
            header = self.read_npy_header(f)
            # the data begin exactly where the header reader stopped
            self._take_header(header, f.tell())

    @classmethod
    def _of_header(cls, path, header, data_offset):
        """The handle on ``path`` from its (shape, fortran_order, dtype) and data offset
        read already in the same call: the same refusals, the file not read again."""
        m = cls.__new__(cls)
        m.path = path
        m._take_header(header, data_offset)
        return m

    def _take_header(self, header: tuple[tuple[int, ...], bool, np.dtype[Any]], data_offset: int) -> None:
        self.shape, self.fortran_order, self.dtype = header
        self.data_offset = data_offset
        if self.fortran_order:
            raise NotImplementedError("fortran_order not support yet!")
        if self.dtype.hasobject:
            raise ValueError("object arrays cannot be read in place")
        if any(int(x) < 0 for x in self.shape):
            raise ValueError("negative dimension in the header of %r: %s" % (self.path, self.shape))
        self.chunk_size = int(self.dtype.itemsize) * _prod(self.shape[1:])

    def read_npy_header(self, f: BinaryIO) -> tuple[tuple[int, ...], bool, np.dtype[Any]]:
        """(shape, fortran_order, dtype) read from the open file ``f``, which is left
        positioned at the first data byte."""
        return _read_header(f)

    def _offset(self, row):
        return self.data_offset + row * self.chunk_size

    def _require_rows(self, start, end):
        """ValueError unless the file holds rows [start, end)."""
        if end > start:
            _require_bytes(self.path, self._offset(end), "rows [%d, %d)" % (start, end))

    def read(self, start: int | None = None, end: int | None = None) -> Array:
        """Rows [start, end) as a read-only array of the file's dtype.

        Parameters
        ----------
        start, end : int, optional
            First row and the row after the last (None: 0 and the row count); no
            negative positions.

        Raises
        ------
        ValueError
            A range outside 0 <= start <= end <= rows, or a file shorter than its header
            promises.
        """
        start, end = _row_range(self.shape, start, end)
        self._require_rows(start, end)
        out = np.empty((end - start,) + tuple(self.shape[1:]), dtype=self.dtype)
        _kernels.npy_pread(_fspath(self.path), self._offset(start), out)
        out.flags.writeable = False
        return out

    def _check_write(self, data, start, end):
        start, end = _row_range(self.shape, start, end)
        shape_cur = (end - start,) + tuple(self.shape[1:])
        if tuple(data.shape) != shape_cur:
            raise AssertionError("data.shape = %s, shape_cur = %s" % (tuple(data.shape), shape_cur))
        if data.dtype != self.dtype:
            raise TypeError("data.dtype = %s, file dtype = %s" % (data.dtype, self.dtype))
        return start, end

    def write(self, data: Array, start: int | None = None, end: int | None = None) -> None:
        """Write ``data`` over rows [start, end), in place.

        Parameters
        ----------
        data : numpy.ndarray
            Of the file's dtype and exactly the shape of those rows.
        start, end : int, optional
            As in ``read``.

        Raises
        ------
        AssertionError
            ``data``'s shape is not that of the rows.
        TypeError
            ``data``'s dtype is not the file's.
        ValueError
            A range outside the file.
        """
        start, end = self._check_write(data, start, end)
        _kernels.npy_pwrite(_fspath(self.path), self._offset(start), np.ascontiguousarray(data))

    def read_cols(self, start: int | None = None, end: int | None = None, cols: ArrayLike | None = None,
                  n_step: int = 20, verbose: bool = False, use_numba: bool = True) -> Array:
        """Rows [start, end) keeping only the last-axis positions ``cols``, read in
        about ``n_step`` pieces.

        Parameters
        ----------
        start, end : int, optional
            As in ``read``.
        cols : sequence of int, optional
            Last-axis positions in the order wanted (negative ones count from the end);
            None keeps every one.
        n_step : int, default 20
            How many pieces the rows are read in.
        verbose : bool, default False
            A progress bar over the pieces.
        use_numba : bool, default True
            Gather each piece's columns with the compiled row helpers (else numpy
            indexing); the result is the same.

        Returns
        -------
        numpy.ndarray
            A new writable array of the file's dtype.

        Raises
        ------
        ValueError
            A file of one dimension, or a range outside the file.
        IndexError
            Positions out of range or not integers, or an empty row range.
        """
        if len(self.shape) < 2:
            raise ValueError("column reads need a file of at least two dimensions")
        start, end = _row_range(self.shape, start, end)
        self._require_rows(start, end)
        if cols is None:
            cols = np.arange(self.shape[-1])
        cols = _col_positions(cols, int(self.shape[-1]))
        dtype = read_npy_header(self.path)[-1]
        a = np.empty((end - start,) + tuple(self.shape[1:-1]) + (len(cols),), dtype=dtype)
        n = a.shape[0]
        step = n // n_step
        step = step if step > 1 else 1
        p1p2_list = list(range(0, n, step)) + [n]
        if n == 0:
            raise IndexError("empty row range [%d, %d)" % (start, end))
        for i in _bar(range(len(p1p2_list) - 1), verbose):
            p1, p2 = p1p2_list[i], p1p2_list[i + 1]
            block = self.read(start + p1, start + p2)
            if use_numba:
                rows = np.arange(p1, p2)
                np_set(a, rows, np_get(block, cols, axis=-1), axis=0)
            else:
                a[p1:p2] = block[..., cols]
        return a


# ----------------------------------------------------------------------------- row ranges
def load_npy(path: PathLike, start: int | None = None, end: int | None = None, cols: ArrayLike | None = None,
             method: str = "master", verbose: bool = False, use_numba: bool = True) -> Array:
    """Rows [start, end) of the NPY file at ``path``, read in place without loading the
    rest of the file.

    Parameters
    ----------
    path : str, bytes or path-like
    start, end : int, optional
        First row and the row after the last (None: 0 and the row count).
    cols : sequence of int, optional
        Keep only these positions of the last axis (the file seen as a table whose
        columns are its last axis), in the order given; negative ones count from the end.
    method : str, default "master"
        "master" reads in place; "raw" is ``numpy.load`` of the whole file (range and
        columns ignored).
    verbose : bool, default False
        A progress bar over the pieces of a read with ``cols``.
    use_numba : bool, default True
        Gather the pieces of a read with ``cols`` with the compiled row helpers (else
        numpy indexing); the result is the same.

    Returns
    -------
    numpy.ndarray
        A new array of the file's dtype (read-only without ``cols``).

    Raises
    ------
    ValueError
        A range outside the file, a file shorter than its header promises, or an object
        dtype.
    IndexError
        Column positions out of range.
    NotImplementedError
        A Fortran-order file.
    """
    if method == "raw":
        return np.load(_text_path(path))
    m = NPYMaster(path)
    if cols is None:
        return m.read(start, end)
    return m.read_cols(start, end, cols, verbose=verbose, use_numba=use_numba)


def _check_dump(a, shape, start, end):
    """The checks of a write of ``a`` over rows [start, end) of a file of ``shape``,
    made before a file is created or replaced."""
    start, end = _row_range(shape, start, end)
    shape_cur = (end - start,) + tuple(shape[1:])
    if tuple(a.shape) != shape_cur:
        raise AssertionError("data.shape = %s, shape_cur = %s" % (tuple(a.shape), shape_cur))
    if a.dtype.hasobject:
        raise ValueError("object arrays cannot be stored in place")
    return start, end


def _new_file_shape(a, path, start, end, shape):
    """The shape of the file a row-range dump creates (always anew without ``shape``,
    only when missing with it), or None when it writes into the file that exists; the
    write's checks come first, so a refused dump creates or replaces nothing."""
    if shape is None:
        _check_dump(a, a.shape, start, end)
        return tuple(a.shape)
    if not os.path.exists(path):
        _check_dump(a, tuple(shape), start, end)
        return tuple(shape)
    return None


def _write_new_file(path, shape, dtype, write):
    """Creates the file of ``shape`` and ``dtype`` under a temporary name beside
    ``path``, has ``write(temporary path)`` fill it, and renames it over ``path`` only
    then: a write that fails or is interrupted leaves the file that was there (and no
    temporary file). A path that is a symbolic link keeps pointing to the new file; the
    new file takes the permissions of the one it replaces."""
    target = os.path.realpath(os.fsencode(os.fspath(path)))
    folder, name = os.path.split(target)
    tmp = os.path.join(folder, b"." + name + b".ks-" + secrets.token_hex(4).encode() + b".tmp")
    try:
        NPYMaster.allocate(tmp, shape, dtype)
        write(tmp)
        try:
            os.chmod(tmp, os.stat(target).st_mode & 0o7777)
        except FileNotFoundError:
            pass
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def dump_npy(a: Array, path: PathLike, start: int | None = None, end: int | None = None,
             shape: Sequence[int] | None = None, method: str = "master") -> None:
    """Write the array ``a`` into the NPY file at ``path``, in place.

    Every check (shape of the rows against ``a``, dtype, object arrays) passes before a
    file is created or replaced.

    Parameters
    ----------
    a : numpy.ndarray
    path : str, bytes or path-like
    start, end : int, optional
        The rows of the file that ``a`` fills (None: 0 and the file's row count).
    shape : sequence of int, optional
        None: the file is created anew with ``a``'s shape and dtype. Given: a missing
        file is first created zero-filled with this shape (an existing one is kept) and
        ``a`` overwrites rows [start, end) only, so several calls fill one file piece by
        piece.
    method : str, default "master"
        "master" writes in place; "raw" is ``numpy.save`` of ``a``.

    Returns
    -------
    None

    Raises
    ------
    AssertionError
        ``a``'s shape is not that of the rows written.
    TypeError
        A dtype other than the file's.
    ValueError
        An object dtype or a range outside the file.
    """
    if method == "raw":
        np.save(_text_path(path), a)
        return None
    new_shape = _new_file_shape(a, path, start, end, shape)
    if new_shape is None:
        NPYMaster(path).write(a, start, end)
    else:
        _write_new_file(path, new_shape, a.dtype, lambda p: NPYMaster(p).write(a, start, end))
    return None


def ks_load_npy(path: PathLike, start: int | None = None, end: int | None = None, cols: ArrayLike | None = None,
                method: str = "master", verbose: bool = False, use_numba: bool = False, n_jobs: int = 16,
                ktimes: int = 10) -> Array:
    """``load_npy`` read by parallel pieces straight into one result array.

    Parameters
    ----------
    path, start, end, cols
        As in ``load_npy``.
    method : str, default "master"
        "master" reads in place; "raw" is ``numpy.load`` of the whole file (the other
        arguments ignored).
    verbose : bool, default False
        Handed to the runner.
    use_numba : bool, default False
        Changes nothing: the pieces are always read by the compiled kernels.
    n_jobs : int, default 16
        Runner threads; n <= 0 means every CPU the process may use.
    ktimes : int, default 10
        Pieces per thread: the rows are cut into ``n_jobs * ktimes`` pieces.

    Returns
    -------
    numpy.ndarray
        A new writable array of the file's dtype.

    Raises
    ------
    As ``load_npy``.
    """
    if method == "raw":
        return np.load(_text_path(path))
    m = NPYMaster(path)
    start, end = _row_range(m.shape, start, end)
    m._require_rows(start, end)
    p = _fspath(path)
    rows_per = _prod(m.shape[1:-1])  # flat rows of a first-axis row, for the column reads
    if cols is None:
        result = np.empty((end - start,) + tuple(m.shape[1:]), dtype=m.dtype)
        flat = None
    else:
        if len(m.shape) < 2:
            raise ValueError("column reads need a file of at least two dimensions")
        cols = _col_positions(cols, int(m.shape[-1]))
        result = np.empty((end - start,) + tuple(m.shape[1:-1]) + (len(cols),), dtype=m.dtype)
        flat = result.reshape(len(result) * rows_per, len(cols))

    def ks_run(p1, p2):
        if p1 >= p2:
            return None
        if flat is None:
            _kernels.npy_pread(p, m._offset(start + p1), result[p1:p2])
        else:
            _kernels.npy_read_rows(p, m.data_offset, (start + p1) * rows_per, (p2 - p1) * rows_per,
                                   int(m.shape[-1]), m.dtype, cols, flat, p1 * rows_per, 0, False)
        return None

    aks = get_aks(len(result), _n_pieces(n_jobs, ktimes))
    run_func(ks_run, aks, n_jobs=n_jobs, mode="sm", verbose=verbose)
    return result


def ks_dump_npy(a: Array, path: PathLike, start: int | None = None, end: int | None = None,
                shape: Sequence[int] | None = None, method: str = "master", verbose: bool = False,
                n_jobs: int = 8, ktimes: int = 10) -> None:
    """``dump_npy`` written by parallel pieces.

    With more than one worker the pieces are copied into one shared mapping of the rows
    written (buffered writes to one file take turns in the kernel, page faults of a
    mapping do not); where the file system reserves no blocks, by positioned writes.

    Parameters
    ----------
    a : numpy.ndarray
    path : str, bytes or path-like
    start, end : int, optional
        Both None: the file is replaced by a new one of ``shape`` holding ``a`` from its
        first row on. Either given: ``a`` goes to rows [start, end) exactly as
        ``dump_npy`` would put it there.
    shape : sequence of int, optional
        The file's shape (None: ``a``'s); with start or end, an existing file is kept.
    method : str, default "master"
        "raw" is ``numpy.save`` of ``a``.
    verbose : bool, default False
        Handed to the runner.
    n_jobs : int, default 8
        Runner threads; n <= 0 means every CPU the process may use.
    ktimes : int, default 10
        Pieces per thread: the rows are cut into ``n_jobs * ktimes`` pieces.

    Returns
    -------
    None

    Raises
    ------
    As ``dump_npy``; AssertionError too when ``shape`` holds fewer rows than ``a`` or
    other trailing dimensions.
    """
    if method == "raw":
        np.save(_text_path(path), a)
        return None
    if start is None and end is None:
        file_shape = tuple(a.shape) if shape is None else tuple(shape)
        if len(file_shape) == 0 or file_shape[1:] != tuple(a.shape[1:]):
            raise AssertionError("data.shape = %s, shape_cur = %s" % (tuple(a.shape), (len(a),) + file_shape[1:]))
        if file_shape[0] < len(a):
            raise AssertionError("data.shape = %s, file shape = %s" % (tuple(a.shape), file_shape))
        _check_dump(a, file_shape, 0, len(a))
        new_shape = file_shape
        start, end = 0, len(a)
    else:
        new_shape = _new_file_shape(a, path, start, end, shape)
    src = np.ascontiguousarray(a)

    def write(path, reserve):
        m = NPYMaster(path)
        first, _ = m._check_write(a, start, end)
        p = _fspath(path)
        # Buffered writes to one file take turns in the kernel; pieces copied into one
        # shared mapping of the range fault their pages in at the same time. Making the
        # mapping reserves the file's blocks first; a new file gets them reserved on one
        # worker as well: a file system that allocates blocks only at write-back would
        # otherwise write the whole new file out when it is renamed over the old one.
        fmap = None
        if (reserve or _n_pieces(n_jobs, 1) > 1) and src.nbytes:
            fmap = _kernels.NpyFileMap(p, m._offset(first), src.nbytes)
            if not fmap.mapped or _n_pieces(n_jobs, 1) == 1:
                fmap.close()
                fmap = None

        def ks_run(p1, p2):
            if p1 >= p2:
                return None
            if fmap is None:
                _kernels.npy_pwrite(p, m._offset(first + p1), src[p1:p2])
            else:
                _kernels.npy_map_write(fmap, p1 * m.chunk_size, src[p1:p2])
            return None

        try:
            aks = get_aks(len(src), _n_pieces(n_jobs, ktimes))
            run_func(ks_run, aks, n_jobs=n_jobs, mode="sm", verbose=verbose)
        finally:
            if fmap is not None:
                fmap.close()

    if new_shape is None:
        write(path, False)
    else:
        # A new file is written whole under another name and replaces the old one only
        # when complete: an interrupt or a full disk leaves the old file as it was.
        _write_new_file(path, new_shape, a.dtype, lambda p: write(p, True))
    return None


# ----------------------------------------------------------------------------- flat rows
def mask_2_idx(mask: Array, start: int | None = None, end: int | None = None) -> Array:
    """Flat C-order positions of first-axis rows [start, end) of an array of mask's shape.

    Parameters
    ----------
    mask : numpy.ndarray
        Only its shape is read.
    start, end : int, optional
        Taken modulo the row count (None: 0 and the row count; an end of 0 means the
        row count).

    Returns
    -------
    numpy.ndarray
        int64 positions of shape ``(end - start,) + mask.shape[1:]``; empty when
        start >= end.
    """
    n = len(mask)
    if start is None:
        start = 0
    if end is None:
        end = n
    start = start % n
    end = end % n
    if end == 0:
        end = n
    shape = tuple(mask.shape)
    m = _prod(shape[1:])
    if start >= end:
        return np.arange(0).reshape((0,) + shape[1:])
    return np.arange(start * m, end * m).reshape((end - start,) + shape[1:])


class _FlatFile:
    """A file seen as flat rows of its last axis. The handle (with its refusals) is made
    on first use; gathers read through one read-only mapping of the file that every
    thread of the call shares, released when the ``with`` block ends. Random rows of a
    file in the page cache cost a memory access each through a mapping and a system
    call each through positioned reads; a file cut short under the mapping raises
    ValueError, it never kills the process."""

    def __init__(self, path, shape, header=None):
        self.path = path
        self.shape = tuple(shape)
        self._header = header
        self.m = _prod(self.shape[1:-1])
        self.n_flat = int(self.shape[0]) * self.m
        self.row_items = int(self.shape[-1])
        self._master = None
        self._map = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._map is not None:
            self._map.close()
        self._map = None
        return False

    def check_size(self):
        """ValueError unless the file holds every row its header promises: a damaged or
        crafted header is refused before any batch is planned or any byte read."""
        mm = self.master
        _require_bytes(self.path, mm.data_offset + self.n_flat * self.row_items * mm.dtype.itemsize,
                       "the header's shape %s" % (self.shape,))

    @property
    def master(self):
        if self._master is None:
            if self._header is None:
                self._master = NPYMaster(self.path)
            else:
                shape, fortran_order, dtype, data_offset = self._header
                self._master = NPYMaster._of_header(self.path, (shape, fortran_order, dtype), data_offset)
        return self._master

    @property
    def mapped(self):
        if self._map is None:
            self.check_size()
            self._map = _kernels.NpyFileMap(_fspath(self.path))
        return self._map

    def gather(self, idx, rows, cols, out, col0, parallel=False):
        """out[rows[i], col0 + j] = flat row idx[i] at cols[j], as float32; indices that
        name no flat row are skipped."""
        mm = self.master
        if kernel_dtype(mm.dtype):
            _kernels.npy_gather_rows(self.mapped, mm.data_offset, self.n_flat, self.row_items, mm.dtype, idx, rows,
                                     cols, out, col0, parallel)
            return
        keep = (idx >= 0) & (idx < self.n_flat)
        rows = np.flatnonzero(keep) if rows is None else rows[keep]
        idx = idx[keep]
        n_sel = self.row_items if cols is None else len(cols)
        tmp = np.empty((len(idx), n_sel), dtype=mm.dtype)
        _kernels.npy_gather_rows(self.mapped, mm.data_offset, self.n_flat, self.row_items, mm.dtype, idx, None, cols,
                                 tmp, 0, parallel)
        out[rows, col0:col0 + n_sel] = tmp

    def read_range(self, f1, f2, cols, out, row0, col0, parallel=False):
        """out[row0 + r, col0 + j] = flat row f1 + r at cols[j] for f1 <= f1 + r < f2."""
        mm = self.master
        p = _fspath(self.path)
        if kernel_dtype(mm.dtype):
            _kernels.npy_read_rows(p, mm.data_offset, f1, f2 - f1, self.row_items, mm.dtype, cols, out, row0,
                                   col0, parallel)
            return
        n_sel = self.row_items if cols is None else len(cols)
        tmp = np.empty((f2 - f1, n_sel), dtype=mm.dtype)
        _kernels.npy_read_rows(p, mm.data_offset, f1, f2 - f1, self.row_items, mm.dtype, cols, tmp, 0, 0,
                               parallel)
        out[row0:row0 + f2 - f1, col0:col0 + n_sel] = tmp


def _flat_header(path):
    """(shape, fortran_order, dtype, data offset) of a file read by flat rows, its header
    read once for the whole call; a file of no dimension or a negative one is refused."""
    with open(path, "rb") as f:
        shape, fortran_order, dtype = _read_header(f)
        data_offset = f.tell()
    shape = tuple(shape)
    if len(shape) < 1:
        raise ValueError("flat-row reads need a file of at least one dimension: %s" % (path,))
    if any(int(x) < 0 for x in shape):
        raise ValueError("negative dimension in the header of %r: %s" % (path, shape))
    return shape, fortran_order, dtype, data_offset


def _positions(idx, f1, f2):
    return np.flatnonzero((idx >= f1) & (idx < f2))


def _load_idx_into(ff, dtype, idx, cols, batch_size, block_size, sort_index, verbose, use_numba, out, parallel):
    """The gather of ``load_npy_idx`` into a preallocated zero-filled float32 ``out``."""
    shape, n0 = ff.shape, int(ff.shape[0])
    n_rows_sel, n_cols_sel = out.shape
    B = _block_bytes(block_size)
    b, size_one_row = _batch_plan(shape, dtype, batch_size, B)
    if verbose:
        print("[+] data_all    = %s, mem = %s" % (shape, format(_prod(shape) * 4, ",.0f")))
        print("    data_sel    = %s, mem = %s"
              % ((n_rows_sel, n_cols_sel), format(n_rows_sel * n_cols_sel * 4, ",.0f")))
        print("    block_size  = %s = %s * %s" % (format(B, ",.0f"), format(b, ",.0f"), format(size_one_row, ".0f")))
    starts = _bar(range(0, n0, b), verbose, "load_npy_idx()")
    if len(starts):
        ff.check_size()
    idx_min = int(idx.min()) if n_rows_sel else 0
    idx_max = int(idx.max()) if n_rows_sel else -1
    if use_numba:
        # Through the mapping every listed row is read by itself and no batch buffer
        # exists, so one pass serves all batches; the bar still walks the batch plan.
        if len(starts) and idx_max >= 0 and idx_min < ff.n_flat:
            ff.gather(idx, None, cols, out, 0, parallel)
        else:
            out.fill(0)
        for p1 in starts:
            if p1 * ff.m > idx_max:
                break
    else:
        for p1 in starts:
            p2 = min(n0, p1 + b)
            f1, f2 = int(p1 * ff.m), int(p2 * ff.m)
            if f1 > idx_max:
                break
            if f2 <= idx_min:
                continue
            positions = _positions(idx, f1, f2)
            if len(positions) == 0:
                continue
            block = load_npy(ff.path, start=p1, end=p2, cols=cols, use_numba=False).reshape(-1, n_cols_sel)
            gathered = block[idx[positions] - f1]
            if sort_index:
                out[positions[0]:positions[-1] + 1] = gathered
            else:
                out[positions] = gathered
            del block, gathered
        gc.collect()
    if verbose:
        starts.close()  # pyright: ignore[reportAttributeAccessIssue]  # a bar where verbose (_bar)
    return out


def _n_cols_sel(shape, cols):
    return int(shape[-1]) if cols is None else len(cols)


def load_npy_idx(path: PathLike, idx: ArrayLike, cols: ArrayLike | None = None, batch_size: int | None = -1,
                 block_size: int | None = None, sort_index: bool = False, verbose: bool = False,
                 use_numba: bool = True) -> Array:
    """Flat rows ``idx`` of the file (last-axis positions ``cols``) as a float32 matrix;
    rows of indices that name no flat row are zero.

    A flat row is one last-axis row of the file seen as a table (a file of shape
    (a, b, c) holds a * b flat rows of c values).

    Parameters
    ----------
    path : str, bytes or path-like
    idx : array-like of int
        Flat row positions (any shape, read flat); booleans read as 0/1.
    cols : sequence of int, optional
        Last-axis positions (None: all).
    batch_size : int, default -1
        First-axis rows per batch (-1 or None: as many as fit in ``block_size``).
    block_size : int, optional
        MiB per batch (None or -1: 200).
    sort_index : bool, default False
        Gather the rows in ascending order of ``idx`` (the result is in that order too).
    verbose : bool, default False
        Print the sizes and the batch plan and show a progress bar over the batches.
    use_numba : bool, default True
        Gather with the compiled kernels (else numpy, reading the batches); the result
        is the same.

    Returns
    -------
    numpy.ndarray
        float32, shape (len(idx), number of columns).

    Raises
    ------
    IndexError
        Index values that are no integers, or column positions out of range.
    ValueError
        A file shorter than its header promises, or a zero ``batch_size``.
    """
    if sort_index:
        idx = np.sort(idx)
    idx = _index_array(idx)
    header = _flat_header(path)
    shape, dtype = header[0], header[2]
    if cols is not None:
        cols = _col_positions(cols, int(shape[-1]))
    # the compiled gather writes every row (zeros for indices that name no flat row)
    alloc = np.empty if use_numba and kernel_dtype(dtype) else np.zeros
    out = alloc((len(idx), _n_cols_sel(shape, cols)), dtype=np.float32)
    with _FlatFile(path, shape, header) as ff:
        return _load_idx_into(ff, dtype, idx, cols, batch_size, block_size, sort_index, verbose, use_numba, out,
                              True)


def ks_load_npy_idx(path: PathLike, idx: ArrayLike, cols: ArrayLike | None = None, batch_size: int | None = -1,
                    block_size: int | None = None, sort_index: bool = False, verbose: bool = False,
                    use_numba: bool = False, n_jobs: int = 8, ktimes: int = 1) -> Array:
    """``load_npy_idx`` over pieces of ``idx``, each gathered on a runner thread into its
    own rows of one result.

    Parameters
    ----------
    path, idx, cols, batch_size, block_size
        As in ``load_npy_idx``.
    sort_index : bool, default False
        Each piece gathers its indices in ascending order (the piece's rows are in that
        order too).
    verbose : bool, default False
        Handed to the runner.
    use_numba : bool, default False
        Changes nothing: the pieces are always gathered by the compiled kernels.
    n_jobs : int, default 8
        Runner threads; n <= 0 means every CPU the process may use.
    ktimes : int, default 1
        Pieces per thread: ``idx`` is cut into ``n_jobs * ktimes`` pieces.

    Returns
    -------
    numpy.ndarray
        float32, shape (len(idx), number of columns).

    Raises
    ------
    As ``load_npy_idx``.
    """
    header = _flat_header(path)
    shape, dtype = header[0], header[2]
    idx = _index_array(idx)
    if cols is not None:
        cols = _col_positions(cols, int(shape[-1]))
    # every piece writes all its rows: the compiled gather, or a fill with zeros
    alloc = np.empty if kernel_dtype(dtype) else np.zeros
    result = alloc((len(idx), _n_cols_sel(shape, cols)), dtype=np.float32)
    # The batch plan is the serial loader's (a zero batch size is refused, a plan of no
    # batch reads nothing); through the mapping one pass serves all batches.
    b, _ = _batch_plan(shape, dtype, batch_size, _block_bytes(block_size))
    starts = range(0, int(shape[0]), b)
    with _FlatFile(path, shape, header) as ff:
        if len(idx) and len(starts) and idx.min() < ff.n_flat and idx.max() >= 0:
            ff.mapped  # opened (and the file's size checked) once, before the pieces share it
        else:
            result.fill(0)
            return result

        def ks_run(p1, p2):
            if p1 >= p2:
                return None
            piece = idx[p1:p2]
            if sort_index:
                piece = np.sort(piece)
            # the compiled gather writes every row of the piece, zeros where an index
            # names no flat row
            ff.gather(piece, None, cols, result[p1:p2], 0)
            return None

        aks = get_aks(len(result), _n_pieces(n_jobs, ktimes))
        run_func(ks_run, aks, n_jobs=n_jobs, mode="sm", verbose=verbose)
    return result


def _multi_inputs(path_list: Sequence[PathLike], idx_list: Any, cols_list: Any, whole_allowed: bool
                  ) -> tuple[list[Any], list[Any], list[Any], int, list[int], bool]:
    """Per-file index lists (int64 arrays, or None each for whole files), column lists
    (int64 arrays or None), headers and selected sizes, checked."""
    if whole_allowed and idx_list is None:
        idx_list = [None] * len(path_list)
    if type(idx_list) is not list:
        idx_list = [idx_list] * len(path_list)
    if cols_list is None:
        cols_list = [None] * len(path_list)
    headers = [_flat_header(p) for p in path_list]
    shapes = [h[0] for h in headers]
    dtypes = [h[2] for h in headers]
    for p, h in zip(path_list, headers):  # before the result is sized by the headers
        _FlatFile(p, h[0], h).check_size()
    whole = whole_allowed and len(idx_list) > 0 and all(x is None for x in idx_list)
    if whole:
        n_rows_sel_list = [_prod(s[:-1]) for s in shapes]
    else:
        n_rows_sel_list = [len(x) for x in idx_list]
    if not len(path_list) == len(idx_list) == len(cols_list):
        raise AssertionError("path_list = %d, idx_list = %d, cols_list = %d"
                             % (len(path_list), len(idx_list), len(cols_list)))
    if len(set(n_rows_sel_list)) != 1:
        raise AssertionError("n_rows_sel_list = %s" % (n_rows_sel_list,))
    cols_list = [None if c is None else _col_positions(c, int(s[-1])) for c, s in zip(cols_list, shapes)]
    n_cols_sel_list = [_n_cols_sel(s, c) for s, c in zip(shapes, cols_list)]
    if not whole:
        for x in idx_list:
            if not isinstance(x, np.ndarray):
                raise TypeError("index lists must be numpy integer arrays, got %s" % type(x).__name__)
        idx_list = [_index_array(x) for x in idx_list]
    return idx_list, cols_list, headers, n_rows_sel_list[0], n_cols_sel_list, whole


def _print_file_lines(i, shape, n_rows_sel, n_cols_sel, B, b, size_one_row):
    print("[+] data_all_%02d = %s, mem = %s" % (i, shape, format(_prod(shape) * 4, ",.0f")))
    print("    data_sel_%02d = %s, mem = %s"
          % (i, (n_rows_sel, n_cols_sel), format(n_rows_sel * n_cols_sel * 4, ",.0f")))
    print("    block_size  = %s = %s * %s" % (format(B, ",.0f"), format(b, ",.0f"), format(size_one_row, ".0f")))


def load_npy_idx_multi(path_list: Sequence[PathLike], idx_list: Array | list[Array],
                       cols_list: list[ArrayLike | None] | None = None, batch_size: int | None = -1,
                       block_size: int | None = None, verbose: bool = False, use_numba: bool = True) -> Array:
    """Flat rows of several files side by side, one column block per file, in one
    float32 matrix (zero where an index names no flat row).

    Parameters
    ----------
    path_list : sequence of str, bytes or path-like
    idx_list : numpy.ndarray or list of numpy.ndarray
        Flat row positions in each file (one integer array for every file, or a list of
        one per file); every list selects the same number of rows.
    cols_list : list, optional
        Per file, its last-axis positions or None (all); None: all of every file.
    batch_size, block_size
        As in ``load_npy_idx``.
    verbose : bool, default False
        Print each file's sizes and show a progress bar over its batches.
    use_numba : bool, default True
        Changes nothing: the rows are always gathered by the compiled kernels.

    Returns
    -------
    numpy.ndarray
        float32, shape (rows selected, the files' columns added up).

    Raises
    ------
    TypeError
        An index list that is no numpy array.
    AssertionError
        Lists of other lengths than ``path_list``, or index lists of different lengths.
    IndexError, ValueError
        As ``load_npy_idx``.
    """
    idx_list, cols_list, headers, R, n_cols_sel_list, _ = _multi_inputs(path_list, idx_list, cols_list, False)
    dtypes = [h[2] for h in headers]
    if R and np.max(idx_list[0]) <= 1:
        print("\n********** IDX <= 1, YOU MAY USE mask as mask_idx, PLEASE CHECK! **********\n")
    C = sum(n_cols_sel_list)
    result, blank = _multi_result(R, C, dtypes, False)
    B = _block_bytes(block_size)
    if verbose:
        print("[+] data.shape  = %s, mem = %s" % (result.shape, format(R * C * 4, ",.0f")))

    def gather_file(ff, idx, cols, c1):
        if R:
            ff.gather(idx, None, cols, result, c1, True)

    _each_file(path_list, idx_list, cols_list, headers, R, n_cols_sel_list, batch_size, B, verbose, verbose,
               "load_npy_idx_multi()", gather_file, blank)
    return result


def _multi_result(R, C, dtypes, whole):
    """(the float32 result, blank(c1, n) that zeroes a column block no gather writes).
    The compiled gathers and the whole-file reads write every row of their block (zeros
    for indices that name no flat row), so the result needs no zero fill first unless
    a file's dtype takes the numpy path."""
    if whole or all(kernel_dtype(d) for d in dtypes):
        result = np.empty((R, C), dtype=np.float32)

        def blank(c1, n):
            result[:, c1:c1 + n] = 0
        return result, blank
    return np.zeros((R, C), dtype=np.float32), lambda c1, n: None


def ks_load_npy_idx_multi(path_list: Sequence[PathLike], idx_list: Array | list[Array] | None,
                          cols_list: list[ArrayLike | None] | None = None, batch_size: int | None = -1,
                          block_size: int | None = 4000, verbose: int = 0, use_numba: bool = False,
                          n_jobs: int = 16, ktimes: int = 10) -> Array:
    """``load_npy_idx_multi`` read by pieces on the runner's threads.

    Parameters
    ----------
    path_list, cols_list, batch_size
        As in ``load_npy_idx_multi``.
    idx_list : numpy.ndarray, list of numpy.ndarray or None
        As in ``load_npy_idx_multi``; None (or a list of None only) reads every flat row
        of every file, which must then hold the same number of flat rows.
    block_size : int, optional, default 4000
        MiB per batch (None or -1: 200).
    verbose : int, default 0
        1: a progress bar over each file's batches; 2: also each file's sizes.
    use_numba : bool, default False
        Changes nothing: the rows are always gathered by the compiled kernels.
    n_jobs : int, default 16
        Runner threads; n <= 0 means every CPU the process may use.
    ktimes : int, default 10
        Pieces per thread when whole files are read (``n_jobs * ktimes`` pieces); a
        gather of listed rows takes one piece per thread.

    Returns
    -------
    numpy.ndarray
        float32, shape (rows selected, the files' columns added up).

    Raises
    ------
    As ``load_npy_idx_multi``.
    """
    idx_list, cols_list, headers, R, n_cols_sel_list, whole = _multi_inputs(path_list, idx_list, cols_list, True)
    dtypes = [h[2] for h in headers]
    C = sum(n_cols_sel_list)
    result, blank = _multi_result(R, C, dtypes, whole)
    B = _block_bytes(block_size)
    if verbose >= 2:
        print("[+] data.shape  = %s, mem = %s" % (result.shape, format(R * C * 4, ",.0f")))

    def gather_file(ff, idx, cols, c1):
        if R == 0:
            return
        if whole:
            ff.master  # the refusals come before any piece runs

            def ks_run(q1, q2):
                if q1 < q2:
                    ff.read_range(q1, q2, cols, result, q1, c1)
            aks = get_aks(R, _n_pieces(n_jobs, ktimes))
        else:
            if idx.max() < 0 or idx.min() >= ff.n_flat:
                blank(c1, ff.row_items if cols is None else len(cols))
                return
            ff.mapped  # opened once, before the pieces share it

            def ks_run(q1, q2):
                if q1 < q2:
                    ff.gather(idx[q1:q2], None, cols, result[q1:q2], c1)
            # every listed row costs the same, so one piece per worker is enough
            aks = get_aks(R, _n_pieces(n_jobs, 1))
        run_func(ks_run, aks, n_jobs=n_jobs, mode="sm", verbose=False)

    _each_file(path_list, idx_list, cols_list, headers, R, n_cols_sel_list, batch_size, B, verbose >= 2,
               verbose >= 1, "ks_load_npy_idx_multi()", gather_file, blank)
    return result


def _each_file(path_list, idx_list, cols_list, headers, R, n_cols_sel_list, batch_size, B, show_lines, show_bar,
               desc, gather_file, blank):
    """Size lines and batch bar of every file, and gather_file(file, index list,
    columns, first result column) once per file (blank(first column, width) for a file
    with no batch): through the mapping, or by row-range reads straight into the
    result, no batch buffer is held, so the batch plan only sets what the report and
    the bar show."""
    for i, path in enumerate(path_list):
        shape, dtype = headers[i][0], headers[i][2]
        b, size_one_row = _batch_plan(shape, dtype, batch_size, B)
        if show_lines:
            _print_file_lines(i, shape, R, n_cols_sel_list[i], B, b, size_one_row)
        starts = _bar(range(0, int(shape[0]), b), show_bar, desc)
        with _FlatFile(path, shape, headers[i]) as ff:
            if len(starts):
                ff.check_size()
                gather_file(ff, idx_list[i], cols_list[i], sum(n_cols_sel_list[:i]))
            else:
                blank(sum(n_cols_sel_list[:i]), n_cols_sel_list[i])
        if show_bar:
            for _ in starts:
                pass
            starts.close()  # pyright: ignore[reportAttributeAccessIssue]  # a bar where show_bar (_bar)


# ----------------------------------------------------------------------------- id grid and export
def _to_numpy(df, cols, k=20, verbose=False):
    a = np.zeros((len(df), len(cols)), dtype=np.float32)
    p1p2_list = list(range(0, len(cols), k))
    if not p1p2_list:
        raise IndexError("no chunk of columns to convert (cols = %r, k = %r)" % (cols, k))
    p1p2_list.append(len(cols))
    for i in _bar(range(len(p1p2_list) - 1), verbose):
        ci, cj = p1p2_list[i], p1p2_list[i + 1]
        a[:, ci:cj] = df[cols[ci:cj]].to_numpy()
    return a


@overload
def get_df_id_all(id_list: Sequence[Column], cols_id: Sequence[str] | None = None,
                  method: Literal["pd"] = "pd") -> pd.DataFrame: ...
@overload
def get_df_id_all(id_list: Sequence[Column], cols_id: Sequence[str] | None, method: Literal["pl"]) -> pl.DataFrame: ...
@overload
def get_df_id_all(id_list: Sequence[Column], cols_id: Sequence[str] | None = None, *,
                  method: Literal["pl"]) -> pl.DataFrame: ...
def get_df_id_all(id_list: Sequence[Column], cols_id: Sequence[str] | None = None,
                  method: Literal["pd", "pl"] = "pd") -> Frame:
    """Every combination of the id lists, one row each, the last list varying fastest.

    Parameters
    ----------
    id_list : sequence of array-like
        The values of each id column: each a list, range, numpy array or pandas or
        polars Series, never one scalar.
    cols_id : sequence of str, optional
        The column names (None: "x0", "x1", ...).
    method : str, default "pd"
        "pd" returns a pandas DataFrame, "pl" a polars DataFrame.

    Returns
    -------
    pandas.DataFrame or polars.DataFrame
        ``prod(len(x) for x in id_list)`` rows, e.g.
        ``get_df_id_all([np.arange(2), np.arange(5), np.arange(100)], cols_id=["di", "ti", "ii"])``
        has 1,000 rows.
    """
    if cols_id is None:
        cols_id = ["x%d" % i for i in range(len(id_list))]
    if method == "pd":
        df_id_all = pd.MultiIndex.from_product(id_list).to_frame().reset_index(drop=True)
        df_id_all.columns = cols_id
    elif method == "pl":
        sizes = [len(x) for x in id_list]
        df_id_all = pl.DataFrame()
        for i in range(len(id_list)):
            values = id_list[i]
            if i + 1 < len(id_list):
                values = np.repeat(values, np.prod(sizes[i + 1:]))
            for j in range(i - 1, -1, -1):
                values = np.tile(values, sizes[j])
            df_id_all = df_id_all.with_columns(pl.Series(str(cols_id[i]), values))
    return df_id_all


def _id_codes(col, values):
    """(codes, repeated): for each entry of the table column ``col`` (a polars Series),
    the position in the id list ``values`` of the first value equal to it, -1 when the
    list lacks it; ``repeated`` tells whether the list holds a value twice. A missing id
    (null, or NaN in a float column) is placed, as pandas' reindex places it, at the
    first missing value of the list (None, NaN or NaT), and is left out when the list
    holds none."""
    missing = np.asarray(pd.isna(values), dtype=bool).reshape(-1) if len(values) else np.zeros(0, bool)
    if len(missing) != len(values):
        missing = np.zeros(len(values), dtype=bool)  # values that are sequences themselves
    if missing.any():
        kept = values[~missing] if isinstance(values, np.ndarray) else [v for v, m in zip(values, missing) if not m]
        lv, col = _id_values(kept, col) if len(kept) else (pl.Series("v", [], dtype=col.dtype), col)
        present = np.flatnonzero(~missing)
    else:
        lv, col = _id_values(values, col)
        present = None
    repeated = lv.n_unique() != len(lv) or int(missing.sum()) > 1
    row_missing = None  # only looked at where a row can miss its id
    if col.dtype.is_float():
        row_missing = col.is_nan().fill_null(True)
    elif col.null_count():
        row_missing = col.is_null()
    n_missing = 0 if row_missing is None else int(row_missing.sum())
    if n_missing:
        # the missing ids take any other id for the lookup, then their own place
        col = col.fill_nan(None) if col.dtype.is_float() else col
        col = col.fill_null(strategy="forward").fill_null(strategy="backward")
    codes = _present_codes(col, lv)
    if present is not None and len(present):
        codes = np.where(codes >= 0, present[np.maximum(codes, 0)], -1)
    if n_missing:
        # rows miss ids only where row_missing was made
        codes[row_missing.to_numpy()] = (  # pyright: ignore[reportOptionalMemberAccess]
            np.flatnonzero(missing)[0] if missing.any() else -1)
    return codes, repeated


_UNITS = ("ns", "us", "ms")  # finest first


def _id_values(values, col):
    """(the id list's values as a polars Series to look ``col`` up in, ``col``). Times go
    through pandas, which keeps every digit they hold (the frame library's conversion of
    time objects stops at microseconds); where the list holds times finer than the column,
    both are compared in the finer unit, as pandas compares them."""
    dtype = col.dtype
    if dtype == pl.Date or isinstance(dtype, (pl.Datetime, pl.Duration)):
        times = pd.Series(values) if not isinstance(values, pd.Series) else values
        if times.dtype.kind in "mM":
            lv = pl.from_pandas(times.reset_index(drop=True)).rename("v")
            if dtype == pl.Date and isinstance(lv.dtype, pl.Datetime):
                return lv, col.cast(pl.Datetime(lv.dtype.time_unit))
            if isinstance(lv.dtype, type(dtype)) and dtype != pl.Date:
                # Both are Datetime or both Duration here, each with a unit of _UNITS: the
                # checker neither narrows the list's dtype by the class of the column's nor
                # keeps the units' literal type through min.
                unit = min(dtype.time_unit, lv.dtype.time_unit,  # pyright: ignore[reportAttributeAccessIssue]
                           key=_UNITS.index)
                dtype = (pl.Datetime(unit, dtype.time_zone)  # pyright: ignore[reportArgumentType]
                         if isinstance(dtype, pl.Datetime)
                         else pl.Duration(unit))  # pyright: ignore[reportArgumentType]
                return lv.cast(dtype, strict=True), col.cast(dtype)
            return lv.cast(dtype, strict=True), col
    return pl.Series("v", values).cast(dtype, strict=True), col


def _present_codes(col, lv):
    """The position in ``lv`` (no missing value) of each entry of ``col``, -1 where it
    lacks it; an entry of ``col`` still missing (every id was) finds nothing."""
    if len(lv) == 0:
        return np.full(len(col), -1, dtype=np.int64)
    exact = col.dtype.is_integer() or col.dtype.is_temporal()
    if exact and col.null_count() == 0:
        a, v = col.to_numpy(), lv.to_numpy()
        if a.dtype.kind in "iumM" and v.dtype.kind in "iumM":  # times of day come as objects: join them
            return _kernels.npy_lookup_codes(np.ascontiguousarray(_as_int64(a)),
                                             np.ascontiguousarray(_as_int64(v)))
    if col.dtype.is_numeric() and col.null_count() == 0:
        a, v = col.to_numpy(), lv.to_numpy()
        order = np.argsort(v, kind="stable")
        sv = v[order]
        j = np.minimum(np.searchsorted(sv, a), len(sv) - 1)
        hit = sv[j] == a
        return np.where(hit, order[j], -1).astype(np.int64)
    right = pl.DataFrame({"v": lv, "i": np.arange(len(lv), dtype=np.int64)}).unique("v", keep="first",
                                                                                   maintain_order=True)
    joined = col.rename("v").to_frame().join(right, on="v", how="left", maintain_order="left")
    return joined["i"].fill_null(-1).to_numpy().astype(np.int64)


def _as_int64(a):
    """Integers and times as int64 codes that compare like the values."""
    return a.view(np.int64) if a.dtype.kind in "mM" else a.astype(np.int64, copy=False)


def _grid_positions(fetched, cols_id, id_list):
    """(flat grid position of every table row or -1, whether an id list repeats a
    value); refuses a table that holds one grid combination twice."""
    pos = np.zeros(fetched.height, dtype=np.int64)
    valid = np.ones(fetched.height, dtype=bool)
    repeated = False
    for c, values in zip(cols_id, id_list):
        codes, rep = _id_codes(fetched[c], values)
        repeated = repeated or rep
        pos = pos * len(values) + codes
        valid &= codes >= 0
    pos[~valid] = -1
    n_cells = _prod([len(x) for x in id_list])
    dup = _kernels.npy_first_duplicate(pos, n_cells)
    if dup >= 0:
        row = fetched.select(list(cols_id)).row(dup)
        raise ValueError("the table holds the id combination %s = %s more than once" % (list(cols_id), row))
    return pos, repeated


def _float32_cols(df, names):
    """``df`` with every column of ``names`` cast to Float32 (missing values stay missing)."""
    casts = [pl.col(c).cast(pl.Float32) for c in names if "float32" not in str(df.schema[c]).lower()
             and "f32" not in str(df.schema[c]).lower()]
    return df.with_columns(casts) if casts else df


def _drop_all(df):
    for c in list(df.columns):
        df.drop_in_place(c)


def _is_missing(x):
    r = pd.isna(x)
    return isinstance(r, (bool, np.bool_)) and bool(r)


def _sorted_ids(df_id, cols_id):
    """The distinct values of each id column, ascending; a missing value (NaN, None,
    NaT) is a value of its own, placed last."""
    out = []
    for c in cols_id:
        values = pd.Series(df_id[c].unique()).tolist()
        missing = [x for x in values if _is_missing(x)]
        out.append(sorted(x for x in values if not _is_missing(x)) + missing[:1])
    return out


def _name_lists(call: str, **cols: object) -> None:
    """Refuses one bare text where a list of names is asked for, before anything is stored:
    read as a list it would name a column per letter."""
    for arg, names in cols.items():
        if isinstance(names, str):
            raise TypeError("%s takes a list of names for %s, not one text: write %s=[%r]"
                            % (call, arg, arg, names))


def to_mdnpy(dm_dict: MutableMapping[str, Tabulon], cols_id: Sequence[str], cols_data: Sequence[str],
             cols_mask: Sequence[str], id_list: list[Any] | None = None,
             free_raw: bool = False) -> tuple[Array, Array | None, list[Any]]:
    """The container's table "T0" as dense float32 arrays over the grid of its id lists:
    (data array, mask array or None, id lists); NaN where the table lacks a combination.

    Parameters
    ----------
    dm_dict : dict
        ``{"dm": container}``: a dict, so that ``free_raw`` can let the container go.
    cols_id : sequence of str
        The id columns of "T0" (e.g. ["di", "ii"]): one axis of the grid each.
    cols_data : sequence of str
        The columns whose values fill the data array, in this order (not empty).
    cols_mask : sequence of str
        Stored mask names: each is also stored as the int32 column "MASK_<name>" of
        "T0" and fills the mask array.
    id_list : list, optional
        The values along each axis, one list or array per id column (None: the distinct
        values of each column, ascending, a missing value last). A combination the table
        lacks is NaN; a table row whose ids are not in the lists is left out.
    free_raw : bool, default False
        Remove ``dm_dict["dm"]`` once the values are read, so that the container's
        memory can go before the arrays are made.

    Returns
    -------
    tuple
        (data: float32 of shape ``lens + (len(cols_data),)``, mask: float32 of shape
        ``lens + (len(cols_mask),)`` or None without masks, the id lists used), where
        ``lens`` are the lengths of the id lists.

    Raises
    ------
    ValueError
        As many id lists as id columns are needed; a table holding one combination of
        ids twice; a mask of another length than "T0".
    IndexError
        An empty ``cols_data``.
    KeyError
        An unknown mask.
    TypeError
        One text in place of a list of names (``cols_id="di"``).
    """
    _name_lists("to_mdnpy", cols_id=cols_id, cols_data=cols_data, cols_mask=cols_mask)
    dm = dm_dict["dm"]
    n_rows = len(dm)
    masks = [dm.masker.mask_of(m, n_rows) for m in cols_mask]  # every mask checked before one is stored
    mask_names = []
    for m, mask in zip(cols_mask, masks):
        name = "MASK_" + str(m)
        dm.set_by_col(name, np.asarray(mask).astype(np.int32))
        mask_names.append(name)
    df_id = dm.get_cols_pandas(cols_id) if id_list is None else None
    if id_list is None:
        id_list = _sorted_ids(df_id, cols_id)
    if len(id_list) != len(cols_id):
        raise ValueError("id_list holds %d lists for %d id columns" % (len(id_list), len(cols_id)))
    if len(cols_data) == 0:
        raise IndexError("cols_data is empty")
    sizes = tuple(len(x) for x in id_list)
    fetched = dm.get_cols_polars(list(cols_id) + list(cols_data) + mask_names)
    # every check (combinations held twice, values that do not become float32) comes
    # before the container can be dropped
    pos, repeated = _grid_positions(fetched, cols_id, id_list)
    fetched = _float32_cols(fetched, list(cols_data) + mask_names)
    if repeated:
        # an id list that repeats a value puts one table row into several cells: join
        grid = pd.MultiIndex.from_product(id_list).to_frame().reset_index(drop=True)
        grid.columns = list(cols_id)
        if df_id is None:
            df_id = dm.get_cols_pandas(cols_id)
        grid = grid.astype(df_id.dtypes.to_dict())
        grid = pl.DataFrame(grid).with_columns([pl.col(c).cast(fetched.schema[c]) for c in cols_id])
        # a missing id (null, or NaN of a float id) meets the missing id of the list
        floats = [pl.col(c).fill_nan(None) for c in cols_id if fetched.schema[c].is_float()]
        if floats:
            grid, fetched = grid.with_columns(floats), fetched.with_columns(floats)
        source = grid.join(fetched, on=list(cols_id), how="left", maintain_order="left", nulls_equal=True)
        del grid
        pos = None
    else:
        source = fetched
    del df_id, dm
    gc.collect()
    if free_raw:
        del dm_dict["dm"]
        gc.collect()

    def dense(names):
        vals = _to_numpy(source, names)
        if pos is None:
            return np.ascontiguousarray(vals.reshape(sizes + (len(names),)))
        out = np.full((_prod(sizes), len(names)), np.nan, dtype=np.float32)
        _kernels.npy_scatter_rows(out, pos, vals)
        return out.reshape(sizes + (len(names),))

    a_mask = dense(mask_names) if mask_names else None
    a_data = dense(list(cols_data))
    _drop_all(source)
    if source is not fetched:
        _drop_all(fetched)
    del source, fetched
    gc.collect()
    return a_data, a_mask, id_list


def _check_file_name(name, what):
    # only a separator, NUL or a whole name of "." or ".." can point outside the
    # directory; "a..b" is an ordinary file name
    s = str(name)
    bad = ["/", "\0", os.sep] + ([os.altsep] if os.altsep else [])
    if s in ("", ".", "..") or any(b in s for b in bad):
        raise ValueError("%s %r would leave the export directory" % (what, name))


_EXPORT_PREFIX = ".ks-export-"


def _fsync_path(path, directory=False):
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    try:
        os.fsync(fd)
    except OSError:
        if not directory:  # some file systems cannot sync a directory; files they can
            raise
    finally:
        os.close(fd)


def _finish_export(stage, dir_text):
    """Moves the files of a complete export (its manifest, written last, lists them)
    into place; files already moved are passed over."""
    with open(os.path.join(stage, "commit"), "rb") as f:
        pairs = json.loads(f.read().decode("utf-8", "surrogateescape"))
    for staged, final in pairs:
        src = os.path.join(stage, staged)
        if os.path.exists(src):
            os.replace(src, "%s/%s" % (dir_text, final))


def _clean_exports(dir_text):
    """Leftovers of killed exports into dir_text: one that had written its manifest is
    completed, any other is removed. An export still running holds the lock of its
    directory and is left alone."""
    for name in os.listdir(dir_text):
        if not name.startswith(_EXPORT_PREFIX) or name.endswith(".lock"):
            continue
        stage = os.path.join(dir_text, name)
        if os.path.islink(stage) or not os.path.isdir(stage):
            continue
        lock = stage + ".lock"
        try:
            fd = os.open(lock, os.O_RDWR)
        except FileNotFoundError:
            fd = None  # the lock exists before its directory and goes after it: a leftover
        try:
            if fd is not None:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    continue
            if os.path.exists(os.path.join(stage, "commit")):
                _finish_export(stage, dir_text)
            shutil.rmtree(stage, ignore_errors=True)
            if fd is not None:
                os.unlink(lock)
        finally:
            if fd is not None:
                os.close(fd)


def _open_export(dir_text):
    """(staging directory, descriptor holding its lock) of a new export. The lock file is
    locked under a name of its own first and then renamed, so no other export ever sees
    it unlocked."""
    while True:
        stage = os.path.join(dir_text, _EXPORT_PREFIX + secrets.token_hex(4))
        if os.path.lexists(stage) or os.path.lexists(stage + ".lock"):
            continue
        tmp = stage + ".new"
        fd = os.open(tmp, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.rename(tmp, stage + ".lock")
        os.mkdir(stage)
        return stage, fd


def _close_export(stage, fd):
    shutil.rmtree(stage, ignore_errors=True)
    try:
        os.unlink(stage + ".lock")
    except FileNotFoundError:
        pass
    os.close(fd)


def _commit_export(stage, dir_text, pairs):
    """Moves the staged files over their final names, all or none: the data reach the
    disk, then the manifest, then the renames; a failure among the renames puts the
    old files back, and a process killed among them leaves the manifest for the next
    export to finish."""
    for staged, _ in pairs:
        _fsync_path(os.path.join(stage, staged))
    manifest = os.path.join(stage, "commit")
    with open(manifest + ".new", "wb") as f:
        f.write(json.dumps(pairs).encode("utf-8", "surrogateescape"))
        f.flush()
        os.fsync(f.fileno())
    os.rename(manifest + ".new", manifest)
    _fsync_path(stage, directory=True)
    done = []  # (final path, backup of the old file or None), in the order moved
    try:
        for i, (staged, final) in enumerate(pairs):
            target = "%s/%s" % (dir_text, final)
            old = os.path.join(stage, "old-%d" % i)
            try:
                os.link(target, old, follow_symlinks=False)
            except FileNotFoundError:
                old = None
            except OSError:
                os.rename(target, old)  # no hard links here: the old file itself is the backup
            done.append((target, old))
            os.replace(os.path.join(stage, staged), target)
    except BaseException:
        for target, old in reversed(done):
            if old is not None:
                os.replace(old, target)
            elif os.path.lexists(target):
                os.unlink(target)
        os.unlink(manifest)
        raise
    _fsync_path(dir_text, directory=True)


def to_mdnpy_and_dump(dm_dict: MutableMapping[str, Tabulon], cols_id: Sequence[str], cols_data: Sequence[str],
                      cols_mask: Sequence[str], id_list: list[Any] | None = None, path: PathLike = "./",
                      batch_size: int = 100, verbose: bool = False, data_name: str = "data.npy") -> None:
    """Write "T0" of the container as a dense float32 data file and one mask file per
    mask, batch by batch over the first id list. The files are written into a fresh
    hidden directory beside them and moved over the old ones, all together, only after
    the last batch; leftovers of killed exports into the same directory are finished
    or removed first.

    Parameters
    ----------
    dm_dict, cols_id, cols_data, cols_mask
        As in ``to_mdnpy``.
    id_list : list, optional
        As in ``to_mdnpy``; given, it must be a list.
    path : str, bytes or path-like, default "./"
        The directory of the files (made when missing).
    batch_size : int, default 100
        Values of the first id list per batch.
    verbose : bool, default False
        A progress bar over the batches and the memory in use after each.
    data_name : str, default "data.npy"
        The data file's name; each mask goes to "mask_<name>.npy".

    Returns
    -------
    None

    Raises
    ------
    As ``to_mdnpy``; also ValueError for a file name holding a separator or one too long
    for the file system, a zero ``batch_size`` or a data name that is a mask's file name,
    IndexError for a negative ``batch_size`` or an empty first id list, TypeError for an
    ``id_list`` that is no list, IsADirectoryError where a file would replace a
    directory.
    """
    _name_lists("to_mdnpy_and_dump", cols_id=cols_id, cols_data=cols_data, cols_mask=cols_mask)
    _check_file_name(data_name, "data_name")
    for m in cols_mask:
        _check_file_name(m, "mask name")
    batch_size = _as_int(batch_size, "batch_size")
    if batch_size == 0:
        raise ValueError("batch_size must be positive, got 0")
    if batch_size < 0:
        raise IndexError("batch_size must be positive, got %d: no batch bounds" % batch_size)
    dir_text = os.fsdecode(os.fspath(path))
    finals = [str(data_name)] + ["mask_%s.npy" % (m,) for m in cols_mask]
    if str(data_name) in finals[1:]:
        raise ValueError("data_name %r is also the file name of a mask" % (data_name,))
    os.makedirs(dir_text, exist_ok=True)
    name_max = os.pathconf(dir_text, "PC_NAME_MAX")
    for f in finals:
        if len(os.fsencode(f)) > name_max:
            raise ValueError("file name %r is longer than the %d bytes the file system allows" % (f, name_max))
        if os.path.isdir("%s/%s" % (dir_text, f)):
            raise IsADirectoryError("%s/%s is a directory: the export cannot replace it" % (dir_text, f))
    dm = dm_dict["dm"]
    if id_list is None:
        id_list = _sorted_ids(dm.get_cols_pandas(cols_id), cols_id)
    if type(id_list) is not list:
        raise TypeError("id_list must be a list, got %s" % type(id_list).__name__)
    if len(id_list) != len(cols_id):
        raise ValueError("id_list holds %d lists for %d id columns" % (len(id_list), len(cols_id)))
    if len(cols_data) == 0:
        raise IndexError("cols_data is empty")
    if len(id_list[0]) == 0:
        raise IndexError("the first id list is empty")
    for m in cols_mask:
        dm.masker.mask_of(m, len(dm))
    probe = dm.get_cols_polars(list(cols_id) + list(cols_data))
    _grid_positions(probe, cols_id, id_list)
    _float32_cols(probe, list(cols_data))
    del probe, dm
    gc.collect()

    mask_shape = tuple(len(x) for x in id_list)
    data_shape = mask_shape + (len(cols_data),)
    id_list_0 = id_list[0].copy()
    n = len(id_list_0)
    staged: dict[str, str] = {}  # final name -> short name inside the staging directory
    for f in finals:
        staged.setdefault(f, str(len(staged)))
    bounds = list(range(0, n, batch_size)) + [n]
    _clean_exports(dir_text)
    stage, lock_fd = _open_export(dir_text)
    tmps = [os.path.join(stage, staged[f]) for f in finals]
    try:
        for i in _bar(range(len(bounds) - 1), verbose):
            pi, pj = bounds[i], bounds[i + 1]
            id_list[0] = id_list_0[pi:pj]
            a_data, a_mask, _ = to_mdnpy(dm_dict, cols_id, cols_data, cols_mask, id_list=id_list, free_raw=False)
            dump_npy(a_data, tmps[0], pi, pj, data_shape)
            if a_mask is not None:  # None exactly when there is no mask to write
                for mi in range(len(cols_mask)):
                    dump_npy(a_mask[..., mi], tmps[1 + mi], pi, pj, mask_shape)
            del a_data, a_mask
            gc.collect()
            if verbose:
                get_mem_cur()
                get_mem_max()
        _commit_export(stage, dir_text, [[staged[f], f] for f in staged])
    finally:
        id_list[0] = id_list_0
        _close_export(stage, lock_fd)
    return None
