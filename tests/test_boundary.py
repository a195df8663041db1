"""The boundary of the compiled kernels: one mistake gives one exception type in every
kernel, with a message naming the function and the argument; no buffer is converted,
so a result can never land in a hidden copy; and the one Python test of kernel-ready
arrays."""
import numpy as np
import pytest

from kestrova import _kernels as k
from kestrova._boundary import FLOAT, NUMERIC, kernel_array, kernel_dtype

N = 6
F8 = np.linspace(0.0, 1.0, N)
F4 = F8.astype(np.float32)
I8 = np.arange(N, dtype=np.int64)
CODES = np.zeros(N, np.int32)
ORDER, OFFSETS = k.group_csr(CODES, 1)
ORDER64 = ORDER.astype(np.int64)


def _wide(a):
    """The same values in the other byte order."""
    return a.astype(a.dtype.newbyteorder())


def _strided(a):
    return np.repeat(a, 2)[::2]


SHORT = np.array([0, N - 1], np.int64)  # offsets that leave the last row out


def _group_stat(x=F8, codes=CODES, offsets=OFFSETS, stat="mean"):
    return k.group_stat(stat, x, None, codes, ORDER, offsets, None, True)


def _roll(x=F8, y=None, order=ORDER64, offsets=OFFSETS, stat="mean"):
    return k.roll_stat(stat, x, y, F8, order, offsets, 2.0, None)


def _merge_roll(stat="mean", source_group=np.zeros(1, np.int64), offsets_source=OFFSETS):
    return k.merge_roll_stat(stat, F8, F8, ORDER64, offsets_source, F8, ORDER64, OFFSETS, source_group, 2.0, 0.0, 0)


