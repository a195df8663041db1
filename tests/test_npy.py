"""Array files: in-place NPY access by row range, column and flat-row reads from one or
several files, the id grid and the dense export of a container table."""
import datetime as dt
import os
import struct

import numpy as np
import numpy.lib.format as npf
import pandas as pd
import polars as pl
import pytest

from kestrova.core.Tabulon import Tabulon
import kestrova as ks
from kestrova.util import npy


def _write_npy(path, a, header_len, version=(1, 0), fortran=False):
    """An NPY file whose header (magic to newline) is exactly header_len bytes long."""
    shape = "(%s%s)" % (",".join(map(str, a.shape)), "," if a.ndim == 1 else "")
    text = "{'descr':%r,'fortran_order':%r,'shape':%s}" % (npf.dtype_to_descr(a.dtype), fortran, shape)
    prefix = 8 + (2 if version == (1, 0) else 4)
    pad = header_len - prefix - len(text) - 1
    assert pad >= 0, (header_len, text)
    hdr = (text + " " * pad + "\n").encode("latin1")
    with open(path, "wb") as f:
        f.write(npf.magic(*version))
        f.write(struct.pack("<H" if version == (1, 0) else "<I", len(hdr)))
        f.write(hdr)
        f.write((a.T if fortran else a).tobytes())


def _bytes(path):
    with open(path, "rb") as f:
        return f.read()


# ----------------------------------------------------------------------------- header and handle
@pytest.mark.parametrize("version", [(1, 0), (2, 0)])
@pytest.mark.parametrize("header_len", [64, 128, 320, 640, 704, 100])
def test_handle_header_matrix(tmp_path, version, header_len):
    # 100 is no multiple of 64 and 704 is past 640: both still read where the data begin
    a = np.arange(12, dtype="<i4").reshape(3, 4) * 7
    p = str(tmp_path / "a.npy")
    _write_npy(p, a, header_len, version)
    m = npy.NPYMaster(p)
    assert (m.shape, m.fortran_order, m.dtype) == ((3, 4), False, np.dtype("<i4"))
    assert (m.data_offset, m.chunk_size) == (header_len, 16)
    assert npy.read_npy_header(p) == ((3, 4), False, np.dtype("<i4"))
    np.testing.assert_array_equal(m.read(), a)
    np.testing.assert_array_equal(m.read(1, 3), a[1:])
    np.testing.assert_array_equal(npy.load_npy(p, cols=[3, 0]), a[:, [3, 0]])
    m.write(np.full((1, 4), -1, "<i4"), 2, 3)
    a[2] = -1
    np.testing.assert_array_equal(np.load(p), a)


def test_handle_refusals(tmp_path):
    p = str(tmp_path / "f.npy")
    _write_npy(p, np.zeros((3, 2), np.float32), 128, fortran=True)
    with pytest.raises(NotImplementedError, match="fortran_order not support yet!"):
        npy.NPYMaster(p)
    with pytest.raises(NotImplementedError, match="fortran_order not support yet!"):
        npy.load_npy_idx(p, np.array([0]))
    with pytest.raises(FileNotFoundError):
        npy.NPYMaster(str(tmp_path / "missing.npy"))
    with open(p, "r+b") as f:  # version 3.0 has no header reader
        f.seek(6)
        f.write(bytes([3, 0]))
    with pytest.raises(AttributeError):
        npy.read_npy_header(p)


@pytest.mark.parametrize("dtype, shape, chunk", [
    ("<f4", (7,), 4), ("<i8", (5, 3), 24), ("<f4", (4, 3, 2), 24), (">f8", (4, 3), 24), ("<f4", (0, 5), 20),
    ("<f4", (3, 0), 0),
])
def test_handle_rows_and_byte_order(tmp_path, dtype, shape, chunk):
    a = (np.arange(int(np.prod(shape))) * 1.5).astype(dtype).reshape(shape)
    p = str(tmp_path / "a.npy")
    np.save(p, a)
    m = npy.NPYMaster(p)
    assert m.chunk_size == chunk and m.data_offset % 64 == 0
    r = m.read()
    assert r.dtype == np.dtype(dtype) and not r.flags.writeable
    np.testing.assert_array_equal(r, np.load(p))
    assert m.read(0, 0).shape == (0,) + shape[1:]
    if shape == (7,):
        assert m.read(2, 5).shape == (3,)


def test_write_checks_and_layout(tmp_path):
    p = str(tmp_path / "a.npy")
    npy.NPYMaster.allocate(p, (10, 3), np.float32)
    m = npy.NPYMaster(p)
    before = _bytes(p)
    with pytest.raises(AssertionError, match=r"^data\.shape = \(3, 3\), shape_cur = \(2, 3\)$"):
        m.write(np.ones((3, 3), np.float32), 2, 4)
    bad = [
        (ValueError, lambda: m.write(np.ones((2, 3), np.float32), -2, 0)),  # would land in the header
        (ValueError, lambda: m.write(np.ones((2, 3), np.float32), 9, 11)),
        (ValueError, lambda: m.write(np.ones((0, 3), np.float32), 5, 4)),
        (TypeError, lambda: m.write(np.ones((2, 3), np.float64), 0, 2)),
        (ValueError, lambda: m.read(-1, 2)),
        (ValueError, lambda: m.read(0, 11)),
        (IndexError, lambda: m.read_cols(0, 2, [3])),
        (IndexError, lambda: m.read_cols(0, 2, [0.5])),
        (IndexError, lambda: m.read_cols(0, 0, [0])),
        (TypeError, lambda: m.read_cols(0, 2, 1)),  # one position is no column list
    ]
    for err, call in bad:
        with pytest.raises(err):
            call()
    assert _bytes(p) == before
    f = np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3))
    m.write(f, 4, 6)
    np.testing.assert_array_equal(np.load(p)[4:6], f)
    os.remove(p)
    with pytest.raises(FileNotFoundError):
        m.write(f, 4, 6)
    assert not os.path.exists(p)


def test_short_data_fail_reads(tmp_path):
    p = str(tmp_path / "a.npy")
    np.save(p, np.arange(40, dtype=np.float32).reshape(10, 4))
    with open(p, "r+b") as f:
        f.truncate(os.path.getsize(p) - 20)  # the last row and a bit are gone
    m = npy.NPYMaster(p)
    np.testing.assert_array_equal(m.read(0, 8), np.arange(32).reshape(8, 4))
    for call in (lambda: m.read(), lambda: npy.load_npy_idx(p, np.array([9])),
                 lambda: npy.ks_load_npy(p), lambda: npy.ks_load_npy_idx_multi([p], None)):
        with pytest.raises(ValueError):
            call()


def test_allocate_replaces_at_exact_length(tmp_path):
    p = str(tmp_path / "a.npy")
    np.save(p, np.ones((100, 50)))
    npy.NPYMaster.allocate(p, (4, 5))
    a = np.load(p)
    assert a.shape == (4, 5) and a.dtype == np.float32 and not a.any()
    assert os.path.getsize(p) == npy.NPYMaster(p).data_offset + 80


