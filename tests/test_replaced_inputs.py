"""Replacing a column (or a mask) unmarks every definition built from it, directly or
through the columns of others, so that the next batch builds it again; and the
groupings and time orders built from a column go when it is dropped or replaced."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import polars as pl
import pytest

from kestrova.core.Tabulon import Tabulon

N = 24


def panel(seed=0):
    rng = np.random.default_rng(seed)
    return pl.DataFrame({
        "g": np.repeat(np.arange(4), N // 4).astype(np.int64),
        "t": np.tile(np.arange(N // 4), 4).astype(np.int64),
        "r": rng.standard_normal(N),
        "w": rng.standard_normal(N),
    })


def fresh(frame, defs, masks=(), df_name="T0", dm=None):
    """The columns ``defs`` stand for, built on a new container over ``frame``."""
    dm = dm or Tabulon(frame)
    for name, mask in masks:
        dm.set_mask(mask, name)
    dm.fe_go(defs, verbose=0)
    return {c: dm.get_col_numpy(c, df_name=df_name) for c in dm.name_list_2_cols(defs)}


def built(dm, defs):
    return [dm.namer.name_exist.get(d, False) for d in defs]


def assert_columns(dm, expected, df_name="T0"):
    for col, values in expected.items():
        np.testing.assert_allclose(dm.get_col_numpy(col, df_name=df_name), values, rtol=1e-6, equal_nan=True)


CHAIN = ["a = roll(mean, g, r, t, 2)", "b = agg(rank, t, a)", "c = add(b, w)"]


def test_a_rolled_column_is_built_again_after_its_input_is_cleaned():
    frame = panel().with_columns(pl.Series("r", [np.inf, 1.0] * (N // 2)))
    dm = Tabulon(frame)
    d = "roll(mean, g, r, t, 2)"
    dm.fe_go([d], verbose=0)
    assert np.isinf(dm.get_col_numpy(d)).any()
    cleaned = np.where(np.isinf(frame["r"].to_numpy()), 0.0, frame["r"].to_numpy())
    dm.set_by_col("r", cleaned)
    assert built(dm, [d]) == [False]
    np.testing.assert_array_equal(np.isinf(dm.get_col_numpy(d)).any(), True)  # the column stays until then
    dm.fe_go([d], verbose=0)
    assert_columns(dm, fresh(frame.with_columns(pl.Series("r", cleaned)), [d]))


def replace_by_set_by_col(dm, frame):
    dm.set_by_col("r", frame["r"].to_numpy())


def replace_by_set_by_df(dm, frame):
    dm.set_by_df(frame.select("r"))


def replace_by_set_by_cols(dm, frame):
    dm.drop(["r"], verbose=False)
    dm.set_by_cols(["r"], frame["r"].to_numpy().reshape(-1, 1))


@pytest.mark.parametrize("replace", [replace_by_set_by_col, replace_by_set_by_df, replace_by_set_by_cols])
def test_a_chain_of_three_is_unmarked_and_built_again(replace):
    frame = panel()
    dm = Tabulon(frame)
    dm.fe_go(CHAIN, verbose=0)
    dm.fe_go(["add(g, t)"], verbose=0)  # built from other columns: stays built
    new = frame.with_columns(pl.Series("r", np.random.default_rng(1).standard_normal(N)))
    replace(dm, new)
    assert built(dm, CHAIN) == [False, False, False]
    assert built(dm, ["add(g, t)"]) == [True]
    assert dm.get_col_numpy("c").shape == (N,)  # the old columns stay until built again
    dm.fe_go(CHAIN, verbose=0)
    assert built(dm, CHAIN) == [True, True, True]
    assert_columns(dm, fresh(new, CHAIN))


def test_asking_for_the_last_of_a_chain_builds_the_stale_ones_it_reads_first():
    frame = panel()
    dm = Tabulon(frame)
    dm.fe_go(CHAIN, verbose=0)
    new = frame.with_columns(pl.Series("r", np.arange(N, dtype=np.float64) ** 2))
    dm.set_by_col("r", new["r"].to_numpy())
    dm.fe_go([CHAIN[2]], verbose=0)
    assert built(dm, CHAIN) == [True, True, True]
    assert_columns(dm, fresh(new, CHAIN))
    assert dm.namer.stale == {}


def test_a_redefined_alias_and_a_definition_built_again_unmark_their_dependents():
    frame = panel()
    dm = Tabulon(frame)
    defs = ["m = agg(max, g, r)", "k = agg(rank, t, m)", "c = add(k, w)"]
    dm.fe_go(defs, verbose=0)
    redefined = "m = agg(min, g, r)"
    dm.fe_go([redefined], verbose=0)
    assert built(dm, defs) == [False, False, False] and built(dm, [redefined]) == [True]
    dm.fe_go(defs[1:], verbose=0)
    assert_columns(dm, fresh(frame, [redefined] + defs[1:]))

    # again: the definition is built anew, so what was built from it is too
    dm.fe_go(CHAIN, verbose=0)
    dm.set_by_col("r", np.zeros(N), dtype="float64")
    dm.fe_go([CHAIN[0]], verbose=0)  # only a: b and c still hold the old values
    assert built(dm, CHAIN) == [True, False, False]
    dm.fe_go(CHAIN, verbose=0)
    dm.fe_go([CHAIN[0]], verbose=0, again=True)
    assert built(dm, CHAIN) == [True, False, False]


def test_nested_definitions_and_hash_replace_their_inputs():
    frame = panel().with_columns(pl.Series("s", list("xyzw") * (N // 4)))
    dm = Tabulon(frame)
    defs = ["roll(mean, x(g, s), r, t, 3)", "dif(roll(mean, x(g, s), r, t, 3), r)"]
    dm.fe_go(defs, verbose=0)
    dm.hash(["s"])
    assert built(dm, ["x(g, s)"] + defs) == [False, False, False]
    dm.fe_go(defs, verbose=0)
    hashed = Tabulon(frame)
    hashed.hash(["s"])
    assert_columns(dm, fresh(None, defs, dm=hashed))


def test_across_frames_through_group_tables_and_merges():
    frame = panel()
    dm = Tabulon(frame)
    fund = pl.DataFrame({"g": np.arange(4, dtype=np.int64), "f": [1.0, 2.0, 3.0, 4.0]})
    dm.set_by_df(fund, df_name="F")
    gp = "gp(mean, g, r)"
    defs = ["merge(T0.g, g, g, %s)" % gp, "mf = merge(F, g, g, f)", "s = add(mf, merge(T0.g, g, g, %s))" % gp]
    dm.fe_go(defs, verbose=0)
    every = [gp] + defs
    assert built(dm, every) == [True] * 4

    new = frame.with_columns(pl.Series("r", np.arange(N, dtype=np.float64)))
    dm.set_by_col("r", new["r"].to_numpy())
    assert built(dm, every) == [False, False, True, False]  # the gp in T0.g, the merges of it
    dm.fe_go(defs, verbose=0)
    assert_columns(dm, fresh(new, [gp], df_name="T0.g"), df_name="T0.g")
    expected = fresh(new, defs[:1])[defs[0]]
    np.testing.assert_allclose(dm.get_col_numpy("s"), expected + np.repeat([1.0, 2.0, 3.0, 4.0], N // 4), rtol=1e-6)

    # the other frame replaced: the merge from it and what was built from that
    dm.set_by_df(fund.with_columns(pl.Series("f", [10.0, 20.0, 30.0, 40.0])), df_name="F")
    assert built(dm, every) == [True, True, False, False]
    dm.fe_go(defs, verbose=0)
    np.testing.assert_allclose(dm.get_col_numpy("s"), expected + np.repeat([10.0, 20.0, 30.0, 40.0], N // 4),
                               rtol=1e-6)
    # ... or removed and stored again with other rows
    del dm.df_dict["F"]
    dm.set_by_df(pl.DataFrame({"g": np.arange(6, dtype=np.int64)[::-1], "f": np.arange(6.0)[::-1] * 100}), df_name="F")
    assert built(dm, every) == [True, True, False, False]
    dm.fe_go(defs, verbose=0)
    np.testing.assert_allclose(dm.get_col_numpy("s"), expected + np.repeat([0.0, 100.0, 200.0, 300.0], N // 4),
                               rtol=1e-6)


def test_a_mask_stored_again_unmarks_the_definitions_it_restricts():
    frame = panel()
    dm = Tabulon(frame)
    first, second = np.arange(N) % 2 == 0, np.arange(N) % 3 == 0
    dm.set_mask(first, "train")
    defs = ["agg(mean, g, r, mask=train)", "add(agg(mean, g, r, mask=train), w)", "agg(mean, g, w)"]
    dm.fe_go(defs, verbose=0)
    dm.set_mask(second, "train")
    assert built(dm, defs) == [False, False, True]
    dm.fe_go(defs, verbose=0)
    assert_columns(dm, fresh(frame, defs, masks=[("train", second)]))


def test_what_a_batch_builds_stays_built_and_a_sort_unmarks_nothing():
    dm = Tabulon(panel())
    dm.fe_go(CHAIN + ["add(a, r)"], verbose=0)
    assert built(dm, CHAIN + ["add(a, r)"]) == [True] * 4
    dm.fe_go(["mul(c, 2)"], verbose=0)
    assert built(dm, CHAIN) == [True] * 3
    # every column keeps its values row by row
    dm.sort_values("r")
    assert built(dm, CHAIN + ["mul(c, 2)"]) == [True] * 4
    n_times = len(dm.time_list)
    dm.fe_go(CHAIN, verbose=0)
    assert len(dm.time_list) == n_times


def test_keep_name_results_are_not_built_again_under_another_name():
    dm = Tabulon(panel())
    dm.set_by_col("y", np.arange(N, dtype=np.float64))
    dm.fe_go(["abs(y)"], verbose=0, keep_name=True)  # writes over y
    dm.fe_go(["z = add(y, 1)"], verbose=0)
    dm.set_by_col("y", -np.arange(N, dtype=np.float64))
    assert built(dm, ["abs(y)", "z = add(y, 1)"]) == [False, False]
    dm.fe_go(["z = add(y, 1)"], verbose=0)
    assert "abs(y)" not in dm.df_dict["T0"].columns
    np.testing.assert_allclose(dm.get_col_numpy("z"), 1 - np.arange(N))


def test_a_failing_definition_leaves_the_registries_as_they_were(monkeypatch):
    dm = Tabulon(panel())
    dm.fe_go(CHAIN, verbose=0)
    marks, stale, reads = dict(dm.namer.name_exist), dict(dm.namer.stale), dict(dm.namer.reads)
    generator = dm.Evalon.fe_generator

    def failing(dm_, fe, keep_name=False):
        generator(dm_, fe, keep_name)  # stores over a, which b was built from
        raise RuntimeError("late")

    monkeypatch.setattr(dm, "Evalon", type("E", (), {"fe_generator": staticmethod(failing)}))
    with pytest.raises(RuntimeError, match="late"):
        dm.fe_go([CHAIN[0]], verbose=0, again=True)
    marks[CHAIN[0]] = False  # the failing definition stays unbuilt
    assert dict(dm.namer.name_exist) == marks
    assert dm.namer.stale == stale and dm.namer.reads == reads


def cache_names(dm):
    return sorted(dm.idxer.idx_all_DICT), sorted(dm.idxer.idx_all_p1p2_DICT)


def test_groupings_and_time_orders_go_with_their_columns():
    dm = Tabulon(panel())
    dm.fe_go(["roll(mean, g, r, t, 2)", "agg(mean, t, r)"], verbose=0)
    names, offsets = cache_names(dm)
    assert names == ["T0.g", "T0.t", "roll_shared(T0.g, t)", "time_order(T0.g, t)"]
    assert set(offsets) <= set(names)

    dm.set_by_col("t", np.arange(N) % 5)  # the time order and the grouping by t
    assert cache_names(dm)[0] == ["T0.g"]
    dm.fe_go(["roll(mean, g, r, t, 2)", "agg(mean, t, r)"], verbose=0)
    dm.drop(["g"], verbose=False)  # dropped: the grouping by g and its time order
    assert cache_names(dm) == (["T0.t"], ["T0.t"])
    dm.sort_values("r")  # a sorted frame: none of its groupings holds
    assert cache_names(dm) == ([], [])

    # a merge_roll across frames: each side's caches go with that side's frame
    right = pl.DataFrame({"g": np.arange(8, dtype=np.int64) % 4, "u": np.arange(8, dtype=np.int64),
                          "v": np.arange(8, dtype=np.float64)})
    dm.set_by_df(right, df_name="R")
    dm.set_by_col("g", np.repeat(np.arange(4), N // 4))
    dm.fe_go(["merge_roll(mean, R, g, g, t, u, v, 3)"], verbose=0)
    assert any(n.startswith("time_order(R.g") for n in cache_names(dm)[0])
    del dm.df_dict["R"]
    assert not any("R.g" in n for n in cache_names(dm)[0])
    assert any(n.startswith("time_order(T0.g") for n in cache_names(dm)[0])
    dm.set_by_col("t", np.arange(N))
    assert cache_names(dm)[0] == ["T0.g"]


def test_a_key_column_stored_again_gives_its_key_table_the_new_keys():
    dm = Tabulon(panel())
    dm.fe_go(["gp(mean, g, r)", "merge(T0.g, g, g, gp(mean, g, r))"], verbose=0)
    dm.drop(["g"], verbose=False)
    dm.set_by_col("g", np.arange(N) % 6)
    dm.fe_go(["gp(mean, g, r)", "merge(T0.g, g, g, gp(mean, g, r))"], verbose=0)
    assert dm.get_col_numpy("g", df_name="T0.g").tolist() == list(range(6))
    r = dm.get_col_numpy("r")
    expected = np.array([r[np.arange(N) % 6 == i].mean() for i in range(6)])
    np.testing.assert_allclose(dm.get_col_numpy("gp(mean, g, r)", df_name="T0.g"), expected, rtol=1e-6)
    np.testing.assert_allclose(dm.get_col_numpy("merge(T0.g, g, g, gp(mean, g, r))"), expected[np.arange(N) % 6],
                               rtol=1e-6)


LOOP = """
import numpy as np, polars as pl, psutil, kestrova as ks
n, steps, reuse = {n}, {steps}, {reuse}
rng = np.random.default_rng(0)
dm = ks.Tabulon(pl.DataFrame({{"a": np.arange(n, dtype=np.int32), "v": rng.standard_normal(n).astype(np.float32)}}))
proc = psutil.Process()
rss, counts = [], []
for i in range(steps):
    k, t = ("k", "t") if reuse else ("k%d" % i, "t%d" % i)
    dm.set_by_col(k, rng.integers(0, 2000, n).astype(np.int32))
    dm.set_by_col(t, rng.permutation(n).astype(np.int32))
    defs = ["roll(mean, %s, v, %s, 5)" % (k, t), "agg(mean, %s, v)" % k]
    dm.fe_go(defs, verbose=0)
    counts.append(len(dm.idxer.idx_all_DICT))
    if not reuse:
        dm.drop(defs + [k, t], verbose=False)
    rss.append(proc.memory_info().rss)