# (call, exception, words the message must hold)
MISTAKES = {
    "not an array": [
        (lambda: _roll(x=list(F8)), TypeError, "roll_stat: x"),
        (lambda: k.key_lookup(I8, None, I8, None, list(F8)), TypeError, "key_lookup: values"),
        (lambda: k.int_key_group_ids([list(I8)], [None]), TypeError, "integer key columns: values"),
        (lambda: k.pairwise("add", list(F8), F8), TypeError, "pairwise: x0"),
        (lambda: k._columns_to_rows(np.zeros((N, 1), np.float32), [0], [list(F8)], None, 0, N), TypeError,
         "_columns_to_rows: sources"),
    ],
    "dtype": [
        (lambda: _group_stat(x=I8), TypeError, "group_stat: x"),
        (lambda: _group_stat(codes=I8), TypeError, "group_stat: codes"),
        (lambda: k.unary_op("abs", I8, []), TypeError, "unary_op: x"),
        (lambda: k.pairwise("add", I8, F8), TypeError, "pairwise: x0"),
        (lambda: _roll(order=ORDER), TypeError, "roll_stat: order"),
        (lambda: k.npy_first_duplicate(I8.astype(np.int32), 10), TypeError, "npy_first_duplicate: pos"),
        (lambda: k.npy_lookup_codes(I8, F8), TypeError, "npy_lookup_codes: keys"),
    ],
    "byte order": [
        (lambda: _group_stat(x=_wide(F8)), TypeError, "group_stat: x"),
        (lambda: k.group_index(_wide(I8)), TypeError, "group_index: keys"),
        (lambda: k.unary_op("abs", _wide(F4), []), TypeError, "unary_op: x"),
        (lambda: k.pairwise("add", F8, _wide(F8)), TypeError, "pairwise: x1"),
        (lambda: k.key_lookup(_wide(I8), None, I8, None), TypeError, "key_lookup: left"),
        (lambda: _roll(x=_wide(F8)), TypeError, "roll_stat: x"),
        (lambda: k.int_key_group_ids([_wide(I8)], [None]), TypeError, "integer key columns: values"),
        (lambda: k._columns_to_rows(np.zeros((N, 1), np.float32), [0], [_wide(F8)], None, 0, N), TypeError,
         "_columns_to_rows: sources"),
    ],
    "dimensions": [
        (lambda: k.group_index(I8.reshape(2, 3)), ValueError, "group_index: keys"),
        (lambda: k.unary_op("abs", F4.reshape(2, 3), []), ValueError, "unary_op: x"),
        (lambda: k.pairwise("add", F8.reshape(2, 3), 1.0), ValueError, "pairwise: x0"),
        (lambda: _roll(x=F8.reshape(2, 3)), ValueError, "roll_stat: x"),
        (lambda: k.many_op("mean_m", F8), ValueError, "many_op: x"),
        (lambda: k.npy_lookup_codes(I8.reshape(2, 3), I8), ValueError, "npy_lookup_codes: values"),
    ],
    "layout": [
        (lambda: k.group_index(_strided(I8)), ValueError, "group_index: keys"),
        (lambda: k.unary_op("abs", _strided(F4), []), ValueError, "unary_op: x"),
        (lambda: k.pairwise("add", _strided(F8), 1.0), ValueError, "pairwise: x0"),
        (lambda: _roll(x=_strided(F8)), ValueError, "roll_stat: x"),
        (lambda: k.key_lookup(I8, None, _strided(I8), None), ValueError, "key_lookup: right"),
        (lambda: k.nulls_to_nan(_strided(F8), np.full(1, 255, np.uint8), 0, N), ValueError, "nulls_to_nan: values"),
    ],
    "length": [
        (lambda: _group_stat(codes=CODES[:4]), ValueError, "group_stat: codes"),
        (lambda: _roll(y=F8[:4], stat="corr"), ValueError, "roll_stat: y"),
        (lambda: k.key_lookup(I8, np.ones(2, np.uint8), I8, None), ValueError, "key_lookup: left_valid"),
        (lambda: k.ternary_op("sum3", F4, F4[:4], F4), ValueError, "ternary_op: x1"),
        (lambda: _merge_roll(source_group=np.zeros(2, np.int64)), ValueError, "merge_roll_stat: source_group"),
    ],
    "second column": [
        (lambda: k.group_stat("corr", F8, None, CODES, ORDER, OFFSETS, None, True), ValueError, "group_stat: y"),
        (lambda: _roll(stat="corr"), ValueError, "roll_stat: y"),
        (lambda: k.group_stat("mean", F8, F8, CODES, ORDER, OFFSETS, None, True), ValueError, "group_stat: y"),
        (lambda: _roll(y=F8), ValueError, "roll_stat: y"),
    ],
    "offsets": [
        (lambda: _group_stat(offsets=SHORT), ValueError, "group_stat: offsets"),
        (lambda: k.time_order(ORDER, SHORT, F8), ValueError, "time_order: offsets"),
        (lambda: _roll(offsets=SHORT), ValueError, "roll_stat: offsets"),
        (lambda: _merge_roll(offsets_source=SHORT), ValueError, "merge_roll_stat: offsets_source"),
    ],
    "read-only result": [
        (lambda: k.resolve_id_collisions(np.frombuffer(np.ones(N, np.int32).tobytes(), np.int32), lambda w: []),
         ValueError, "resolve_id_collisions: ids"),
        (lambda: k.npy_scatter_rows(np.zeros((N, 2), np.float32)[:, :1], I8, np.ones((N, 1), np.float32)),
         ValueError, "npy_scatter_rows: out"),
        (lambda: k._fill_nan(np.frombuffer(F8.tobytes()), 0.0), ValueError, "np_fill_v_2_inplace: a"),
    ],
    "position out of range": [
        (lambda: k.group_csr(np.array([0, 3], np.int32), 2), IndexError, "group code"),
        (lambda: k._columns_to_rows(np.zeros((N, 1), np.float32), [1], [F8], None, 0, N), IndexError,
         "_columns_to_rows: positions"),
        (lambda: k.npy_scatter_rows(np.zeros((2, 1), np.float32), I8, np.ones((N, 1), np.float32)), IndexError,
         "npy_scatter_rows: pos"),
        (lambda: k.npy_first_duplicate(I8, 3), IndexError, "npy_first_duplicate: pos"),
        (lambda: _roll(order=I8 + 1), IndexError, "roll_stat: order"),
    ],
}
CASES = [pytest.param(call, err, words, id="%s-%d" % (mistake, i))
         for mistake, rows in MISTAKES.items() for i, (call, err, words) in enumerate(rows)]