# ----------------------------------------------------------------------------- load and dump
def test_load_dump_paths(tmp_path, rng):
    a = rng.standard_normal((30, 4)).astype(np.float32)
    p = str(tmp_path / "a.npy")
    np.save(p, a)
    np.testing.assert_array_equal(npy.load_npy(p, 10, 20, [0], method="raw"), a)
    assert not npy.load_npy(p, 3, 9).flags.writeable
    for method in ("master", "anything"):
        np.testing.assert_array_equal(npy.load_npy(p, 3, 9, [2, 0, 2], method=method), a[3:9][:, [2, 0, 2]])
    npy.dump_npy(np.arange(5), p)  # any old file is replaced by one shaped like the array
    np.testing.assert_array_equal(np.load(p), np.arange(5))

    q = str(tmp_path / "q.npy")
    npy.dump_npy(a[:10], q, 10, 20, (100, 4))
    npy.dump_npy(a[10:20], q, 20, 30, (7, 7))  # the existing file's header governs
    b = np.load(q)
    assert b.shape == (100, 4)
    np.testing.assert_array_equal(b[10:30], a[:20])
    assert not b[:10].any() and not b[30:].any()

    npy.dump_npy(a, str(tmp_path / "x"), method="raw")
    assert os.path.exists(str(tmp_path / "x.npy"))
    npy.dump_npy(a, str(tmp_path / "y"))
    np.testing.assert_array_equal(np.load(str(tmp_path / "y")), a)


def test_dump_refusals_leave_files_unchanged(tmp_path, rng):
    p = str(tmp_path / "a.npy")
    np.save(p, rng.standard_normal((20, 3)).astype(np.float32))
    before = _bytes(p)
    bad = [
        (ValueError, lambda: npy.dump_npy(np.ones((5, 3), np.float32), p, 5, 10)),  # no shape: a whole new file
        (TypeError, lambda: npy.dump_npy(np.ones((5, 3)), p, 5, 10, (20, 3))),  # float64 into float32
        (ValueError, lambda: npy.dump_npy(np.ones((5, 3), np.float32), p, 18, 23, (20, 3))),
        (ValueError, lambda: npy.dump_npy(np.ones((2, 3), np.float32), p, -2, 0, (20, 3))),
        (AssertionError, lambda: npy.ks_dump_npy(np.ones((25, 3), np.float32), p, shape=(20, 3))),
        (AssertionError, lambda: npy.ks_dump_npy(np.ones((5, 3), np.float32), p, shape=(20, 4))),
        ((AssertionError, r"^data\.shape = \(5, 3\), shape_cur = \(5, 4\)$"),
         lambda: npy.ks_dump_npy(np.ones((5, 3), np.float32), p, shape=(20, 4))),
        (TypeError, lambda: npy.ks_dump_npy(np.ones((5, 3)), p, 0, 5, (20, 3))),
        (ValueError, lambda: npy.ks_dump_npy(np.ones((5, 3), np.float32), p, 18, 23, (20, 3))),
    ]
    for err, call in bad:
        err, msg = err if isinstance(err, tuple) else (err, None)
        with pytest.raises(err, match=msg):
            call()
        assert _bytes(p) == before


def test_ks_load_and_dump(tmp_path, rng):
    a = rng.standard_normal((37, 3, 5))
    p = str(tmp_path / "a.npy")
    np.save(p, a)
    for kw in [{}, {"n_jobs": 3, "ktimes": 20}, {"start": 5}, {"start": 4, "end": 4}, {"cols": [4, 0, 4]},
               {"start": 2, "end": 30, "cols": [1]}]:
        r = npy.ks_load_npy(p, **kw)
        ref = npy.load_npy(p, kw.get("start"), kw.get("end"), **({"cols": kw["cols"]} if "cols" in kw else {}))
        assert r.flags.writeable and r.dtype == ref.dtype
        np.testing.assert_array_equal(r, ref)
    assert npy.ks_load_npy(p, 4, 4).shape == (0, 3, 5)
    with pytest.raises(ValueError):
        npy.ks_load_npy(p, 5, 3)
    np.testing.assert_array_equal(npy.ks_load_npy(p, method="raw"), a)

    q = str(tmp_path / "q.npy")
    np.save(q, np.ones(3))
    npy.ks_dump_npy(a, q, shape=(50, 3, 5), n_jobs=3)  # replaced even with a shape
    b = np.load(q)
    np.testing.assert_array_equal(b[:37], a)
    assert b.shape == (50, 3, 5) and not b[37:].any()
    npy.ks_dump_npy(a[:10] + 1, q, 20, 30, (50, 3, 5))  # rows 20..29 in place, the rest kept
    b2 = np.load(q)
    np.testing.assert_array_equal(b2[20:30], a[:10] + 1)
    np.testing.assert_array_equal(b2[:20], a[:20])
    npy.ks_dump_npy(a, str(tmp_path / "r"), method="raw")
    np.testing.assert_array_equal(np.load(str(tmp_path / "r.npy")), a)


@pytest.mark.parametrize("n, pieces, last", [(1, 1, (0, 1)), (19, 19, (18, 19)), (40, 20, (38, 40)),
                                             (45, 23, (44, 45)), (119, 24, (115, 119))])
@pytest.mark.parametrize("use_numba", [True, False])
def test_read_cols_pieces(tmp_path, monkeypatch, n, pieces, last, use_numba):
    a = np.arange(n * 6, dtype=np.int16).reshape(n, 2, 3)
    p = str(tmp_path / "a.npy")
    np.save(p, a)
    m = npy.NPYMaster(p)
    calls = []
    real = npy.NPYMaster.read
    monkeypatch.setattr(npy.NPYMaster, "read", lambda self, s, e: calls.append((s, e)) or real(self, s, e))
    r = m.read_cols(cols=np.array([2, 0, -1]), use_numba=use_numba)
    assert r.dtype == np.int16 and r.flags.writeable
    np.testing.assert_array_equal(r, a[..., [2, 0, 2]])
    assert len(calls) == pieces and calls[-1] == last


# ----------------------------------------------------------------------------- flat rows
def test_mask_2_idx():
    mask = np.zeros((4, 3), bool)
    full = np.arange(12).reshape(4, 3)
    for kw, rows in [({}, slice(0, 4)), ({"start": 1, "end": 3}, slice(1, 3)), ({"start": -1}, slice(3, 4)),
                     ({"start": 0, "end": 0}, slice(0, 4)), ({"end": 4}, slice(0, 4)),
                     ({"start": 5, "end": 6}, slice(1, 2))]:
        np.testing.assert_array_equal(npy.mask_2_idx(mask, **kw), full[rows])
    assert npy.mask_2_idx(mask, 2, -3).shape == (0, 3)
    np.testing.assert_array_equal(npy.mask_2_idx(np.ones(5, bool), 2), [2, 3, 4])


@pytest.fixture
def flat_file(tmp_path, rng):
    a = rng.standard_normal((50, 4, 6))
    a[rng.random(a.shape) < 0.1] = np.nan
    p = str(tmp_path / "f.npy")
    np.save(p, a)
    return p, a.reshape(-1, 6)


def _ref_gather(flat, idx, cols=None):
    out = np.zeros((len(idx), flat.shape[1] if cols is None else len(cols)), np.float32)
    ok = (idx >= 0) & (idx < len(flat))
    sel = flat[idx[ok]]
    out[ok] = sel if cols is None else sel[:, cols]
    return out


