// The extension module kestrova._kernels. Each concern binds its own functions in its
// own translation unit (bind_<concern>.cpp); this file only calls them in turn.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "kestrova/cpu_features.hpp"
#include "kestrova/pool.hpp"

namespace py = pybind11;

namespace {

unsigned long g_main_thread = 0;

// A pending signal's handler, run under the interpreter lock: true when it raised (Ctrl-C's
// KeyboardInterrupt), whose exception stays set and is raised when the kernel returns.
// Signal handlers run on the main thread only: elsewhere there is nothing to ask.
bool python_signal_raised() {
    if (PyThread_get_thread_ident() != g_main_thread) return false;
    py::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
}

}  // namespace

namespace kestrova {
void bind_boundary(py::module_& m);   // the kernels' error types
void bind_array(py::module_& m);      // gather/scatter helpers (util.npy_numba)
void bind_grouping(py::module_& m);   // group ids, grouping, roll/agg/gp statistics
void bind_rolling(py::module_& m);    // rolling statistics over time windows within groups
void bind_roll_moves(py::module_& m); // moving the rows of shared runs for them
void bind_roll_prepare(py::module_& m); // a roll's whole layout in one call
void bind_merge_roll(py::module_& m); // rolling statistics across two tables
void bind_md5(py::module_& m);        // hashed group ids
void bind_pairwise(py::module_& m);   // compiled twin of the pairwise operators
void bind_unary(py::module_& m);      // compiled twins of the unary, ternary, many-column operators
void bind_npy_io(py::module_& m);     // NPY file reads and writes by row range and index
void bind_matrix(py::module_& m);     // row-major float32 matrices from column buffers
void bind_stats(py::module_& m);      // the statistic registry
}  // namespace kestrova

PYBIND11_MODULE(_kernels, m) {
    m.doc() = "C++ kernels of kestrova";
    // Once, before any kernel runs: an unknown name fails the import (an ImportError).
    kestrova::cpu::configure_from_environment();
    // Long kernels stop within a fraction of a second of Ctrl-C (pool.hpp).
    g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    kestrova::set_interrupt_check(python_signal_raised);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const kestrova::Interrupted&) {
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });
    m.def("cpu_features", &kestrova::cpu::feature_names,
          "The vector instruction sets the kernels use, lowest first (e.g. ['AVX2', 'AVX512F', "
          "'AVX512_SKX']; [] for the baseline alone): the processor's, less those that "
          "KESTROVA_DISABLE_CPU_FEATURES turns off.");
    m.def("set_n_jobs", &kestrova::set_n_jobs, py::arg("n"), py::call_guard<py::gil_scoped_release>(),
          "Thread count of the kernels; n <= 0 means one per CPU the process may use (usable_cpus).");
    m.def("usable_cpus", &kestrova::usable_cpus,
          "The CPUs this process may use: those of its affinity mask, at most the CPU time its "
          "cgroups allow (quota / period, rounded up), at least 1.");
    m.def("_cgroup_cpu_limit", &kestrova::cgroup_cpu_limit, py::arg("root"),
          "The CPU time (in CPUs) the process's cgroups allow, 0 when unlimited, reading the files "
          "below root as if it were / (tests).");
    m.def("get_n_jobs", &kestrova::get_n_jobs, "Thread count of the kernels.");
    kestrova::bind_boundary(m);
    kestrova::bind_array(m);
    kestrova::bind_grouping(m);
    kestrova::bind_rolling(m);
    kestrova::bind_roll_moves(m);
    kestrova::bind_roll_prepare(m);
    kestrova::bind_merge_roll(m);
    kestrova::bind_md5(m);
    kestrova::bind_pairwise(m);
    kestrova::bind_unary(m);
    kestrova::bind_npy_io(m);
    kestrova::bind_matrix(m);
    kestrova::bind_stats(m);
}