@pytest.mark.parametrize("call, error, words", CASES)
def test_one_mistake_one_error_naming_the_argument(call, error, words):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error  # not a subclass that happens to match
    assert words in str(info.value)


@pytest.mark.parametrize("call, name", [
    (lambda: k.pairwise("nope", F8, F8), "nope"),
    (lambda: k.unary_op("nope", F4, []), "nope"),
    (lambda: k.ternary_op("nope", F4, F4, F4), "nope"),
    (lambda: k.many_op("nope", F4.reshape(3, 2)), "nope"),
    (lambda: _group_stat(stat="nope"), "nope"),
    (lambda: _roll(stat="nope"), "nope"),
    (lambda: _merge_roll(stat="nope"), "nope"),
], ids=["pairwise", "unary", "ternary", "many", "group", "roll", "merge_roll"])
def test_unknown_name_is_one_error_everywhere(call, name):
    with pytest.raises(k.UnknownNameError, match="unknown .*'%s'" % name) as info:
        call()
    # callers written against either earlier form keep catching it
    assert isinstance(info.value, ValueError) and isinstance(info.value, TypeError)


def test_results_are_never_written_into_a_converted_copy():
    # An output the kernel cannot fill in place is refused, and left as it was: before,
    # a non-contiguous or other-typed output was copied and the copy filled.
    grid = np.zeros((N, 2), np.float32)
    with pytest.raises(ValueError):
        k.npy_scatter_rows(grid[:, :1], I8, np.ones((N, 1), np.float32))
    assert not grid.any()
    narrow = np.zeros(N, np.float32)
    with pytest.raises(TypeError):
        k._randn_fill(narrow, 1)
    assert not narrow.any()
    wide = np.zeros(2 * N)
    with pytest.raises(ValueError):
        k._randn_fill(wide[::2], 1)
    assert not wide.any()
    filled = np.zeros(N)
    k._randn_fill(filled, 1)
    assert filled.all()


@pytest.mark.parametrize("x, kinds, ndim, layout, exact, want", [
    (F8, NUMERIC, 1, "C", False, True),
    (F4, FLOAT, 1, "C", True, True),
    (I8, FLOAT, 1, "C", False, False),
    (np.ones(N, np.float16), NUMERIC, 1, "C", False, False),
    (np.ones(N, np.complex64), NUMERIC, 1, "C", False, False),
    (np.ones(N, bool), NUMERIC, 1, "C", False, True),
    (_wide(F8), NUMERIC, 1, "C", False, False),
    (_strided(F8), NUMERIC, 1, "C", False, False),
    (_strided(F8), NUMERIC, 1, None, False, True),
    (np.asfortranarray(F8.reshape(2, 3)), NUMERIC, 2, "C", False, False),
    (np.asfortranarray(F8.reshape(2, 3)), NUMERIC, None, "CF", False, True),
    (np.float64(1.0), NUMERIC, None, "CF", False, False),
    (list(F8), NUMERIC, 1, "C", False, False),
    (F8.view(np.recarray), NUMERIC, 1, "C", False, True),
    (F8.view(np.recarray), NUMERIC, 1, "C", True, False),
])
def test_kernel_array_decides_as_the_kernels_check(x, kinds, ndim, layout, exact, want):
    assert kernel_array(x, kinds, ndim=ndim, layout=layout, exact_type=exact) is want


def test_kernel_ready_arrays_are_taken_by_the_kernels():
    # What the Python test lets through, the kernel takes; what it refuses, the kernel
    # refuses too (the two must not drift apart).
    for dt in ["f4", "f8", "<f8", ">f8", "i8", "f2"]:
        x = np.linspace(0, 1, N).astype(dt)
        if kernel_array(x, FLOAT):
            assert k.unary_op("abs", x, []).dtype == x.dtype
        else:
            with pytest.raises(TypeError):
                k.unary_op("abs", x, [])
    assert kernel_dtype(np.dtype("u8")) and not kernel_dtype(np.dtype("u8"), FLOAT)
    with pytest.raises(ValueError):
        kernel_dtype(np.dtype("f8"), "floats")