@pytest.mark.parametrize("cols", [None, [5, 0, 5]])
def test_gathers_match_numpy(flat_file, rng, cols):
    p, flat = flat_file
    idx = rng.integers(-3, len(flat) + 3, 700)
    idx[:50] = idx[50:100]  # repeats
    ref = _ref_gather(flat, idx, cols)
    results = [
        npy.load_npy_idx(p, idx, cols),
        npy.load_npy_idx(p, idx, cols, use_numba=False),
        npy.load_npy_idx(p, idx, cols, batch_size=7),
        npy.load_npy_idx(p, idx, cols, batch_size=7, use_numba=False),
        npy.ks_load_npy_idx(p, idx, cols, n_jobs=3, ktimes=5, batch_size=9),
        npy.load_npy_idx_multi([p], idx, None if cols is None else [cols], batch_size=11),
        npy.ks_load_npy_idx_multi([p], idx, None if cols is None else [cols], batch_size=11, n_jobs=4),
    ]
    for r in results:
        assert r.dtype == np.float32
        np.testing.assert_array_equal(r, ref)
    s = np.sort(idx)
    np.testing.assert_array_equal(npy.load_npy_idx(p, idx, cols, sort_index=True, use_numba=False),
                                  _ref_gather(flat, s, cols))
    np.testing.assert_array_equal(npy.ks_load_npy_idx(p, idx, cols, sort_index=True, n_jobs=1),
                                  _ref_gather(flat, s, cols))


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("dtype", [">f8", "complex128", "float16", "uint8", "bool", "int64"])
def test_gather_dtypes(tmp_path, rng, dtype):
    a = (rng.random((9, 3, 4)) * 100).astype(dtype)
    p = str(tmp_path / "a.npy")
    np.save(p, a)
    idx = np.array([35, 0, 7, 7, 40, -1])
    flat = a.reshape(-1, 4)
    ref = _ref_gather(np.real(flat).astype(np.float64), idx)
    for r in (npy.load_npy_idx(p, idx), npy.ks_load_npy_idx(p, idx, n_jobs=2),
              npy.ks_load_npy_idx_multi([p, p], [idx, idx[::-1].copy()])[:, :4]):
        np.testing.assert_array_equal(r, ref)


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("dtype", ["float32", "float64", "int32", "int64", "float16", ">f8"])
def test_parallel_gathers_match_numpy_at_every_thread_count(tmp_path, rng, dtype):
    # Rows of 5 items straddle page boundaries, the file is not a whole number of pages,
    # and the index sets reach the mapping densely (the page tables of their span set up
    # in one call), thinly (left to page faults), or not at all.
    from kestrova.util.util import get_numba_n_jobs
    a = (rng.standard_normal((7001, 5)) * 100).astype(dtype)
    p = str(tmp_path / "a.npy")
    np.save(p, a)
    assert os.path.getsize(p) % 4096
    n = len(a)
    # two rows with at most 64 KiB of the file per row from the lowest to the highest
    # lie densely, one row further they lie thinly
    edge = (65536 * 2) // (5 * a.dtype.itemsize)
    sets = {
        "sorted": np.sort(rng.choice(n, 900, replace=False)),
        "shuffled, repeated": rng.integers(0, n, 1200),
        "out of range": np.concatenate([[-1, n, n + 7], rng.integers(0, n, 40), [-(2 ** 40)]]),
        "one row": np.array([n - 1]),
        "empty": np.array([], dtype=np.int64),
        "none in the file": np.array([-5, n]),
        "at the density edge": np.array([0, min(edge, n) - 1]),
        "one past it": np.array([0, min(edge, n - 1)]),
    }
    before = get_numba_n_jobs()
    try:
        for nt in (1, 3, 8):
            ks.set_numba_n_jobs(nt)
            for name, idx in sets.items():
                idx = np.asarray(idx, dtype=np.int64)
                ref = _ref_gather(a.astype(np.float64), idx)
                for r in (npy.ks_load_npy_idx(p, idx, n_jobs=nt), npy.ks_load_npy_idx(p, idx, [4, 0], n_jobs=nt),
                          npy.ks_load_npy_idx_multi([p, p], [idx, idx], [None, [2]], n_jobs=nt)):
                    keep = slice(None) if r.shape[1] != 2 else [4, 0]
                    want = np.hstack([ref, ref[:, [2]]]) if r.shape[1] == 6 else ref[:, keep]
                    ok = (idx >= 0) & (idx < n)
                    np.testing.assert_array_equal(r[ok], want[ok], err_msg="%s, %d threads" % (name, nt))
    finally:
        ks.set_numba_n_jobs(before)


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
def test_load_npy_idx_report_and_plan(tmp_path, capsys):
    p = str(tmp_path / "a.npy")
    npy.NPYMaster.allocate(p, (500, 10, 20), np.float32)
    r = npy.load_npy_idx(p, np.arange(300) * 16, verbose=True)
    assert r.shape == (300, 20)
    out = capsys.readouterr().out.splitlines()
    assert out[:3] == ["[+] data_all    = (500, 10, 20), mem = 400,000",
                       "    data_sel    = (300, 20), mem = 24,000",
                       "    block_size  = 209,715,200 = 262,144 * 800"]
    # item sizes above the 4/8-byte rule count in full; a row larger than the block reads
    for dtype, shape, block, line in [
        ("float32", (6, 1000), None, "    block_size  = 209,715,200 = 52,428 * 4000"),
        ("float64", (6, 1000), -1, "    block_size  = 209,715,200 = 26,214 * 8000"),
        ("complex128", (6, 1000), None, "    block_size  = 209,715,200 = 13,107 * 16000"),
        (">f8", (6, 1000), None, "    block_size  = 209,715,200 = 26,214 * 8000"),
        ("<U8", (6, 1000), None, "    block_size  = 209,715,200 = 6,553 * 32000"),
        ("float32", (6, 300000), 1, "    block_size  = 1,048,576 = 1 * 1200000"),
    ]:
        q = str(tmp_path / "b.npy")
        np.save(q, np.full(shape, "1.5", dtype))
        bs = np.array([block]) if block not in (None, -1) else block
        r = npy.load_npy_idx(q, np.array([5, 0]), cols=[0] if dtype == "<U8" else None, block_size=bs, verbose=True)
        assert line in capsys.readouterr().out.splitlines()
        assert r.shape[0] == 2
        if isinstance(bs, np.ndarray):
            assert bs[0] == block
    for f in (npy.load_npy_idx, npy.ks_load_npy_idx):  # a zero step
        with pytest.raises(ValueError):
            f(p, np.array([5]), batch_size=0)
    for f in (npy.load_npy_idx_multi, npy.ks_load_npy_idx_multi):
        with pytest.raises(ValueError):
            f([p], np.array([5]), batch_size=0)
    np.save(p, np.ones((500, 10, 20), np.float32))
    for f in (npy.load_npy_idx, npy.ks_load_npy_idx):  # a negative batch size reads no batch
        assert not f(p, np.array([5, 7]), batch_size=-3).any()
        assert f(p, np.array([5, 7]), batch_size=3).all()
    assert npy.load_npy_idx(p, np.array([], dtype=np.int64)).shape == (0, 20)
    assert npy.ks_load_npy_idx(p, np.array([], dtype=np.int64)).shape == (0, 20)
    assert npy.ks_load_npy_idx_multi([p], np.array([], dtype=np.int64)).shape == (0, 20)


