// Binding of roll_prepare (roll_prepare.hpp) and group_prepare: the key, the times and
// what Python keeps (a grouping, a time order) checked and read in place, the layout
// built without the GIL, and what it gives handed back, the kept arrays as themselves.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "kestrova/layout_args.hpp"
#include "kestrova/roll_prepare.hpp"

namespace py = pybind11;

namespace kestrova {
namespace {

namespace steps = layout_steps;

// Where each array Python may hand in is numbered among the sources of a call (the
// arrays it gets back as themselves).
enum Source { kKey, kCodes, kOrder, kOffsets, kStarts, kPeriod, kTimeOrder, kGrid, kRenumbered, kSources = kRenumbered + 4 };

// A kept array: None where `may_be_none`, else a one-dimensional contiguous numpy array
// of T, borrowed as source `source`.
template <class T>
Buffer<T> kept_array(const py::object& a, const char* what, int source, std::vector<py::object>& sources,
                     bool may_be_none = true) {
    // None gives an empty Buffer and leaves its slot in sources as it was. The callers test for
    // this with the ! operator to tell which parts of a kept grouping or order are there.
    if (may_be_none && a.is_none()) return {};
    const steps::Span<T> s = span_arg<T>(a, what);
    // The reference stored here keeps the numpy memory alive while the buffer borrows it. The same
    // number goes into the buffer, so that it can later be turned back into this very object
    // rather than into a copy.
    sources[source] = a;
    return borrowed(s.data, s.n, source);
}

// In a kept time order an empty tuple and None mean different things, so both the type and the
// length are tested.
bool is_empty_tuple(const py::object& o) { return py::isinstance<py::tuple>(o) && py::len(o) == 0; }

// The key of a grouping to build: codes of a dense rank (n_ranked >= 0; kept as the
// grouping's codes), else a numeric image with its flags.
steps::Key key_arg(const py::object& key, const py::object& key_valid, int64_t n_ranked,
                   std::vector<py::object>& sources) {
    steps::Key k;
    k.n_ranked = n_ranked;
    // Only the codes are entered in sources, since they come back as the codes of the grouping. An
    // image is read but has no slot to be returned from. None is refused for codes, because here
    // they are the key itself.
    if (n_ranked >= 0) k.ranked = kept_array<int32_t>(key, "group_csr: codes", kKey, sources, false);
    else k.image = keys_arg(py::reinterpret_borrow<py::array>(key), key_valid, "group_index_runs: keys",
                            "group_index_runs: valid");
    return k;
}

// The five places have the same order as roll_prepare reads them in, so a grouping returned by one
// call can be passed to the next unchanged.
py::tuple grouping_tuple(BufferArrays& as_array, const steps::Grouping& g) {
    return py::make_tuple(as_array(g.codes), as_array(g.order), as_array(g.offsets), as_array(g.starts),
                          as_array(g.period));
}

// Works in three phases: the Python arguments become a PrepareArgs of borrowed buffers, the layout
// is built without the GIL, and the outcome is wrapped for Python. The sources list links the
// first phase to the last, as each borrowed buffer carries the number of the object it came from.
py::dict roll_prepare(const py::object& key, const py::object& key_valid, int64_t n_ranked,
                      const py::object& grouping, const py::object& t, const py::object& t_valid,
                      const py::object& time_order_kept, bool by_key, bool plan, bool sorted_shared,
                      double moves_share) {
    // Every slot starts as None, so a source that is not handed in has a defined value.
    std::vector<py::object> sources(kSources, py::none());
    steps::PrepareArgs args;
    // The type is tested here because t is later taken over with reinterpret_borrow, which does no
    // check of its own. The key gets the same test below.
    if (!py::isinstance<py::array>(t)) throw py::type_error("roll_prepare: t: must be a numpy array");
    // A kept grouping takes the place of the key: key, key_valid and n_ranked are read only in
    // this branch.
    if (grouping.is_none()) {
        if (key.is_none()) throw py::value_error("roll_prepare: key: needed where no grouping is kept");
        if (!py::isinstance<py::array>(key)) throw py::type_error("roll_prepare: key: must be a numpy array");
        args.key = key_arg(key, key_valid, n_ranked, sources);
    } else {
        const py::tuple kept = py::cast<py::tuple>(grouping);
        if (kept.size() != 5) throw py::value_error("roll_prepare: grouping: (codes, order, offsets, starts, period)");
        steps::Grouping g;
        g.codes = kept_array<int32_t>(kept[0], "roll_prepare: grouping: codes", kCodes, sources);
        g.order = kept_array<int32_t>(kept[1], "roll_prepare: grouping: order", kOrder, sources);
        // The offsets are the one part of a grouping that may not be None. They hold one entry
        // more than there are groups, so even a table without groups has one entry, and an empty
        // array is refused.
        g.offsets = kept_array<int64_t>(kept[2], "roll_prepare: grouping: offsets", kOffsets, sources, false);
        if (g.offsets.n < 1) throw py::value_error("roll_prepare: grouping: offsets: must not be empty");
        g.starts = kept_array<int64_t>(kept[3], "roll_prepare: grouping: starts", kStarts, sources);
        g.period = kept_array<int64_t>(kept[4], "roll_prepare: grouping: period", kPeriod, sources);
        // Without an order, exactly one of starts and period has to be given. With starts given
        // and period None the comparison is false == true, so the grouping passes; with both or
        // neither the two sides are equal and it is refused. With an order this test lets any
        // combination through.
        if (!g.order && !g.starts == !g.period)
            throw py::value_error("roll_prepare: grouping: order, starts or period (one of the last two)");
        args.grouping = g;
    }

    // Holds on to the caller's own tuple, so that an unchanged renumbering can be returned as the
    // same object.
    py::object kept_renumbered = py::none();
    if (!time_order_kept.is_none()) {
        const py::tuple kept = py::cast<py::tuple>(time_order_kept);
        if (kept.size() != 3) throw py::value_error("roll_prepare: time_order: (order, grid, renumbered)");
        steps::TimeEntry e;
        e.order = kept_array<int64_t>(kept[0], "roll_prepare: time_order: order", kTimeOrder, sources);
        e.grid = kept_array<int64_t>(kept[1], "roll_prepare: time_order: grid", kGrid, sources);
        const py::object renumbered = kept[2];
        // The third entry has three forms: None where it is not yet known whether to renumber, an
        // empty tuple where the order by key is to be used, and four arrays where a renumbered
        // order is kept. The output below uses the same three forms.
        if (renumbered.is_none()) {
            e.renumbering = steps::TimeEntry::Renumbering::unknown;
        } else if (is_empty_tuple(renumbered)) {
            e.renumbering = steps::TimeEntry::Renumbering::by_key;
        } else {
            const py::tuple r = py::cast<py::tuple>(renumbered);
            if (r.size() != 4) throw py::value_error("roll_prepare: time_order: renumbered: (order, offsets, grid, perm)");
            // The four arrays take the slots kRenumbered to kRenumbered + 3, which is why kSources
            // is kRenumbered + 4. A fifth array would need both to grow.
            e.renumbered.order =
                kept_array<int64_t>(r[0], "roll_prepare: time_order: renumbered: order", kRenumbered, sources, false);
            e.renumbered.offsets = kept_array<int64_t>(r[1], "roll_prepare: time_order: renumbered: offsets",
                                                       kRenumbered + 1, sources, false);
            e.renumbered.grid = kept_array<int64_t>(r[2], "roll_prepare: time_order: renumbered: grid",
                                                    kRenumbered + 2, sources, false);
            e.renumbered.perm = kept_array<int64_t>(r[3], "roll_prepare: time_order: renumbered: perm",
                                                    kRenumbered + 3, sources, false);
            e.renumbering = steps::TimeEntry::Renumbering::renumbered;
            kept_renumbered = renumbered;
        }
        // The order by key may be missing only if the renumbered order is there to stand in for
        // it.
        if (!e.order && e.renumbering != steps::TimeEntry::Renumbering::renumbered)
            throw py::value_error("roll_prepare: time_order: order: None only where a renumbered order is kept");
        args.time_order = e;
    }
    args.t = grouping_times_arg(py::reinterpret_borrow<py::array>(t), t_valid, "roll_prepare: t",
                                "roll_prepare: t_valid");
    args.by_key = by_key;
    args.plan = plan;
    args.sorted_shared = sorted_shared;
    args.moves_share = moves_share;

    // The lambda takes args by reference and must not touch Python. The memory behind its borrowed
    // buffers is held by sources and by the arguments of this call until it returns.
    steps::Prepared got = without_gil([&] { return steps::roll_prepare(args); });

    // sources is moved from here, so every borrowed buffer has to be taken before this line and
    // every conversion back made after it.
    BufferArrays as_array(std::move(sources));
    const steps::TimeEntry& e = got.time_order;
    py::object renumbered;
    if (e.renumbering == steps::TimeEntry::Renumbering::unknown) {
        renumbered = py::none();
    } else if (e.renumbering == steps::TimeEntry::Renumbering::by_key) {
        // A source number of zero or more marks a buffer that came from Python. The order's number
        // decides for all four arrays, and the caller's tuple then goes back whole.
        renumbered = py::tuple();
    } else if (e.renumbered.order.source >= 0) {
        renumbered = kept_renumbered;  // as kept
    } else {
        renumbered = py::make_tuple(as_array(e.renumbered.order), as_array(e.renumbered.offsets),
                                    as_array(e.renumbered.grid), as_array(e.renumbered.perm));
    }
    py::dict out;
    out["grouping"] = grouping_tuple(as_array, got.grouping);
    out["grouping_built"] = got.grouping_built;
    out["grouping_laid_out"] = got.grouping_laid_out;
    out["time_order"] = py::make_tuple(as_array(e.order), as_array(e.grid), renumbered);
    out["time_order_built"] = got.time_order_built;
    out["time_order_changed"] = got.time_order_changed;
    out["layout"] = py::make_tuple(as_array(got.order), as_array(got.offsets), as_array(got.grid));
    // Both arms are wrapped in py::object because the conditional operator needs one common type.
    out["plan"] = got.plan ? py::object(plan_tuple(as_array, *got.plan)) : py::object(py::none());
    out["sorted_runs"] = as_array(got.sorted_runs);
    return out;
}

// Uses the same key reading and the same tuple as roll_prepare, so its result can be passed there
// as grouping.
py::tuple group_prepare(const py::object& key, const py::object& key_valid, int64_t n_ranked) {
    // Of these slots only kKey can be filled here, but the full size lets key_arg use the same
    // numbering in both functions.
    std::vector<py::object> sources(kSources, py::none());
    const steps::Key k = key_arg(key, key_valid, n_ranked, sources);
    const steps::Grouping g = without_gil([&] { return steps::group_prepare(k); });
    BufferArrays as_array(std::move(sources));
    return grouping_tuple(as_array, g);
}

}  // namespace

void bind_roll_prepare(py::module_& m) {
    // The defaults make a call lay out the plan too and renumber where that pays; the default of
    // moves_share comes from the layout code, so it need not be repeated here.
    m.def("roll_prepare", &roll_prepare, py::arg("key"), py::arg("key_valid"), py::arg("n_ranked"),
          py::arg("grouping"), py::arg("t"), py::arg("t_valid"), py::arg("time_order"), py::arg("by_key") = false,
          py::arg("plan") = true, py::arg("sorted_shared") = true, py::arg("moves_share") = steps::kMovesShare,
          "A roll's layout in one call. key, key_valid: the key column's numeric image (as group_index\n"
          "takes it), or int32 codes of a dense rank with n_ranked >= 0 their number of groups; None\n"
          "where grouping is kept: (codes, order, offsets, starts, period) as the Grouping holds them\n"
          "(None where not laid out). t, t_valid: the times as roll_stat_int / roll_stat take them.\n"
          "time_order: the kept entry (order, grid, renumbered) of these very columns, or None. by_key:\n"
          "the layout is the order by key (else renumbered by the groups' first rows where that lays\n"
          "out more rows as a grid); plan: also the runs in place, the shared runs and the moves\n"
          "(roll_plan, moves_share) unless the grid holds every row; sorted_shared: a fresh sort also\n"
          "tells the shared runs. Returns a dict: grouping (its arrays, laid out as far as a step asked),\n"
          "grouping_built, grouping_laid_out, time_order (the entry to keep), time_order_built,\n"
          "time_order_changed, layout (order, offsets, grid), plan ((in_place, shared, moves) or None)\n"
          "and sorted_runs (what a fresh sort told, or None).");
    m.def("group_prepare", &group_prepare, py::arg("key"), py::arg("key_valid"), py::arg("n_ranked"),
          "The grouping of a key column as roll_prepare builds it (key, key_valid, n_ranked as it takes\n"
          "them): (codes, order, offsets, starts, period), with starts where every group is one run of\n"
          "rows, period where the keys repeat one period (codes and order then None), else codes and order.");
    m.def("roll_prepare_calls", &steps::roll_prepare_calls,
          "For tests: the calls of roll_prepare since the last call of this one.");
}

}  // namespace kestrova
