// Bindings of the hashed group ids: the integer-key path and the collision
// resolution that the other key types use.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrova/boundary.hpp"
#include "kestrova/md5.hpp"

namespace kestrova {
namespace {

// values: one integer array per key column; nulls: per column None or a
// bool/uint8 array (true = null). Returns (int32 ids per row, count of rows moved
// off a shared id).
// The key columns of `values` / `nulls` (see int_key_group_ids_py); `keep` holds the
// arrays alive while the columns point into them.
std::vector<IntKeyColumn> int_key_columns(const py::list& values, const py::list& nulls, std::vector<py::array>& keep,
                                          py::ssize_t& n_rows) {
    const size_t n_cols = values.size();
    if (n_cols == 0) throw py::value_error("integer key columns: values: at least one key column is needed");
    if (nulls.size() != n_cols) throw py::value_error("integer key columns: nulls: one entry per key column is needed");
    std::vector<IntKeyColumn> cols;
    for (size_t c = 0; c < n_cols; ++c) {
        py::array v = vector_arg(values[c], "integer key columns: values");
        IntKeyColumn col{v.data(), 0, false, nullptr};
        dispatch_numeric(v.dtype(), [&col](auto value) {
            using T = decltype(value);
            if constexpr (std::is_integral<T>::value && !std::is_same<T, bool>::value) {
                col.width = static_cast<int>(sizeof(T));
                col.is_signed = std::is_signed<T>::value;
            } else {
                throw py::type_error("integer key columns: values: key values must be integers");
            }
        }, "integer key columns: values");
        if (n_rows < 0) n_rows = v.shape(0);
        require_length(v, n_rows, "integer key columns: values");
        if (!nulls[c].is_none()) {
            col.nulls = optional_flags(nulls[c], "integer key columns: nulls", n_rows);
            keep.push_back(py::reinterpret_borrow<py::array>(nulls[c]));
        }
        cols.push_back(col);
        keep.push_back(v);
    }
    return cols;
}

// The integer key columns of one call; the per-row scratch of the hashed path, asked
// for only when the columns' ranges are too wide for a table of slots (numpy memory,
// so that large calls get huge pages).
struct IntKeyCall {
    std::vector<py::array> keep;
    py::ssize_t n_rows = -1;
    std::vector<IntKeyColumn> cols;
    py::array_t<uint64_t> hashes;
    py::array_t<uint32_t> part_rows, spare;