def test_multi_checks_and_reports(tmp_path, capsys):
    a = np.arange(60, dtype=np.float32).reshape(4, 3, 5)
    b = np.arange(24, dtype=np.float64).reshape(12, 2) / 2
    pa, pb = str(tmp_path / "a.npy"), str(tmp_path / "b.npy")
    np.save(pa, a)
    np.save(pb, b)
    r = npy.ks_load_npy_idx_multi([pa, pb], None, verbose=2)
    np.testing.assert_array_equal(r, np.hstack([a.reshape(12, 5), b]))
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "[+] data.shape  = (12, 7), mem = 336"
    assert out[1:4] == ["[+] data_all_00 = (4, 3, 5), mem = 240", "    data_sel_00 = (12, 5), mem = 240",
                        "    block_size  = 4,194,304,000 = 69,905,066 * 60"]
    assert "    block_size  = 4,194,304,000 = 262,144,000 * 16" in out
    r2 = npy.load_npy_idx_multi([pa, pb], [np.array([11, 0, 12, 3]), np.array([1, 1, 2, -4])], [[4, 1], None])
    np.testing.assert_array_equal(r2, [[59, 56, 1, 1.5], [4, 1, 1, 1.5], [0, 0, 2, 2.5], [19, 16, 0, 0]])
    assert capsys.readouterr().out == ""
    npy.load_npy_idx_multi([pa], np.array([0, 1, 1]))
    warning = "\n********** IDX <= 1, YOU MAY USE mask as mask_idx, PLEASE CHECK! **********\n\n"
    assert capsys.readouterr().out == warning
    for f in (npy.load_npy_idx_multi, npy.ks_load_npy_idx_multi):
        with pytest.raises(AssertionError, match=r"^path_list = 3, idx_list = 3, cols_list = 2$"):
            f([pa, pb, pa], np.array([0]), [None, None])
        with pytest.raises(AssertionError, match=r"^n_rows_sel_list = \[5, 4\]$"):
            f([pa, pb], [np.arange(5), np.arange(4)])
        with pytest.raises(AssertionError, match=r"^n_rows_sel_list = \[\]$"):
            f([], np.arange(3))
        with pytest.raises(TypeError):
            f([pa, pb], [0, 1])
    pc = str(tmp_path / "c.npy")
    np.save(pc, b[:10])
    with pytest.raises(AssertionError, match=r"^n_rows_sel_list = \[12, 10\]$"):
        npy.ks_load_npy_idx_multi([pa, pc], None)


# ----------------------------------------------------------------------------- id grid
@pytest.mark.parametrize("method", ["pd", "pl"])
def test_get_df_id_all(method):
    df = npy.get_df_id_all([[0, 1], [10, 20, 30]], method=method)
    assert list(df.columns) == ["x0", "x1"]
    assert list(df["x0"]) == [0, 0, 0, 1, 1, 1] and list(df["x1"]) == [10, 20, 30] * 2
    ids = [np.arange(n, dtype=np.int32) for n in (2, 5, 100)]
    df = npy.get_df_id_all(ids, cols_id=["di", "ti", "ii"], method=method)
    g = np.stack([df[c].to_numpy() for c in ("di", "ti", "ii")], 1)
    np.testing.assert_array_equal(g, np.stack(np.unravel_index(np.arange(1000), (2, 5, 100)), 1))
    df = npy.get_df_id_all([[3, 1, 3], ["a", "b"], []], method=method)
    assert len(df) == 0 and list(df.columns) == ["x0", "x1", "x2"]
    assert list(npy.get_df_id_all([[3, 1, 3], ["a"]], method=method)["x0"]) == [3, 1, 3]
    assert list(npy.get_df_id_all([[0]] * 11, method=method).columns)[-1] == "x10"


def test_get_df_id_all_unknown_method():
    with pytest.raises(UnboundLocalError):
        npy.get_df_id_all([[0, 1]], method="PD")


# ----------------------------------------------------------------------------- export
def _tabulon(df):
    return Tabulon(pl.DataFrame(df))


def _container(rng, n_i=7, n_j=5, frac=0.7, shuffle=True):
    cells = np.array([(i, j) for i in range(n_i) for j in range(n_j)])
    cells = cells[rng.random(len(cells)) < frac]
    if shuffle:
        cells = cells[rng.permutation(len(cells))]
    n = len(cells)
    df = {"d": (cells[:, 0] * 10).astype(np.int32), "t": (cells[:, 1] + 100).astype(np.int64),
          "v1": rng.standard_normal(n), "v2": rng.integers(0, 9, n).astype(np.int32),
          "v3": rng.random(n) < 0.5}
    df["v1"][rng.random(n) < 0.2] = np.nan
    dm = _tabulon(df)
    dm.set_mask(rng.random(n) < 0.5, "train")
    dm.set_mask(np.ones(n, bool), 3)
    return dm, df


def _dense_ref(df, d_list, t_list, cols, masks=None):
    out = np.full((len(d_list), len(t_list), len(cols)), np.nan, np.float32)
    i = np.searchsorted(d_list, df["d"])
    j = np.searchsorted(t_list, df["t"])
    ok = (i < len(d_list)) & (j < len(t_list))
    ok[ok] &= (np.asarray(d_list)[i[ok]] == df["d"][ok]) & (np.asarray(t_list)[j[ok]] == df["t"][ok])
    vals = np.stack([np.asarray(df[c] if masks is None else masks[c], np.float32) for c in cols], 1)
    out[i[ok], j[ok]] = vals[ok]
    return out


def test_to_mdnpy_against_numpy(rng):
    dm, df = _container(rng)
    a_data, a_mask, id_list = npy.to_mdnpy({"dm": dm}, ["d", "t"], ["v1", "v2", "v3"], ["train", 3])
    d_list, t_list = sorted(set(df["d"].tolist())), sorted(set(df["t"].tolist()))
    assert id_list == [d_list, t_list]
    np.testing.assert_array_equal(a_data, _dense_ref(df, d_list, t_list, ["v1", "v2", "v3"]))
    np.testing.assert_array_equal(a_mask, _dense_ref(df, d_list, t_list, ["train", 3], dm.masker.mask_DICT))
    assert a_data.flags.c_contiguous and a_data.dtype == np.float32
    t0 = dm.df_dict["T0"]
    assert t0.schema["MASK_train"] == pl.Int32 and t0.schema["MASK_3"] == pl.Int32
    # a given id list: its order, values the table lacks, values left out; int64 lists on int32 ids
    given = [np.array([60, 0, 999, 30], dtype=np.int64), [104, 100]]
    a2, m2, ids2 = npy.to_mdnpy({"dm": dm}, ["d", "t"], ["v1"], [], id_list=given)
    assert ids2 is given and m2 is None
    np.testing.assert_array_equal(a2, _dense_ref_any(df, given, ["v1"]))
    assert np.isnan(a2[2]).all()
    # a value listed twice fills both positions
    a3, _, _ = npy.to_mdnpy({"dm": dm}, ["d", "t"], ["v2"], [], id_list=[[0, 0, 10], [100, 101, 100]])
    np.testing.assert_array_equal(a3, _dense_ref_any(df, [[0, 0, 10], [100, 101, 100]], ["v2"]))


def _dense_ref_any(df, id_list, cols):
    out = np.full((len(id_list[0]), len(id_list[1]), len(cols)), np.nan, np.float32)
    for r in range(len(df["d"])):
        for i, dv in enumerate(id_list[0]):
            for j, tv in enumerate(id_list[1]):
                if dv == df["d"][r] and tv == df["t"][r]:
                    out[i, j] = [np.float32(df[c][r]) for c in cols]
    return out


def test_to_mdnpy_small_example_and_text_ids():
    dm = _tabulon({"a": [1, 1, 2], "b": [10, 20, 10], "x": [1.5, 2.5, 3.5]})
    dm.set_mask(np.array([True, False, True]), "m")
    a, m, _ = npy.to_mdnpy({"dm": dm}, ["a", "b"], ["x"], ["m"], id_list=[[1, 2], [10, 20]])
    np.testing.assert_array_equal(a[..., 0], [[1.5, 2.5], [3.5, np.nan]])
    np.testing.assert_array_equal(m[..., 0], [[1, 0], [1, np.nan]])
    dm = _tabulon({"k": ["b", "B", "a", None], "x": [1.0, 2.0, 3.0, 4.0]})
    a, _, ids = npy.to_mdnpy({"dm": dm}, ["k"], ["x"], [], id_list=[["B", "a", "b", "c"]])
    np.testing.assert_array_equal(a[:, 0], [2, 3, 1, np.nan])
    # times of day as ids, by default and given
    times = [dt.time(9, 30), dt.time(16), dt.time(12, 5)]
    dm = _tabulon({"k": times, "x": [1.0, 2.0, 3.0]})
    a, _, ids = npy.to_mdnpy({"dm": dm}, ["k"], ["x"], [])
    assert ids == [sorted(times)]
    np.testing.assert_array_equal(a[:, 0], [1, 3, 2])
    a, _, _ = npy.to_mdnpy({"dm": dm}, ["k"], ["x"], [], id_list=[[dt.time(16), dt.time(1)]])
    np.testing.assert_array_equal(a[:, 0], [2, np.nan])


