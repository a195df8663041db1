"""Windows, shifts and time columns of roll and merge_roll: refused at the definition
that holds them when they can hold no row, and a warning when a window on a datetime or
duration column (counted in the column's unit) is too short for a second row."""
import warnings

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kestrova as ks


@pytest.fixture
def dm():
    return ks.Tabulon(pl.DataFrame({"g": [1, 1, 1, 2, 2, 2], "v": np.arange(6.0), "t": [1, 2, 3, 1, 2, 3],
                                    "s": list("abcdef")}))


@pytest.mark.parametrize("definition, error, argument", [
    ("roll(mean, g, v, t, 0)", ValueError, "window 0"),
    ("roll(mean, g, v, t, -5)", ValueError, "window -5"),
    ("roll(mean, g, v, t, abc)", TypeError, "window 'abc'"),
    ("roll(mean, g, v, t, True)", TypeError, "window 'True'"),
    ("roll(mean, g, v, t, nan)", ValueError, "window is NaN"),
    ("roll(mean, g, v, s, 2)", TypeError, "time column 's' has the type String"),
    ("merge_roll(mean, g, t, t, v, 0, 0, 0)", ValueError, "window 0"),
    ("merge_roll(mean, T0, g, g, t, t, v, abc)", TypeError, "window 'abc'"),
    ("merge_roll(mean, T0, g, g, t, t, v, 2, xyz)", TypeError, "time shift 'xyz'"),
    ("merge_roll(mean, g, t, t, v, 2, 0, -1)", ValueError, "newest rows to leave out, -1"),
    ("merge_roll(mean, T0, g, g, t, t, v, 2, 0, 1.5)", TypeError, "newest rows to leave out, 1.5"),
    ("merge_roll(mean, T0, g, g, t, s, v, 3)", TypeError, "time column 's' has the type String"),
    # eight arguments without a frame take whole numbers: the one that is not is named, with the form taking it
    ("merge_roll(mean, g, t, t, v, 2.5, 0, 0)", KeyError, "the window 2.5 is not one; with the frame named, the "
                                                          "window and time shift may be any number: "
                                                          "merge_roll(mean, T0, g, g, t, t, v, 2.5, 0, 0)"),
    ("merge_roll(mean, g, t, t, v, 2, 0.5, 1)", KeyError, "the time shift 0.5 is not one"),
    ("merge_roll(mean, g, t, t, v, inf, 0, 0)", KeyError, "the window 'inf' is not one"),
])
def test_refused_at_the_definition(dm, definition, error, argument):
    columns = list(dm.df_dict["T0"].columns)
    with pytest.raises(error) as e:
        dm.fe_go([definition], verbose=0)
    message = e.value.args[0]
    assert message.startswith(definition + ": ") and argument in message
    assert list(dm.df_dict["T0"].columns) == columns


@pytest.mark.parametrize("definition, want", [
    ("roll(mean, g, v, t, 2.5)", [0, 0.5, 1, 3, 3.5, 4]),
    ("roll(mean, g, v, t, inf)", [0, 0.5, 1, 3, 3.5, 4]),
    ("merge_roll(mean, T0, g, g, t, t, v, inf)", [0, 0.5, 1, 3, 3.5, 4]),  # "inf": one rule for both
    ("merge_roll(mean, T0, g, g, t, t, v, 1.5, 0.5)", [np.nan, 0, 1, np.nan, 3, 4]),
    ("merge_roll(mean, g, t, t, v, 2, -1, 0)", [0.5, 1.5, 2, 3.5, 4.5, 5]),  # a shift ahead in time
])
def test_windows_that_hold_rows_are_kept(dm, definition, want):
    dm.fe_go([definition], verbose=0)
    np.testing.assert_allclose(dm.get_col_numpy(definition), want)