    IntKeyCall(const py::list& values, const py::list& nulls) : cols(int_key_columns(values, nulls, keep, n_rows)) {}
    IntKeyScratch scratch() {
        hashes = py::array_t<uint64_t>(n_rows);
        part_rows = py::array_t<uint32_t>(n_rows);
        spare = py::array_t<uint32_t>(n_rows);
        return {hashes.mutable_data(), part_rows.mutable_data(), spare.mutable_data()};
    }
};

py::tuple int_key_group_ids_py(const py::list& values, const py::list& nulls) {
    IntKeyCall call(values, nulls);
    // The ids become a column of the frame: a large one goes into a recycled block.
    py::array_t<int32_t> ids = result_array<int32_t>(call.n_rows);
    int32_t* out = ids.mutable_data();
    int64_t moved = 0;
    bool done;
    {
        py::gil_scoped_release release;
        done = narrow_int_key_group_ids(call.cols, call.n_rows, out, moved);
    }
    if (!done) {
        const IntKeyScratch scratch = call.scratch();
        py::gil_scoped_release release;
        moved = int_key_group_ids(call.cols, call.n_rows, out, scratch);
    }
    return py::make_tuple(ids, moved);
}

// (int32 key number of each row, int32 first row of each key) of integer key columns
// given as for int_key_group_ids_py.
py::tuple int_key_rows_py(const py::list& values, const py::list& nulls) {
    IntKeyCall call(values, nulls);
    py::array_t<int32_t> key_of_row(call.n_rows);
    int32_t* out = key_of_row.mutable_data();
    std::vector<int32_t> narrow_first;
    int64_t n_keys;
    {
        py::gil_scoped_release release;
        n_keys = narrow_int_key_rows(call.cols, call.n_rows, out, narrow_first);
    }
    const int32_t* first = narrow_first.data();
    if (n_keys < 0) {
        const IntKeyScratch scratch = call.scratch();
        {
            py::gil_scoped_release release;
            n_keys = int_key_rows(call.cols, call.n_rows, out, scratch);
        }
        first = reinterpret_cast<const int32_t*>(call.part_rows.data());
    }
    py::array_t<int32_t> first_rows(n_keys);
    if (n_keys > 0) std::memcpy(first_rows.mutable_data(), first, static_cast<size_t>(n_keys) * sizeof(int32_t));
    return py::make_tuple(key_of_row, first_rows);
}

// ids: int32 ids of distinct key rows, changed in place; texts_of(positions) returns
// the tuple texts of the rows at those positions. Returns the count of rows moved.
int64_t resolve_id_collisions_py(const py::array& ids, const py::function& texts_of) {
    int32_t* data = typed_output<int32_t>(ids, "resolve_id_collisions: ids");
    const int64_t n = ids.shape(0);
    TextsOf texts = [&texts_of](const std::vector<int64_t>& positions) {
        py::gil_scoped_acquire acquire;
        py::array_t<int64_t> where(static_cast<py::ssize_t>(positions.size()));
        if (!positions.empty()) std::memcpy(where.mutable_data(), positions.data(), positions.size() * sizeof(int64_t));
        std::vector<std::string> out;
        for (const py::handle item : texts_of(where)) out.push_back(item.cast<std::string>());
        return out;
    };
    py::gil_scoped_release release;
    return resolve_id_collisions(data, n, texts);
}

// columns: one list of Python values per key column, all of one length (the distinct
// key rows). Returns the int32 id of each row: md5_prefix28 of the text that the
// interpreter prints for the row's tuple, "(" + the values' reprs joined by ", " + ")"
// ("(v,)" for one column). The reprs are taken under the interpreter lock, the digests
// computed without it.
py::array_t<int32_t> tuple_text_ids_py(const py::list& columns) {
    const size_t n_cols = columns.size();
    if (n_cols == 0) throw py::value_error("tuple_text_ids: columns: at least one key column is needed");
    std::vector<py::list> cols;
    py::ssize_t n_rows = -1;
    for (const py::handle c : columns) {
        if (!py::isinstance<py::list>(c)) throw py::type_error("tuple_text_ids: columns: each key column must be a list");
        cols.push_back(py::reinterpret_borrow<py::list>(c));
        if (n_rows < 0) n_rows = static_cast<py::ssize_t>(cols.back().size());
        if (static_cast<py::ssize_t>(cols.back().size()) != n_rows)
            throw py::value_error("tuple_text_ids: columns: key columns differ in length");
    }
    std::string texts;
    std::vector<uint64_t> offsets(static_cast<size_t>(n_rows) + 1, 0);
    for (py::ssize_t r = 0; r < n_rows; ++r) {
        texts.push_back('(');
        for (size_t c = 0; c < n_cols; ++c) {
            if (c > 0) texts.append(", ");
            PyObject* repr = PyObject_Repr(PyList_GET_ITEM(cols[c].ptr(), r));
            if (repr == nullptr) throw py::error_already_set();
            Py_ssize_t len = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(repr, &len);
            if (utf8 == nullptr) {
                Py_DECREF(repr);
                throw py::error_already_set();
            }
            texts.append(utf8, static_cast<size_t>(len));
            Py_DECREF(repr);
        }
        if (n_cols == 1) texts.push_back(',');
        texts.push_back(')');
        offsets[static_cast<size_t>(r) + 1] = texts.size();
    }
    py::array_t<int32_t> ids(n_rows);
    int32_t* out = ids.mutable_data();
    {
        py::gil_scoped_release release;
        md5_prefix28_texts(texts.data(), offsets.data(), n_rows, out);
    }
    return ids;
}

}  // namespace

void bind_md5(py::module_& m) {
    m.def("int_key_group_ids", &int_key_group_ids_py, py::arg("values"), py::arg("nulls"),
          "Group ids of integer key rows: (int32 ids per row, rows moved off a shared id).");
    m.def("int_key_rows", &int_key_rows_py, py::arg("values"), py::arg("nulls"),
          "Distinct rows of integer key columns: (int32 key number per row, int32 first row of each key).");
    m.def("tuple_text_ids", &tuple_text_ids_py, py::arg("columns"),
          "int32 ids of key rows given as one list of values per column: the first 7 hex "
          "digits of the MD5 of each row's tuple text.");
    m.def("resolve_id_collisions", &resolve_id_collisions_py, py::arg("ids"), py::arg("texts_of"),
          "Gives each distinct key row sharing an id the next free id; returns how many moved.");
    m.def(
        "md5_prefix28",
        [](const py::bytes& data) {
            const std::string s = data;
            return md5_prefix28(reinterpret_cast<const unsigned char*>(s.data()), s.size());
        },
        py::arg("data"), "First 7 hex digits of the MD5 digest of data, as a number.");
    m.def(
        "_md5_prefix28_lanes",
        [](const std::vector<std::string>& texts, int lanes) -> py::object {
            std::vector<uint32_t> blocks(16 * texts.size()), out(texts.size());
            for (std::size_t i = 0; i < texts.size(); ++i)
                if (!pad_one_block(reinterpret_cast<const unsigned char*>(texts[i].data()), texts[i].size(),
                                   blocks.data() + 16 * i))
                    throw py::value_error("_md5_prefix28_lanes: texts: a text longer than one block");
            if (!md5_prefix28_blocks_lanes(blocks.data(), texts.size(), out.data(), lanes)) return py::none();
            return py::cast(out);
        },
        py::arg("texts"), py::arg("lanes"),
        "md5_prefix28 of each one-block text computed `lanes` (4, 8 or 16) at a time; None when this "
        "processor lacks that width.");
}

}  // namespace kestrova