@pytest.mark.parametrize("key", [
    np.array([5, -3, 7, 2], dtype=np.int32) * 10**8,  # a spread too wide for a direct table
    np.array([5, -3, 7, 2], dtype=np.int16),
    np.array([0.5, -3.0, 7.25, 2.0]),
    np.array(["2024-03-01", "2021-01-05", "2030-12-31", "2024-02-29"], dtype="datetime64[D]"),
    np.array(["b", "B", "a", "c"]),
])
def test_to_mdnpy_key_types(rng, key):
    # a shuffled table missing some cells, keyed by (key, small int)
    rows = [(k, j) for k in range(4) for j in range(3) if (k + j) % 4]
    order = rng.permutation(len(rows))
    ki = np.array([rows[r][0] for r in order])
    ji = np.array([rows[r][1] for r in order], dtype=np.int32)
    vals = rng.standard_normal(len(order))
    dm = _tabulon({"k": key[ki], "j": ji, "v": vals})
    listed = [key[[3, 0, 1]], [2, 0, 9]]  # key[2] is left out, 9 is absent from the table
    a, _, _ = npy.to_mdnpy({"dm": dm}, ["k", "j"], ["v"], [], id_list=listed)
    want = np.full((3, 3), np.nan, np.float32)
    for r in range(len(order)):
        if ki[r] != 2 and ji[r] in (2, 0):
            want[[3, 0, 1].index(ki[r]), [2, 0].index(ji[r])] = vals[r]
    np.testing.assert_array_equal(a[..., 0], want)
    a_all, _, ids = npy.to_mdnpy({"dm": dm}, ["k", "j"], ["v"], [])
    assert len(ids[0]) == 4 and ids[1] == [0, 1, 2]


def test_to_mdnpy_refusals_and_free_raw(rng):
    dm, df = _container(rng)
    d = {"dm": dm}
    with pytest.raises(KeyError):
        npy.to_mdnpy(d, ["d", "t"], ["v1"], ["nope"])
    with pytest.raises(ValueError):
        npy.to_mdnpy(d, ["d", "t"], ["v1"], [], id_list=[[0, 10]])
    with pytest.raises(IndexError):
        npy.to_mdnpy(d, ["d", "t"], [], [])
    dup = _tabulon({"d": [1, 1, 5], "t": [2, 2, 2], "v": [1.0, 2.0, 3.0]})
    dd = {"dm": dup}
    with pytest.raises(ValueError, match="more than once"):
        npy.to_mdnpy(dd, ["d", "t"], ["v"], [], free_raw=True)
    assert "dm" in dd
    # the same refusal on a grid far larger than the table
    with pytest.raises(ValueError, match="more than once"):
        npy.to_mdnpy(dd, ["d", "t"], ["v"], [], id_list=[list(range(3000)), list(range(1000))], free_raw=True)
    assert "dm" in dd
    a, _, _ = npy.to_mdnpy(dd, ["d", "t"], ["v"], [], id_list=[[5], [2]], free_raw=True)  # duplicates off the grid
    assert "dm" not in dd and a.ravel().tolist() == [3.0]


def test_to_mdnpy_and_dump(tmp_path, rng):
    dm, df = _container(rng, n_i=25, n_j=4)
    d = {"dm": dm}
    path = str(tmp_path / "out")
    id_list = [sorted(set(df["d"].tolist())), sorted(set(df["t"].tolist()))]
    first = list(id_list[0])
    npy.to_mdnpy_and_dump(d, ["d", "t"], ["v1", "v2"], ["train"], id_list=id_list, path=path + "/", batch_size=7,
                          data_name="x")
    assert id_list[0] == first and id_list[0] is not first and "dm" in d
    ref = _dense_ref(df, *id_list, ["v1", "v2"])
    np.testing.assert_array_equal(np.load(path + "/x"), ref)
    np.testing.assert_array_equal(np.load(path + "/mask_train.npy"),
                                  _dense_ref(df, *id_list, ["train"], dm.masker.mask_DICT)[..., 0])
    assert sorted(os.listdir(path)) == ["mask_train.npy", "x"]
    # refused inputs leave the earlier export exactly as it was
    before = {f: _bytes(os.path.join(path, f)) for f in os.listdir(path)}
    dup = _tabulon({"d": [0, 0], "t": [100, 100], "v1": [1.0, 2.0], "v2": [1, 2]})
    dup.set_mask(np.array([True, True]), "train")
    for dmd, kw, err in [
        ({"dm": dup}, {}, ValueError),
        (d, {"data_name": "../x"}, ValueError),
        (d, {"data_name": "a/x"}, ValueError),
        (d, {"data_name": "x\0"}, ValueError),
        (d, {"batch_size": 0}, ValueError),
        (d, {"batch_size": -5}, IndexError),
        (d, {"data_name": ".."}, ValueError),
        (d, {"id_list": [[], [100]]}, IndexError),
        (d, {"id_list": [[0]]}, ValueError),
    ]:
        with pytest.raises(err):
            npy.to_mdnpy_and_dump(dmd, ["d", "t"], ["v1", "v2"], ["train"], path=path,
                                  data_name=kw.pop("data_name", "x"), **kw)
    with pytest.raises(ValueError):
        npy.to_mdnpy_and_dump(d, ["d", "t"], ["v1"], ["../train"], path=path, data_name="x")
    with pytest.raises(KeyError):
        npy.to_mdnpy_and_dump(d, ["d", "t"], ["v1"], ["nope"], path=path, data_name="x")
    assert {f: _bytes(os.path.join(path, f)) for f in os.listdir(path)} == before
    # default id lists, no masks, a new shape over the old file
    npy.to_mdnpy_and_dump(d, ["d", "t"], ["v3"], [], path=path, batch_size=100, data_name="x")
    np.testing.assert_array_equal(np.load(path + "/x"), _dense_ref(df, *id_list, ["v3"]))
    # dots inside a name stay inside the directory
    dm.set_mask(dm.masker.mask_DICT["train"], "a..b")
    npy.to_mdnpy_and_dump(d, ["d", "t"], ["v3"], ["a..b"], path=path, data_name="v..3.npy")
    assert os.path.exists(os.path.join(path, "v..3.npy")) and os.path.exists(os.path.join(path, "mask_a..b.npy"))


def test_to_numpy_chunks():
    df = pl.DataFrame({"c%d" % i: (np.arange(5, dtype=np.int32) * i if i % 2 else np.arange(5) / (i + 1))
                       for i in range(45)})
    a = npy._to_numpy(df, list(df.columns))
    assert a.dtype == np.float32 and a.shape == (5, 45) and a.flags.c_contiguous
    np.testing.assert_array_equal(a, df.to_numpy().astype(np.float32))
    assert npy._to_numpy(df.head(0), ["c1", "c2"]).shape == (0, 2)
    with pytest.raises(IndexError):
        npy._to_numpy(df, [])
    with pytest.raises(ValueError):
        npy._to_numpy(df, ["c1"], k=0)


