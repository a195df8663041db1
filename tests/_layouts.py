"""The layouts a roll and a merge of two tables take, as the production entry point
(``prepare_layout``) gives them, and the general grouping that tables whose keys are
neither runs nor a period get, for handing to it as kept."""
from kestrova import _kernels
from kestrova.core.op import _numba


def layout_of(df, key, col_time, name, caches, **kw):
    return _numba.prepare_layout(df, key, _numba.LayoutCache(name, col_time, *caches), **kw)


def by_key(df, key, col_time, name, caches):
    """(order, offsets, t) of the order by key, as a merge of two tables takes it."""
    got = layout_of(df, key, col_time, name, caches, by_key=True)
    return got.order, got.offsets, got.times[0]


def general_caches(df, key, *names):
    """Caches that keep, under each name, the grouping of ``df[key]`` the general kernel
    gives (codes and sorted rows), so that a roll takes it rather than building its own."""
    d1, d2 = {}, {}
    s = df.get_column(key)
    values, valid = _numba._key_image(s)
    for name in names:
        codes, order, offsets = _kernels.group_index(values, valid)
        d1[name] = _numba._grouping_of(s, _numba._key_source(s), codes, order, offsets, None, None)
        d2[name] = d1[name].offsets
    return d1, d2
