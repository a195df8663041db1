// Binding of the statistic registry: the one list of statistics, read by the Python
// layer to build every list of statistic names.
#include <pybind11/pybind11.h>

#include "kestrova/stat_registry.hpp"

namespace py = pybind11;

namespace kestrova {
namespace {

py::list stat_registry() {
    py::list table;
    for (const StatInfo& info : kStatistics) {
        py::dict entry;
        entry["name"] = info.name;
        entry["arity"] = info.arity;
        entry["needs_sort"] = info.needs_sort;
        entry["dtype"] = info.dtype == StatDtype::int32 ? "int32" : "float32";
        entry["roll"] = (info.families & kRoll) != 0;
        entry["agg"] = (info.families & kAgg) != 0;
        entry["gp"] = (info.families & kGp) != 0;
        entry["merge_roll"] = (info.families & kMergeRoll) != 0;
        entry["own_value"] = info.own_value;
        table.append(entry);
    }
    return table;
}

}  // namespace

void bind_stats(py::module_& m) {
    m.def("stat_registry", &stat_registry,
          "The statistics of the group, rolling and merge kernels, in their fixed order: one dict\n"
          "each with name, arity (value columns read), needs_sort, dtype of the results ('float32'\n"
          "or 'int32'), whether roll, agg, gp and merge_roll serve it, and own_value (the row's own\n"
          "value is compared with its window or group: one value per row only).");
}

}  // namespace kestrova