@pytest.mark.parametrize("n, lengths", [(250, [100, 100, 50]), (200, [100, 100]), (30, [30])])
def test_export_batches_and_reports(tmp_path, monkeypatch, n, lengths):
    dm = _tabulon({"d": np.arange(n, dtype=np.int32), "t": np.zeros(n, np.int32), "v": np.arange(n) * 0.5})
    seen, reports = [], []
    real = npy.to_mdnpy

    def spy(dm_dict, cols_id, cols_data, cols_mask, id_list=None, free_raw=False):
        seen.append(len(id_list[0]))
        return real(dm_dict, cols_id, cols_data, cols_mask, id_list=id_list, free_raw=free_raw)

    monkeypatch.setattr(npy, "to_mdnpy", spy)
    monkeypatch.setattr(npy, "get_mem_cur", lambda: reports.append("cur"))
    monkeypatch.setattr(npy, "get_mem_max", lambda: reports.append("max"))
    npy.to_mdnpy_and_dump({"dm": dm}, ["d", "t"], ["v"], [], path=str(tmp_path), verbose=True)
    assert seen == lengths and reports == ["cur", "max"] * len(lengths)
    np.testing.assert_array_equal(np.load(str(tmp_path / "data.npy")).ravel(), np.arange(n) * 0.5)
    assert os.listdir(str(tmp_path)) == ["data.npy"]


@pytest.mark.parametrize("n_cells", [60, 10**7])  # a table over a dense grid, and over a sparse one
def test_first_repeated_grid_position(rng, n_cells):
    from kestrova import _kernels
    for _ in range(100):
        pos = rng.integers(-1, 60, rng.integers(0, 30))
        seen, want = set(), -1
        for i, x in enumerate(pos.tolist()):
            if x >= 0 and x in seen:
                want = i
                break
            seen.add(x)
        assert _kernels.npy_first_duplicate(pos, n_cells) == want


# ----------------------------------------------------------------------------- damaged files, paths, versions
def _isolated(code, timeout=120, returncode=0):
    """Runs ``code`` in a fresh interpreter with the fault handler on: a crash or a hang
    fails the calling test, never the suite. Returns the lines it printed."""
    import subprocess
    import sys
    import textwrap
    r = subprocess.run([sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)], capture_output=True,
                       text=True, timeout=timeout)
    assert r.returncode == returncode, "exit %d\n%s\n%s" % (r.returncode, r.stdout, r.stderr)
    return r.stdout.splitlines()


@pytest.mark.parametrize("shape", [(2 ** 54, 64), (2 ** 40, 2 ** 40, 2), (3, 2 ** 62), (-5, 3)])
def test_damaged_header_refused_before_reading(tmp_path, shape):
    # a header promising far more data than the tiny file holds, or sizes past 64 bits
    p = str(tmp_path / "bad.npy")
    text = "{'descr': '<f4', 'fortran_order': False, 'shape': %r, }" % (shape,)
    hdr = text + " " * (128 - 10 - len(text) - 1) + "\n"
    with open(p, "wb") as f:
        f.write(npf.magic(1, 0) + struct.pack("<H", len(hdr)) + hdr.encode("latin1") + bytes(4096))
    out = _isolated("""
        import numpy as np
        from kestrova.util import npy
        p = %r
        idx = np.array([0, 5, 2 ** 50, 3])
        n0 = max(npy.read_npy_header(p)[0][0], 1)  # the last row lies far past the end of the file
        calls = [
            lambda: npy.NPYMaster(p).read(n0 - 1, n0),
            lambda: npy.load_npy(p, n0 - 2, n0),
            lambda: npy.load_npy(p, n0 - 2, n0, cols=[0]),
            lambda: npy.ks_load_npy(p, n_jobs=2),
            lambda: npy.ks_load_npy(p, n0 - 1, n0, cols=[1], n_jobs=2),
            lambda: npy.load_npy_idx(p, idx),
            lambda: npy.load_npy_idx(p, idx, use_numba=False),
            lambda: npy.ks_load_npy_idx(p, idx, n_jobs=2),
            lambda: npy.load_npy_idx_multi([p], idx, verbose=True),
            lambda: npy.ks_load_npy_idx_multi([p], idx, n_jobs=2, verbose=1),
            lambda: npy.ks_load_npy_idx_multi([p], None, n_jobs=2),
        ]
        for call in calls:
            try:
                call()
                print("returned")
            except Exception as e:
                print(type(e).__name__)
    """ % p)
    assert out[-11:] == ["ValueError"] * 11


def test_file_cut_short_under_a_mapping(tmp_path):
    # another writer truncates the file after it was mapped: reads and writes through
    # the mapping raise ValueError, the process lives on
    p = str(tmp_path / "a.npy")
    np.save(p, np.arange(4096 * 64, dtype=np.float32).reshape(4096, 64))
    out = _isolated("""
        import os
        import numpy as np
        from kestrova import _kernels
        from kestrova.util import npy
        p = %r
        m = npy.NPYMaster(p)
        fm = _kernels.NpyFileMap(p)
        os.truncate(p, 4096)
        idx = np.array([0, 4000, 2])
        for parallel in (False, True):
            out = np.zeros((3, 64), np.float32)
            try:
                _kernels.npy_gather_rows(fm, m.data_offset, 4096, 64, m.dtype, idx, None, None, out, 0, parallel)
            except ValueError as e:
                print("gather", "cut short" in str(e))
        fm.close()
        np.save(p, np.zeros((4096, 64), np.float32))
        fw = _kernels.NpyFileMap(p, m.data_offset, 4096 * 256)
        os.truncate(p, 8192)
        try:
            _kernels.npy_map_write(fw, 0, np.ones((4096, 64), np.float32), True)
        except ValueError as e:
            print("write", "cut short" in str(e))
        fw.close()
        # the guard is gone again: the process still runs normally
        print("alive", npy.load_npy(p, 0, 2).shape)
    """ % p)
    assert out == ["gather True", "gather True", "write True", "alive (2, 64)"]


def test_header_version_3_never_replaces_a_file(tmp_path):
    # numpy writes a version 3.0 header for field names outside Latin-1
    dt = np.dtype([("\u4e2d", "<f4"), ("b", "<i2")])
    p = str(tmp_path / "a.npy")
    np.save(p, np.arange(12, dtype=np.float32).reshape(4, 3))
    before = _bytes(p)
    a = np.zeros(4, dt)
    for call in (lambda: npy.dump_npy(a, p), lambda: npy.ks_dump_npy(a, p, n_jobs=2),
                 lambda: npy.NPYMaster.allocate(p, (4,), dt), lambda: npy.dump_npy(a, p, method="master")):
        with pytest.raises(ValueError, match="version 3.0"):
            call()
        assert _bytes(p) == before
    q = str(tmp_path / "new.npy")
    with pytest.raises(ValueError, match="version 3.0"):
        npy.dump_npy(a, q, 0, 4, (10,))
    assert not os.path.exists(q)
    # a version 3.0 file that numpy wrote is not written in place either
    with pytest.warns(UserWarning):
        np.save(q, a)
    before = _bytes(q)
    with pytest.raises(AttributeError):
        npy.dump_npy(a[:2], q, 0, 2, (4,))
    assert _bytes(q) == before
    # Latin-1 names stay version 1.0 and work
    lat = np.dtype([("\xe9t\xe9", "<f4")])
    npy.dump_npy(np.ones(3, lat), p)
    np.testing.assert_array_equal(np.load(p), np.ones(3, lat))