def _daily(unit="ns", n=30):
    dates = pd.date_range("2020-01-01", periods=n, freq="D").astype("datetime64[%s]" % unit)
    return pd.DataFrame({"ticker": np.repeat([1, 2, 3], n), "date": np.tile(dates, 3),
                         "ret": np.random.default_rng(1).random(3 * n)})


def _daily_by_date(n=60, g=300):
    """Stored date by date, with keys in no order: the roll renumbers its time order."""
    dates = pd.date_range("2020-01-01", periods=n, freq="D")
    keys = np.random.default_rng(0).permutation(10_000)[:g]
    return pd.DataFrame({"ticker": np.tile(keys, n), "date": np.repeat(dates, g), "ret": np.ones(n * g)})


@pytest.mark.parametrize("definition", ["roll(mean, ticker, ret, date, 20)",
                                        "merge_roll(mean, T0, ticker, ticker, date, date, ret, 20)",
                                        "merge_roll(mean, ticker, date, date, ret, 20, 0, 0)"])
@pytest.mark.parametrize("frame", [_daily, _daily_by_date])
def test_a_window_shorter_than_every_step_warns_once_naming_unit_and_span(frame, definition):
    dm = ks.Tabulon(frame())
    with pytest.warns(UserWarning) as got:
        dm.fe_go([definition], verbose=0)
    assert len(got) == 1
    text = str(got[0].message)
    assert text.startswith(definition + ": ") and "in ns" in text and "0 days 00:00:00.000000020" in text
    assert "1 days 00:00:00" in text
    # the unit rule stays: every window holds its own row alone
    np.testing.assert_allclose(dm.get_col_numpy(definition), dm.get_col_numpy("ret"))


@pytest.mark.parametrize("unit, window, warns", [
    ("ns", 86_400 * 10**9, True),        # one day exactly: (t - 1 day, t] holds no other day
    ("ns", 20 * 86_400 * 10**9, False),  # twenty days
    ("us", 86_400 * 10**6 + 1, False),
    ("ms", 1000, True),
])
def test_the_warning_follows_the_smallest_step(unit, window, warns):
    dm = ks.Tabulon(_daily(unit))
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        dm.fe_go(["roll(mean, ticker, ret, date, %d)" % window], verbose=0)
    assert any("no window holds a second row" in str(w.message) for w in got) == warns


def test_no_warning_for_dates_numbers_or_one_time_per_group():
    df = _daily()
    df["day"] = np.tile(np.arange(30), 3)
    dm = ks.Tabulon(pl.from_pandas(df).with_columns(pl.col("date").cast(pl.Date).alias("d")))
    one = ks.Tabulon(df.groupby("ticker").head(1))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dm.fe_go(["roll(mean, ticker, ret, d, 1)", "roll(mean, ticker, ret, day, 1)"], verbose=0)
        one.fe_go(["roll(mean, ticker, ret, date, 5)"], verbose=0)


def test_smallest_step_against_a_plain_scan(rng, monkeypatch):
    import kestrova.core.op._time_step as ts
    monkeypatch.setattr(ts, "_CHUNK", 7)  # many chunks, groups crossing their bounds
    for _ in range(20):
        sizes = rng.integers(1, 9, size=rng.integers(1, 12))
        offsets = np.r_[0, np.cumsum(sizes)]
        t = rng.integers(0, 40, size=offsets[-1]).astype(np.int64)
        valid = (rng.random(offsets[-1]) > 0.2).astype(np.uint8)
        order = np.concatenate([lo + np.argsort(t[lo:hi] + (valid[lo:hi] == 0) * 1000, kind="stable")
                                for lo, hi in zip(offsets[:-1], offsets[1:])]).astype(np.int64)
        steps = [d for lo, hi in zip(offsets[:-1], offsets[1:])
                 for d in np.diff(np.sort(t[lo:hi][valid[lo:hi] == 1])) if d > 0]
        assert ts.smallest_step(t, valid, order, offsets) == (min(steps) if steps else None)