print(dm.shape()["T0"][1], len(dm.idxer.idx_all_DICT), len(dm.idxer.idx_all_p1p2_DICT), len(getattr(dm.idxer, "sources", ())),
      max(counts), (rss[-1] - rss[steps // 3]) / 2 ** 20)
"""


@pytest.mark.slow
@pytest.mark.parametrize("reuse", [False, True], ids=["new-names", "reused-names"])
def test_memory_stays_bounded_over_new_and_reused_columns(reuse):
    # about 2.6 MiB of groupings and time orders a step at this size, kept forever before
    code = LOOP.format(n=400_000, steps=45, reuse=reuse)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    width, entries, offsets, sources, most, growth = out.stdout.split()
    assert int(most) == 3  # one grouping, one time order, its shared runs
    if reuse:
        assert (int(width), int(entries), int(offsets)) == (4 + 2, 3, 2)
    else:
        assert (int(width), int(entries), int(offsets), int(sources)) == (2, 0, 0, 0)
    # A sanitizer's allocator keeps freed blocks in quarantine: RSS says nothing there.
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        assert float(growth) < 40, growth


@pytest.mark.parametrize("before", [False, True])
def test_a_column_of_the_same_name_in_another_frame_leaves_a_stale_mark_alone(before):
    dm = Tabulon(pl.DataFrame({"n1": [1.0, 2, 3], "n2": [1.0, 1, 1], "n3": [2.0, 2, 2]}))
    dm.set_by_df(pl.DataFrame({"z": [0.0]}), df_name="H")
    dm.fe_go(["s = add(n1, n2)", "b = mul(s, n3)"], verbose=0)
    if before:
        # stored and dropped again before the inputs change: the mark of the alias in
        # T0 is no business of H's column
        dm.set_by_col("s", np.array([5.0]), df_name="H")
        dm.drop(["s"], df_name="H", verbose=False)
        assert dm.namer.name_exist["s = add(n1, n2)"]
    dm.set_by_col("n1", np.array([10.0, 20, 30]))
    dm.set_by_col("s", np.array([5.0]), df_name="H")
    dm.fe_go(["b = mul(s, n3)"], verbose=0)
    assert dm.get_col_numpy("b").tolist() == [22.0, 42.0, 62.0]
    assert dm.get_col_numpy("s", df_name="H").tolist() == [5.0]


def test_a_merge_on_group_ids_is_built_again_when_the_other_frame_s_keys_change():
    frame = pl.DataFrame({"a": [0, 0, 1, 1], "b": [0, 1, 0, 1]})
    other = pl.DataFrame({"a": [0, 0, 1, 1], "b": [0, 1, 0, 1], "w": [10.0, 20, 30, 40]})
    d = "merge(G, x(a, b), x(a, b), w)"
    dm = Tabulon(frame)
    dm.set_by_df(other, df_name="G")
    dm.fe_go([d], verbose=0)
    assert dm.get_col_numpy(d).tolist() == [10.0, 20, 30, 40]
    dm.set_by_col("a", np.array([1, 1, 0, 0]), df_name="G")
    assert built(dm, [d]) == [False]
    dm.fe_go([d], verbose=0)
    assert dm.get_col_numpy(d).tolist() == [30.0, 40, 10, 20]
    assert {("G", "a"), ("G", "b"), ("T0", "a"), ("T0", "b")} <= set(dm.namer.reads[d])


@pytest.mark.parametrize("again", [False, True])
def test_a_dropped_definition_read_by_one_built_again_is_built_again_first(again):
    frame = panel()
    chain = ["A = add(r, w)", "B = mul(A, w)", "C = agg(mean, g, B)", "D = add(C, r)"]
    dm = Tabulon(frame)
    dm.fe_go(chain, verbose=0)
    dm.drop([chain[1]], verbose=False)
    new = frame.with_columns(pl.Series("r", np.arange(N, dtype=np.float64)))
    if not again:
        dm.set_by_col("r", new["r"].to_numpy())
    dm.fe_go([chain[-1]] if not again else [chain[2]], verbose=0, again=again)
    assert_columns(dm, {c: v for c, v in fresh(new if not again else frame, chain).items()
                        if c in ("B", "C") + (() if again else ("D",))})


def test_a_dropped_input_unmarks_what_was_built_from_it():
    dm = Tabulon(panel())
    dm.fe_go(CHAIN[:2] + ["add(w, 1)"], verbose=0)
    dm.drop(["r"], verbose=False)
    assert built(dm, CHAIN[:2] + ["add(w, 1)"]) == [False, False, True]
    # asked again, it meets the missing column as a new container does
    with pytest.raises(KeyError, match="'r' is no column"):
        Tabulon(panel().drop("r")).fe_go(CHAIN[:2], verbose=0)
    with pytest.raises(KeyError, match="'r' is no column"):
        dm.fe_go([CHAIN[1]], verbose=0)


def test_sorting_t0_moves_the_masks_with_their_rows():
    frame = pl.DataFrame({"g": [0, 1, 0, 1, 0, 1], "v": [5.0, 3.0, 1.0, 6.0, 2.0, 4.0]})
    dm = Tabulon(frame)
    dm.set_by_df(pl.DataFrame({"v": [3.0, 1.0, 2.0]}), df_name="H")
    numeric = np.array([1, 0, 2, 1, 0, 0])  # held as bool: non-zero; as positions: equal to 1
    dm.set_mask(frame["g"].to_numpy() == 0, "grp0")
    with pytest.warns(UserWarning, match="values other than 0 and 1"):
        dm.set_mask(numeric, "num")
    d = "agg(sum, g, v, mask=grp0)"
    dm.fe_go([d], verbose=0)
    dm.sort_values("v", df_name="H")  # another frame: the masks stay
    assert dm.masker.mask_DICT["grp0"].tolist() == (frame["g"] == 0).to_list()
    dm.sort_values("v")
    order = np.argsort(frame["v"].to_numpy())
    g = dm.get_col_numpy("g")
    assert g[dm.masker.mask_DICT["grp0"]].tolist() == [0, 0, 0]
    assert dm.masker.mask_DICT["num"].tolist() == (numeric[order] != 0).tolist()
    assert dm.masker.idx_DICT["num"].tolist() == np.flatnonzero(numeric[order] == 1).tolist()
    assert dm.get_col_numpy("v", mask_name="grp0").tolist() == [1.0, 2.0, 5.0]
    dm.fe_go([d], verbose=0, again=True)
    assert_columns(dm, fresh(frame.sort("v"), [d], masks=[("grp0", g == 0)]))


@pytest.mark.parametrize("change", ["stored", "dropped"])
def test_a_definition_a_failed_batch_left_unbuilt_is_built_again_before_its_reader(change):
    # the batch fails before it reaches "A": unmarked, its column still holds its result,
    # which a change of "r" makes old
    chain = ["A = add(r, w)", "B = mul(A, w)"]
    frame = panel()
    dm = Tabulon(frame)
    dm.fe_go(chain, verbose=0)
    with pytest.raises(KeyError):
        dm.fe_go(["add(r, no_such_column)", chain[0]], verbose=0, again=True)
    if change == "stored":
        new = frame.with_columns(pl.Series("r", np.arange(N, dtype=np.float64)))
        dm.set_by_col("r", new["r"].to_numpy())
        dm.fe_go([chain[1]], verbose=0)
        assert_columns(dm, fresh(new, chain))
    else:
        dm.drop(["r"], verbose=False)
        with pytest.raises(KeyError, match="'r' is no column"):
            dm.fe_go([chain[1]], verbose=0)


def test_a_column_stored_over_an_unbuilt_definition_s_is_left_alone():
    # the definition dropped, a column of the user's under its alias: a later change of
    # the definition's inputs does not build it again over that column
    chain = ["A = add(r, w)", "B = mul(A, w)"]
    frame = panel()
    dm = Tabulon(frame)
    dm.fe_go(chain, verbose=0)
    dm.drop([chain[0]], verbose=False)
    mine = np.linspace(0.0, 1.0, N)
    dm.set_by_col("A", mine, dtype="float64")
    dm.set_by_col("r", np.arange(N, dtype=np.float64))
    dm.fe_go([chain[1]], verbose=0)
    np.testing.assert_array_equal(dm.get_col_numpy("A"), mine)
    assert_columns(dm, {"B": mine * frame["w"].to_numpy()})