@pytest.mark.parametrize("kind", ["str", "bytes", "pathlike"])
def test_paths_as_numpy_takes_them(tmp_path, rng, kind):
    # a name that is not valid UTF-8 is legal on Linux
    raw = os.fsencode(str(tmp_path)) + b"/d\xff\xfe"
    os.mkdir(raw)

    def mk(name):
        b = raw + b"/" + name
        return {"str": os.fsdecode(b), "bytes": b, "pathlike": __import__("pathlib").Path(os.fsdecode(b))}[kind]

    a = rng.standard_normal((30, 4, 5)).astype(np.float32)
    p = mk(b"a\xff.npy")
    npy.dump_npy(a, p)
    npy.ks_dump_npy(a[:10] * 2, p, 10, 20, a.shape, n_jobs=3)
    want = a.copy()
    want[10:20] = a[:10] * 2
    np.testing.assert_array_equal(npy.load_npy(p), want)
    np.testing.assert_array_equal(npy.ks_load_npy(p, 3, 9, cols=[4, 0]), want[3:9][..., [4, 0]])
    np.testing.assert_array_equal(npy.load_npy(p, method="raw"), want)
    assert npy.read_npy_header(p)[0] == (30, 4, 5)
    flat = want.reshape(-1, 5)
    idx = rng.integers(0, 120, 50)
    for r in (npy.load_npy_idx(p, idx), npy.ks_load_npy_idx(p, idx, n_jobs=2),
              npy.load_npy_idx_multi([p], idx), npy.ks_load_npy_idx_multi([p], idx, n_jobs=2)):
        np.testing.assert_array_equal(r, flat[idx])
    m = npy.NPYMaster(p)
    m.write(np.zeros((1, 4, 5), np.float32), 0, 1)
    assert not npy.load_npy(p, 0, 1).any()
    q = mk(b"q\xff.npy")
    npy.ks_dump_npy(a, q, n_jobs=1)
    np.testing.assert_array_equal(np.load(os.fsdecode(os.fspath(q))), a)
    dm = _tabulon({"d": [1, 2], "t": [0, 0], "v": [1.5, 2.5]})
    npy.to_mdnpy_and_dump({"dm": dm}, ["d", "t"], ["v"], [], path=mk(b"exp\xff"), data_name="x\xff.npy")
    assert np.load(os.fsdecode(raw + b"/exp\xff/x\xc3\xbf.npy")).ravel().tolist() == [1.5, 2.5]
    with pytest.raises(FileNotFoundError) as e:
        npy.load_npy(mk(b"missing\xff"))
    assert "missing" in str(e.value.filename)


def test_empty_column_list_gives_no_columns(tmp_path):
    p = str(tmp_path / "a.npy")
    np.save(p, np.arange(60, dtype=np.float32).reshape(4, 3, 5))
    for f in (npy.load_npy, npy.ks_load_npy):
        for cols in ([], np.array([], dtype=np.int64)):
            r = f(p, 1, 3, cols)
            assert r.shape == (2, 3, 0) and r.dtype == np.float32
    assert npy.load_npy_idx(p, np.array([0, 5]), cols=[]).shape == (2, 0)
    assert npy.ks_load_npy_idx_multi([p], None, [[]]).shape == (12, 0)


def test_bool_files_with_odd_bytes(tmp_path, rng):
    raw = rng.choice(np.array([0, 1, 2, 10, 255], np.uint8), size=(20, 3, 4))
    p = str(tmp_path / "b.npy")
    np.save(p, raw.view(bool))
    want = raw.view(bool).reshape(-1, 4).astype(np.float32)  # numpy: 1.0 for every non-zero byte
    idx = rng.integers(0, 60, 40)
    for r in (npy.load_npy_idx(p, idx), npy.load_npy_idx(p, idx, use_numba=False),
              npy.ks_load_npy_idx(p, idx, n_jobs=2), npy.load_npy_idx_multi([p], idx),
              npy.ks_load_npy_idx_multi([p], idx, [[3, 1]])):
        np.testing.assert_array_equal(r, want[idx][:, :r.shape[1]] if r.shape[1] == 4 else want[idx][:, [3, 1]])
    np.testing.assert_array_equal(npy.ks_load_npy_idx_multi([p], None), want)
    # row reads keep the stored bytes, as numpy's loader does
    assert np.array_equal(npy.ks_load_npy(p, cols=[2]).view(np.uint8), raw[..., [2]])


def test_overflowing_offsets_refused_by_the_kernels(tmp_path):
    from kestrova import _kernels
    p = str(tmp_path / "a.npy")
    np.save(p, np.zeros((4, 4), np.float32))
    out = np.zeros((1, 4), np.float32)
    fm = _kernels.NpyFileMap(p)
    try:
        for n_flat, items in [(2 ** 62, 4), (4, 2 ** 62), (-1, 4)]:
            with pytest.raises(ValueError):
                _kernels.npy_gather_rows(fm, 128, n_flat, items, np.dtype("<f4"), np.array([1]), None, [0], out)
    finally:
        fm.close()
    with pytest.raises(ValueError):
        _kernels.npy_read_rows(p, 128, 2 ** 62, 1, 4, np.dtype("<f4"), None, out)
    with pytest.raises(ValueError):
        _kernels.npy_pread(p, 2 ** 63 - 8, np.zeros(4, np.float32))


def _export(path, data_name="x", cols=("v1",), masks=("train",), **kw):
    dm = _tabulon({"d": [1, 2, 3], "t": [0, 0, 0], "v1": [1.0, 2.0, 3.0], "v2": [4.0, 5.0, 6.0]})
    dm.set_mask(np.array([True, False, True]), "train")
    npy.to_mdnpy_and_dump({"dm": dm}, ["d", "t"], list(cols), list(masks), path=path, data_name=data_name,
                          batch_size=1, **kw)


def test_export_names_at_the_file_system_limit(tmp_path):
    path = str(tmp_path)
    name = "n" * 255
    _export(path, data_name=name)  # a temporary name built from it would be too long
    np.testing.assert_array_equal(np.load(os.path.join(path, name)).ravel(), [1, 2, 3])
    before = {f: _bytes(os.path.join(path, f)) for f in os.listdir(path)}
    for kw, err in [({"data_name": "n" * 256}, ValueError), ({"masks": ["m" * 247]}, ValueError),
                    ({"data_name": "mask_train.npy"}, ValueError)]:
        with pytest.raises(err):
            _export(path, **kw)
    os.mkdir(os.path.join(path, "dirname"))
    with pytest.raises(IsADirectoryError):
        _export(path, data_name="dirname")
    after = {f: _bytes(os.path.join(path, f)) for f in os.listdir(path) if f != "dirname"}
    assert after == before


def test_export_is_all_or_nothing(tmp_path, monkeypatch):
    path = str(tmp_path)
    _export(path, cols=("v1",))
    before = {f: _bytes(os.path.join(path, f)) for f in os.listdir(path)}
    # a failure in a later batch, and a failure between the moves of two files
    real_to, real_replace = npy.to_mdnpy, os.replace
    calls = []

    def failing_to(*a, **k):
        calls.append(1)
        if len(calls) == 2:
            raise RuntimeError("batch")
        return real_to(*a, **k)

    monkeypatch.setattr(npy, "to_mdnpy", failing_to)
    with pytest.raises(RuntimeError, match="batch"):
        _export(path, cols=("v2",))
    monkeypatch.setattr(npy, "to_mdnpy", real_to)
    moves = []

    def failing_replace(src, dst):
        moves.append(dst)
        if len(moves) == 2:
            raise OSError("disk")
        return real_replace(src, dst)

    monkeypatch.setattr(npy.os, "replace", failing_replace)
    with pytest.raises(OSError, match="disk"):
        _export(path, cols=("v2",))
    assert {f: _bytes(os.path.join(path, f)) for f in os.listdir(path)} == before
    # the same on a file system without hard links (the old files are moved aside)

    def no_link(*a, **k):
        raise PermissionError("no hard links")

    monkeypatch.setattr(npy.os, "link", no_link)
    moves.clear()
    with pytest.raises(OSError, match="disk"):
        _export(path, cols=("v2",))
    monkeypatch.undo()
    assert {f: _bytes(os.path.join(path, f)) for f in os.listdir(path)} == before
    _export(path, cols=("v2",))
    assert sorted(os.listdir(path)) == ["mask_train.npy", "x"]
    np.testing.assert_array_equal(np.load(os.path.join(path, "x")).ravel(), [4, 5, 6])


