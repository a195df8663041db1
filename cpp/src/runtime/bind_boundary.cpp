// The Python side of the kernels' errors (see boundary.hpp): UnknownNameError and the
// translation of the kernels' UnknownName into it.
#include <pybind11/pybind11.h>

#include "kestrova/boundary.hpp"

namespace kestrova {

void bind_boundary(py::module_& m) {
    // A ValueError that is also a TypeError: the pairwise kernel raised TypeError for an
    // unknown name, the other kernels ValueError; one class serves callers of both.
    const py::tuple bases = py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_TypeError));
    const std::string qualified = py::cast<std::string>(m.attr("__name__")) + ".UnknownNameError";
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(),
                                              "An operator or statistic name that the kernel does not serve.",
                                              bases.ptr(), nullptr);
    if (cls == nullptr) throw py::error_already_set();
    // Held for the life of the interpreter: the translator below refers to it.
    static PyObject* unknown_name = cls;
    m.add_object("UnknownNameError", py::handle(cls));
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const UnknownName& e) {
            PyErr_SetString(unknown_name, e.what());
        }
    });
}

}  // namespace kestrova
