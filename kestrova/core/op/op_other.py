"""Date and text operators.

``to_datetime``, ``date_int``, ``date_str``, ``timestamp`` and ``substr`` take a polars
Series; ``dow``, ``weekend``, ``holiday``, ``year``, ``month`` and ``day`` a pandas
Series; ``days_diff`` and ``seconds_diff`` two pandas Series, or a Series and a literal.
Choices: dates given as integers are read as yyyymmdd, as text in any form the frame
library recognises (yyyy-mm-dd, yyyymmdd, with or without a time); datetimes are naive
(no time zone) with microsecond resolution; a literal second operand of a difference is
read as a date the same way; ``timestamp`` counts whole seconds since 1970-01-01;
``dow`` counts Monday as 0; ``holiday`` uses pandas' US federal holiday calendar;
``substr(s, i, j)`` is the text slice [i, j) counted from 0, as a Python slice. A
missing date gives a missing value. Relies on numpy, pandas and polars.
"""
import numpy as np
import pandas as pd
import polars as pl


def _datetime_pl(s):
    """A polars Series of naive datetimes from dates, datetimes, yyyymmdd integers or
    date texts."""
    if not isinstance(s, pl.Series):
        s = pl.Series(s)
    dt = s.dtype
    if dt == pl.Datetime or isinstance(dt, pl.Datetime):
        return s.cast(pl.Datetime("us"))
    if dt == pl.Date:
        return s.cast(pl.Datetime("us"))
    if dt.is_numeric():
        return s.cast(pl.Int64).cast(pl.Utf8).str.strptime(pl.Datetime("us"), "%Y%m%d")
    if dt == pl.Utf8:
        compact = s.str.len_chars().drop_nulls()
        if len(compact) and (compact == 8).all():
            return s.str.strptime(pl.Datetime("us"), "%Y%m%d")
        return s.str.to_datetime(time_unit="us")
    raise TypeError("cannot read a column of type %s as dates" % (dt,))


def _datetime_pd(s):
    """A pandas Series of datetimes; other columns go through the polars reading."""
    if not isinstance(s, pd.Series):
        s = pd.Series(s)
    if pd.api.types.is_datetime64_any_dtype(s.dtype):
        return s
    return _datetime_pl(pl.from_pandas(s)).to_pandas()


def _literal_date(v):
    if isinstance(v, (int, np.integer)) and not isinstance(v, bool):
        return pd.Timestamp(pd.to_datetime(str(int(v)), format="%Y%m%d"))
    return pd.Timestamp(v)


def _diff_seconds(s0, s1):
    a = _datetime_pd(s0)
    b = _datetime_pd(s1) if isinstance(s1, pd.Series) else _literal_date(s1)
    return (a - b).dt.total_seconds().to_numpy()


def _int_or_nan(s):
    """An integer date part as int32, or as float with NaN where dates are missing."""
    if s.isna().any():
        return s.to_numpy(dtype=np.float64, na_value=np.nan)
    return s.to_numpy().astype(np.int32)


class OP_other:
    """The date and text operators, used as a namespace of plain functions.

    Dates are read from datetimes, dates, yyyymmdd integers or date texts (see the
    module); a missing date gives a missing value. Errors: a column of another type
    raises TypeError; a text that is no date raises the frame library's error.

    Attributes
    ----------
    op_list : list of str, the operator names.
    name_list : list of str, example definitions.
    """
    op_list: list[str] = ["to_datetime", "date_int", "date_str", "timestamp", "dow", "weekend", "holiday",
               "year", "month", "day", "days_diff", "seconds_diff", "substr"]
    name_list: list[str] = [
        "dt = to_datetime(date)", "date_int(dt)", "date_str(dt)", "timestamp(dt)", "dow(dt)",
        "weekend(dt)", "holiday(dt)", "year(dt)", "month(dt)", "day(dt)", "days_diff(dt, dt)",
        "seconds_diff(dt, dt)", "substr(date_str(dt), 5, 10)",
    ]

    @staticmethod
    def to_datetime(s):
        """A polars Series of naive microsecond datetimes from the polars Series
        ``s``."""
        return _datetime_pl(s)

    @staticmethod
    def date_int(s):
        """The dates of ``s`` as yyyymmdd integers (int32 polars Series)."""
        d = _datetime_pl(s)
        return (d.dt.year() * 10000 + d.dt.month().cast(pl.Int32) * 100
                + d.dt.day().cast(pl.Int32)).cast(pl.Int32)

    @staticmethod
    def date_str(s):
        """The dates of ``s`` as "yyyy-mm-dd" texts (polars Series)."""
        return _datetime_pl(s).dt.strftime("%Y-%m-%d")

    @staticmethod
    def timestamp(s):
        """Whole seconds since 1970-01-01 (int64 polars Series)."""
        return _datetime_pl(s).dt.epoch("s")

    @staticmethod
    def dow(s):
        """Day of the week of the pandas Series ``s``, Monday 0 (int32 numpy array,
        float with NaN where dates are missing)."""
        return _int_or_nan(_datetime_pd(s).dt.dayofweek)

    @staticmethod
    def weekend(s):
        """1 for Saturday and Sunday, else 0 (int32 numpy array; 0 where dates are
        missing)."""
        return (_datetime_pd(s).dt.dayofweek >= 5).to_numpy().astype(np.int32)

    @staticmethod
    def holiday(s):
        """1 for a US federal holiday (pandas' calendar), else 0 (int32 numpy
        array)."""
        from pandas.tseries.holiday import USFederalHolidayCalendar

        d = _datetime_pd(s).dt.normalize()
        if d.notna().any():
            days = USFederalHolidayCalendar().holidays(start=d.min(), end=d.max())
        else:
            days = pd.DatetimeIndex([])
        return d.isin(days).to_numpy().astype(np.int32)

    @staticmethod
    def year(s):
        """Year of each date (int32 numpy array, float with NaN where dates are
        missing)."""
        return _int_or_nan(_datetime_pd(s).dt.year)

    @staticmethod
    def month(s):
        """Month of each date, 1 to 12 (int32 numpy array, float with NaN where
        dates are missing)."""
        return _int_or_nan(_datetime_pd(s).dt.month)

    @staticmethod
    def day(s):
        """Day of the month (int32 numpy array, float with NaN where dates are
        missing)."""
        return _int_or_nan(_datetime_pd(s).dt.day)

    @staticmethod
    def days_diff(s0, s1):
        """Days from ``s1`` to ``s0`` (float64 numpy array); ``s1`` a pandas Series
        or a literal date (yyyymmdd integer or text)."""
        return _diff_seconds(s0, s1) / 86400.0

    @staticmethod
    def seconds_diff(s0, s1):
        """Seconds from ``s1`` to ``s0`` (float64 numpy array); ``s1`` as for
        ``days_diff``."""
        return _diff_seconds(s0, s1)

    @staticmethod
    def substr(s, i, j):
        """The text slice [i, j) of each value of the polars Series ``s`` (counted
        from 0, as a Python slice; other types are cast to text)."""
        if s.dtype != pl.Utf8:
            s = s.cast(pl.Utf8)
        i, j = int(i), int(j)
        return s.str.slice(i, max(j - i, 0))