def test_export_leftovers_of_killed_runs(tmp_path):
    import fcntl
    path = str(tmp_path)
    _export(path)
    before = {f: _bytes(os.path.join(path, f)) for f in os.listdir(path)}
    # an export killed in its second batch: the old files stay, its leftovers are not kept
    _isolated("""
        import os, signal
        import numpy as np, polars as pl
        from kestrova.core.Tabulon import Tabulon
        from kestrova.util import npy
        dm = Tabulon(pl.DataFrame({"d": [1, 2, 3], "t": [0, 0, 0], "v1": [7.0, 8.0, 9.0]}))
        dm.set_mask(np.array([True, True, True]), "train")
        n = []
        def kill():
            n.append(1)
            if len(n) == 2:
                os.kill(os.getpid(), signal.SIGKILL)
        npy.get_mem_cur = kill
        npy.to_mdnpy_and_dump({"dm": dm}, ["d", "t"], ["v1"], ["train"], path=%r, data_name="x",
                              batch_size=1, verbose=True)
    """ % path, returncode=-9)
    names = os.listdir(path)
    assert {f: _bytes(os.path.join(path, f)) for f in names if not f.startswith(".ks-export-")} == before
    assert any(f.startswith(".ks-export-") for f in names)
    # a complete export killed among its moves: its manifest is there
    stage = os.path.join(path, ".ks-export-0000aaaa")
    os.mkdir(stage)
    np.save(os.path.join(stage, "0"), np.arange(3.0))
    os.rename(os.path.join(stage, "0.npy"), os.path.join(stage, "0"))
    with open(os.path.join(stage, "commit"), "w") as f:
        f.write('[["0", "moved.npy"], ["1", "gone.npy"]]')
    open(stage + ".lock", "w").close()
    # a live export: its lock is held, it stays
    live = os.path.join(path, ".ks-export-0000bbbb")
    os.mkdir(live)
    fd = os.open(live + ".lock", os.O_RDWR | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        _export(path, cols=("v2",))
        assert sorted(os.listdir(path)) == [".ks-export-0000bbbb", ".ks-export-0000bbbb.lock", "mask_train.npy",
                                            "moved.npy", "x"]
    finally:
        os.close(fd)
    np.testing.assert_array_equal(np.load(os.path.join(path, "moved.npy")), np.arange(3.0))
    np.testing.assert_array_equal(np.load(os.path.join(path, "x")).ravel(), [4, 5, 6])


def test_nan_ids_match_like_the_join(rng):
    # NaN in a float id column is a value of its own: last in a default list, and its
    # rows land at its position, as the frame library's join matches NaN keys
    k = np.array([2.0, np.nan, 1.0, np.nan, 2.0])
    j = np.array([0, 0, 1, 1, 1], dtype=np.int32)
    v = rng.standard_normal(5)
    dm = _tabulon({"k": k, "j": j, "v": v})
    a, _, ids = npy.to_mdnpy({"dm": dm}, ["k", "j"], ["v"], [])
    assert ids[0][:2] == [1.0, 2.0] and np.isnan(ids[0][2]) and ids[1] == [0, 1]
    for given in (ids, [[np.nan, 3.0, 2.0], [1, 0]]):
        a, _, _ = npy.to_mdnpy({"dm": dm}, ["k", "j"], ["v"], [], id_list=given)
        grid = pl.DataFrame({"k": np.repeat(np.asarray(given[0], float), len(given[1])),
                             "j": np.tile(np.asarray(given[1], np.int32), len(given[0]))})
        ref = grid.join(pl.DataFrame({"k": k, "j": j, "v": v}), on=["k", "j"], how="left", maintain_order="left")
        np.testing.assert_array_equal(a.ravel(), ref["v"].to_numpy().astype(np.float32))


def test_multi_rows_never_read_are_zero(tmp_path):
    # the result is not zero-filled first: every block a gather leaves out must be zeroed
    pa, pb = str(tmp_path / "a.npy"), str(tmp_path / "b.npy")
    np.save(pa, np.ones((4, 3, 2), np.float32))
    np.save(pb, np.full((12, 3), 2.0))
    far = np.array([-1, 99, 12])
    for f in (npy.load_npy_idx_multi, npy.ks_load_npy_idx_multi):
        np.testing.assert_array_equal(f([pa, pb], far), np.zeros((3, 5)))
        np.testing.assert_array_equal(f([pa, pb], far, batch_size=-2), np.zeros((3, 5)))
        np.testing.assert_array_equal(f([pa, pb], [np.array([0, 99, 11]), far]), [[1, 1, 0, 0, 0], [0] * 5,
                                                                                  [1, 1, 0, 0, 0]])
    np.testing.assert_array_equal(npy.ks_load_npy_idx_multi([pa, pb], None, batch_size=-2), np.zeros((12, 5)))


# ----------------------------------------------------------------------------- whole-file writes under interrupt
@pytest.mark.parametrize("writer", ["ks_dump_npy", "dump_npy"])
def test_interrupted_whole_file_write_keeps_the_old_file(tmp_path, writer):
    # SIGINT arrives while the new rows are being written: the file keeps its old bytes
    # (it used to be truncated first, so old and new data were both lost) and no
    # temporary file stays beside it
    p = str(tmp_path / "a.npy")
    out = _isolated("""
        import os, signal, numpy as np
        from kestrova.util import npy
        p = %r
        old = np.arange(4000 * 16, dtype=np.float32).reshape(4000, 16)
        np.save(p, old)
        before = open(p, "rb").read()
        real_write = npy.NPYMaster.write
        real_run = npy.run_func

        def interrupt_after_first(func, aks, **kw):
            def piece(p1, p2):
                r = func(p1, p2)
                os.kill(os.getpid(), signal.SIGINT)
                return r
            return real_run(piece, aks, **kw)

        def interrupt_write(self, *a, **kw):
            real_write(self, *a, **kw)
            os.kill(os.getpid(), signal.SIGINT)

        npy.run_func = interrupt_after_first
        npy.NPYMaster.write = interrupt_write
        try:
            npy.%s(old[::-1] * 2, p, **({"n_jobs": 4} if %r == "ks_dump_npy" else {}))
            print("no interrupt")
        except KeyboardInterrupt:
            print("interrupted")
        print(open(p, "rb").read() == before, sorted(os.listdir(os.path.dirname(p))))
        npy.run_func, npy.NPYMaster.write = real_run, real_write
        getattr(npy, %r)(old * 3, p)
        print(np.array_equal(np.load(p), old * 3), sorted(os.listdir(os.path.dirname(p))))
    """ % (p, writer, writer, writer))
    assert out == ["interrupted", "True ['a.npy']", "True ['a.npy']"]


def test_whole_file_write_through_a_link_keeps_link_and_permissions(tmp_path, rng):
    a = rng.standard_normal((50, 3)).astype(np.float32)
    target = tmp_path / "data.npy"
    npy.dump_npy(a, str(target))
    os.chmod(target, 0o640)
    link = tmp_path / "link.npy"
    os.symlink(target, link)
    for call in (lambda x: npy.ks_dump_npy(x, str(link), n_jobs=3), lambda x: npy.dump_npy(x, str(link))):
        call(a * 2)
        assert os.path.islink(link) and (os.stat(target).st_mode & 0o777) == 0o640
        np.testing.assert_array_equal(np.load(target), a * 2)
        a = a * 2
    assert sorted(os.listdir(tmp_path)) == ["data.npy", "link.npy"]
